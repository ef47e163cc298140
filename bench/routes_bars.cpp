// GET /api/bars of the real program (build/release/pelorin, started as a person starts it, without
// a window, over a store of ten years of synthetic minutes), for 5000 and 200000 records on M1,
// on H4, on H4 in the Iranian clock (210:ir: a half-hour clock cuts only days and weeks, so this
// is the stored H4 again) and on D1 in that clock (rolled up on the fly the first time and kept
// for the repeats), each beside the very same bytes served as a static file by nginx on loopback
// in the same run. First, the first answer of each case after the program started (what a person
// waits for when a market opens), beside nginx's first answer of the same file. Then, over one
// kept-alive connection per benchmark, the repeats: each case repeated (the two sides
// interleaved) and the medians compared; the ratio of the first repetition alone is printed
// beside. Every answer must be the bytes the other side serves. Prints latency and MB/s, then
// each ratio. Goals: a 200000-bar answer, and a repeated D1 on 210:ir, cost no more than 1.5x the
// static file. PELORIN_BIN names another program to ask.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "loopback.hpp"

extern char** environ;

namespace {

namespace store = pelorin::store;
using store::BAR;
using Clock = std::chrono::steady_clock;

const int64_t START = 1420070400;  // 2015-01-01

// Weekday minutes of `years` years from `from` (the weekend left out), a random walk.
std::vector<BAR> synthetic(int64_t from, int years) {
  std::vector<BAR> out;
  const int64_t to = from + int64_t(years) * 365 * 86400;
  out.reserve(size_t((to - from) / 60 * 5 / 7 + 1000));
  int32_t p = 110000;
  uint32_t seed = 12345;
  for (int64_t t = from; t < to; t += 60) {
    const int64_t dow = ((t / 86400) + 4) % 7;  // 0 = Sunday
    if (dow == 6 || (dow == 0 && t % 86400 < 22 * 3600) || (dow == 5 && t % 86400 >= 22 * 3600)) continue;
    seed = seed * 1664525u + 1013904223u;
    const int32_t step = int32_t(seed >> 27) - 16;
    const int32_t o = p, c = p + step;
    out.push_back(BAR{uint32_t(t), o, std::max(o, c) + 3, std::min(o, c) - 2, c, (seed >> 8) % 20, 1 + (seed >> 16) % 50});
    p = c;
  }
  return out;
}

// One kept-alive HTTP/1.1 connection; get() answers the body of one GET.
class Client {
 public:
  explicit Client(int port, std::string key = {}) : key_(std::move(key)) {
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
  bool get(const std::string& target, std::string& body) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            (key_.empty() ? std::string() : "X-Pelorin-Key: " + key_ + "\r\n") + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    const std::string head = buf_.substr(0, end);
    size_t at = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if ((at = head.find(name)) != std::string::npos) break;
    if (at == std::string::npos) return false;
    const size_t length = size_t(std::atoll(head.c_str() + at + 18));
    while (buf_.size() < end + 4 + length)
      if (!more()) return false;
    body.assign(buf_, end + 4, length);
    buf_.erase(0, end + 4 + length);
    return head.compare(0, 12, "HTTP/1.1 200") == 0;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  bool more() {
    char piece[1 << 16];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buf_.append(piece, size_t(n));
    return true;
  }
  std::string key_;
  int fd_ = -1;
  std::string buf_;
};

using pelorin::bench_kit::free_port;

struct Case {
  const char* name;
  std::string query;
};
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* limit : {"5000", "200000"}) {
    out.push_back({"M1", std::string("symbol=EURUSD&tf=M1&limit=") + limit});
    out.push_back({"H4", std::string("symbol=EURUSD&tf=H4&limit=") + limit});
    out.push_back({"H4_210ir", std::string("symbol=EURUSD&tf=H4&cut=210:ir&limit=") + limit});
    out.push_back({"D1_210ir", std::string("symbol=EURUSD&tf=D1&cut=210:ir&limit=") + limit});
  }
  return out;
}

