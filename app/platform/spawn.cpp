#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/thread.hpp"

extern char** environ;

namespace pelorin::platform {
namespace {

int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

}  // namespace

bool Process::exited() noexcept {
  if (done_) return true;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    done_ = true;
    status_ = status_of(raw);
  } else if (r < 0 && errno == ECHILD) {
    done_ = true;  // reaped elsewhere, or never ours
  }
  return done_;
}

int Process::wait() noexcept {
  while (!done_) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      done_ = true;
      status_ = status_of(raw);
    } else if (r < 0 && errno != EINTR) {
      done_ = true;
    }
  }
  return status_;
}

Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw core::OsError(EINVAL, "Invalid argument", "");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (options.program_fd >= 0 && options.program_fd <= 2) throw core::OsError(EINVAL, "Invalid argument", argv[0]);
  std::string program = argv[0];
  bool script = false;
  if (options.program_fd >= 0) {
    program = "/proc/self/fd/" + std::to_string(options.program_fd);
    char head[2] = {};
    script = ::pread(options.program_fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.out_fd != -1) {
    posix_spawn_file_actions_adddup2(&fa, options.out_fd, 1);
    if (options.err_too) posix_spawn_file_actions_adddup2(&fa, options.out_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (options.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // A program's bytes are taken before the exec closes the descriptor; a script's interpreter
  // opens /proc/self/fd/N only after it, so there the child's copy loses close-on-exec (a dup2
  // onto itself does that in the child alone; ours stays close-on-exec for every other child).
  if (script) posix_spawn_file_actions_adddup2(&fa, options.program_fd, options.program_fd);
  if (options.program_fd >= 0) {
    // A program handed the machine (the installer) takes nothing but its own file, not even a
    // descriptor whoever started us left open without close-on-exec. Closing one that is not open
    // is no failure of the start.
    for (int fd = 3; fd < options.program_fd; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawn_file_actions_addclosefrom_np(&fa, options.program_fd + 1);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session makes the child the leader of its own process group too.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&at, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&at, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &at, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw core::OsError::from_errno(rc, argv[0]);
  return Process(pid);
}

Captured run_captured(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw core::OsError::from_errno(errno, "pipe");
  Captured out;
  try {
    Process child = [&] {
      SpawnOptions o;
      o.out_fd = fds[1];
      o.err_too = true;
      return spawn(argv, o);
    }();
    ::close(fds[1]);
    fds[1] = -1;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) out.output.append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    out.status = child.wait();
  } catch (...) {
    ::close(fds[0]);
    if (fds[1] != -1) ::close(fds[1]);
    throw;
  }
  return out;
}

bool spawn_and_forget(const std::vector<std::string>& argv, const SpawnOptions& options) noexcept {
  try {
    pid_t pid = spawn(argv, options).pid();
    core::start_thread("reap", [pid] { Process(pid).wait(); });
    return true;
  } catch (...) {
    return false;
  }
}

std::string which(const std::string& name, const char* path_var) noexcept {
  try {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    const char* p = path_var ? path_var : std::getenv("PATH");
    std::string path = p ? p : "";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;  // an empty entry would mean the working folder: never
      std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
  } catch (...) {
  }
  return {};
}

namespace {

// The state letter of /proc/<pid>/stat, after the command name (which may itself hold ") "); 0
// when it cannot be read.
char proc_state(int64_t pid) noexcept {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buf, size_t(n));
  const size_t end = stat.rfind(") ");
  return end == std::string_view::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

}  // namespace

bool process_alive(int64_t pid) noexcept {
  if (pid <= 0 || pid != int64_t(pid_t(pid))) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  // A killed writer whose parent has not reaped it still answers the signal test.
  const char state = proc_state(pid);
  return state != 'Z' && state != 'X';
}

int64_t most_pid() noexcept {
  static const int64_t most = [] {
    // Ids run from 1 to pid_max less one; the kernel's own ceiling (PID_MAX_LIMIT on 64-bit
    // systems) when the setting cannot be read.
    int64_t n = 4194304 - 1;
    const int fd = ::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[32] = {};
      const ssize_t got = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (got > 0) {
        const long long v = std::strtoll(buf, nullptr, 10);
        if (v > 1) n = v - 1;
      }
    }
    return n;
  }();
  return most;
}

}  // namespace pelorin::platform
