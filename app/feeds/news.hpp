// The economic calendar kept current from the history servers and served as /news.json.
//
// Stand-in until the calendar lands: refresh() fetches nothing and answers that nothing changed,
// keep_current() starts nothing, path() names where the calendar file will lie. All never raise.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::news {

// Fetches a newer calendar when the one held is too old; a small status record. Never raises.
json::Object refresh() noexcept;
// Starts the hourly refresh thread and returns at once. Never raises.
void keep_current() noexcept;
// news.json in the root folder.
std::string path();

}  // namespace pelorin::news
