// Hour ticks through GET /api/ticks against a local stand-in of the Dukascopy feed (100 ms of
// latency per answer, as a distant feed has): fifty requests at once for one uncached hour beside
// one direct fetch of that hour's file from the feed (goal: under 1.2x, and one feed request per
// hour), then a cached hour of 5000 ticks beside nginx serving the very same bytes on loopback
// (goal: within 1.5x). Every answer must be the bytes the other side gives. Never run by ./test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "sources/dukascopy.hpp"
#include "sources/net.hpp"
#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "../tests/fakes/market_fakes.hpp"
#include "loopback.hpp"

extern char** environ;

namespace {

namespace server = pelorin::server;
namespace fakes = pelorin::fakes;
using Clock = std::chrono::steady_clock;

// Each round adds 3600 seconds to this, so rounds 0 to 4 use the files of 14:00 to 18:00 and the
// direct fetches use the one of 19:00, all on the same day.
constexpr int64_t FIRST_HOUR = 1735912800;  // 2025-01-03 14:00 UTC
constexpr int ROUNDS = 5;
constexpr int AT_ONCE = 50;
constexpr int TICKS = 5000;

// A blocking HTTP/1.1 client over one kept-alive connection. Bytes that arrive past the end of one
// answer stay in buf_ for the next, so an object serves one request at a time.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool get(const std::string& target, std::string& body) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; without it SIGPIPE
    // would end the whole bench.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    const std::string head = buf_.substr(0, end);
    size_t at = std::string::npos;
    // Both spellings are 18 characters long with the line break before them, which is why the
    // number starts at + 18 whichever matched. An answer with neither header counts as failed.
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if ((at = head.find(name)) != std::string::npos) break;
    if (at == std::string::npos) return false;
    const size_t length = size_t(std::atoll(head.c_str() + at + 18));
    // The body starts 4 bytes after `end`, past the blank line, and may come in several pieces.
    while (buf_.size() < end + 4 + length)
      if (!more()) return false;
    body.assign(buf_, end + 4, length);
    buf_.erase(0, end + 4 + length);
    // The status is judged after the body has left the buffer, so a refused answer still leaves
    // the connection ready for the next request.
    return head.compare(0, 12, "HTTP/1.1 200") == 0;
  }

 private:
  bool more() {
    char piece[1 << 16];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buf_.append(piece, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

using pelorin::bench_kit::free_port;

// The month goes in as tm_mon gives it, counted from zero: 2025-01-03 14:00 UTC becomes
// /EURUSD/2025/00/03/14h_ticks.bi5.
std::string feed_path(int64_t hour) {
  const time_t t = time_t(hour);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "/EURUSD/%04d/%02d/%02d/%02dh_ticks.bi5", tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour);
  return b;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; of five values it
// takes index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pelorin-bench-ticks-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(v, dir.c_str(), 1);
  ::unsetenv("CORVANE_LOG");
  const std::string www = dir + "/www";
  std::filesystem::create_directories(www);
  // mkdtemp makes the folder 0700. An nginx started as root serves from workers of another user,
  // who could not enter it.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  // ROUNDS + 1 hours of TICKS ticks each (the last one only for the direct fetches).
  fakes::Plan plan(dir);
  for (int h = 0; h <= ROUNDS; ++h) {
    std::vector<std::vector<double>> rows;
    // Ticks stand 700 ms apart: the last is at 4999 * 700 = 3,499,300 ms, still inside the hour's
    // 3,600,000.
    for (int i = 0; i < TICKS; ++i) rows.push_back({double(i * 700), 103500.0 + i % 37, 103498.0 + i % 37, 1, 1});
    const std::string out = www + feed_path(FIRST_HOUR + h * 3600);
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    plan.ticks(out, rows);
  }
  plan.make();
  fakes::MarketFake feed("dukascopy", www, 100);
  pelorin::sources::dukascopy::set_feed(feed.base());

  server::_set_api_key("");
  auto srv = std::make_shared<server::_Server>("127.0.0.1", 0);
  // The thread holds its own shared_ptr to the server and is never joined; the process ends
  // through _Exit while it still runs.
  std::thread([s = srv] { s->serve_forever(); }).detach();

  // One direct fetch of an hour's file, decoded: what a lone request costs at least.
  std::vector<double> direct;
  std::string expect;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto t0 = Clock::now();
    auto rows = pelorin::sources::dukascopy::fetch_hour_ticks(
        "EURUSD", std::chrono::sys_seconds{std::chrono::seconds(FIRST_HOUR + ROUNDS * 3600)}, 0.00001, 100000);
    direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    expect.assign(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(rows[0]));
  }

  std::vector<double> at_once;
  // Counted after the direct fetches, so that their requests stay out of the total.
  const size_t before = feed.requests().size();
  bool same = true;
  for (int r = 0; r < ROUNDS; ++r) {
    const int64_t hour = FIRST_HOUR + r * 3600;
    std::vector<std::unique_ptr<Client>> clients;
    // The connections are opened before the clock starts, so connecting is not part of the
    // measured time.
    for (int i = 0; i < AT_ONCE; ++i) clients.push_back(std::make_unique<Client>(srv->port()));
    // Sized in advance: each thread writes its own element and nothing reallocates, so no lock is
    // needed.
    std::vector<std::string> bodies(AT_ONCE);
    std::atomic<int> failed = 0;
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < AT_ONCE; ++i)
      ts.emplace_back([&, i] {
        // 17 seconds into the hour is not a boundary, yet the answer must hold the whole hour.
        if (!clients[i]->get("/api/ticks?symbol=EURUSD&at=" + std::to_string(hour + 17), bodies[i])) ++failed;
      });
    for (auto& t : ts) t.join();
    at_once.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Every hour holds the same ticks at its own times: the count and every bid and ask must match.
    for (const auto& b : bodies) {
      // Equal sizes are checked first because the comparison below reads both strings at the same
      // offsets. One failed request spoils its whole round.
      if (failed || b.size() != expect.size()) {
        same = false;
        continue;
      }
      // Records are 12 bytes long. The first 4 are skipped, as they differ between this hour and
      // the directly fetched one; the other 8 must be equal.
      for (size_t at = 0; at < b.size(); at += 12)
        if (b.compare(at + 4, 8, expect, at + 4, 8) != 0) same = false;
    }
  }
  const size_t feed_requests = feed.requests().size() - before;

  // A cached hour against nginx serving its very bytes.
  std::string cached;
  {
    Client c(srv->port());
    c.get("/api/ticks?symbol=EURUSD&at=" + std::to_string(FIRST_HOUR), cached);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before nginx
  // is asked for it.
  std::ofstream(www + "/hour.bin", std::ios::binary) << cached;
  const int nginx_port = free_port();
  const std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                      << "/nginx.err;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                      << "  sendfile on;\n  keepalive_requests 1000000;\n  server { listen 127.0.0.1:" << nginx_port
                      << "; root " << www << "; location / { add_header Cache-Control no-store; } }\n}\n";
  std::vector<std::string> argv{"nginx", "-c", conf, "-p", dir};
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must stay alive and unchanged until the
  // spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t nginx = -1;
  if (::posix_spawnp(&nginx, "nginx", nullptr, nullptr, args.data(), environ) != 0) nginx = -1;
  // Waits for nginx to accept connections, with up to 100 pauses of 20 ms, about 2 seconds.
  for (int i = 0; i < 100; ++i) {
    Client probe(nginx_port);
    if (probe.ok()) break;
    ::usleep(20000);
  }
  // Gives the median of five rounds, each the mean time of 400 requests over one connection. A
  // failed request ends it with 0 and clears `equal`, which makes the exit code 1.
  auto per_request = [](int port, const std::string& target, const std::string& want, bool& equal) {
    Client c(port);
    std::string body;
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 400; ++i) {
        if (!c.get(target, body)) { equal = false; return 0.0; }
      }
      rounds.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / 400);
      // Compared outside the timed loop, so the check costs neither side anything; it sees the
      // last body of each round.
      if (body != want) equal = false;
    }
    return median(rounds);
  };
  bool cache_same = cached.size() == size_t(TICKS) * 12;
  const double ours = per_request(srv->port(), "/api/ticks?symbol=EURUSD&at=" + std::to_string(FIRST_HOUR), cached, cache_same);
  const double theirs = per_request(nginx_port, "/hour.bin", cached, cache_same);
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (nginx > 0) {
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }

  std::printf("ticks: %d requests at once for one uncached hour of %d ticks (feed latency 100 ms), %d rounds\n", AT_ONCE, TICKS, ROUNDS);
  std::printf("  same records as the direct fetch: %s; feed requests: %zu for %d hours\n", same ? "yes" : "NO", feed_requests, ROUNDS);
  std::printf("  direct fetch          %8.1f ms\n", median(direct) * 1000);
  std::printf("  %d at once           %8.1f ms\n", AT_ONCE, median(at_once) * 1000);
  std::printf("  ratio at once / direct  %5.2f (goal < 1.2)\n", median(at_once) / median(direct));
  std::printf("ticks: a cached hour of %d ticks (%zu bytes), one kept-alive connection\n", TICKS, cached.size());
  std::printf("  same bytes as nginx: %s\n", cache_same ? "yes" : "NO");
  std::printf("  server                %8.1f us\n", ours * 1e6);
  std::printf("  nginx                 %8.1f us\n", theirs * 1e6);
  std::printf("  ratio server / nginx    %5.2f (goal <= 1.5)\n", ours / theirs);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  // _Exit skips destructors while the server thread is running, and does not flush stdio, hence
  // the fflush before it. The code reflects equal bytes and the feed count; the time ratios are
  // only printed.
  std::_Exit(same && cache_same && feed_requests == size_t(ROUNDS) ? 0 : 1);
}
