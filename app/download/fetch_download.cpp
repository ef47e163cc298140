// The download: workers fetch units, the calling thread merges them batch by batch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "download/fetch.hpp"
#include "download/fetch_internal.hpp"
#include "log/log.hpp"
#include "sources/binance.hpp"
#include "sources/dukascopy.hpp"
#include "sources/histdata.hpp"
#include "sources/net.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::fetch {
namespace {

using namespace std::chrono;
using store::BAR;

enum class Outcome { Bars, Empty, Later, Failed };

struct Arrival {
  std::string unit;
  Outcome outcome = Outcome::Failed;
  std::vector<BAR> bars;
  double at = 0;
};

int int_of(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// One unit from the instrument's source. NotFound means the source holds nothing for it.
std::vector<BAR> fetch_unit(const catalog::Instrument& inst, const std::string& unit) {
  if (inst.source == "histdata") return sources::histdata::fetch_year(inst.code, int_of(unit), inst.point);
  if (inst.source == "binance")
    return sources::binance::fetch_month(inst.code, int_of(unit.substr(0, 4)), int_of(unit.substr(5, 2)),
                                         inst.point, inst.market == "perp" ? "perp" : "spot");
  Date day = parse_date(unit);
  return sources::dukascopy::fetch_day(inst.code, day, inst.point, sources::dukascopy::scale_for(inst));
}

// A short reason for a unit that could not be fetched: never an address.
std::string reason_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::Blocked&) {
    return "refused by the source";
  } catch (const core::Offline&) {
    return "no connection";
  } catch (const core::TooLarge&) {
    return "the file is too large";
  } catch (const std::exception& x) {
    if (sources::net::is_offline(e)) return "no connection";
    std::string text = x.what();
    // "giving up on <address>: ..." says why through its cause, which names no address.
    if (text.find("://") != std::string::npos)
      if (auto* n = dynamic_cast<const std::nested_exception*>(&x); n && n->nested_ptr()) text = core::what_of(n->nested_ptr());
    if (text.empty() || text.find("://") != std::string::npos) return "the source's answer could not be used";
    return text;
  } catch (...) {
    return "the source's answer could not be used";
  }
}

// The step bars of this instrument are stored in, settled before anything is stored.
catalog::Instrument settle_step(catalog::Instrument inst) {
  if (inst.point > 0) return inst;
  catalog::load_steps();
  inst = catalog::get(inst.symbol);
  if (inst.point > 0) return inst;
  // Bars already in the store were written in the step their meta record names.
  json::Object meta = store::read_meta(inst.symbol);
  const json::Value* p = meta.find("point");
  const json::Value* n = meta.find("bars");
  if (p && p->is_number() && p->as_double() > 0 && std::isfinite(p->as_double()) && n && n->is_number() &&
      n->as_double() > 0) {
    catalog::remember_step(inst.symbol, p->as_double());
  } else if (inst.source == "binance") {
    try {
      sources::binance::settle_point(inst);
    } catch (const core::NotFound&) {
      std::throw_with_nested(core::Refusal(std::string(NOT_PUBLISHED_SAID)));
    }
  } else {
    throw core::Failure(inst.symbol + ": no price step to store its bars in");
  }
  inst = catalog::get(inst.symbol);
  if (!(inst.point > 0)) throw core::Failure(inst.symbol + ": the price step could not be settled");
  return inst;
}

// Stops with the disk-full error when the drive lacks the room the rest of the download needs.
void check_room(const std::string& symbol, std::size_t units_left) {
  if (units_left == 0) return;
  const int64_t want = std::min(estimate_bytes(symbol, units_left), MIN_FREE_BYTES());
  const std::string at = store::sym_dir(symbol);
  const int64_t free = _room_at(at);
  if (free < want) throw core::OsError(ENOSPC, "No space left on device", at, {}, 112);
}

// What stops the whole run: a unit that could not be reached (refused, offline) says so in the
// record, and nothing more can be fetched over that connection. Under the record's lock.
bool stops_the_run(Progress& prog, std::exception_ptr failure) {
  const bool blocked = [&] {
    try {
      std::rethrow_exception(failure);
    } catch (const core::Blocked&) {
      return true;
    } catch (...) {
      return false;
    }
  }();
  if (blocked) {
    ++prog.blocked;
    if (prog.stop_said.empty()) prog.stop_said = std::string(BLOCKED_SAID);
    return true;
  }
  if (sources::net::is_offline(failure)) {
    ++prog.offline;
    if (prog.stop_said.empty()) prog.stop_said = std::string(OFFLINE_SAID);
    return true;
  }
  return false;
}

