// Ten years of a Dukascopy index (US30, every day but Saturday from 2014 to 2023, about 3,130 day
// units of 1440 minutes a side) through the command-line downloader, from a small feed in this
// process (one thread per connection, each answer sent after a fixed delay, the files held in
// memory), so the feed is never what bounds the run. Each day unit asks two answers (its bid and
// its ask side, fetched side by side), so 16 days at once and a delay of 20 ms bound the run at
// 16 / 0.02 = 800 days (1600 answers) a second.
// Two runs: the feed answering after 20 ms (the concurrency bound), and after no delay at all (a
// fast local feed: what is left is the tool's own work, the merges above all). Figures: wall
// time, units and answers per second beside the bound, the tool's peak memory (its maximum
// resident set), and its CPU time. Before any figure, the store the tool left is checked to hold
// exactly the minutes the feed served.
// Goals: bounded by that concurrency, not by merging; peak memory under 300 MB.
//
//   build/release/bench_download
// BENCH_YEARS (default 10) and BENCH_LATENCY_MS (default 20) change the span and the delay.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"

#define PELORIN_SOURCE_DIR pelorin::build::SOURCE_DIR
#include "../tests/fakes/market_fakes.hpp"

namespace fs = std::filesystem;
namespace fakes = pelorin::fakes;
using namespace std::chrono;

extern char** environ;

namespace {

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

std::string here() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string feed_path(int y, unsigned m, unsigned d, const char* file) {
  char b[96];
  std::snprintf(b, sizeof b, "USA30IDXUSD/%04d/%02u/%02u/%s", y, m - 1, d, file);
  return b;
}

// The Dukascopy feed's layout, GET /datafeed/<path>, answered from memory after `delay_ms`.
// One thread per connection, so any number of requests wait out their delay side by side.
class Feed {
 public:
  Feed(std::map<std::string, std::string> files, std::atomic<int>* delay_ms)
      : files_(std::move(files)), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
      throw std::runtime_error("the feed cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t answers() const { return answers_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    std::string buf;
    char piece[8192];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, piece, sizeof piece, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(piece, size_t(n));
      }
      // GET requests only: no body to skip.
      const std::string line = buf.substr(0, buf.find("\r\n"));
      buf.erase(0, end + 4);
      const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (int d = delay_ms_->load()) std::this_thread::sleep_for(milliseconds(d));
      const std::string prefix = "/datafeed/";
      auto it = path.rfind(prefix, 0) == 0 ? files_.find(path.substr(prefix.size())) : files_.end();
      const std::string* body = it == files_.end() ? &empty_ : &it->second;
      std::string head = std::string(it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(body->size()) + "\r\n\r\n";
      std::string out = head + *body;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        ::close(c);
        return;
      }
      ++answers_;
    }
  }
  std::map<std::string, std::string> files_;
  const std::string empty_;
  std::atomic<int>* delay_ms_;
  std::atomic<int64_t> answers_{0};
  int fd_ = -1, port_ = 0;
};

struct World {
  std::string dir;
  int units = 0;
  std::atomic<int> delay_ms{0};
  Feed* feed = nullptr;
};

// One bid and one ask day of 1440 minutes, served under every day of the span.
World& world() {
  static World& w = *[] {
    auto* w = new World;
    char tmpl[] = "/tmp/pelorin-bench-download-XXXXXX";
    w->dir = mkdtemp(tmpl);
    std::vector<std::vector<double>> bid, ask;
    for (int i = 0; i < 1440; ++i) {
      const double o = 37000000 + (i % 97) * 100;
      bid.push_back({60.0 * i, o, o + 50, o - 200, o + 300, 3.5});
      ask.push_back({60.0 * i, o + 1500, o + 1550, o + 1300, o + 1800, 3.5});
    }
    fakes::Plan(w->dir).candles(w->dir + "/bid.bi5", bid).candles(w->dir + "/ask.bi5", ask).make();
    const std::string bid_bytes = fakes::slurp(w->dir + "/bid.bi5"), ask_bytes = fakes::slurp(w->dir + "/ask.bi5");
    std::map<std::string, std::string> files;
    const int years = env_int("BENCH_YEARS", 10);
    const sys_days first = sys_days(year(2024 - years) / January / 1), last = sys_days(year(2023) / December / 31);
    for (sys_days d = first; d <= last; d += days(1)) {
      if (weekday(d) == Saturday) continue;
      year_month_day ymd(d);
      const int y = int(ymd.year());
      const unsigned m = unsigned(ymd.month()), dd = unsigned(ymd.day());
      files[feed_path(y, m, dd, "BID_candles_min_1.bi5")] = bid_bytes;
      files[feed_path(y, m, dd, "ASK_candles_min_1.bi5")] = ask_bytes;
      ++w->units;
    }
    w->feed = new Feed(std::move(files), &w->delay_ms);
    return w;
  }();
  return w;
}

