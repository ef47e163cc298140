// The update's two costs worth measuring: the installer's digest over a file of installer size
// against OpenSSL's `openssl dgst -sha256` of the same file (same answer first, then the ratio and the memory it held),
// and questions abandoned at their deadline (every thread comes back down, the process ends clean).
//   bench_update [megabytes = 300]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

using namespace pelorin;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

namespace {

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A program's standard output, the program started with an argument vector (no shell).
std::string run_capture(const std::vector<std::string>& args) {
  std::string out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int st;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 300;
  const std::string dir = "/tmp/update";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/bench-installer.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (long i = 0; i < mb; ++i) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
      }
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  std::printf("digest of %ld MB (%s)\n", mb, file.c_str());
  const long rss_before = max_rss_kb();
  // The fair peer is OpenSSL's own digest (the library ours calls); coreutils' sha256sum, the
  // former peer, is timed beside. The three are asked in turn each round.
  double ours = 1e9, theirs = 1e9, coreutils = 1e9;
  std::string our_hex, their_hex, coreutils_hex;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    our_hex = update::_digest(file);
    ours = std::min(ours, seconds_since(t0));
    t0 = Clock::now();
    std::string line = run_capture({"openssl", "dgst", "-sha256", "-r", file});
    theirs = std::min(theirs, seconds_since(t0));
    their_hex = line.substr(0, line.find(' '));
    t0 = Clock::now();
    line = run_capture({"sha256sum", file});
    coreutils = std::min(coreutils, seconds_since(t0));
    coreutils_hex = line.substr(0, line.find(' '));
  }
  const long rss_after = max_rss_kb();
  std::filesystem::remove(file);
  if (our_hex != their_hex || our_hex != coreutils_hex) {
    std::printf("MISMATCH: ours %s, openssl dgst %s, sha256sum %s\n", our_hex.c_str(), their_hex.c_str(),
                coreutils_hex.c_str());
    return 1;
  }
  std::printf("  same digest: %s\n", our_hex.c_str());
  std::printf("  _digest            best of 3: %.3f s (%.0f MB/s)\n", ours, double(mb) / ours);
  std::printf("  openssl dgst       best of 3: %.3f s (%.0f MB/s)\n", theirs, double(mb) / theirs);
  std::printf("  sha256sum          best of 3: %.3f s (%.0f MB/s)\n", coreutils, double(mb) / coreutils);
  std::printf("  ratio ours/openssl dgst: %.2fx (goal: within 1.2x)%s   (ours/sha256sum, the former peer: %.2fx)\n",
              ours / theirs, ours / theirs <= 1.2 ? "" : "  MISSED", ours / coreutils);
  std::printf("  peak RSS grew by %ld kB while hashing (one 1 MiB block is 1024 kB)\n", rss_after - rss_before);

  // Ten questions to a server that accepts and never answers, each abandoned at its deadline.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 64);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  std::atomic<bool> closing{false};
  std::vector<int> held;
  std::thread acceptor([&] {
    for (;;) {
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || closing) {
        if (c >= 0) ::close(c);
        return;
      }
      held.push_back(c);
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/update.json";
  update::_set_look_deadline(0.3);
  auto t0 = Clock::now();
  int abandoned = 0;
  for (int i = 0; i < 10; ++i) {
    try {
      update::_ask(url);
    } catch (const core::Offline&) {
      ++abandoned;
    }
  }
  const double asked = seconds_since(t0);
  std::printf("ten abandoned asks: %d abandoned in %.2f s (deadline 0.3 s each), %d threads still up\n", abandoned,
              asked, update::_questions_running());
  // The server goes away: every abandoned question's thread ends with its fetch.
  closing = true;
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  acceptor.join();
  for (int c : held) ::close(c);
  t0 = Clock::now();
  while (update::_questions_running() > 0 && seconds_since(t0) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("  threads back down to %d, %.3f s after the server closed%s\n", update::_questions_running(),
              seconds_since(t0), update::_questions_running() == 0 ? "" : "  MISSED");
  std::printf("  clean exit\n");
  return update::_questions_running() == 0 ? 0 : 1;
}
