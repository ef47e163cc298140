// Answers in flight under crowds of slow readers, one load per process (each a fresh run of this
// program, so each peak is its own):
//   rolled  1000 readers, each asking a different M2 window of 200000 candles (rolled up from
//           minutes; a window is made from at most 200000 of them);
//   saved   300 readers of one saved run of about 8.5 MB, as JSON;
//   bursts  16 bursts of 900 readers of the 200000 latest stored minutes, each burst closed before
//           the next;
//   journal 300 readers of a journal of 20000 closed trades (about 4.6 MB of JSON);
//   diary   300 readers of a diary at its limit (2 MiB in its file, Persian and Latin text);
//   drawings 300 readers of the drawings at their limit (4 MiB in their file).
// The JSON loads run against the program itself, started as a person starts it (no window) over
// a profile of its own: by default the pelorin beside this benchmark, or the one given with
// --program (a base build, for the figures before), its memory read from /proc as it runs.
// A slow reader asks, reads at most its first bytes through a small receive buffer, and then holds
// its connection, from a process of its own. Meanwhile this process times the heartbeat (GET
// /api/alive on a fresh connection) and samples its own resident memory from /proc every 10 ms.
// Once every reader has had a head or waited 3 s for one, the readers close; the memory is read
// again for 10 s. First a reader that reads everything must get exactly the answer the store or
// the saved runs give.
// Goals: each load peaks under 500 MB; within 10 s of the last reader closing the program holds
// under 200 MB; the heartbeat stays under 100 ms throughout.
//
//   build/release/bench_answers_slow_readers [rolled|saved|bursts|journal|diary|drawings] [--program PATH]
//   (every load when none is named)
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "account/documents.hpp"
#include "core/json.hpp"
#include "runs/sessionfiles.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "server/routes/payloads.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "store/store.hpp"
#include "loopback.hpp"

