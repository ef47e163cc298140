// The program's budgets under hostile local load, each load against a fresh run of the program
// (started as a person starts it, no window, over a profile of its own), and with --base against
// a second program (the build before) the same way:
//   bodies       three POSTs at once of a 14 MB body of 7 million small values ({"keys": [0,0,...]}
//                to /api/journal): the program's peak resident memory (VmHWM) and the answers;
//   wide-bodies  the same with a 16 MiB body in UTF-16LE of 4.19 million values, hidden from a
//                count of its bytes by a character whose low byte is a backslash;
//   instruments  300 slow readers of /api/instruments: how many were sent the list and how many
//                told the program is busy;
//   write        32 slow readers of a saved run of just under 2 MiB each hold the answers' bound to
//                within less than a write's answer, then the screenshot index is written with 1000
//                edited entries: its answer, how long it took, and whether the entries are kept;
//   journal      a journal of four runs while a fifth is saved every 100 ms and a slow reader of
//                the journal arrives every 100 ms, 60 in all: the answers' heads and the peak.
// A slow reader asks, reads at most its head through a small receive buffer, and holds its
// connection. Each figure is printed per program; a ratio only where both programs gave the same
// answers, otherwise what differs is printed as a miss.
//
//   build/release/bench_budgets_slow_readers [bodies|wide-bodies|instruments|write|journal] [--program PATH] [--base PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "loopback.hpp"

namespace {

namespace json = pelorin::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string beside(const char* name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(name) : (self.parent_path() / name).string();
}

using pelorin::bench_kit::connect_to;
using pelorin::bench_kit::free_port;

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  char piece[1 << 16];
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) out.append(piece, size_t(n));
  return out;
}

