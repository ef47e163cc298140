// The costs of pictures on this desktop. (1) A 3 MB share card saved through shots::card (decoded
// from its data address, written under a name of its own by exclusive create) against writing the
// same bytes with one write in the same run; the two files must hold the same bytes; goal: within
// 2x. (2) 32 threads saving one trade's exit picture at once: every name distinct, every file the
// picture; wall time. (3) A card put on the clipboard with clipfile::copy_files until xclip reads
// its PNG back under an X server of our own, for a 300 KB and a 3 MB card; goal: under 300 ms.
// Each figure is the best of its rounds (the machine is shared).
//
//   build/release/bench_shots
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "desktop/clipfile.hpp"
#include "desktop/shots.hpp"

extern char** environ;

using namespace pelorin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string picture(size_t n) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 rng(7);
  while (png.size() < n) png.push_back(char(rng()));
  return png;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// argv's standard output, read to its end.
std::string capture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return text;
}

int cards(const std::string& dir) {
  const std::string png = picture(3 * 1024 * 1024);
  const std::string url = "data:image/png;base64," + core::base64::encode(png);
  double ours = 1e9, peer = 1e9;
  for (int r = 0; r < 15; ++r) {
    auto t0 = Clock::now();
    const shots::SavedPicture saved = shots::card("journal", "en", url);
    ours = std::min(ours, since(t0));
    const std::string plain = dir + "/plain-" + std::to_string(r) + ".png";
    t0 = Clock::now();
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool whole = fd >= 0 && ::write(fd, png.data(), png.size()) == ssize_t(png.size());
    if (fd >= 0) ::close(fd);
    peer = std::min(peer, since(t0));
    if (!whole || slurp(saved.path) != png || slurp(plain) != png) {
      std::printf("shots.card 3 MB: the saved card and the plain write differ\n");
      return 1;
    }
  }
  const double ratio = ours / peer;
  std::printf("shots.card 3 MB: %.2f ms, one write %.2f ms, %.2fx (goal within 2x) %s\n", ours * 1e3, peer * 1e3, ratio,
              ratio <= 2 ? "ok" : "MISSED");
  return 0;
}

int threads() {
  const std::string png = picture(200 * 1024);
  const std::string url = "data:image/png;base64," + core::base64::encode(png);
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    std::vector<std::string> names(32);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < 32; ++i)
      pool.emplace_back([&, i] {
        ready++;
        while (!go) std::this_thread::yield();
        names[i] = shots::save("EURUSD", json::Value(1710237600 + r * 60), "exit", url, json::Value(int64_t(4242))).path;
      });
    while (ready < 32) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : pool) t.join();
    best = std::min(best, since(t0));
    const std::set<std::string> distinct(names.begin(), names.end());
    for (const auto& n : names)
      if (n.empty() || slurp(n) != png) {
        std::printf("shots.save x32: a picture is missing or differs\n");
        return 1;
      }
    if (distinct.size() != 32) {
      std::printf("shots.save x32: %zu names for 32 pictures\n", distinct.size());
      return 1;
    }
  }
  std::printf("shots.save x32 threads, one trade's exit picture (200 KB): %.2f ms wall, 32 distinct names\n", best * 1e3);
  return 0;
}

// An X server of our own, on a display number it chose itself.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string n;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') n.push_back(c);
    ::close(fds[0]);
    if (!n.empty()) display = ":" + n;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

int clipboard(const std::string& dir) {
  Xvfb x;
  if (x.display.empty()) {
    std::printf("clipfile.copy_files: no Xvfb here, not measured\n");
    return 0;
  }
  ::setenv("DISPLAY", x.display.c_str(), 1);
  clipfile::_set_answer_wait(120);
  for (size_t size : {size_t(300 * 1024), size_t(3 * 1024 * 1024)}) {
    const std::string png = picture(size);
    const std::string file = dir + "/card-" + std::to_string(size) + ".png";
    std::ofstream(file, std::ios::binary) << png;
    double best = 1e9;
    for (int r = 0; r < 7; ++r) {
      const auto t0 = Clock::now();
      const json::Object o = clipfile::copy_files({file}, 6, png);
      if (!o.find("ok")->as_bool()) {
        std::printf("clipfile.copy_files: %s\n", json::dump_line(o).c_str());
        return 1;
      }
      const std::string back = capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
      const double took = since(t0);
      if (back != png) {
        std::printf("clipfile.copy_files: xclip read back %zu bytes of %zu\n", back.size(), png.size());
        return 1;
      }
      best = std::min(best, took);
    }
    std::printf("clipfile.copy_files of a %zu KB card until xclip reads it back: %.1f ms (goal < 300 ms) %s\n", size / 1024,
                best * 1e3, best < 0.3 ? "ok" : "MISSED");
  }
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-shots-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* v : {"CORVANE_DATA", "HOME", "LOCALAPPDATA", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) ::setenv(v, dir.c_str(), 1);
  int failed = cards(dir) + threads() + clipboard(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed ? 1 : 0;
}