// ---- plan ----------------------------------------------------------------------------------------
// The units to fetch; none when there is nothing to do or no time to do it (the record is then
// finished and says why).
std::vector<std::string> plan_run(const std::string& sym, std::optional<Date> start, std::optional<Date> end,
                                  Progress& prog, std::optional<double> deadline) {
  // A writer stopped between the minutes and their timeframes leaves them disagreeing; with nothing
  // new to fetch, only this puts them right before the download says complete.
  store::repair_derived(sym);
  std::vector<std::string> units = pending(sym, plan(sym, start, end));
  std::lock_guard hold(prog.lock);
  prog.total = int64_t(units.size());
  prog.arrived = 0;
  if (units.empty()) {
    prog.bars = store::bar_count(sym);
    prog.finished = true;
  } else if (deadline && _now() >= *deadline) {
    prog.stop_said = std::string(OUT_OF_TIME_SAID);
    prog.message = prog.stop_said;
    prog.finished = true;
    units.clear();
  }
  return units;
}

// ---- fetch one unit ----------------------------------------------------------------------------
// Fetches one unit and counts it in the record. Answers the arrival and whether it stops the run.
// A cancelled unit is neither done nor failed: it is simply fetched by the next run.
Arrival fetch_counted(const catalog::Instrument& inst, const std::string& unit, Progress& prog, bool& stops) {
  Arrival a;
  a.unit = unit;
  std::exception_ptr failure;
  stops = false;
  // A cancel reaches the unit's transfer in progress, not only the next unit.
  sources::net::CancelOn on_cancel(prog.cancelled);
  try {
    a.bars = fetch_unit(inst, a.unit);
    a.outcome = Outcome::Bars;
  } catch (const sources::net::Cancelled&) {
    a.outcome = Outcome::Later;
    return a;
  } catch (const sources::dukascopy::NoFile&) {
    a.outcome = Outcome::Later;  // the feed has not published the day yet
  } catch (const core::NotFound&) {
    a.outcome = Outcome::Empty;
  } catch (...) {
    failure = std::current_exception();
    a.outcome = Outcome::Failed;
  }
  a.at = _now();
  std::lock_guard hold(prog.lock);
  ++prog.done;
  if (a.outcome == Outcome::Bars || a.outcome == Outcome::Empty) prog.arrived = prog.arrived.value_or(0) + 1;
  stops = false;
  if (failure) {
    prog.failed.push_back(a.unit + ": " + reason_of(failure));
    stops = stops_the_run(prog, failure);
  }
  return a;
}

// ---- mark the units done or empty --------------------------------------------------------------
// Records the batch's units in the manifest, after their bars are in the store. Under the writer.
void mark_units(const std::string& sym, const std::vector<Arrival>& batch) {
  json::Object m = read_manifest(sym);
  std::unordered_set<std::string> done_set, empty_set;
  json::Array done = m.find("done")->as_array(), empty = m.find("empty")->as_array();
  for (auto& v : done)
    if (v.is_string()) done_set.insert(v.as_string());
  for (auto& v : empty)
    if (v.is_string()) empty_set.insert(v.as_string());
  json::Object at = m.find("at")->as_object();
  bool changed = false;
  for (auto& a : batch) {
    if (a.outcome == Outcome::Bars) {
      if (done_set.insert(a.unit).second) done.push_back(a.unit);
      if (empty_set.erase(a.unit))
        empty.erase(std::remove_if(empty.begin(), empty.end(),
                                   [&](const json::Value& v) { return v.is_string() && v.as_string() == a.unit; }),
                    empty.end());
    } else if (a.outcome == Outcome::Empty) {
      if (!done_set.count(a.unit) && empty_set.insert(a.unit).second) empty.push_back(a.unit);
    } else {
      continue;
    }
    at.set(a.unit, int64_t(std::floor(a.at)));
    changed = true;
  }
  if (!changed) return;
  // Keys of one source sort as their periods do: the file reads in time order.
  auto by_key = [](const json::Value& a, const json::Value& b) {
    return a.is_string() && b.is_string() ? a.as_string() < b.as_string() : a.is_string() < b.is_string();
  };
  std::stable_sort(done.begin(), done.end(), by_key);
  std::stable_sort(empty.begin(), empty.end(), by_key);
  m.set("done", std::move(done));
  m.set("empty", std::move(empty));
  m.set("at", std::move(at));
  write_manifest(sym, m);
}

