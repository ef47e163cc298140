// Starting outside programs: always an argument vector, never a shell, so no text that reaches an
// argument (an address, a path) can change what runs.
//
// The child gets a clean signal state (the stop signals are blocked in every thread of ours, and a
// blocked mask would be inherited across exec), its own process group (a Ctrl+C in our terminal is
// not its business), and only the standard streams: every other descriptor of ours is
// close-on-exec. A Process is used from one thread; which() and spawn() from any.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace pelorin::platform {

class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(o.pid_), done_(o.done_), status_(o.status_) { o.done_ = true; }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Whether it has ended, without waiting (reaps it when it has).
  bool exited() noexcept;
  // Waits for the end; answers the exit status, 128 + the signal for a killed child.
  int wait() noexcept;

 private:
  pid_t pid_;
  bool done_ = false;
  int status_ = 0;
};

struct SpawnOptions {
  bool quiet = false;  // standard input, output and error on /dev/null (else only input)
  int out_fd = -1;     // when not -1, the child's standard output (its errors then go to /dev/null)
  bool err_too = false;  // with out_fd: its errors go there as well
  bool new_session = false;  // a session of its own (setsid), so it outlives us and our terminal
  std::string cwd{};         // the child's working folder ("" keeps ours)
  // When not -1 (and above 2), the program started is the file open at this descriptor, whatever
  // its path names by now; argv[0] then only names it. A script's interpreter reads it through
  // /proc/self/fd, so for a script (and only then) this one descriptor stays open in the child.
  int program_fd = -1;
};

// Starts argv[0], a full path, with argv. Throws core::OsError when it cannot be started.
Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Runs argv to its end with standard output and error both captured (in the order written) and
// answers the exit status and the text. Throws core::OsError when it cannot be started.
struct Captured {
  int status = 0;
  std::string output;
};
Captured run_captured(const std::vector<std::string>& argv);

// Starts argv and reaps it on a daemon thread; its outcome is not looked at. False when it could
// not be started. Never raises.
bool spawn_and_forget(const std::vector<std::string>& argv, const SpawnOptions& options = {}) noexcept;

// The full path of the first executable regular file `name` in the folders of `path_var` (the
// PATH environment variable when null), "" when there is none. A name holding a slash is not
// looked up. Never raises.
std::string which(const std::string& name, const char* path_var = nullptr) noexcept;

// Whether a process of that id runs now (also one we may not signal). A zombie, ended and not yet
// reaped by its parent, does not. Never raises.
bool process_alive(int64_t pid) noexcept;
// The highest process id this system hands out (the kernel's pid_max, read once). Never raises.
int64_t most_pid() noexcept;

}  // namespace pelorin::platform
