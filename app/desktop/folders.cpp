/*
 * Asks for a folder by running zenity as a child process and collecting what it prints through a
 * pipe. The calling thread starts the child and then a reader thread; the reader drains the pipe,
 * reaps the child and posts the result in a shared Answer, on which the caller waits. Only that
 * wait has a time limit: the reader carries on until the child closes its output and ends.
 */
#include "desktop/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/thread.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"

namespace pelorin::folders {
namespace {

// Owned jointly by ask and its reader thread through a shared_ptr, so a reader that ends after ask
// has given up still writes to live memory. The other fields are read and written under m.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string out;
};

bool has_display() noexcept {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* d = std::getenv(v);
    if (d && *d) return true;
  }
  return false;
}

}  // namespace

bool available() noexcept { return has_display() && !platform::which("zenity").empty(); }

std::string ask(const std::string& start, const std::string& title, const std::string& ok_label, int64_t owner,
                double seconds) {
  const std::string zenity = platform::which("zenity");
  if (zenity.empty() || !has_display()) throw CannotAsk(false, "no zenity or no display");
  std::vector<std::string> argv{zenity, "--file-selection", "--directory"};
  if (!title.empty()) {
    argv.push_back("--title=" + title);
    argv.push_back("--ok-label=" + (ok_label.empty() ? title : ok_label));
  }
  // The trailing separator opens the chooser inside the folder rather than at its parent.
  if (!start.empty() && platform::is_folder(start)) argv.push_back("--filename=" + start + "/");
  if (owner != 0) argv.push_back("--attach=" + std::to_string(owner));

  // Nothing limits how many pickers are open: each is its own process with its own reader.
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // the write end would hold back the end of file the reader waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw CannotAsk(false, "no pipe");
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  pid_t pid = -1;
  try {
    pid = platform::spawn(argv, {.out_fd = fds[1]}).pid();
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw CannotAsk(false, e.what());
  }
  ::close(fds[1]);
  try {
    core::start_thread("folder-picker", [answer, pid, fd = fds[0]] {
      std::string out;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
      }
      ::close(fd);
      // Waiting comes after draining: a child blocked on a full pipe would never exit.
      const int status = platform::Process(pid).wait();
      std::lock_guard g(answer->m);
      answer->out = std::move(out);
      answer->status = status;
      answer->done = true;
      answer->cv.notify_all();
    });
  } catch (const std::exception& e) {
    ::close(fds[0]);
    platform::Process(pid).wait();
    throw CannotAsk(false, e.what());
  }
  std::unique_lock lk(answer->m);
  // The predicate covers an answer posted before the wait began as well as a spurious wake-up.
  if (!answer->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return answer->done; }))
    throw CannotAsk(true, "still open");
  if (answer->status == 1) return {};  // cancelled, or the window closed
  if (answer->status != 0) throw CannotAsk(false, "zenity ended with " + std::to_string(answer->status));
  std::string path = answer->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace pelorin::folders