struct World {
  std::string dir, key;
  int port = 0, nginx_port = 0;
  pid_t program = -1, nginx = -1;
  std::map<std::string, std::string> bodies;  // static file name -> its bytes
  std::vector<std::pair<std::string, double>> firsts;  // case -> seconds of its first answer after the start
  std::map<std::string, double> nginx_firsts;

  World() {
    char tmpl[] = "/tmp/pelorin-bench-routes-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The folders a person's program uses, all of its own here: the same the program is started
    // with below, so it reads the store written now.
    for (const char* sub : {"/data", "/local/Corvane", "/run", "/tmp"}) std::filesystem::create_directories(dir + sub);
    std::filesystem::permissions(dir + "/local/Corvane", std::filesystem::perms(0700));
    std::filesystem::permissions(dir + "/run", std::filesystem::perms(0700));
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir + "/local").c_str(), 1);
    ::setenv("CORVANE_DATA", (dir + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    ::setenv("CORVANE_REQUIRE_KEY", "1", 1);
    ::unsetenv("CORVANE_LOG");
    std::fprintf(stderr, "making ten years of minutes...\n");
    const auto m1 = synthetic(START, 10);
    store::_write_bars(store::bar_path("EURUSD", "M1"), m1, "EURUSD");
    store::refresh_meta("EURUSD");
    std::fprintf(stderr, "%zu minutes stored and rolled up\n", m1.size());
    start_program();

    // The same bytes as static files, made of the program's first answer of each case.
    const std::string www = dir + "/www";
    std::filesystem::create_directories(www);
    // nginx's workers may run as another user: they must be able to read the files.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    {
      Client c(port, key);
      for (const auto& k : cases()) {
        std::string body;
        const auto t0 = Clock::now();
        if (!c.get("/api/bars?" + k.query, body)) {
          std::fprintf(stderr, "the program gave no answer for %s\n", k.query.c_str());
          std::exit(1);
        }
        firsts.emplace_back(file_of(k), std::chrono::duration<double>(Clock::now() - t0).count());
        std::ofstream(www + "/" + file_of(k), std::ios::binary) << body;
        bodies[file_of(k)] = body;
        std::fprintf(stderr, "%s: %zu bytes\n", k.query.c_str(), body.size());
      }
    }
    nginx_port = free_port();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                        << "/nginx.err;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                        << "  sendfile on;\n  keepalive_requests 1000000;\n  server { listen 127.0.0.1:" << nginx_port
                        << "; root " << www << "; location / { add_header Cache-Control no-store; } }\n}\n";
    nginx = spawn({"nginx", "-c", conf, "-p", dir}, "");
    for (int i = 0; i < 100; ++i) {
      Client probe(nginx_port);
      if (probe.ok()) break;
      ::usleep(20000);
    }
    Client n(nginx_port);
    for (const auto& k : cases()) {
      std::string body;
      const auto t0 = Clock::now();
      const bool ok = n.get("/" + file_of(k), body);
      nginx_firsts[file_of(k)] = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!ok || body != bodies[file_of(k)]) {
        std::fprintf(stderr, "nginx answered %s with other bytes than the program\n", file_of(k).c_str());
        std::exit(1);
      }
    }
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<std::string> a = argv;
    std::vector<char*> args;
    for (auto& x : a) args.push_back(x.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The program, as a person starts it without a window, on a free port; its request key is the
  // first line of the profile's window.key.
  void start_program() {
    std::string bin;
    if (const char* b = std::getenv("PELORIN_BIN"); b && *b) bin = b;
    else bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelorin";
    port = free_port();
    program = spawn({bin, "--no-window", "--port", std::to_string(port)}, dir + "/serve.out");
    if (program < 0) {
      std::fprintf(stderr, "%s could not be started\n", bin.c_str());
      std::exit(1);
    }
    for (int i = 0; i < 300 && key.empty(); ++i) {
      std::ifstream k(dir + "/local/Corvane/window.key");
      std::string line;
      if (std::getline(k, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::string alive;
        if (!line.empty() && Client(port, line).get("/api/alive", alive)) key = line;
      }
      if (key.empty()) ::usleep(50000);
    }
    if (key.empty()) {
      std::fprintf(stderr, "%s wrote no window.key or did not answer\n", bin.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "%s answers on port %d\n", bin.c_str(), port);
  }

  // The world is never destroyed, so main ends the program and nginx and removes the store
  // itself; otherwise they outlive the run and hold its output open.
  void stop() {
    for (pid_t* p : {&nginx, &program}) {
      if (*p > 0) {
        ::kill(*p, SIGTERM);
        ::waitpid(*p, nullptr, 0);
        *p = -1;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string file_of(const Case& k) { return std::string(k.name) + "_" + k.query.substr(k.query.rfind('=') + 1) + ".bin"; }
};

World& world() {
  static World& w = *new World;
  return w;
}

// `expect`: the bytes both sides must answer (the server's first answer, which nginx serves).
void run(benchmark::State& state, int port, const std::string& key, const std::string& target,
         const std::string& expect) {
  Client c(port, key);
  std::string body;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!c.get(target, body)) {
      state.SkipWithError("no answer");
      break;
    }
    bytes += body.size();
  }
  // Repeats included: a kept answer must be the one first rolled.
  if (body != expect) state.SkipWithError("the answer differs from the other side's");
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["bars"] = double(body.size() / 28);
}

// Keeps each case's seconds per request: the first repetition alone (one run, as this benchmark
// once measured) and the median of all repetitions, so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[name] = r.GetAdjustedRealTime();
      } else if (r.iterations > 0 && !first_.count(name)) {
        first_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratios() const {
    std::printf("\nratio server / nginx (seconds per request, median of %d repetitions interleaved; goal <= 1.5 at "
                "200000 bars)\n", REPEATS);
    for (const auto& [name, s] : median_) {
      if (name.rfind("server/", 0) != 0) continue;
      const std::string other = "nginx/" + name.substr(7);
      auto n = median_.find(other);
      if (n == median_.end()) continue;
      std::printf("  %-22s %6.2f   (one run each, as before: %.2f)\n", name.substr(7).c_str(), s / n->second,
                  first_.at(name) / first_.at(other));
    }
  }
  static constexpr int REPEATS = 7;

 private:
  std::map<std::string, double> median_, first_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two sides run interleaved, so a busy moment of the machine falls on both.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  World& w = world();
  std::printf("first answer of each case after the program started, beside nginx's first of the same file\n");
  for (const auto& [name, secs] : w.firsts) {
    const double n = w.nginx_firsts[name];
    std::printf("  %-22s %9.3f ms   nginx %8.3f ms   ratio %6.2f\n", name.substr(0, name.size() - 4).c_str(),
                secs * 1000, n * 1000, secs / n);
  }
  std::printf("\n");
  std::fflush(stdout);
  for (const auto& k : cases()) {
    const std::string label = World::file_of(k).substr(0, World::file_of(k).size() - 4);
    benchmark::RegisterBenchmark(("server/" + label).c_str(), [q = k.query, f = World::file_of(k)](benchmark::State& s) {
      run(s, world().port, world().key, "/api/bars?" + q, world().bodies[f]);
    })->UseRealTime()->Repetitions(RatioReporter::REPEATS)->MinTime(0.2);
    benchmark::RegisterBenchmark(("nginx/" + label).c_str(), [f = World::file_of(k)](benchmark::State& s) {
      run(s, world().nginx_port, "", "/" + f, world().bodies[f]);
    })->UseRealTime()->Repetitions(RatioReporter::REPEATS)->MinTime(0.2);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  w.stop();
  benchmark::Shutdown();
  return 0;
}
