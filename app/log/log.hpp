// The one log of the process and the page: app.log in the logs folder under paths::root(), one
// JSON object a line (n, t, up, src, lvl, area, msg, d), rolled at MAX_BYTES keeping KEEP older
// files. Texts are scrubbed of secrets by their shape on the way in, so the file can be sent as it
// is. Also here: fault marks (blew_up), the crash hooks, the stop signals and the liveness note
// running.json (install, mark_closed), and reading back, report files and wiping.
//
// Every writing call never raises and is safe from any thread, also before the logs folder exists.
// tail, write_report and wipe take no lock; they work on what stands on disk at the call.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace pelorin::log {

using Fields = json::Object;

inline constexpr int64_t MAX_BYTES = 1000000;  // app.log is rolled before the next row at this size
inline constexpr int KEEP = 3;                 // app.log.1 (newest) .. app.log.3 (oldest)
inline constexpr size_t MAX_FIELD = 2000;      // longest message or field text, in characters

std::string folder();  // <root>/logs, worked out anew on every call; not created
std::string path();    // app.log in folder()

void info(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
void warn(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
void error(std::string_view area, std::string_view msg, const Fields& d = {}) noexcept;
// src is "app" or "page"; lvl "info", "warn" or "error". src, lvl and area are scrubbed and cut to
// MAX_FIELD like the message, since the page's rows arrive here with them from outside.
void record(std::string_view src, std::string_view lvl, std::string_view area, std::string_view msg,
            const Fields& d = {}) noexcept;

// The text with the secret shapes replaced: keys, tokens, hidden JSON members, hashes, hidden
// query values, user folders (Windows drives and /home/<name>), credentials in URLs.
std::string scrub(std::string_view text);
// A secret of this run (the request key) that scrub() hides from now on wherever it appears, not
// only in the shapes above. Texts shorter than 8 bytes are not taken. Never raises.
void hide(std::string_view secret) noexcept;

// Writes a fault row (level error, message "Kind: text", fields mark, stack, then d) and returns
// the mark "Kind@file.cpp:function": the innermost frame of our own code where it was thrown.
// Call inside a catch block with std::current_exception() or with a stored exception_ptr.
std::string blew_up(std::string_view area, std::exception_ptr fault, const Fields& d = {}) noexcept;

// The crash hooks, the stop signals and the liveness note. Call once at start, on the main thread,
// before any other thread is started: it blocks SIGTERM and SIGINT in the calling thread (threads
// started later inherit that) and starts the one thread that takes them with sigwait.
void install() noexcept;
// The goodbye: the stop row, then running.json removed. Run at exit and on a stop signal.
void mark_closed() noexcept;

// While a handler is set, an interrupt (SIGINT) is handed to it on the signal thread instead of
// ending the run: the launcher takes it while it serves with --no-window or waits for the window.
// The handler must only signal the launcher's own thread (set a flag, shut the server down).
// SIGTERM always ends the run. Pass an empty function to give interrupts back.
void take_interrupts(std::function<void()> on_interrupt) noexcept;
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> on_interrupt) { take_interrupts(std::move(on_interrupt)); }
  ~InterruptScope() { take_interrupts({}); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// The most recent rows, oldest first, across the rolled files; a line that does not parse comes
// back as {"lvl": "warn", "area": "log", "msg": "a line that would not parse"}.
json::Array tail(size_t lines = 400);
// Writes the scrubbed text as a new report-YYYYMMDD-HHMMSS[-N].txt beside the log and answers its
// full path. Throws core::OsError (the disk's own, or "too many reports in one second").
std::string write_report(std::string_view text);
// Deletes app.log, its rolled files and the report files; answers how many went. Never raises.
int wipe() noexcept;

// An OS failure that carries no error number: its text is the whole message.
class PlainOsError : public core::OsError {
 public:
  explicit PlainOsError(const std::string& text, std::source_location where = std::source_location::current())
      : core::OsError(0, text, {}, {}, std::nullopt, where) {}
  const char* what() const noexcept override { return strerror_text().c_str(); }
};

}  // namespace pelorin::log