int status_of(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// One run of a program over a profile of its own.
class Program {
 public:
  explicit Program(const std::string& path) {
    char tmpl[] = "/tmp/pelorin-bench-budgets-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* sub : {"/local", "/data", "/run", "/tmp"}) std::filesystem::create_directories(dir_ + sub);
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("LOCALAPPDATA", (dir_ + "/local").c_str(), 1);
      ::setenv("CORVANE_DATA", (dir_ + "/data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
      ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
      ::setenv("CORVANE_REQUIRE_KEY", "1", 1);
      ::unsetenv("CORVANE_LOG");
      const std::string p = std::to_string(port_);
      if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) ::dup2(quiet, 1);
      ::execl(path.c_str(), path.c_str(), "--no-window", "--port", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 300 && key_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/local"))
        if (e.path().filename() == "window.key") {
          std::ifstream in(e.path());
          std::string k;
          if (std::getline(in, k) && k.size() >= 16) key_ = k;
        }
    }
    for (int i = 0; i < 300 && status_of(ask("GET", "/api/alive")) != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Program() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                      bool close = true) const {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelorin-Key: " + key_ + "\r\n";
    if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    return r + "\r\n" + body;
  }
  // A whole exchange on a fresh connection.
  std::string ask(const std::string& method, const std::string& target, const std::string& body = {}) const {
    const int fd = connect_to(port_);
    if (fd < 0) return {};
    send_all(fd, request(method, target, body));
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
  }
  double mb(const char* field) const { return double(status_kib(pid_, field)) / 1024.0; }

 private:
  std::string dir_, key_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Slow readers: each asks, and only its head is read (until all came, or none for `quiet` s).
struct Heads {
  std::vector<int> fds;
  std::map<int, int> by_status;
  ~Heads() {
    for (int fd : fds) ::close(fd);
  }
};
// Reads the status of each answer's head as it comes (until all came, or none for `quiet` s); a
// connection that sent none counts under -1.
void read_heads(std::vector<pollfd>& polls, Heads& h, double quiet) {
  size_t heads = 0;
  auto last = Clock::now();
  while (heads < polls.size() && ms_since(last) < quiet * 1000) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (auto& q : polls)
      if (q.revents) {
        char first[16] = {};
        const ssize_t n = ::recv(q.fd, first, sizeof first - 1, MSG_DONTWAIT);
        ++h.by_status[n > 12 ? std::atoi(first + 9) : 0];
        ++heads;
        q.events = 0;
        q.revents = 0;
        last = Clock::now();
      }
  }
  h.by_status[-1] += int(polls.size() - heads);  // no head at all
}
void slow_readers(const Program& p, const std::vector<std::string>& targets, Heads& h, double quiet) {
  std::vector<pollfd> polls;
  for (const std::string& t : targets) {
    const int fd = connect_to(p.port(), 4096);
    if (fd < 0 || !send_all(fd, p.request("GET", t, {}, false))) continue;
    h.fds.push_back(fd);
    polls.push_back(pollfd{fd, POLLIN, 0});
  }
  read_heads(polls, h, quiet);
}

std::string statuses(const std::map<int, int>& by) {
  std::string out;
  for (const auto& [code, n] : by)
    if (n) out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " + (code < 0 ? "none" : std::to_string(code));
  return out;
}

struct Figures {
  std::string answers;  // what both programs must agree on before a ratio
  double value = 0;     // the figure compared
  bool met = false;     // the load's goal
  std::string line;
};

// Three POSTs at once of `body` to /api/journal.
Figures three_bodies(const std::string& path, const std::string& body) {
  Program p(path);
  const double before = p.mb("VmHWM:");
  std::map<int, int> by;
  std::vector<std::thread> three;
  std::vector<int> codes(3);
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) three.emplace_back([&, i] { codes[size_t(i)] = status_of(p.ask("POST", "/api/journal", body)); });
  for (auto& t : three) t.join();
  const double took = ms_since(t0);
  for (int c : codes) ++by[c];
  Figures f;
  f.answers = statuses(by);
  f.value = p.mb("VmHWM:");
  f.met = f.value < 500 && by[0] == 0;
  char line[256];
  std::snprintf(line, sizeof line, "peak resident memory %.1f MB (%.1f MB before), answers %s in %.0f ms  goal < 500 MB",
                f.value, before, f.answers.c_str(), took);
  f.line = line;
  return f;
}

Figures bodies(const std::string& path) {
  std::string body = "{\"keys\": [0";
  body.reserve(14000016);
  for (int i = 1; i < 7000000; ++i) body += ",0";
  return three_bodies(path, body + "]}");
}

// A 16 MiB body in UTF-16LE whose text holds U+5C41 before a closing quote (its low byte a
// backslash, its high byte an "A"), then 4.19 million small values.
Figures wide_bodies(const std::string& path) {
  auto unit = [](std::string& out, char c) { (out += c) += '\0'; };
  std::string body;
  body.reserve(16u << 20);
  for (char c : std::string_view("{\"keys\": [\"")) unit(body, c);
  body += "\x41\x5C";
  for (char c : std::string_view("\", 0")) unit(body, c);
  while (body.size() + 8 <= (16u << 20)) unit(body, ','), unit(body, '0');
  unit(body, ']');
  unit(body, '}');
  return three_bodies(path, body);
}

Figures instruments(const std::string& path) {
  Program p(path);
  // The list tells the present second; masked so two programs' lists compare.
  auto masked = [](std::string s) {
    for (size_t at = 0; (at = s.find("\"offered_last\": ", at)) != std::string::npos;) {
      at += 16;
      size_t end = at;
      while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
      s.replace(at, end - at, "T");
    }
    return s;
  };
  const std::string list = masked(body_of(p.ask("GET", "/api/instruments")));
  Heads h;
  slow_readers(p, std::vector<std::string>(300, "/api/instruments"), h, 15);
  Figures f;
  f.answers = std::to_string(list.size()) + " bytes of list, " + std::to_string(std::hash<std::string>{}(list));
  f.value = h.by_status[200];
  f.met = h.by_status[200] == 300;
  char line[256];
  std::snprintf(line, sizeof line, "300 slow readers of a %.2f MB list: %s (%d told busy), peak %.1f MB  goal: all sent it",
                double(list.size()) / 1e6, statuses(h.by_status).c_str(), h.by_status[503], p.mb("VmHWM:"));
  f.line = line;
  return f;
}

// A saved run of `trades` closed trades whose first trade's note is `pad` long.
std::string run_of(size_t pad, int trades = 3000, const std::string& name = "big run") {
  json::Array closed;
  for (int i = 0; i < trades; ++i)
    closed.emplace_back(json::Object{
        {"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", i % 2 ? 1 : -1}, {"lots", 0.1}, {"open", 108000 + i % 97},
        {"openTime", 1700000000 + i * 60}, {"close", 108050}, {"closeTime", 1700000600 + i * 60},
        {"profit", double(i % 2001 - 1000) / 100}, {"reason", "manual"}, {"comment", "entr\u00e9e"},
        {"note", std::string(i == 0 ? pad : 250, 'n')}});
  return json::dump_line(json::Value(json::Object{
      {"name", name},
      {"data", json::Object{{"symbol", "EURUSD"}, {"tf", "M15"},
                            {"account", json::Object{{"symbol", "EURUSD"}, {"closed", std::move(closed)}}}}}}));
}

Figures write(const std::string& path) {
  Program p(path);
  // 32 slow readers of a saved run whose answer is just under 2 MiB hold the answers' bound to
  // within 32 KiB, less than the write's answer; two more wait for room.
  constexpr size_t ANSWER = (size_t(2) << 20) - 1024, HOLDERS = 32;
  int saved = status_of(p.ask("POST", "/api/sessions", run_of(250)));
  const size_t first = body_of(p.ask("GET", "/api/sessions/big%20run")).size();
  if (first < 1000 || first > ANSWER) return Figures{"the run was not answered", 0, false, "the run was not answered"};
  saved = std::max(saved, status_of(p.ask("POST", "/api/sessions", run_of(250 + ANSWER - first))));
  const size_t answer = body_of(p.ask("GET", "/api/sessions/big%20run")).size();
  json::Object entries;
  for (int i = 0; i < 1000; ++i) {
    std::string key = "EURUSD|" + std::to_string(1700000000 + i * 60) + "|1.08123|0.1|1|" + std::to_string(i + 1) + "|";
    key += std::string(110 - key.size(), 'r');
    entries.set(key, json::Object{{"at", 1}, {"ed", true}, {"thumbs", json::Array{"data:image/png;base64,iVBORw0KGgo="}}});
  }
  const std::string shots = json::dump_line(json::Value(json::Object{{"value", std::move(entries)}}));
  Heads h;
  slow_readers(p, std::vector<std::string>(HOLDERS + 2, "/api/sessions/big%20run"), h, 3);
  const auto t0 = Clock::now();
  const std::string got = p.ask("POST", "/api/shots", shots);
  const double took = ms_since(t0);
  for (int fd : h.fds) ::close(fd);
  h.fds.clear();
  const std::string kept = body_of(p.ask("GET", "/api/shots"));
  const json::Value v = json::parse(kept.empty() ? std::string("{}") : kept);
  const json::Value* doc = v.get("value");
  const size_t entries_kept = doc && doc->is_object() ? doc->as_object().size() : 0;
  Figures f;
  f.answers = "answered " + std::to_string(status_of(got)) + ", " + std::to_string(entries_kept) + " entries kept";
  f.value = took;
  f.met = status_of(got) == 200 && entries_kept == 1000;
  char line[400];
  std::snprintf(line, sizeof line,
                "run saved %d, its answer %zu bytes; heads of the %zu readers %s; the write of 1000 entries (its answer "
                "%zu bytes) %s after %.0f ms  goal: 200, all kept",
                saved, answer, HOLDERS + 2, statuses(h.by_status).c_str(), body_of(got).size(), f.answers.c_str(), took);
  f.line = line;
  return f;
}


Figures journal(const std::string& path) {
  Program p(path);
  int saved = 200;
  for (int r = 0; r < 4; ++r)
    saved = std::max(saved, status_of(p.ask("POST", "/api/sessions", run_of(250, 6000, "run " + std::to_string(r)))));
  const size_t text = body_of(p.ask("GET", "/api/journal")).size();
  // A run saved every 100 ms, as the page saves one while a person trades, and a slow reader
  // arriving every 100 ms: each finds the journal changed since the last.
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int k = 1; saving; ++k) {
      p.ask("POST", "/api/sessions", run_of(40, k, "churn"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Heads h;
  std::vector<pollfd> polls;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_to(p.port(), 4096);
    if (fd >= 0 && send_all(fd, p.request("GET", "/api/journal", {}, false))) {
      h.fds.push_back(fd);
      polls.push_back(pollfd{fd, POLLIN, 0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  read_heads(polls, h, 12);
  saving = false;
  saver.join();
  Figures f;
  f.answers = statuses(h.by_status);
  f.value = p.mb("VmHWM:");
  f.met = f.value < 500 && saved == 200;
  char line[400];
  std::snprintf(line, sizeof line,
                "a journal of %.1f MB saved every 100 ms beside 60 slow readers: %s; peak resident memory %.1f MB  "
                "goal < 500 MB",
                double(text) / 1e6, f.answers.c_str(), f.value);
  f.line = line;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ours = beside("pelorin"), base;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--program" && i + 1 < argc) ours = argv[++i];
    else if (a == "--base" && i + 1 < argc) base = argv[++i];
    else names.push_back(a);
  }
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) r.rlim_cur = r.rlim_max, ::setrlimit(RLIMIT_NOFILE, &r);
  struct Load {
    const char* name;
    Figures (*run)(const std::string&);
    const char* unit;
    bool lower_better;
  };
  const Load loads[] = {{"bodies", bodies, "MB", true}, {"wide-bodies", wide_bodies, "MB", true},
                        {"instruments", instruments, "served", false},
                        {"write", write, "ms", true}, {"journal", journal, "MB", true}};
  int missed = 0;
  for (const Load& l : loads) {
    if (!names.empty() && std::find(names.begin(), names.end(), l.name) == names.end()) continue;
    const Figures o = l.run(ours);
    missed += !o.met;
    std::printf("%-12s ours: %s  %s\n", l.name, o.line.c_str(), o.met ? "goal met" : "GOAL MISSED");
    std::fflush(stdout);
    if (base.empty()) continue;
    const Figures b = l.run(base);
    std::printf("%-12s base: %s  %s\n", l.name, b.line.c_str(), b.met ? "goal met" : "GOAL MISSED");
    if (o.answers != b.answers) {
      std::printf("%-12s the answers differ (ours %s; base %s): no ratio\n", l.name, o.answers.c_str(),
                  b.answers.c_str());
    } else if (b.value > 0 && o.value > 0) {
      std::printf("%-12s %s %.2f (%s)\n", l.name, l.lower_better ? "base/ours" : "ours/base",
                  l.lower_better ? b.value / o.value : o.value / b.value, l.unit);
    }
    std::fflush(stdout);
  }
  return missed ? 3 : 0;
}
