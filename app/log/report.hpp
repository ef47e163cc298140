// Fault reports: the faults of the log sent on their own to the sales server, one report per fault
// mark, from one daemon thread ("fault-reports") with a short time-out and waits that double while
// nobody answers. The state file sent.json in the logs folder holds the person's switch, this
// copy's installation number and the keys of the rows already dealt with.
//
// Any thread may call these. One re-entrant lock guards sent.json and this run's counters; it is
// never held across a network request, the sender's sleep or a read of the log. Nothing here ever
// reports a failure to the person; only set_wanted (and start's caller's errors) can raise.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::report {

inline constexpr double TIMEOUT = 8;       // seconds for one report's request
inline constexpr double FIRST_WAIT = 60;   // before the first look, and after a look that sent
inline constexpr double MAX_WAIT = 3600;   // the longest wait between two looks
inline constexpr size_t BEFORE = 40;       // log rows carried from before the fault
inline constexpr int PER_RUN = 20;         // reports one run may send at most

// The sales server's base address, fixed when the module loads: the built-in one for the
// packaged program; otherwise CORVANE_HOME when set (even empty), else the built-in one.
std::string HOME();

// ---- the state (sent.json) ---------------------------------------------------------------------
std::string _state_path();
// The state as read, or nullopt when the file is there but could not be opened (in doubt).
std::optional<json::Object> _read_state() noexcept;
// The state, the last one known while the file is in doubt, or nullopt when none is known.
std::optional<json::Object> _state() noexcept;
void _write_state(const json::Object& state) noexcept;
// This copy's installation number (32 hexadecimal digits), made and kept on first need; empty
// while the state is in doubt and none was known.
std::string installation() noexcept;
bool wanted() noexcept;
// Throws core::OsError "the fault setting could not be read just now" while the state is in doubt.
void set_wanted(bool on);

// ---- choosing and sending ----------------------------------------------------------------------
// Starts the sender once the server is built; true when a sender thread runs.
bool start();
bool _run();
// One look: sends what is waiting, answers how many reports went.
int send_now();
// What a look would send now, each with its row keys in "_keys". Sends nothing.
json::Array pending();
// The pending reports and the keys of rows absorbed by a mark this run already reported.
std::pair<json::Array, std::vector<std::string>> _waiting();
// Sends one report; true when the server accepted it (status 200 to 299). Throws only when the
// request cannot be built (an address the HTTP client cannot use).
bool _post(const json::Object& payload);
std::string _language() noexcept;
std::string _os() noexcept;

}  // namespace pelorin::report
