// What the benchmarks of published history and of the publisher tools share: a world folder that
// the store and the profile point into, small file helpers, Python run on a script, the peak
// resident memory, a helper program started in the background until it prints its first line,
// and a main that leaves nothing behind in /tmp.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pelorin::bench_kit {

// A new folder /tmp/pelorin-bench-<name>-XXXXXX holding the store (data/) and the profile (local/).
inline std::string make_world(const std::string& name) {
  std::string tmpl = "/tmp/pelorin-bench-" + name + "-XXXXXX";
  std::string d = mkdtemp(tmpl.data());
  setenv("CORVANE_DATA", (d + "/data").c_str(), 1);
  setenv("LOCALAPPDATA", (d + "/local").c_str(), 1);
  std::filesystem::create_directories(d + "/data");
  return d;
}

inline void spit(const std::string& p, std::string_view b) { std::ofstream(p, std::ios::binary) << b; }
inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs python3 on `code` (written into `world`); its standard output.
inline std::string python(const std::string& world, const std::string& code) {
  const std::string file = world + "/bench.py";
  spit(file, code);
  std::string out;
  FILE* p = popen(("python3 " + file).c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline int64_t peak_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Started {
  long pid = 0;       // 0 when it could not be started
  std::string line;   // its first line of output, empty when none came within a minute
};
// `command` (a shell command line of our own making) in the background, dying with us, its
// standard output into `out`; waits for its first line.
inline Started start_ready(const std::string& command, const std::string& out) {
  Started s;
  FILE* p = popen(("setpriv --pdeathsig KILL -- " + command + " > " + out + " 2>/dev/null & echo $!").c_str(), "r");
  if (std::fscanf(p, "%ld", &s.pid) != 1) s.pid = 0;
  pclose(p);
  for (int i = 0; i < 600 && s.line.empty(); ++i) {
    std::ifstream in(out);
    std::getline(in, s.line);
    if (s.line.empty()) usleep(100000);
  }
  return s;
}

// The benchmarks' main: runs them, then removes `world`.
inline int run_all(int argc, char** argv, const std::string& world) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(world, ec);
  return 0;
}

}  // namespace pelorin::bench_kit
