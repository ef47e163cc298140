// The log's private helpers and test seams. Only log/*.cpp and the log's tests include this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace pelorin::log {

// ---- the writer --------------------------------------------------------------------------------
json::Value _clean(const json::Value& v);
void _roll_if_needed();
std::string _running_path();
void _touch_running() noexcept;
// One line of JSON text: ", " and ": ", characters outside ASCII as themselves, no NaN.
std::string _line(const json::Value& v);
// Text cut to its first n characters (code points), never inside a UTF-8 sequence.
std::string _cut(std::string_view s, size_t n);
// The whole file, read through a close-on-exec descriptor; nullopt when it does not open. A read
// failure part-way answers what was read before it.
std::optional<std::string> _read_file(const std::string& path);
// Invalid UTF-8 replaced by U+FFFD, one for each maximal invalid subpart.
std::string _valid_utf8(std::string_view s);

// Wall clock in fractional Unix seconds; tests may replace it (nullptr gives the real one back).
using Clock = double (*)();
void _set_clock(Clock c) noexcept;
double _now() noexcept;
// Fresh module state as at process start (sequence, start time, last touch, closing).
void _reset_for_tests() noexcept;
// The writer rewrites running.json only in a process whose liveness install() looks after.
void _own_note(bool on) noexcept;

// ---- crash hooks and the note ------------------------------------------------------------------
std::optional<json::Object> _last_run();
void _mark_running() noexcept;
void _on_thread(const std::string& thread_name, std::exception_ptr fault);
bool _signals_hooked() noexcept;

// ---- fault marks -------------------------------------------------------------------------------
struct Frame {
  std::string file;      // source path, or the module's path when there is no line information
  int line = 0;          // 0 when unknown
  std::string function;  // bare name, "?" when unknown
};
bool _own_frame(std::string_view path);
// "ns::Cls::fn(int) const" -> "fn"; lambdas as "enclosing.<lambda>".
std::string _bare_function(std::string_view demangled);
// "std::out_of_range" -> "out_of_range".
std::string _bare_kind(std::string_view demangled);
std::string _mark_of(std::string_view kind, const std::vector<Frame>& frames);
// The frames recorded when `fault` was thrown, outermost first; empty when none were recorded.
std::vector<Frame> _frames_of(std::exception_ptr fault);

}  // namespace pelorin::log
