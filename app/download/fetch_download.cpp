// The download: workers fetch units, the calling thread merges them batch by batch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/thread.hpp"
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

// The shared state of one download's workers.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;      // index of the next unit to start
  std::size_t merged = 0;    // units taken off `ready` by the merging thread
  std::size_t arrived = 0;   // every unit before this index has arrived (or been merged)
  int running = 0;           // workers still in their loop
  bool stop = false;         // no unit starts any more
  std::map<std::size_t, Arrival> ready;  // by the unit's index in the plan
};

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
  auto finish = [&](std::optional<std::string> message) {
    std::lock_guard hold(prog.lock);
    if (message) prog.message = *message;
    prog.finished = true;
  };

  // A writer stopped between the minutes and their timeframes leaves them disagreeing; with nothing
  // new to fetch, only this puts them right before the download says complete.
  store::repair_derived(sym);
  const std::vector<std::string> units = pending(sym, plan(sym, start, end));
  {
    std::lock_guard hold(prog.lock);
    prog.total = int64_t(units.size());
    prog.arrived = 0;
  }
  if (units.empty()) {
    {
      std::lock_guard hold(prog.lock);
      prog.bars = store::bar_count(sym);
    }
    finish(std::nullopt);
    return store::read_meta(sym);
  }
  auto out_of_time = [&] { return deadline && _now() >= *deadline; };
  if (out_of_time()) {
    {
      std::lock_guard hold(prog.lock);
      prog.stop_said = std::string(OUT_OF_TIME_SAID);
    }
    finish(std::string(OUT_OF_TIME_SAID));
    return store::read_meta(sym);
  }

  inst = settle_step(inst);
  check_room(sym, units.size());

  const int n_workers =
      std::max(1, workers.value_or(inst.source == "dukascopy" ? DAY_WORKERS : WORKERS));
  auto pool = std::make_shared<Pool>();
  // Units fetched but not yet merged, at most: the next batch fills while one merges.
  const std::size_t ahead = BATCH + std::size_t(n_workers);

  auto worker = [pool, &prog, &units, inst, ahead, deadline] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(pool->mu);
        pool->cv.wait(lock, [&] { return pool->stop || pool->next - pool->merged < ahead; });
        if (pool->stop || pool->next >= units.size() || prog.cancelled.load() ||
            (deadline && _now() >= *deadline))
          break;
        i = pool->next++;
      }
      Arrival a;
      a.unit = units[i];
      std::exception_ptr failure;
      bool stops = false;
      try {
        a.bars = fetch_unit(inst, a.unit);
        a.outcome = Outcome::Bars;
      } catch (const sources::dukascopy::NoFile&) {
        a.outcome = Outcome::Later;  // the feed has not published the day yet
      } catch (const core::NotFound&) {
        a.outcome = Outcome::Empty;
      } catch (...) {
        failure = std::current_exception();
        a.outcome = Outcome::Failed;
      }
      a.at = _now();
      {
        std::lock_guard hold(prog.lock);
        ++prog.done;
        if (a.outcome == Outcome::Bars || a.outcome == Outcome::Empty) prog.arrived = prog.arrived.value_or(0) + 1;
        if (failure) {
          prog.failed.push_back(a.unit + ": " + reason_of(failure));
          // Nothing more can be fetched over a connection that reaches nothing or is refused.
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
            stops = true;
          } else if (sources::net::is_offline(failure)) {
            ++prog.offline;
            if (prog.stop_said.empty()) prog.stop_said = std::string(OFFLINE_SAID);
            stops = true;
          }
        }
      }
      {
        std::lock_guard lock(pool->mu);
        if (stops) pool->stop = true;
        pool->ready.emplace(i, std::move(a));
        while (pool->ready.count(pool->arrived)) ++pool->arrived;
      }
      pool->cv.notify_all();
    }
    {
      std::lock_guard lock(pool->mu);
      --pool->running;
    }
    pool->cv.notify_all();
  };

  // Whatever way this function leaves, no worker may outlive the record and the unit list.
  struct Join {
    std::shared_ptr<Pool> pool;
    ~Join() {
      std::unique_lock lock(pool->mu);
      pool->stop = true;
      pool->cv.notify_all();
      pool->cv.wait(lock, [&] { return pool->running == 0; });
    }
  } join{pool};

  const int started_workers = int(std::min<std::size_t>(std::size_t(n_workers), units.size()));
  for (int k = 0; k < started_workers; ++k) {
    {
      std::lock_guard lock(pool->mu);
      ++pool->running;
    }
    try {
      core::start_thread("fetch-" + std::to_string(k + 1), worker);
    } catch (...) {
      {
        std::lock_guard lock(pool->mu);
        --pool->running;
      }
      if (k == 0) throw;
      break;
    }
  }

  std::vector<std::pair<int, int>> funded_months;  // months of a funded perpetual that arrived
  const bool funded = inst.market == "perp" && inst.funded;
  std::size_t left = units.size();
  double merge_seconds = 0;  // the job thread's time in merges: the part fetching cannot overlap
  const auto began = steady_clock::now();

  for (;;) {
    std::vector<Arrival> batch;
    {
      std::unique_lock lock(pool->mu);
      // Batches are taken in the plan's order, not in the order the units finished: each batch's
      // minutes then lie after the last one merged, and the store appends them to the held file
      // instead of merging the whole history again.
      pool->cv.wait(lock, [&] { return pool->arrived - pool->merged >= BATCH || pool->running == 0; });
      if (pool->ready.empty() && pool->running == 0) break;
      const std::size_t take = std::min(BATCH, pool->ready.size());
      for (std::size_t k = 0; k < take; ++k) {
        auto first = pool->ready.begin();
        batch.push_back(std::move(first->second));
        pool->ready.erase(first);
      }
      pool->merged += take;
    }
    pool->cv.notify_all();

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
    const auto merge_began = steady_clock::now();
    try {
      check_room(sym, left);
      auto hold = store::writer(sym);
      int64_t count = bars.empty() ? store::bar_count(sym) : store::merge_m1(sym, std::move(bars));
      std::vector<BAR>().swap(bars);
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
      if (changed) {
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
      std::lock_guard h(prog.lock);
      prog.bars = count;
    } catch (...) {
      // Stop the workers before the error leaves: what was merged stays merged.
      {
        std::lock_guard lock(pool->mu);
        pool->stop = true;
      }
      pool->cv.notify_all();
      throw;
    }
    merge_seconds += duration<double>(steady_clock::now() - merge_began).count();
    left -= std::min(left, batch.size());
    if (funded)
      for (auto& a : batch)
        if (a.outcome == Outcome::Bars) funded_months.emplace_back(int_of(a.unit.substr(0, 4)), int_of(a.unit.substr(5, 2)));
  }

  // Funding stamps of the months that arrived, on a pool of their own.
  if (funded && !funded_months.empty() && !prog.cancelled.load()) {
    struct FundingPool {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t next = 0;
      int running = 0;
      std::vector<store::FUNDING> stamps;
    };
    auto fp = std::make_shared<FundingPool>();
    auto months = std::make_shared<std::vector<std::pair<int, int>>>(funded_months);
    const std::string code = inst.code;
    auto fworker = [fp, months, code, &prog] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(fp->mu);
          if (fp->next >= months->size() || prog.cancelled.load()) break;
          i = fp->next++;
        }
        auto [y, m] = (*months)[i];
        try {
          auto got = sources::binance::fetch_funding(code, y, m);
          std::lock_guard lock(fp->mu);
          fp->stamps.insert(fp->stamps.end(), got.begin(), got.end());
        } catch (...) {
          char key[16];
          std::snprintf(key, sizeof key, "%04d-%02d", y, m);
          std::string why = reason_of(std::current_exception());
          std::lock_guard hold(prog.lock);
          prog.failed.push_back(std::string(key) + " funding: " + why);
        }
      }
      std::lock_guard lock(fp->mu);
      if (--fp->running == 0) fp->cv.notify_all();
    };
    const int nf = int(std::min<std::size_t>(FUNDING_WORKERS, months->size()));
    for (int k = 0; k < nf; ++k) {
      {
        std::lock_guard lock(fp->mu);
        ++fp->running;
      }
      try {
        core::start_thread("funding-" + std::to_string(k + 1), fworker);
      } catch (...) {
        std::lock_guard lock(fp->mu);
        --fp->running;
        if (k == 0) throw;
        break;
      }
    }
    {
      std::unique_lock lock(fp->mu);
      fp->cv.wait(lock, [&] { return fp->running == 0; });
    }
    if (!fp->stamps.empty()) store::merge_funding(sym, fp->stamps);
  }

  const auto meta_began = steady_clock::now();
  json::Object meta = store::refresh_meta(sym);
  const double meta_seconds = duration<double>(steady_clock::now() - meta_began).count();
  std::string message;
  {
    std::lock_guard hold(prog.lock);
    if (const json::Value* b = meta.find("bars"); b && b->is_int()) prog.bars = b->as_int();
    if (prog.cancelled.load()) message = std::string(CANCELLED_SAID);
    if (!prog.stop_said.empty()) message = prog.stop_said;
    else if (out_of_time() && prog.done < prog.total) {
      prog.stop_said = std::string(OUT_OF_TIME_SAID);
      message = prog.stop_said;
    } else if (message.empty() && !prog.failed.empty()) {
      message = std::to_string(prog.failed.size()) + (prog.failed.size() == 1 ? " part" : " parts") +
                " could not be fetched; press Download again to try again.";
    }
  }
  int64_t arrived = 0;
  {
    std::lock_guard hold(prog.lock);
    arrived = prog.arrived.value_or(0);
  }
  log::info("download", "downloaded",
            {{"symbol", sym},
             {"units", arrived},
             {"seconds", std::nearbyint(duration<double>(steady_clock::now() - began).count() * 10) / 10},
             {"merge_seconds", std::nearbyint(merge_seconds * 10) / 10},
             {"meta_seconds", std::nearbyint(meta_seconds * 10) / 10}});
  finish(message);
  return meta;
}

}  // namespace pelorin::fetch