// The minutes the tool stored: its meta record's count, first and last minute.
struct Stored {
  int64_t bars = -1, first = -1, last = -1;
};
Stored stored(const std::string& store) {
  Stored s;
  try {
    auto meta = pelorin::json::parse(fakes::slurp(store + "/US30/meta.json"));
    s.bars = meta.get("bars")->as_int();
    s.first = meta.get("first")->as_int();
    s.last = meta.get("last")->as_int();
  } catch (...) {
  }
  return s;
}

void BM_TenYearsOfDaysThroughTheTool(benchmark::State& state) {
  World& w = world();
  const int years = env_int("BENCH_YEARS", 10);
  const int delay = int(state.range(0));
  w.delay_ms = delay;
  double peak_mb = 0, seconds = 0, cpu = 0;
  int status = -1;
  int64_t answers = 0;
  Stored got;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string store = w.dir + "/store";
    fs::remove_all(store);
    fs::create_directories(store);
    setenv("CORVANE_DATA", store.c_str(), 1);
    setenv("LOCALAPPDATA", store.c_str(), 1);
    const std::string tool = here() + "/download";
    const std::string from = std::to_string(2024 - years) + "-01-01";
    std::vector<std::string> args = {tool, "US30", "--from", from, "--to", "2023-12-31", "--dukascopy-feed", w.feed->base()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int64_t answers_before = w.feed->answers();
    state.ResumeTiming();
    const auto t0 = steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the download tool (build it beside this benchmark)");
      posix_spawn_file_actions_destroy(&fa);
      return;
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    seconds = duration<double>(steady_clock::now() - t0).count();
    state.PauseTiming();
    posix_spawn_file_actions_destroy(&fa);
    answers = w.feed->answers() - answers_before;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    peak_mb = double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
    got = stored(store);
    fs::remove_all(store);  // ten years of minutes: not left behind in the temporary folder
    state.ResumeTiming();
    cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (status != 0) return state.SkipWithError(("the tool ended with status " + std::to_string(status)).c_str());
  // The same output as the feed: every minute of every day it served, once.
  const int64_t first = int64_t(sys_seconds(sys_days(year(2024 - years) / January / 1)).time_since_epoch().count());
  const int64_t last_day = int64_t(sys_seconds(sys_days(year(2023) / December / 31)).time_since_epoch().count());
  if (got.bars != int64_t(w.units) * 1440 || got.first != first || got.last != last_day + 1439 * 60)
    return state.SkipWithError(("the store holds " + std::to_string(got.bars) + " minutes, not the " +
                                std::to_string(int64_t(w.units) * 1440) + " the feed served")
                                   .c_str());
  if (answers != 2 * int64_t(w.units))
    return state.SkipWithError(("the feed gave " + std::to_string(answers) + " answers, not two a unit").c_str());
  const double rate = seconds > 0 ? w.units / seconds : 0;
  state.counters["units"] = w.units;
  state.counters["wall_s"] = seconds;
  state.counters["units_per_s"] = rate;
  state.counters["answers_per_s"] = double(answers) / seconds;
  if (delay > 0) {
    // 16 days at once, each waiting for its two answers side by side (32 in flight).
    const double bound = 16.0 / (delay / 1000.0);
    state.counters["bound_units_per_s"] = bound;
    state.counters["bound_answers_per_s"] = 2 * bound;
    state.counters["ratio_to_bound"] = rate / bound;
  }
  state.counters["peak_MB"] = peak_mb;
  state.counters["tool_cpu_s"] = cpu;
}
BENCHMARK(BM_TenYearsOfDaysThroughTheTool)
    ->Arg(env_int("BENCH_LATENCY_MS", 20))
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(world().dir, ec);  // the feed's files and the store: nothing left in /tmp
  return 0;
}
