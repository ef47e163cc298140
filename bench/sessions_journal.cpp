// The saved-run folder's costs: /api/journal over 2000 runs of 100 closed rows and over 50 runs of
// 10000, cold (alternated with Python's json.load of the same files), after a restart (the cache
// emptied) and warm, with the rows checked against the tree reader's;
// /api/sessions over 2000 unchanged files against a bare status query of each; opening a small
// run while a cold journal holds the one parse lock. Each peer's count is checked against ours
// before a ratio is printed.
//
//   build/release/bench_sessions_journal
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles.hpp"
#include "runs/sessionfiles_internal.hpp"

using namespace pelorin;
namespace sf = sessionfiles;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string make_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/pelorin-bench-") + tag + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

void fill(const std::string& dir, int runs, int rows) {
  uint64_t seed = 46;  // integers only, so the series never drifts
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  for (int f = 0; f < runs; ++f) {
    json::Array closed;
    closed.reserve(size_t(rows));
    for (int i = 0; i < rows; ++i) {
      int64_t close = 1700000000 + int64_t(f) * 7 + int64_t(i) * 60;
      const uint64_t r = next();
      json::Object row{{"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", i % 2 ? 1 : -1}, {"lots", 0.1},
                       {"open", 108000 + i % 97}, {"openTime", close - 600}, {"sl", 0}, {"tp", 0},
                       {"commission", 0.7}, {"swap", 0}, {"close", 108050}, {"closeTime", close},
                       {"profit", double(int64_t(r % 20001) - 10000) / 100}, {"gross", 5}, {"reason", "manual"},
                       {"comment", ""}, {"mae", 12}, {"mfe", 40}, {"risk", 0}, {"run", "ab12cd34"}};
      // Some rows carry what the reader must get right: texts with escapes and letters outside
      // ASCII, figures written as text, a field of the wrong kind.
      if (r % 7 == 0) row.set("note", "entr\u00e9e \"late\" \U0001F642 \u0633\u0648\u062f");
      if (r % 11 == 0) row.set("lots", "0.25");
      if (r % 13 == 0) row.set("mae", json::Object{{"x", 1}});
      if (r % 17 == 0) row.set("tag", "breakout\tretest");
      closed.emplace_back(std::move(row));
    }
    json::Value run = json::Object{{"symbol", "EURUSD"}, {"tf", "M15"}, {"now", 1800000000},
                                   {"account", json::Object{{"symbol", "EURUSD"}, {"money", ""}, {"time", 1800000000},
                                                            {"settings", json::Object{{"balance", 10000}}},
                                                            {"closed", std::move(closed)}}}};
    std::ofstream(dir + "/run " + std::to_string(f) + ".json") << json::dump_line(run);
  }
}