// ---- merge a batch -----------------------------------------------------------------------------
// Folds one batch into the store and marks its units, as the instrument's writer.
void merge_batch(const std::string& sym, std::vector<Arrival>& batch, std::size_t units_left, Progress& prog) {
  // Units arrive in the order they finished; in key order (their periods' order) the minutes
  // need no sort in the merge.
  std::sort(batch.begin(), batch.end(), [](const Arrival& a, const Arrival& b) { return a.unit < b.unit; });
  std::vector<BAR> bars;
  std::size_t rows = 0;
  for (auto& a : batch) rows += a.bars.size();
  bars.reserve(rows);
  for (auto& a : batch) {
    bars.insert(bars.end(), a.bars.begin(), a.bars.end());
    std::vector<BAR>().swap(a.bars);
  }
  check_room(sym, units_left);
  auto hold = store::writer(sym);
  int64_t count = bars.empty() ? store::bar_count(sym) : store::merge_m1(sym, std::move(bars));
  std::vector<BAR>().swap(bars);
  mark_units(sym, batch);
  std::lock_guard h(prog.lock);
  prog.bars = count;
}

// ---- fetch and merge ---------------------------------------------------------------------------
struct Fetched {
  std::vector<std::pair<int, int>> funded_months;  // months of a funded perpetual that arrived
  double merge_seconds = 0;  // the job thread's time in merges: the part fetching cannot overlap
};

// Workers fetch the units while this thread merges them batch by batch.
Fetched fetch_and_merge(const std::string& sym, const catalog::Instrument& inst,
                        const std::vector<std::string>& units, int n_workers, Progress& prog,
                        std::optional<double> deadline) {
  // Under the pool's lock: the fetched units waiting for their batch.
  std::size_t merged = 0;   // units taken off `ready` by the merging thread
  std::size_t arrived = 0;  // every unit before this index has arrived (or been merged)
  std::map<std::size_t, Arrival> ready;  // by the unit's index in the plan
  // Units fetched but not yet merged, at most: the next batch fills while one merges.
  const std::size_t ahead = BATCH + std::size_t(n_workers);

  core::Pool pool({.name = "fetch",
                   .workers = n_workers,
                   .units = units.size(),
                   .body =
                       [&](std::size_t i) {
                         bool stops = false;
                         Arrival a = fetch_counted(inst, units[i], prog, stops);
                         pool.locked([&] {
                           if (stops) pool.stop_locked();
                           ready.emplace(i, std::move(a));
                           while (ready.count(arrived)) ++arrived;
                         });
                       },
                   .room = [&](std::size_t next) { return next - merged < ahead; },
                   .go_on = [&] { return !prog.cancelled.load() && !(deadline && _now() >= *deadline); }});
  pool.start();

  Fetched out;
  const bool funded = inst.market == "perp" && inst.funded;
  std::size_t left = units.size();
  for (;;) {
    std::vector<Arrival> batch;
    // Batches are taken in the plan's order, not in the order the units finished: each batch's
    // minutes then lie after the last one merged, and the store appends them to the held file
    // instead of merging the whole history again.
    pool.wait([&] { return arrived - merged >= BATCH; });
    const bool over = pool.locked([&] {
      if (ready.empty() && pool.running_locked() == 0) return true;
      const std::size_t take = std::min(BATCH, ready.size());
      for (std::size_t k = 0; k < take; ++k) {
        auto first = ready.begin();
        batch.push_back(std::move(first->second));
        ready.erase(first);
      }
      merged += take;
      return false;
    });
    if (over) break;
    const auto merge_began = steady_clock::now();
    // An error stops the workers as it leaves (the pool's end): what was merged stays merged.
    merge_batch(sym, batch, left, prog);
    out.merge_seconds += duration<double>(steady_clock::now() - merge_began).count();
    left -= std::min(left, batch.size());
    if (funded)
      for (auto& a : batch)
        if (a.outcome == Outcome::Bars)
          out.funded_months.emplace_back(int_of(a.unit.substr(0, 4)), int_of(a.unit.substr(5, 2)));
  }
  return out;
}

