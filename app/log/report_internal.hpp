// Test seams of the report module: the address, the time-out, the waits and the pauses, so no
// test waits 8 or 60 real seconds.
#pragma once

#include <functional>
#include <string>

#include "log/report.hpp"

namespace pelorin::report {

std::string _home_from(bool frozen, const char* env);
void _set_home(std::string url);
void _set_timeout(double seconds);
void _set_first_wait(double seconds);
// The sender loop's sleep (seconds); empty restores the real one.
void _set_sleep(std::function<void(double)> sleep);
// The pause between two tries of reading sent.json.
void _set_read_pause(double seconds);
// This run's figures and the known state forgotten, as at process start; the seams restored.
void _reset_for_tests();
// The wait after a look: back to the first wait after a look that sent, else doubled up to
// MAX_WAIT (also after a look that failed).
double _next_wait(double wait, bool sent_any, bool failed);
// The row key "mark@whole seconds" of a fault row.
std::string _row_key(const std::string& mark, const json::Value& row);
// Whether this run's sender thread is alive.
bool _running();

}  // namespace pelorin::report