// Python's json.load of every file, timed inside Python; answers (milliseconds, closed rows).
std::pair<double, long> python_reads(const std::string& dir) {
  const std::string script =
      "import json,glob,sys,time\n"
      "t=time.perf_counter();n=0\n"
      "for f in sorted(glob.glob(sys.argv[1]+'/*.json')):\n"
      "  with open(f,encoding='utf-8') as h: n+=len(json.load(h)['account']['closed'])\n"
      "print((time.perf_counter()-t)*1000, n)\n";
  std::string line;
  int fds[2];
  if (::pipe(fds) != 0) return {0, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {"python3", "-c", script.c_str(), dir.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) { ::close(fds[0]); return {0, -1}; }
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  double ms = 0;
  long rows = -1;
  std::sscanf(line.c_str(), "%lf %ld", &ms, &rows);
  return {ms, rows};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Cold walks of ours and Python's reads alternate, so neither side has the machine's quieter
// moments to itself; the medians are compared. "After a restart" is a walk with the cache emptied,
// as a new process starts it (the cache lives in memory only, so this is a cold walk again);
// "warm" is the next walk.
void journal_case(const char* label, int runs, int rows) {
  constexpr int ROUNDS = 3;
  const std::string dir = make_dir("journal");
  fill(dir, runs, rows);
  std::vector<double> ours, python;
  std::string cold_text;
  long py_rows = -1;
  for (int round = 0; round < ROUNDS; ++round) {
    sf::_forget_caches();
    auto t0 = Clock::now();
    cold_text = sf::journal_text(dir);
    ours.push_back(ms_since(t0));
    auto [ms, n] = python_reads(dir);
    python.push_back(ms);
    py_rows = n;
  }
  sf::_forget_caches();
  auto t0 = Clock::now();
  const std::string restart_text = sf::journal_text(dir);
  const double restart_ms = ms_since(t0);
  t0 = Clock::now();
  const std::string warm_text = sf::journal_text(dir);
  const double warm_ms = ms_since(t0);

  // The tree form, the reader this one replaced, over the same files: its rows must be ours.
  size_t differ = 0;
  t0 = Clock::now();
  std::vector<std::optional<sf::RunRows>> tree;
  for (int f = 0; f < runs; ++f) {
    const std::string name = "run " + std::to_string(f) + ".json";
    tree.push_back(sf::_journal_texts_tree(dir + "/" + name, name, dir));
  }
  const double tree_ms = ms_since(t0);
  for (int f = 0; f < runs; ++f) {
    const std::string name = "run " + std::to_string(f) + ".json";
    std::optional<sf::RunRows> one = sf::_journal_texts(dir + "/" + name, name, dir);
    if (!one || !tree[size_t(f)] || one->text != tree[size_t(f)]->text || one->rows.size() != tree[size_t(f)]->rows.size())
      ++differ;
  }

  const double cold_ms = median(ours), py_ms = median(python);
  json::Object cold = json::parse(cold_text).as_object();
  long count = long(cold["trades"].as_array().size()) + long(cold["left"].as_int());
  std::printf("journal %s: cold %.1f ms (rounds", label, cold_ms);
  for (double m : ours) std::printf(" %.1f", m);
  std::printf("), after a restart %.1f ms, warm %.1f ms, answer %zu bytes, peak %ld KiB\n", restart_ms, warm_ms,
              warm_text.size(), peak_kib());
  if (py_rows != count || cold_text != warm_text || cold_text != restart_text || differ)
    std::printf("journal %s: MISMATCH ours %ld rows, python %ld rows, %zu runs differ from the tree form\n", label, count,
                py_rows, differ);
  else
    std::printf("journal %s: python json.load %.1f ms (rounds %.1f %.1f %.1f); cold/python %.2f (goal at most 1); "
                "restart/cold %.3f, warm/cold %.3f; the tree reader alone %.1f ms (%.2f x python)\n",
                label, py_ms, python[0], python[1], python[2], cold_ms / py_ms, restart_ms / cold_ms, warm_ms / cold_ms,
                tree_ms, tree_ms / py_ms);
  std::filesystem::remove_all(dir);
}

void list_case() {
  const std::string dir = make_dir("list");
  fill(dir, 2000, 20);
  sf::_forget_caches();
  std::vector<std::string> skipped;
  size_t rows = sf::list_sessions(dir, &skipped).size();
  auto t0 = Clock::now();
  rows = sf::list_sessions(dir, &skipped).size();
  double list_ms = ms_since(t0);
  t0 = Clock::now();
  size_t seen = 0;
  for (const auto& e : platform::list_dir(dir).entries)
    if (platform::what_is(dir + "/" + e.name).kind == platform::Kind::File) ++seen;
  double stat_ms = ms_since(t0);
  if (seen != rows) std::printf("sessions list: MISMATCH %zu rows, %zu files\n", rows, seen);
  else
    std::printf("sessions list of 2000 unchanged runs: %.2f ms; bare status of each %.2f ms; ratio %.2f (goal within 3)\n",
                list_ms, stat_ms, list_ms / stat_ms);
  std::filesystem::remove_all(dir);
}

void open_while_journal() {
  const std::string dir = make_dir("open");
  fill(dir, 50, 10000);
  std::ofstream(dir + "/small.json") << R"({"symbol": "EURUSD"})";
  sf::_forget_caches();
  std::thread cold([&] { sf::journal_text(dir); });
  ::usleep(50000);
  auto t0 = Clock::now();
  json::Value run = sf::load_session("small", dir);
  double ms = ms_since(t0);
  cold.join();
  std::printf("opening a small run while a cold journal of 50 x 10000 rows runs: %.1f ms (%s)\n", ms,
              run.get("symbol") ? "opened" : "MISMATCH");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root = make_dir("root");
  ::setenv("CORVANE_DATA", root.c_str(), 1);
  journal_case("2000 runs x 100 rows", 2000, 100);
  journal_case("50 runs x 10000 rows", 50, 10000);
  list_case();
  open_while_journal();
  std::filesystem::remove_all(root);
}
