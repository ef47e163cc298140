// The MetaTrader 5 export of 1e6 and 7.5e6 stored minutes against Python writing the same CSV from
// the same bars in the same run. The two files must be byte for byte the same before a ratio is
// printed. Each export runs in a child process, so its peak memory above what the parent held at
// the fork is its own. Goals: at least 3x faster than Python; peak memory flat in the row count.
//
//   build/release/bench_mt5_export
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scripts/mt5.hpp"
#include "store/store.hpp"

using namespace pelorin;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory of this process in KiB, the unit ru_maxrss has on Linux, so main can subtract
// one from the other. Returns 0 when the VmRSS row is not found.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k)
    if (k == "VmRSS:") {
      long v;
      in >> v;
      return v;
    } else {
      // Drops the rest of the row, so the next word read is a key again and not part of a value.
      std::string rest;
      std::getline(in, rest);
    }
  return 0;
}

// A repeatable random walk: the seed is fixed and its unsigned arithmetic wraps, so each run
// stores the same bars. A close moves -20 to 20 points from its open and stays at 50000 or above.
std::vector<store::BAR> minutes(size_t n) {
  std::vector<store::BAR> out(n);
  uint32_t seed = 12345;
  int32_t c = 110000;
  const uint32_t t0 = 1104537600;  // 2005-01-01
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int32_t o = c;
    c = std::max<int32_t>(50000, o + int32_t((seed >> 16) % 41) - 20);
    out[i] = {uint32_t(t0 + i * 60), o, std::max(o, c) + 3, std::min(o, c) - 3, c, (seed >> 8) % 20, (seed >> 4) % 50};
  }
  return out;
}

// The format '<IiiiiII' is the 28-byte layout of store::BAR, so a new field there must be added
// here too. With 5 digits and point 1e-05 a stored 110000 prints as 1.10000, and a volume of 0 is
// written as 1.
const char* PYTHON = R"(import struct, sys, time
src, dst, digits, point = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
with open(src, 'rb') as f, open(dst, 'w', newline='\n') as out:
    out.write('DATE,TIME,OPEN,HIGH,LOW,CLOSE,TICKVOL,SPREAD\n')
    lines = []
    for t, o, h, l, c, sp, v in struct.iter_unpack('<IiiiiII', f.read()):
        lines.append('%s,%.*f,%.*f,%.*f,%.*f,%d,%d\n' % (time.strftime('%Y.%m.%d,%H:%M', time.gmtime(t)),
                     digits, o * point, digits, h * point, digits, l * point, digits, c * point, max(1, v), sp))
    out.write(''.join(lines))
)";

}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-mt5-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Set before the first store call and inherited by the child and by Python, so the run stays
  // inside the temporary folder.
  for (const char* v : {"CORVANE_DATA", "HOME", "LOCALAPPDATA", "XDG_RUNTIME_DIR", "TMPDIR"}) ::setenv(v, dir.c_str(), 1);
  ::unsetenv("APPDATA");
  std::ofstream(dir + "/peer.py") << PYTHON;
  int failures = 0;
  for (size_t n : {size_t(1000000), size_t(7500000)}) {
    // Each size has its own symbol, so the second merge does not land on the bars of the first.
    const std::string symbol = n == 1000000 ? "EURUSD" : "GBPUSD";
    const std::vector<store::BAR> bars = minutes(n);
    store::merge_m1(symbol, bars);
    {
      std::ofstream raw(dir + "/bars.bin", std::ios::binary);
      raw.write(reinterpret_cast<const char*>(bars.data()), std::streamsize(bars.size() * sizeof(store::BAR)));
    }
    // Read just before the fork: the child starts with these pages resident, and the report
    // subtracts them from its peak.
    const long base = rss_kb();
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    // The child reports its peak through the pipe and leaves by _exit, which skips exit handlers
    // and does not flush stdio buffers copied from the parent.
    if (child == 0) {
      mt5::export_(symbol);
      struct rusage ru;
      ::getrusage(RUSAGE_SELF, &ru);
      const long peak = ru.ru_maxrss;
      (void)!::write(pipefd[1], &peak, sizeof peak);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    long peak = 0;
    (void)!::read(pipefd[0], &peak, sizeof peak);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    const std::string csv = mt5::export_dir() + "/" + symbol + "_M1.csv";
    const auto p0 = Clock::now();
    const std::string cmd = "python3 " + dir + "/peer.py " + dir + "/bars.bin " + dir + "/peer.csv 5 1e-05";
    const int prc = std::system(cmd.c_str());
    const double python = std::chrono::duration<double>(Clock::now() - p0).count();
    // cmp runs only if Python succeeded, so a stale or half-written peer.csv cannot count as
    // equal.
    const bool same = prc == 0 && std::system(("cmp -s '" + csv + "' '" + dir + "/peer.csv'").c_str()) == 0;
    if (!same) {
      std::printf("mt5 export %zu minutes: our CSV and Python's differ, no ratio\n", n);
      ++failures;
      continue;
    }
    const double ratio = python / ours;
    std::printf("mt5 export %zu minutes: ours %.2f s, python %.2f s, %.1fx faster (goal >= 3x) %s; peak above the parent %.0f MiB\n",
                n, ours, python, ratio, ratio >= 3 ? "ok" : "MISSED", double(peak - base) / 1024.0);
  }
  std::filesystem::remove_all(dir);
  // The exit status counts the sizes whose files differed; a missed speed goal is printed but does
  // not raise it.
  return failures;
}
