/*
 * Probes the addresses downloads come from and turns the outcomes into a short piece of advice.
 * start_diagnose marks a run as begun, builds the list and hands it to a background thread; run
 * probes the rows on a pool, each result is added as it arrives, and finish sorts them, writes the
 * verdict and ends the run. diagnose_state can be polled throughout. All of this shares one
 * Record, guarded by its mutex, which is not held while an address is being probed.
 */
#include "download/diagnose.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/pool.hpp"
#include "core/thread.hpp"
#include "published/portable.hpp"
#include "settings/paths.hpp"
#include "sources/binance.hpp"
#include "sources/dukascopy.hpp"
#include "sources/histdata.hpp"
#include "sources/net.hpp"

namespace pelorin::diagnose {
namespace {

using Rows = std::shared_ptr<const json::Array>;

// The array behind results is never changed once published: a writer copies it, alters the copy
// and swaps the pointer under m.
struct Record {
  std::mutex m;
  bool running = false;
  Rows results = std::make_shared<const json::Array>();
  std::string verdict;
  double started = 0;
  std::optional<std::vector<ProbeRow>> probes;  // test seam
  double timeout = PROBE_TIMEOUT;
};
// Made with new and never freed, so a probe thread still running at exit does not meet a destroyed
// Record.
Record& rec() {
  static Record& r = *new Record;
  return r;
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The caller must already hold r.m. The rows are copied, so the answer stays as it was when later
// rows arrive.
json::Object copy_held(const Record& r) {
  return json::Object{{"running", r.running}, {"results", json::Array(*r.results)}, {"verdict", r.verdict},
                      {"started", r.started}};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

std::vector<ProbeRow> PROBES() {
  {
    // This takes the Record's lock, which one thread cannot take twice, so neither PROBES nor
    // _probe_list may be called with it held.
    std::lock_guard hold(rec().m);
    if (rec().probes) return *rec().probes;
  }
  namespace net = sources::net;
  return {
      {"histdata", "forex, metals, indices, energy",
       net::base_address("CORVANE_HISTDATA_URL", sources::histdata::REAL_SITE) + "/download-free-forex-historical-data/"},
      {"dukascopy", "the Dow, and the fallback for everything above",
       net::base_address("CORVANE_DUKASCOPY_URL", sources::dukascopy::REAL_FEED) +
           "/datafeed/EURUSD/2024/00/02/BID_candles_min_1.bi5"},
      {"binance", "crypto",
       net::base_address("CORVANE_BINANCE_URL", sources::binance::REAL_ROOT) +
           "/spot/monthly/klines/BTCUSDT/1m/BTCUSDT-1m-2024-01.zip"},
  };
}

void _set_probes(std::vector<ProbeRow> rows) {
  std::lock_guard hold(rec().m);
  rec().probes = std::move(rows);
}

void _reset_probes() {
  std::lock_guard hold(rec().m);
  rec().probes.reset();
}

void _set_probe_timeout(double seconds) {
  std::lock_guard hold(rec().m);
  rec().timeout = seconds;
}

void _reset() {
  std::lock_guard hold(rec().m);
  rec().running = false;
  rec().results = std::make_shared<const json::Array>();
  rec().verdict.clear();
  rec().started = 0;
  rec().timeout = PROBE_TIMEOUT;
}

// Without a mirror the list is the one from PROBES. With one, it holds the listing, then a file of
// the first instrument, then the coin prices, which keep their own address. The file row uses the
// last of that instrument's files and shows whether files arrive as well as the listing.
std::vector<ProbeRow> _probe_list() {
  std::string base = paths::mirror();
  if (base.empty()) return PROBES();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<ProbeRow> list{{"history server", "the listing of what is available", base + "/index.json"}};
  // An exception here costs only the file row: the listing's own row is already in the list, and
  // its probe can still report the trouble.
  try {
    const json::Object index = portable::mirror_index(base);
    const json::Array& entries = index.find("instruments")->as_array();
    if (!entries.empty()) {
      const json::Object& first = entries[0].as_object();
      const auto files = portable::files_in(first);
      // A name from the listing becomes part of an address only when it is a bare file name.
      if (!files.empty() && portable::plain_name(files.back()))
        list.push_back({"downloading", "fetching " + first.find("symbol")->as_string(), base + "/" + files.back()});
    }
  } catch (...) {
  }
  for (const auto& p : PROBES())
    if (p.covers == "crypto") {
      list.push_back({"24-hour markets", "the coin prices", p.address});
      break;
    }
  return list;
}

// The rows present choose the wording: "history server" or "downloading" means a mirror is in use,
// otherwise the direct sources are judged by name. These strings must match the names _probe_list
// gives.
std::string _verdict(const json::Array& results) {
  std::vector<std::string> reachable, missing, blocked;
  std::vector<bool> server_ok, day_ok;
  for (const auto& r : results) {
    const std::string source = r.get("source") ? r.get("source")->string_or("") : "";
    const bool ok = r.get("ok") && r.get("ok")->bool_or(false);
    (ok ? reachable : missing).push_back(source);
    if (r.get("blocked") && r.get("blocked")->bool_or(false)) blocked.push_back(source);
    if (source == "history server" || source == "downloading") server_ok.push_back(ok);
    if (source == "24-hour markets") day_ok.push_back(ok);
  }
  // An empty vector counts as all true, so a run without a coin row can still be fully reachable;
  // the later test of day_ok alone therefore checks for emptiness first.
  auto all = [](const std::vector<bool>& v) { return std::all_of(v.begin(), v.end(), [](bool b) { return b; }); };
  if (!server_ok.empty()) {
    if (all(server_ok) && all(day_ok)) return "Everything is reachable \u2014 downloads should work.";
    if (all(server_ok))
      return "Most of the catalogue is reachable, but the round-the-clock markets are not \u2014 those are fetched "
             "separately. A proxy entered below usually fixes it.";
    if (!day_ok.empty() && all(day_ok))
      return "The round-the-clock markets are reachable, but the rest of the catalogue is not. Try a proxy below; "
             "those instruments come from a different address that this network appears to block.";
    // Reached when some mirror row failed and the coin prices failed too or were not probed. If
    // the listing itself is ok, the row that failed is "downloading".
    for (const auto& r : results)
      if (r.get("source") && r.get("source")->string_or("") == "history server" && r.get("ok") &&
          r.get("ok")->bool_or(false))
        return "The list of instruments arrives, but the files themselves do not. Those come from a different "
               "address, and this network appears to allow one and block the other. A proxy entered below usually "
               "fixes it.";
    return "Cannot be reached from this network. Try a proxy below.";
  }
  if (missing.empty()) return "All three sources are reachable.";
  if (reachable.empty())
    return "Nothing is reachable. If a VPN is on, check that it covers the whole system and not only the browser "
           "\u2014 a browser extension does not affect this application. Otherwise enter the proxy address below.";
  // With histdata and binance ok and dukascopy not, this reads "histdata, binance work, but
  // dukascopy does not."
  std::string s = joined(reachable) + (reachable.size() == 1 ? " works" : " work") + ", but " + joined(missing) +
                  (missing.size() == 1 ? " does not." : " do not.");
  if (!blocked.empty())
    s += " They answered and refused the request, which means the address is being rejected rather than unreachable.";
  s += " Since the rest of the connection is fine, this is those sites blocking the address they see \u2014 which a "
       "VPN does not always fix, because they also refuse the data-centre ranges most VPNs exit from. Worth trying: a "
       "different VPN location, or a proxy entered below.";
  return s;
}

namespace {

// Puts the rows in probe-list order, with the verdict, and ends the run: one hold of the lock.
void finish(const std::vector<ProbeRow>& list) {
  Record& r = rec();
  std::lock_guard hold(r.m);
  auto place = [&](const json::Value& row) {
    const std::string s = row.get("source") ? row.get("source")->string_or("") : "";
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == s) return int(i);
    return 9;
  };
  json::Array sorted = *r.results;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const json::Value& a, const json::Value& b) {
    return place(a) < place(b);
  });
  // Judged from the sorted rows, so the names in the sentence follow the list and not the order of
  // arrival.
  r.verdict = _verdict(sorted);
  r.results = std::make_shared<const json::Array>(std::move(sorted));
  r.running = false;
}

void one(const ProbeRow& p, double timeout) {
  // The probe runs before the lock is taken; holding it would stall the other workers and every
  // state request until the probe ended.
  const json::Value report = sources::net::probe(p.address, timeout).to_json();
  json::Object row{{"source", p.name}, {"covers", p.covers}};
  if (report.is_object())
    for (const auto& [k, v] : report.as_object()) row.set(k, v);
  Record& r = rec();
  std::lock_guard hold(r.m);
  json::Array grown = *r.results;
  grown.push_back(std::move(row));
  r.results = std::make_shared<const json::Array>(std::move(grown));
}

void run(const std::vector<ProbeRow>& list, double timeout) {
  std::exception_ptr fault;
  try {
    // All rows at once: a list has at most three, fewer than the run's four workers.
    core::Pool pool({.name = "diagnose", .workers = 4, .units = list.size(),
                     .body = [&](std::size_t i) { one(list[i], timeout); }, .room = {}, .go_on = {}});
    pool.start();
    pool.join();
    fault = pool.failure();
  } catch (...) {
    fault = std::current_exception();
  }
  finish(list);
  // Raised again only after finish, so a failed run is still closed and shows the rows it
  // gathered.
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

json::Object start_diagnose() {
  Record& r = rec();
  double timeout;
  {
    std::lock_guard hold(r.m);
    // Test and set share one hold of the lock, so of two starts at once one begins the run and the
    // other gets its current state.
    if (r.running) return copy_held(r);
    r.running = true;
    r.results = std::make_shared<const json::Array>();
    r.verdict.clear();
    r.started = wall_now();
    timeout = r.timeout;
  }
  // A run whose list or thread fails must not stay running: every later start would answer it.
  std::vector<ProbeRow> list;
  try {
    list = _probe_list();
    core::start_thread("diagnose", [list, timeout] { run(list, timeout); });
  } catch (...) {
    finish(list);
    throw;
  }
  std::lock_guard hold(r.m);
  return copy_held(r);
}

json::Object diagnose_state() {
  json::Object out;
  {
    Record& r = rec();
    std::lock_guard hold(r.m);
    out = copy_held(r);
  }
  out.set("proxy", sources::net::get_proxy());
  // Built now, outside the lock (it may read the history server's listing): the count follows
  // the history server in use at this call, not the one of the last start.
  out.set("total", int64_t(_probe_list().size()));
  return out;
}

}  // namespace pelorin::diagnose
