// Slow readers of the bars answer: N clients (1000 unless given as the first argument) each ask
// for the 200000 latest candles of one instrument (minutes, read from the stored file, unless a
// timeframe that is rolled up, such as M2, is the second argument) and then read nothing more, from a process of
// their own with small receive buffers, so every answer stays in flight. Meanwhile this process
// times the heartbeat (GET /api/alive on a fresh connection) and, once every reader has its head,
// reads its own peak resident memory. First a reader that reads everything must get exactly the
// store's window of those candles, with its count.
// Goals: peak resident memory under 500 MB with 1000 readers; the slowest heartbeat under 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/routes/payloads.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "store/store.hpp"
#include "loopback.hpp"

namespace {

namespace store = pelorin::store;
namespace server = pelorin::server;
using store::BAR;
using Clock = std::chrono::steady_clock;

constexpr int64_t START = 1420070400;  // 2015-01-01
constexpr int64_t MINUTES = 200000;
std::string ASK = "GET /api/bars?symbol=EURUSD&tf=M1&limit=200000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

using pelorin::bench_kit::connect_to;

bool send_all(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// The whole answer of a connection that closes after it.
std::string read_to_end(int fd) {
  std::string out;
  char piece[1 << 16];
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) out.append(piece, size_t(n));
  return out;
}

long kib_of(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The readers' process: connects `n` slow readers once the port arrives on `in`, reads each
// answer's first bytes, says so on `out`, and holds every connection until `in` closes.
[[noreturn]] void readers(int n, int in, int out) {
  int port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_to(port, 4096);
    if (fd < 0 || !send_all(fd, ASK)) ::_exit(2);
    fds.push_back(fd);
  }
  int heads = 0;
  for (int fd : fds) {
    char first[256];
    if (::recv(fd, first, sizeof first, 0) > 0) ++heads;
  }
  (void)!::write(out, &heads, sizeof heads);
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string tf = argc > 2 ? argv[2] : "M1";
  ASK = "GET /api/bars?symbol=EURUSD&tf=" + tf + "&limit=200000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int to_readers[2], from_readers[2];
  if (::pipe(to_readers) != 0 || ::pipe(from_readers) != 0) return 1;
  // Forked before any thread starts: the readers' process holds nothing of the server.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_readers[1]);
    ::close(from_readers[0]);
    readers(n, to_readers[0], from_readers[1]);
  }
  ::close(to_readers[0]);
  ::close(from_readers[1]);

  char tmpl[] = "/tmp/pelorin-bench-slow-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(v, dir.c_str(), 1);
  ::unsetenv("CORVANE_LOG");
  {
    std::vector<BAR> m1;
    m1.reserve(size_t(MINUTES));
    int32_t p = 110000;
    for (int64_t i = 0; i < MINUTES; ++i) {
      const int32_t c = p + int32_t(i * 7919 % 33) - 16;
      m1.push_back(BAR{uint32_t(START + 60 * i), p, std::max(p, c) + 3, std::min(p, c) - 2, c, uint32_t(i % 20), 1});
      p = c;
    }
    store::_write_bars(store::bar_path("EURUSD", "M1"), m1, "EURUSD");
    store::refresh_meta("EURUSD");
  }
  server::_set_api_key("");
  server::_raise_open_files();
  auto srv = std::make_shared<server::_Server>("127.0.0.1", 0);
  std::thread([s = srv] { s->serve_forever(); }).detach();

  // A reader that reads it all gets the store's window, with its count.
  {
    const int fd = connect_to(srv->port());
    send_all(fd, std::string(ASK).replace(std::string(ASK).find("\r\n\r\n"), 4, "\r\nConnection: close\r\n\r\n"));
    const std::string got = read_to_end(fd);
    ::close(fd);
    const auto want = store::window_any("EURUSD", tf, 0, server::BARS_TO, std::nullopt, MINUTES);
    const size_t end = got.find("\r\n\r\n");
    const bool same = end != std::string::npos && got.compare(end + 4, std::string::npos,
                                                             reinterpret_cast<const char*>(want.data()),
                                                             want.size() * sizeof(BAR)) == 0 &&
                      got.find("X-Bar-Count: " + std::to_string(want.size()) + "\r\n") < end;
    if (!same || want.empty()) {
      std::fprintf(stderr, "the answer is not the store's window of %s candles\n", tf.c_str());
      return 1;
    }
  }
  const long base_kib = kib_of("VmRSS:");

  const int port = srv->port();
  (void)!::write(to_readers[1], &port, sizeof port);
  // The heartbeat, timed all along while the readers connect and then sit.
  std::vector<double> beats, sitting;  // all of them; those after every reader had its head
  std::atomic<bool> ready{false};
  int heads = 0;
  const auto began = Clock::now();
  std::thread waiter([&] {
    if (::read(from_readers[0], &heads, sizeof heads) == sizeof heads) ready = true;
  });
  auto ready_at = Clock::time_point::max();
  while (Clock::now() - began < std::chrono::seconds(120)) {
    const auto t0 = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) break;
    const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (connect_ms > 100) std::fprintf(stderr, "a heartbeat waited %.1f ms to connect\n", connect_ms);
    send_all(fd, "GET /api/alive HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string got = read_to_end(fd);
    ::close(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    beats.push_back(ms);
    if (ready_at != Clock::time_point::max()) sitting.push_back(ms);
    if (got.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "the heartbeat was not answered: %s\n", got.substr(0, 80).c_str());
      return 1;
    }
    if (ready && ready_at == Clock::time_point::max()) ready_at = Clock::now();
    if (ready && Clock::now() - ready_at > std::chrono::seconds(3)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  const double settle_ms = ready_at == Clock::time_point::max()
                               ? -1
                               : std::chrono::duration<double, std::milli>(ready_at - began).count();
  const long rss_kib = kib_of("VmRSS:"), peak_kib = kib_of("VmHWM:");
  const int open = srv->open_connections();
  ::close(to_readers[1]);
  ::waitpid(child, nullptr, 0);

  std::sort(beats.begin(), beats.end());
  std::sort(sitting.begin(), sitting.end());
  const double worst = beats.empty() ? 0 : beats.back();
  const double median = beats.empty() ? 0 : beats[beats.size() / 2];
  const double worst_sitting = sitting.empty() ? 0 : sitting.back();
  std::printf("slow readers of %s: %d asked, %d answering, %d connections open; every head out after %.0f ms\n", tf.c_str(), n, heads,
              open, settle_ms);
  std::printf("peak resident memory: %.1f MB (%.1f MB with the readers sitting, %.1f MB before them)  goal < 500 MB\n",
              double(peak_kib) / 1024.0, double(rss_kib) / 1024.0, double(base_kib) / 1024.0);
  std::printf("heartbeat: slowest %.1f ms, median %.2f ms over %zu beats  goal < 100 ms\n", worst, median,
              beats.size());
  std::printf("heartbeat once every reader sat: slowest %.1f ms over %zu beats\n", worst_sitting, sitting.size());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  // The server's threads may still run: no destructors at exit.
  ::_exit(0);
}