namespace {

namespace store = pelorin::store;
namespace server = pelorin::server;
namespace json = pelorin::json;
using store::BAR;
using Clock = std::chrono::steady_clock;

constexpr int64_t START = 1420070400;  // 2015-01-01
constexpr int64_t WINDOW = 200000;
constexpr double GOAL_PEAK_MB = 500, GOAL_AFTER_MB = 200, GOAL_BEAT_MS = 100;

// The program the JSON loads run against: the pelorin beside this benchmark unless --program says.
std::string& program_path() {
  static std::string p = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("pelorin") : (self.parent_path() / "pelorin").string();
  }();
  return p;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using pelorin::bench_kit::connect_to;
using pelorin::bench_kit::free_port;

bool send_all(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

std::string read_to_end(int fd) {
  std::string out;
  char piece[1 << 16];
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) out.append(piece, size_t(n));
  return out;
}

long rss_kib(const std::string& status = "/proc/self/status") {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Load {
  std::string name;
  int readers = 0, bursts = 1;
  std::string (*ask)(int i) = nullptr;
  bool program = false;  // against the program itself, not a server in this process
};

// The request key of the program a load runs against ("" for the server in this process).
std::string& key_sent() {
  static std::string k;
  return k;
}
std::string ask_of(const std::string& target) {
  const std::string key = key_sent().empty() ? "" : "X-Pelorin-Key: " + key_sent() + "\r\n";
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + "\r\n";
}
std::string journal_ask(int) { return ask_of("/api/journal"); }
std::string diary_ask(int) { return ask_of("/api/diary"); }
std::string drawings_ask(int) { return ask_of("/api/drawings"); }
// Reader i's M2 window ends 200 minutes before reader i-1's: every window differs.
int64_t rolled_to(int i) { return START + 60 * (600000 - 200 * int64_t(i)); }
std::string rolled_ask(int i) {
  return ask_of("/api/bars?symbol=EURUSD&tf=M2&limit=200000&to=" + std::to_string(rolled_to(i)));
}
std::string saved_ask(int) { return ask_of("/api/sessions/big%20run"); }
std::string stored_ask(int) { return ask_of("/api/bars?symbol=EURUSD&tf=M1&limit=200000"); }

void raise_files() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The readers' process: once the port arrives on `in`, each burst connects the load's readers,
// waits for their heads (until all came, or none came for 3 s), and closes them again, except
// the last burst, which is held until `in` closes. Reports the heads of each burst on `out`.
[[noreturn]] void readers(const Load& load, int in, int out) {
  raise_files();
  int port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  char key[64] = "";
  int key_len = 0;
  if (::read(in, &key_len, sizeof key_len) != sizeof key_len || key_len < 0 || key_len >= int(sizeof key)) ::_exit(1);
  if (key_len && ::read(in, key, size_t(key_len)) != key_len) ::_exit(1);
  key_sent().assign(key, size_t(key_len));
  for (int burst = 0; burst < load.bursts; ++burst) {
    std::vector<pollfd> fds;
    for (int i = 0; i < load.readers; ++i) {
      const int fd = connect_to(port, 4096);
      if (fd < 0 || !send_all(fd, load.ask(i))) ::_exit(2);
      fds.push_back(pollfd{fd, POLLIN, 0});
    }
    int heads = 0;
    auto last = Clock::now();
    while (heads < load.readers && Clock::now() - last < std::chrono::seconds(3)) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds)
        if (p.revents) {
          char first[256];
          if (::recv(p.fd, first, sizeof first, MSG_DONTWAIT) > 0) ++heads;
          p.events = 0;  // its head came (or it ended): read nothing more
          p.revents = 0;
          last = Clock::now();
        }
    }
    (void)!::write(out, &heads, sizeof heads);
    if (burst + 1 == load.bursts) {
      char c;
      while (::read(in, &c, 1) > 0) {
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }
  ::_exit(0);
}

void make_minutes(int64_t count) {
  std::vector<BAR> m1;
  m1.reserve(size_t(count));
  int32_t p = 110000;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t c = p + int32_t(i * 7919 % 33) - 16;
    m1.push_back(BAR{uint32_t(START + 60 * i), p, std::max(p, c) + 3, std::min(p, c) - 2, c, uint32_t(i % 20), 1});
    p = c;
  }
  store::_write_bars(store::bar_path("EURUSD", "M1"), m1, "EURUSD");
  store::refresh_meta("EURUSD");
}

// A saved run of about 8.5 MB: 21000 closed trades.
void make_saved_run() {
  json::Array closed;
  for (int i = 0; i < 21000; ++i) {
    const int64_t close = 1700000000 + int64_t(i) * 60;
    closed.emplace_back(json::Object{
        {"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", i % 2 ? 1 : -1}, {"lots", 0.1}, {"open", 108000 + i % 97},
        {"openTime", close - 600}, {"sl", 0}, {"tp", 0}, {"commission", 0.7}, {"swap", 0}, {"close", 108050},
        {"closeTime", close}, {"profit", double(i % 2001 - 1000) / 100}, {"gross", 5}, {"reason", "manual"},
        {"comment", "entr\u00e9e \"late\" \u0633\u0648\u062f"}, {"mae", 12}, {"mfe", 40}, {"risk", 0},
        {"run", "ab12cd34"}, {"note", std::string(120, 'n')}});
  }
  json::Value run = json::Object{{"symbol", "EURUSD"}, {"tf", "M15"}, {"now", 1800000000},
                                 {"account", json::Object{{"symbol", "EURUSD"}, {"money", ""}, {"time", 1800000000},
                                                          {"settings", json::Object{{"balance", 10000}}},
                                                          {"closed", std::move(closed)}}}};
  const std::string path = pelorin::sessionfiles::_session_file("big run");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << json::dump_line(run);
}

// A journal of 20000 closed trades in 8 runs.
void make_journal() {
  for (int run = 0; run < 8; ++run) {
    json::Array closed;
    for (int i = 0; i < 2500; ++i) {
      const int64_t close = 1700000000 + int64_t(run * 2500 + i) * 60;
      closed.emplace_back(json::Object{
          {"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", i % 2 ? 1 : -1}, {"lots", 0.1}, {"open", 108000 + i % 97},
          {"openTime", close - 600}, {"close", 108050}, {"closeTime", close}, {"profit", double(i % 2001 - 1000) / 100},
          {"gross", 5}, {"commission", 0.7}, {"swap", 0}, {"reason", "manual"},
          {"comment", "entr\u00e9e \u0633\u0648\u062f"}, {"mae", 12}, {"mfe", 40}, {"note", std::string(60, 'n')}});
    }
    json::Value v = json::Object{{"symbol", "EURUSD"}, {"tf", "M15"}, {"now", 1800000000},
                                 {"account", json::Object{{"symbol", "EURUSD"}, {"money", ""}, {"time", 1800000000},
                                                          {"settings", json::Object{{"balance", 10000}}},
                                                          {"closed", std::move(closed)}}}};
    const std::string path = pelorin::sessionfiles::_session_file("run " + std::to_string(run));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << json::dump_line(v);
  }
}

// A document of `kind` at its limit in its file, in the documents' own file form.
void make_document(const std::string& kind) {
  size_t limit = 0;
  for (const auto& [k, most] : pelorin::documents::KINDS)
    if (k == kind) limit = most;
  json::Object doc;
  for (size_t k = 0, made = 2;; ++k) {
    json::Value entry = json::Object{
        {"at", int64_t(1700000000000) + int64_t(k)},
        {"text", "\u06cc\u0627\u062f\u062f\u0627\u0634\u062a \u0631\u0648\u0632 " + std::to_string(k) +
                     " a note of the day, " + std::string(30, 'x')}};
    const std::string key = "e" + std::to_string(k);
    const size_t size = key.size() + json::dump_line(entry).size() + 6;
    if (made + size > limit) break;
    made += size;
    doc.set(key, std::move(entry));
  }
  const std::string path = pelorin::documents::_path(kind);
  std::ofstream(path) << json::dump_line(json::Value(std::move(doc)));
}

// What a reader that reads everything must get, checked against what the store or the runs give.
bool answer_is_right(int port, const Load& load) {
  std::string ask = load.ask(0);
  ask.replace(ask.find("\r\n\r\n"), 4, "\r\nConnection: close\r\n\r\n");
  const int fd = connect_to(port);
  send_all(fd, ask);
  const std::string got = read_to_end(fd);
  ::close(fd);
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos || got.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  std::string want;
  if (load.name == "journal") {
    want = pelorin::sessionfiles::journal_text();
    if (want.size() < 4000000) return false;
  } else if (load.name == "diary" || load.name == "drawings") {
    want = json::dump_line(json::Value(json::Object{{"value", pelorin::documents::read(load.name)}}), true);
    if (want.size() < 1500000) return false;
  } else if (load.name == "saved") {
    want = json::dump_line(pelorin::sessionfiles::load_session("big run"), true);
    if (want.size() < 8000000) return false;
  } else {
    const auto bars = load.name == "rolled"
                          ? store::window_any("EURUSD", "M2", 0, rolled_to(0), std::nullopt, WINDOW)
                          : store::window_any("EURUSD", "M1", 0, server::BARS_TO, std::nullopt, WINDOW);
    // A rolled window is made from at most store::MOST_SOURCE minutes.
    if (bars.size() < size_t(load.name == "rolled" ? store::MOST_SOURCE / 2 - 2 : WINDOW)) return false;
    want.assign(reinterpret_cast<const char*>(bars.data()), bars.size() * sizeof(BAR));
  }
  return got.compare(end + 4, std::string::npos, want) == 0 &&
         got.find("Content-Length: " + std::to_string(want.size()) + "\r\n") < end;
}

int run_load(const Load& load) {
  int to_readers[2], from_readers[2];
  // Close-on-exec: the program a load starts must not hold the readers' pipe open.
  if (::pipe2(to_readers, O_CLOEXEC) != 0 || ::pipe2(from_readers, O_CLOEXEC) != 0) return 1;
  // Forked before any thread starts: the readers' process holds nothing of the server.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_readers[1]);
    ::close(from_readers[0]);
    readers(load, to_readers[0], from_readers[1]);
  }
  ::close(to_readers[0]);
  ::close(from_readers[1]);

