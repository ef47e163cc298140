// What the server core answers for the route table beyond requests and answers themselves: the
// configuration payload, the instrument rows with the offered list behind them, the conversion
// rate, the bars answer, and the user folders with their checks.
//
// Every function runs on connection threads, any number at once. The offered list is the one
// shared record here (under its own plain lock, never held across the network or a refresh);
// everything else reads settings, the catalog and the store afresh on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "server/server.hpp"
#include "settings/paths.hpp"
#include "store/catalog.hpp"

namespace pelorin::server {

// ---- the configuration payload --------------------------------------------------------------
// standing, sessions_dir, free, history_unplugged, frozen, heartbeat, config_file, config_exists,
// proxy, mirror, version, language. `proxy` is the address in force with any credentials in it:
// the page shows and edits that setting, and only our own page (with the run's key) reads this.
json::Object _config_payload();

// ---- the offered list -----------------------------------------------------------------------
inline constexpr double AVAILABLE_TTL = 300.0;   // seconds a listing that brought entries serves
inline constexpr double AVAILABLE_RETRY = 20.0;  // seconds before asking again after one that did not
struct Available {
  double at = 0.0;  // Unix seconds the list's age counts from; 0.0 makes the next reading refresh
  std::map<std::string, json::Object, std::less<>> by_symbol;
  bool fetching = false;
  uint64_t version = 0;  // grows with every listing stored
};
// The record and its lock (plain; held only while the record is read or written).
Available& _available();
std::mutex& _available_lock();
// A copy of the offered map. Never waits on the network: a stale list starts one refresh on a
// thread of its own and the caller gets what is held now (empty until a listing has arrived).
std::map<std::string, json::Object, std::less<>> available();
// Fetches the listing once and stores the outcome; run by available() on its own thread.
void _refresh_available() noexcept;
// The first valid listing of the history servers, asked all at once, with the server it came from
// (its files must be fetched from that same server). Raises the refusal "there is no history
// server address in this build" when none is known, else the first failure to arrive. Every call
// also starts a refresh of the signed server list on a thread of its own.
std::pair<paths::MirrorEntry, json::Object> _index_from_any();
// One refresh of the signed server list at a time; a call while one runs returns at once.
void _refresh_endpoints() noexcept;
std::mutex& _endpoints_asking();
// Test seam: the time-outs (seconds) of the listing with one server and in the race.
void _set_index_timeouts(double single, double race);

// ---- instrument rows ------------------------------------------------------------------------
// One InstrumentRow per catalog instrument, in catalog order. One listing of the store folder,
// one meta record per instrument that has a folder; never the network.
json::Array _catalog_payload();
// What the instrument rows are made of, as one text: equal texts, equal rows. The store folder,
// the second of the payload clock, the offered list's and the steps' versions, and the time and
// size of each held meta record: one listing and a look at each record, nothing read.
std::string _catalog_signature();
// bytes, bars, first, last: the size and span quoted for an instrument downloaded directly.
json::Object _estimated(const catalog::Instrument& inst, double mb_per_year);
// Upper-case catalog symbols that have a folder in the store; empty on any failure.
std::set<std::string, std::less<>> _downloaded() noexcept;
// The clock the rows read ("this year", the estimate's "now"); empty restores the system clock.
void _set_payload_clock(std::function<double()> now);

// ---- the conversion rate --------------------------------------------------------------------
// quote, rate, exact, via, then needs and/or at by case: dollars for one unit of `quote` as the
// UTC day holding `at` began, from the last stored minute before that midnight.
json::Object _rate(std::string_view quote, int64_t at);

// ---- the bars answer ------------------------------------------------------------------------
inline constexpr int64_t BARS_LIMIT = 5000;      // records when the query gives no limit
inline constexpr int64_t BARS_MOST = 200000;     // the most records one answer carries
inline constexpr int64_t BARS_TO = 2147483647;   // `to` when the query gives none
// Writes the whole answer: raw 28-byte records with X-Bar-Count and Cache-Control: no-store, or
// a host's refusal as {error, refused: true}. Raises core::MissingItem for a missing symbol,
// core::FileMissing for an unknown symbol or a timeframe not written its one way, and a refusal
// for a number that does not read.
void _bars(Handler& h, const Query& q);

// ---- user folders ---------------------------------------------------------------------------
struct Folder {
  std::string_view id;
  std::string (*now)();
  std::string (*dflt)();
  std::string (*move)(const std::string& where, bool bring);
};
// shots, export, indicators, in this order.
const std::vector<Folder>& FOLDERS();
// id, dir, default, moved, there for each folder, made fresh.
json::Array _folders();
// The refusal "no such folder" for an id not in FOLDERS.
std::string _folder_now(std::string_view id);
std::string _move_folder(std::string_view id, const std::string& where, bool bring = false);
// The folder now, made with its parents when missing.
std::string folder_to_open(std::string_view id);
// What the reveal action may open: "" for the screenshots folder itself, else a picture inside
// it named as the page named it. Refuses "outside the screenshots folder", "not a screenshot",
// "no such screenshot".
std::string _revealable(const std::string& path);
// The main window's handle for the folder picker's owner; 0 when none. Never raises.
int64_t window_handle() noexcept;

}  // namespace pelorin::server
