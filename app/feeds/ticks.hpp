// Real ticks of one UTC hour, for the hour being traded.
//
// An hour is fetched from the Dukascopy feed once per instrument however many requests ask at the
// same moment, kept as a bare run of TICK records beside the instrument's history, and read from
// disk from then on. Ordinary misses (no tick source, no file for the hour, no network) are
// answered as a reply without rows whose `how` says why. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace pelorin::ticks {

inline constexpr int64_t HOUR = 3600;
inline constexpr int64_t WHEN_LIMIT = int64_t(1) << 33;  // moments at or past this are unreadable
inline constexpr double WAIT_MOST = 300;                 // seconds a request waits on another's fetch

struct TickReply {
  std::string symbol;  // upper case
  int64_t hour = 0;    // start of the UTC hour holding the asked moment
  int64_t ticks = 0;   // number of rows
  std::string how;     // why there are rows or none
  std::optional<std::vector<store::TICK>> rows;
};

// The hour holding `when`; core::Refusal "That was not readable." unless 0 <= when < WHEN_LIMIT.
int64_t hour_of(int64_t when);
// <store folder>/ticks/<%Y-%m>/<%d-%H>.bin of the UTC hour; creates nothing.
std::string path_for(std::string_view symbol, int64_t hour);
// The hour file's records; none when it is missing, unreadable or bad (a bad file is removed).
std::optional<std::vector<store::TICK>> cached(std::string_view symbol, int64_t hour);
// Writes the hour file whole through a temporary name of its own; a disk failure is silent.
void _save(std::string_view symbol, int64_t hour, const std::vector<store::TICK>& rows) noexcept;

// The ticks of the UTC hour holding `when`. Refuses a `when` outside [0, WHEN_LIMIT) and passes
// the catalogue's refusal of an unknown symbol; every other failure is told in `how`.
TickReply get(std::string_view symbol, int64_t when);
// Lets the hours known to have no ticks be tried again.
void forget_misses();

// Test seams: the feed fetch (empty restores the feed reader) and the wait on another's fetch.
using Fetcher = std::function<std::vector<store::TICK>(const std::string& code, std::chrono::sys_seconds hour,
                                                       double point, int scale)>;
void _set_fetcher(Fetcher f);
void _set_wait(double seconds);  // a negative value restores WAIT_MOST
// How many requests wait on this hour's fetch now.
int _waiting(std::string_view symbol, int64_t hour);

}  // namespace pelorin::ticks