  char tmpl[] = "/tmp/pelorin-bench-answers-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(v, dir.c_str(), 1);
  ::unsetenv("CORVANE_LOG");
  int port = 0;
  pid_t program = 0;
  std::string status_path = "/proc/self/status";
  if (load.program) {
    // The program's own folders, as a person's run has them; this process reads and writes them
    // through the same paths.
    for (const char* sub : {"/local", "/data", "/run", "/tmp"}) std::filesystem::create_directories(dir + sub);
    ::setenv("LOCALAPPDATA", (dir + "/local").c_str(), 1);
    ::setenv("CORVANE_DATA", (dir + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    if (load.name == "journal") make_journal();
    else make_document(load.name);
    port = free_port();
    ::setenv("CORVANE_REQUIRE_KEY", "1", 1);
    program = ::fork();
    if (program == 0) {
      const std::string p = std::to_string(port);
      ::execl(program_path().c_str(), program_path().c_str(), "--no-window", "--port", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    status_path = "/proc/" + std::to_string(program) + "/status";
    const std::string key_file = server::_key_path();
    for (int i = 0; i < 300 && key_sent().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(key_file);
      std::string k;
      if (std::getline(in, k) && k.size() >= 16) key_sent() = k;
    }
    for (int i = 0; i < 300; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0) {
        send_all(fd, "GET /api/alive HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelorin-Key: " + key_sent() +
                         "\r\nConnection: close\r\n\r\n");
        const std::string got = read_to_end(fd);
        ::close(fd);
        if (got.compare(0, 12, "HTTP/1.1 200") == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else {
    make_minutes(load.name == "rolled" ? 600000 : WINDOW);
    if (load.name == "saved") make_saved_run();
    server::_set_api_key("");
    server::_raise_open_files();
    auto srv = std::make_shared<server::_Server>("127.0.0.1", 0);
    std::thread([s = srv] { s->serve_forever(); }).detach();
    port = srv->port();
  }
  const auto fail = [&](int code) {
    if (program > 0) ::kill(program, SIGKILL), ::waitpid(program, nullptr, 0);
    return code;
  };
  if (!answer_is_right(port, load)) {
    std::fprintf(stderr, "%s: the answer is not what the store or the saved runs give\n", load.name.c_str());
    return fail(1);
  }
  // What this program made for itself (the data, the answer it checked against) is not the
  // server's: its free pages go back before the count starts.
  ::malloc_trim(0);
  const double base_mb = double(rss_kib(status_path)) / 1024.0;

  // Resident memory, sampled all along.
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kib{0}, now_kib{0};
  std::thread sampler([&] {
    while (sampling) {
      const long k = rss_kib(status_path);
      now_kib = k;
      if (k > peak_kib) peak_kib = k;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  (void)!::write(to_readers[1], &port, sizeof port);
  const int key_len = int(key_sent().size());
  (void)!::write(to_readers[1], &key_len, sizeof key_len);
  if (key_len) (void)!::write(to_readers[1], key_sent().data(), size_t(key_len));
  std::vector<int> heads;
  std::mutex heads_m;
  std::atomic<int> bursts_done{0};
  std::thread waiter([&] {
    for (int b = 0; b < load.bursts; ++b) {
      int h = 0;
      if (::read(from_readers[0], &h, sizeof h) != sizeof h) break;
      std::lock_guard g(heads_m);
      heads.push_back(h);
      ++bursts_done;
    }
  });

  std::vector<double> beats;
  const auto began = Clock::now();
  auto closed_at = Clock::time_point::max();
  double after_mb = -1, fell_ms = -1, closing_peak_mb = 0;
  double worst_coming = 0, worst_sitting = 0, worst_closing = 0;  // the slowest beat of each phase
  while (Clock::now() - began < std::chrono::seconds(170)) {
    const auto t0 = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) break;
    send_all(fd, "GET /api/alive HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     (key_sent().empty() ? std::string() : "X-Pelorin-Key: " + key_sent() + "\r\n") +
                     "Connection: close\r\n\r\n");
    const std::string got = read_to_end(fd);
    ::close(fd);
    const double beat_ms = ms_since(t0);
    beats.push_back(beat_ms);
    double& phase = closed_at != Clock::time_point::max() ? worst_closing : bursts_done == load.bursts ? worst_sitting : worst_coming;
    phase = std::max(phase, beat_ms);
    if (got.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "the heartbeat was not answered: %s\n", got.substr(0, 80).c_str());
      return fail(1);
    }
    if (closed_at == Clock::time_point::max() && bursts_done == load.bursts) {
      // Every reader of the last burst has its head or has waited: they sit 3 s, then close.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ::close(to_readers[1]);
      ::waitpid(child, nullptr, 0);
      closed_at = Clock::now();
    }
    if (closed_at != Clock::time_point::max()) {
      const double mb = double(now_kib) / 1024.0;
      closing_peak_mb = std::max(closing_peak_mb, mb);
      if (fell_ms < 0 && mb < GOAL_AFTER_MB) fell_ms = ms_since(closed_at);
      if (Clock::now() - closed_at > std::chrono::seconds(10)) {
        after_mb = mb;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sampling = false;
  sampler.join();
  waiter.join();

  std::sort(beats.begin(), beats.end());
  const double worst = beats.empty() ? 0 : beats.back(), median = beats.empty() ? 0 : beats[beats.size() / 2];
  int least = load.readers, most = 0;
  for (int h : heads) least = std::min(least, h), most = std::max(most, h);
  const double peak_mb = double(peak_kib) / 1024.0;
  const bool met = peak_mb < GOAL_PEAK_MB && after_mb >= 0 && after_mb < GOAL_AFTER_MB && worst < GOAL_BEAT_MS;
  if (program > 0) std::printf("%s: the program %s\n", load.name.c_str(), program_path().c_str());
  std::printf("%s: %d burst(s) of %d slow readers; heads came to %d..%d of them per burst\n", load.name.c_str(),
              load.bursts, load.readers, least, most);
  std::printf("%s: peak resident memory %.1f MB (%.1f MB before the readers)  goal < %.0f MB\n", load.name.c_str(),
              peak_mb, base_mb, GOAL_PEAK_MB);
  std::printf("%s: 10 s after the last reader closed %.1f MB (under %.0f MB after %.0f ms)  goal < %.0f MB\n",
              load.name.c_str(), after_mb, GOAL_AFTER_MB, fell_ms, GOAL_AFTER_MB);
  std::printf("%s: heartbeat slowest %.1f ms (%.1f while the readers came, %.1f while they sat, %.1f after they "
              "closed), median %.2f ms over %zu beats  goal < %.0f ms  %s\n",
              load.name.c_str(), worst, worst_coming, worst_sitting, worst_closing, median, beats.size(), GOAL_BEAT_MS,
              met ? "goals met" : "GOAL MISSED");
  fail(0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  // The server's threads may still run: no destructors at exit.
  ::_exit(met ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
  const Load loads[] = {{"rolled", 1000, 1, rolled_ask},        {"saved", 300, 1, saved_ask},
                        {"bursts", 900, 16, stored_ask},        {"journal", 300, 1, journal_ask, true},
                        {"diary", 300, 1, diary_ask, true},     {"drawings", 300, 1, drawings_ask, true}};
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--program") {
      program_path() = args[i + 1];
      args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
      break;
    }
  if (!args.empty()) {
    for (const Load& l : loads)
      if (l.name == args[0]) return run_load(l);
    std::fprintf(stderr, "no load named %s (rolled, saved, bursts, journal, diary, drawings)\n", args[0].c_str());
    return 2;
  }
  // Each load in a fresh process of its own, one after the other.
  int worst = 0;
  for (const Load& l : loads) {
    std::fflush(stdout);
    const pid_t p = ::fork();
    if (p == 0) {
      ::execl("/proc/self/exe", argv[0], l.name.c_str(), "--program", program_path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(p, &status, 0);
    worst = std::max(worst, WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  return worst;
}
