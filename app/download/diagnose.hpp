// The network diagnosis: asks every place a download needs once, all at the same time, and turns
// the pattern of answers into one sentence of what to do next.
//
// With a history server known (paths::mirror) it asks the server's listing, one file the listing
// names and the crypto source; without one, the three public market-data sources. Rows never
// carry the addresses asked and the verdict never names one.
//
// One module record under one plain lock, never held while a probe waits on the network. A start
// while a run is under way answers the running record; a run cannot be cancelled and ends when
// its probes end (each one attempt of PROBE_TIMEOUT seconds). A stored list of rows is never
// changed: every change stores a new list, so an answer being written keeps its rows.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace pelorin::diagnose {

struct ProbeRow {
  std::string name, covers, address;
};
// histdata, dukascopy, binance: on the hosts their readers use.
std::vector<ProbeRow> PROBES();
inline constexpr double PROBE_TIMEOUT = 8;

// running, results, verdict, started.
json::Object start_diagnose();
// running, results, verdict, started, proxy, total (the rows of a probe list built for this call).
json::Object diagnose_state();

std::vector<ProbeRow> _probe_list();
std::string _verdict(const json::Array& results);

// Test seams: the public probe rows and the time-out handed to every probe (empty: the real ones).
void _set_probes(std::vector<ProbeRow> rows);
void _reset_probes();
void _set_probe_timeout(double seconds);
// Back to the state before any run.
void _reset();

}  // namespace pelorin::diagnose
