// The economic calendar kept current from the history servers and served as /news.json.
//
// The file is stored exactly as a history server sent it and only ever replaced whole, through a
// temporary name of each write's own. Every failure keeps what is held and is told in the answer
// of refresh(), never raised.
#pragma once

#include <functional>
#include <string>

#include "core/json.hpp"

namespace pelorin::news {

inline constexpr const char* NAME = "news.json";
inline constexpr double STALE_AFTER = 14400;  // seconds: a younger calendar is not fetched again
inline constexpr double CHECK_EVERY = 3600;   // seconds between two looks of the background thread
inline constexpr double FETCH_TIMEOUT = 25;
inline constexpr std::uint64_t CALENDAR_MOST = 8388608;

// news.json in the root folder.
std::string path();
// The calendar held, when it reads as UTF-8 JSON: an object with a list under `events`; else a
// fresh empty calendar.
json::Object held();
// Seconds since the file was written; infinity when its time cannot be read.
double age();
// Whether the held calendar is recent enough not to be fetched: younger than STALE_AFTER and not
// dated further than that ahead of the clock (a clock set back must not freeze it).
bool recent(double age_seconds);
// {ok, fetched, reason} | {ok, fetched, events, from} | {ok, fetched, problem}. Never raises.
json::Object refresh(bool force = false) noexcept;
// Starts the hourly refresh thread and returns at once. Never raises.
void keep_current() noexcept;

// Test seams: the clock (Unix seconds) and the background thread's sleep; empty restores them.
void _set_clock(std::function<double()> clock);
void _set_sleep(std::function<void(double)> sleep);

}  // namespace pelorin::news