// ---- funding -----------------------------------------------------------------------------------
// Funding stamps of the months that arrived, on a pool of their own.
void fetch_funding(const std::string& sym, const catalog::Instrument& inst,
                   const std::vector<std::pair<int, int>>& months, Progress& prog) {
  if (months.empty() || prog.cancelled.load()) return;
  std::vector<store::FUNDING> stamps;  // under the pool's lock
  core::Pool pool({.name = "funding",
                   .workers = FUNDING_WORKERS,
                   .units = months.size(),
                   .body =
                       [&](std::size_t i) {
                         auto [y, m] = months[i];
                         sources::net::CancelOn on_cancel(prog.cancelled);
                         try {
                           auto got = sources::binance::fetch_funding(inst.code, y, m);
                           pool.locked([&] { stamps.insert(stamps.end(), got.begin(), got.end()); });
                         } catch (const sources::net::Cancelled&) {
                         } catch (...) {
                           char key[16];
                           std::snprintf(key, sizeof key, "%04d-%02d", y, m);
                           std::string why = reason_of(std::current_exception());
                           std::lock_guard hold(prog.lock);
                           prog.failed.push_back(std::string(key) + " funding: " + why);
                         }
                       },
                   .go_on = [&] { return !prog.cancelled.load(); }});
  pool.start();
  pool.join();
  if (!stamps.empty()) store::merge_funding(sym, stamps);
}

// ---- the outcome -------------------------------------------------------------------------------
// The sentence the run ends with, settled in the record: a stop, the deadline, or the failed parts.
std::string outcome(Progress& prog, const json::Object& meta, std::optional<double> deadline) {
  std::string message;
  std::lock_guard hold(prog.lock);
  if (const json::Value* b = meta.find("bars"); b && b->is_int()) prog.bars = b->as_int();
  if (prog.cancelled.load()) message = std::string(CANCELLED_SAID);
  if (!prog.stop_said.empty()) message = prog.stop_said;
  else if (deadline && _now() >= *deadline && prog.done < prog.total) {
    prog.stop_said = std::string(OUT_OF_TIME_SAID);
    message = prog.stop_said;
  } else if (message.empty() && !prog.failed.empty()) {
    message = std::to_string(prog.failed.size()) + (prog.failed.size() == 1 ? " part" : " parts") +
              " could not be fetched; press Download again to try again.";
  }
  return message;
}

}  // namespace

json::Object download(std::string_view symbol_in, std::optional<Date> start, std::optional<Date> end,
                      std::optional<int> workers, Progress* progress, std::optional<double> deadline) {
  catalog::Instrument inst = catalog::get(symbol_in);
  const std::string sym = inst.symbol;
  std::unique_ptr<Progress> own;
  if (!progress) {
    own = std::make_unique<Progress>(sym, 0);
    progress = own.get();
  }
  Progress& prog = *progress;
  // The price step of a coin pair is measured from the network on this thread.
  sources::net::CancelOn on_cancel(prog.cancelled);

  const std::vector<std::string> units = plan_run(sym, start, end, prog, deadline);
  if (units.empty()) return store::read_meta(sym);

  try {
    inst = settle_step(inst);
  } catch (const sources::net::Cancelled&) {
    std::lock_guard hold(prog.lock);
    prog.message = std::string(CANCELLED_SAID);
    prog.finished = true;
    return store::read_meta(sym);
  }
  check_room(sym, units.size());
  const int n_workers = std::max(1, workers.value_or(inst.source == "dukascopy" ? DAY_WORKERS : WORKERS));
  const auto began = steady_clock::now();
  Fetched fetched = fetch_and_merge(sym, inst, units, n_workers, prog, deadline);
  if (inst.market == "perp" && inst.funded) fetch_funding(sym, inst, fetched.funded_months, prog);

  const auto meta_began = steady_clock::now();
  json::Object meta = store::refresh_meta(sym);
  const double meta_seconds = duration<double>(steady_clock::now() - meta_began).count();
  std::string message = outcome(prog, meta, deadline);
  int64_t arrived = 0;
  {
    std::lock_guard hold(prog.lock);
    arrived = prog.arrived.value_or(0);
  }
  log::info("download", "downloaded",
            {{"symbol", sym},
             {"units", arrived},
             {"seconds", std::nearbyint(duration<double>(steady_clock::now() - began).count() * 10) / 10},
             {"merge_seconds", std::nearbyint(fetched.merge_seconds * 10) / 10},
             {"meta_seconds", std::nearbyint(meta_seconds * 10) / 10}});
  std::lock_guard hold(prog.lock);
  prog.message = message;
  prog.finished = true;
  return meta;
}

void record_failure(Progress& prog, std::exception_ptr error, bool only_unexplained) noexcept {
  try {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& x) {
      text = x.what();
    } catch (...) {
    }
    const std::string said = why_it_stopped(error);
    std::lock_guard hold(prog.lock);
    if (!only_unexplained || said == STOPPED_SAID) prog.failed.push_back(kind_name(error) + ": " + text);
    prog.message = said;
    prog.finished = true;
  } catch (...) {
  }
}

}  // namespace pelorin::fetch
