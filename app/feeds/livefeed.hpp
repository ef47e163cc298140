// Live quotes and the markets read from the maker's web host, asked with the account's sign-in.
//
// The page never talks to the host: the local server asks it here, with the session token the
// program holds (never shown to the page, never logged). Every failure of the host is an answer,
// never an exception. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::livefeed {

inline constexpr std::string_view NOT_NOW = "Live prices are not available right now.";
inline constexpr double TIMEOUT = 10;              // seconds for one whole question
inline constexpr std::uint64_t MOST = 8388608;     // the largest answer body read
inline constexpr double WHICH_KEEP = 600;          // seconds a watch list is used before asking again

// ---- the host client ---------------------------------------------------------------------------

// The host's address: CORVANE_WEB when set and not empty, else the built-in one; no trailing "/".
// Read once; _reset_web() makes the next call read it again (tests).
std::string web();
void _reset_web();
// The account's session token; empty when not signed in or on any failure.
std::string _token() noexcept;
std::string _version() noexcept;
struct Asked {
  int status = 0;    // 0: the host gave nothing usable
  std::string body;  // the whole body of a 2xx; the start of an error body
};
// One GET of web() + path; the cookie goes to the first address only, never after a redirect.
Asked _ask(std::string_view path, const std::string& token) noexcept;
// The whole-question deadline of _ask (tests); a negative value restores TIMEOUT.
void _set_timeout(double seconds);
// The body as a JSON object; an empty object for anything else.
json::Object _said(std::string_view body) noexcept;
bool _object(std::string_view body) noexcept;
// A whole number from a field of the host's JSON (0 for anything else; a non-finite number is 0,
// a huge one is clamped to the 64-bit range).
int64_t _int(const json::Value* v) noexcept;
// A market symbol as the host is asked for it: upper case, at most 32 characters, letters and
// numbers of any script once "." and "_" are dropped; empty when not acceptable.
std::string _symbol(std::string_view text);

// ---- the watch list ----------------------------------------------------------------------------

struct Remote {
  int64_t first = 0, last = 0, bars = 0;
  std::vector<std::pair<std::string, int64_t>> counts;
};
// The markets this account may watch live, upper case, sorted, no duplicates.
std::vector<std::string> which(bool fresh = false) noexcept;
// {symbols, remote, live_all} as the page reads it.
json::Object which_all(bool fresh = false) noexcept;
// Whether this market's history is read from the host (from the last answer kept).
bool remote(std::string_view symbol) noexcept;
// Whether the signed-in account watches any market from the host (from the last answer kept).
bool watches_any() noexcept;
void forget() noexcept;
// The monotonic clock of the watch list, in seconds (tests); empty restores it.
void _set_clock(std::function<double()> clock);

// ---- live minutes and markets read from the host -----------------------------------------------

// The host's live minutes of `symbol` after `since`: (status, object) as /api/live answers them.
std::pair<int, json::Object> live(std::string_view symbol, std::string_view since) noexcept;

struct BarsAnswer {
  int status = 503;
  std::string body;   // the host's BAR records on 200
  std::string error;  // the sentence on any other status
};
// The host's bars of a market read from it, asked with the query's symbol, tf, from, to, limit, cut.
BarsAnswer bars(const std::vector<std::pair<std::string, std::string>>& q) noexcept;

// The host's exact rate of one unit of `quote` in dollars at `at` (text, converted here), as
// {quote, rate, exact: true, via, at, host: true}; nothing when the host gives no exact rate.
std::optional<json::Object> rate(std::string_view quote, std::string_view at) noexcept;

// The host's funding stamps [time, rate] of a market read from it; nothing on any failure.
std::optional<json::Array> funding(std::string_view symbol) noexcept;

}  // namespace pelorin::livefeed
