#include "desktop/clipfile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"

namespace pelorin::clipfile {
namespace fs = std::filesystem;
namespace {

std::mutex holder_lock;
std::string& holder_set() {
  static std::string h;
  return h;
}
// How long one try may take for the holder to say it holds the selection (or to end): a display
// that never answers must not keep a request waiting.
double& answer_wait() {
  static double w = 10.0;
  return w;
}

std::string holder() {
  {
    std::lock_guard g(holder_lock);
    if (!holder_set().empty()) return holder_set();
  }
  const std::string dir = platform::exe_dir();
  return dir.empty() ? std::string() : (dir == "/" ? std::string() : dir) + "/clipholder";
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}

bool has_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

using Clock = std::chrono::steady_clock;

double left_of(Clock::time_point until) { return std::chrono::duration<double>(until - Clock::now()).count(); }

// The holder's whole group ended and reaped: it started in a group of its own.
void end_group(platform::Process& p) {
  ::kill(-p.pid(), SIGKILL);
  p.wait();
}

// One try of the holder: 0 when it took the selection, 1 when another program kept it, -1 when it
// could not run at all or did not answer in time (then it is ended).
int one_try(const std::vector<std::string>& argv) {
  double wait;
  {
    std::lock_guard g(holder_lock);
    wait = answer_wait();
  }
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::optional<platform::Process> proc;
  try {
    proc.emplace(platform::spawn(argv, {.out_fd = fds[1]}));
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  ::close(fds[1]);
  std::string said;
  bool answered = false;  // a whole line, or the end of its output
  char buf[64];
  while (!answered) {
    const double left = left_of(until);
    if (left <= 0) break;
    pollfd pf{fds[0], POLLIN, 0};
    const int r = ::poll(&pf, 1, int(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { answered = true; break; }
    for (ssize_t i = 0; i < n && !answered; ++i) {
      if (buf[i] == '\n') answered = true;
      else if (said.size() < 64) said.push_back(buf[i]);
    }
  }
  ::close(fds[0]);
  if (answered && said == "ok") {
    // It serves the selection until another program takes it; reaped then.
    const pid_t pid = proc->pid();
    proc.reset();
    try {
      core::start_thread("clip-reap", [pid] { platform::Process(pid).wait(); });
    } catch (...) {
    }
    return 0;
  }
  // It said something else, closed its output or kept quiet: it has until the deadline to end.
  while (!proc->exited()) {
    if (!answered || left_of(until) <= 0) {
      end_group(*proc);
      return -1;
    }
    platform::pause(0.01);
  }
  return proc->wait() == 3 ? 1 : -1;
}

}  // namespace

void _set_holder(const std::string& path) {
  std::lock_guard g(holder_lock);
  holder_set() = path;
}

void _set_answer_wait(double seconds) {
  std::lock_guard g(holder_lock);
  answer_wait() = seconds > 0 ? seconds : 10.0;
}

std::string _hdrop_bytes(const std::vector<std::string>& paths) {
  std::string out;
  put_u32(out, 20);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 1);
  for (const auto& p : paths) {
    for (char32_t cp : core::unicode::code_points(p)) {
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u16(out, 0xD800 + (cp >> 10));
        put_u16(out, 0xDC00 + (cp & 0x3FF));
      } else {
        put_u16(out, cp);
      }
    }
    put_u16(out, 0);
  }
  put_u16(out, 0);
  return out;
}

std::string _uri_list_bytes(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += platform::file_url(p) + "\r\n";
  return out;
}

std::string _gnome_copied_bytes(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + platform::file_url(p);
  return out;
}

json::Object copy_files(const std::vector<std::string>& paths, int tries, const std::optional<std::string>& png) noexcept {
  try {
    std::vector<std::string> files;
    json::Array listed;
    for (const auto& p : paths) {
      if (p.empty()) continue;
      files.push_back(fs::absolute(fs::path(p)).lexically_normal().string());
      listed.emplace_back(files.back());
    }
    if (files.empty()) return json::Object{{"ok", false}, {"error", "nothing to copy"}};
    for (const auto& f : files)
      if (!platform::exists(f)) return json::Object{{"ok", false}, {"error", "that file is not there any more"}};
    const std::string prog = holder();
    if (!has_display() || prog.empty() || !platform::can_run(prog))
      return json::Object{{"ok", false}, {"error", "the clipboard is only done this way on Windows"}};
    // The picture goes to the holder as a file of its own, which it reads and deletes at once.
    std::string picture;
    if (png && !png->empty()) {
      const std::string dir = paths::share_dir();
      platform::make_dirs(dir, 0700);
      picture = (fs::path(dir) / (".clip-" + platform::random_hex(12) + ".png")).string();
      if (platform::write_file(picture, *png, 0600)) picture.clear();
    }
    std::vector<std::string> argv{prog};
    if (!picture.empty()) argv.push_back("--png=" + picture);
    argv.push_back("--");
    argv.insert(argv.end(), files.begin(), files.end());
    for (int n = 1; n <= tries; ++n) {
      const int got = one_try(argv);
      if (got == 0) return json::Object{{"ok", true}, {"files", listed}, {"picture", !picture.empty()}};
      if (got < 0) {  // the holder could not reach the display at all
        if (!picture.empty()) platform::remove_file(picture);
        return json::Object{{"ok", false}, {"error", "the clipboard is only done this way on Windows"}};
      }
      platform::pause(0.05 * n);
    }
    if (!picture.empty()) platform::remove_file(picture);
    return json::Object{{"ok", false}, {"error", "another program is holding the clipboard"}};
  } catch (const std::exception& e) {
    return json::Object{{"ok", false}, {"error", std::string("Error: ") + e.what()}};
  }
}

}  // namespace pelorin::clipfile
