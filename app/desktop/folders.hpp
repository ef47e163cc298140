// The system's folder picker (zenity's directory chooser), so a folder is chosen by browsing
// rather than typed. Each picker runs as its own process, read by a thread of its own, while the
// asking request only waits; nothing limits how many are open at once.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorin::folders {

inline constexpr std::string_view CANNOT_ASK = "Windows would not open the folder picker.";

// Every failure of ask: its message is CANNOT_ASK; `timed_out` when the picker is still open.
class CannotAsk : public std::runtime_error {
 public:
  explicit CannotAsk(bool timed_out = false, std::string cause = {})
      : std::runtime_error(std::string(CANNOT_ASK)), timed_out_(timed_out), cause_(std::move(cause)) {}
  bool timed_out() const noexcept { return timed_out_; }
  const std::string& cause() const noexcept { return cause_; }

 private:
  bool timed_out_;
  std::string cause_;
};

// zenity on PATH and a display to show it on.
bool available() noexcept;
// The chosen folder's path, "" when the person cancels. Raises CannotAsk when there is no picker,
// it fails, or it is still open after `seconds` (it then stays open, its
// answer is ignored and the process is reaped when it ends).
std::string ask(const std::string& start = {}, const std::string& title = {}, const std::string& ok_label = {},
                int64_t owner = 0, double seconds = 300.0);

}  // namespace pelorin::folders
