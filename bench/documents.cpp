// The kept documents' write against a plain replace of the same bytes: a 4 MiB drawings document
// (200 markets of 100 lines) where one market changes, laid line by line, fitted and written,
// against paths::write_aside of the text that write produced; and a screenshot index at its limit
// where one new entry pushes 5000 old ones out. Prints the medians, the ratio and the peak RSS.
//
//   build/release/bench_documents
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "account/documents.hpp"
#include "core/json.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "settings/paths.hpp"

using namespace pelorin;
using Clock = std::chrono::steady_clock;

namespace {

json::Value market(int m, int64_t at, const std::string& pad) {
  json::Array items;
  for (int i = 0; i < 100; ++i)
    items.push_back(json::Object{{"id", "l" + std::to_string(m) + "-" + std::to_string(i)},
                                 {"kind", "trend"},
                                 {"points", json::Array{json::Object{{"t", 1700000000 + i}, {"p", 1.2345 + i * 0.001}},
                                                        json::Object{{"t", 1700003600 + i}, {"p", 1.2445 + i * 0.001}}}},
                                 {"style", pad},
                                 {"at", at}});
  return json::Object{{"items", std::move(items)}, {"at", at}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

// One write in a process of its own, so its peak resident memory is the write's and not the
// document generator's: the child writes its peak (KiB) to <dir>/rss.
int one_write(const std::string& dir) {
  json::Value change = market(7, 5000, "x");
  documents::write("drawings", json::Object{{"M7", std::move(change)}}, dir);
  platform::write_file(dir + "/rss", std::to_string(peak_rss_kib()), 0600);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one-write") return one_write(argv[2]);
  char tmpl[] = "/tmp/pelorin-bench-documents-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // ---- drawings near 4 MiB ----
  json::Object doc;
  // Lines padded so the document comes just under its 4 MiB limit.
  for (int m = 0; m < 200; ++m) doc.set("M" + std::to_string(m), market(m, 1000, ""));
  const size_t bare = json::dump_line_raw(doc).size();
  const std::string pad((4100000 - bare) / 20000, 's');
  for (int m = 0; m < 200; ++m) doc.set("M" + std::to_string(m), market(m, 1000, pad));
  const std::string text = json::dump_line_raw(doc);
  platform::write_file(dir + "/drawings.json", text, 0600);
  platform::Process child = platform::spawn({platform::resolved("/proc/self/exe"), "--one-write", dir});
  child.wait();
  const long rss = std::atol(platform::read_file(dir + "/rss").bytes.c_str());

  std::vector<double> ours, peer;
  std::string written;
  for (int run = 0; run < 9; ++run) {
    json::Value change = market(run % 200, 2000 + run, pad);
    json::Array base;
    for (const auto& line : change.as_object().find("items")->as_array()) base.push_back(*line.get("id"));
    change["base"] = std::move(base);
    json::Object value{{"M" + std::to_string(run % 200), std::move(change)}};
    auto a = Clock::now();
    documents::write("drawings", value, dir);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    written = platform::read_file(dir + "/drawings.json").bytes;
    a = Clock::now();
    paths::write_aside(dir + "/peer.json", written);
    peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  if (platform::read_file(dir + "/peer.json").bytes != written) {
    std::printf("documents.write and write_aside disagree on the bytes: no ratio\n");
    return 1;
  }
  const double o = median(ours), p = median(peer);
  std::printf("documents.write 4 MiB drawings (%zu bytes, 20000 lines, 200 markets): %.2f ms; write_aside: %.2f ms; ratio %.2fx (goal within 3x)\n",
              written.size(), o, p, o / p);
  std::printf("peak RSS of a process making one such write: %ld KiB = %.2fx the document (goal under 5x)\n", rss,
              double(rss) * 1024 / double(written.size()));

  // ---- a screenshot index at its limit: one new entry pushes 5000 out ----
  json::Object shots;
  for (int i = 0; i < 5000; ++i)
    shots.set("old" + std::to_string(i), json::Object{{"dir", std::string(40, 'd')}, {"at", i + 1}});
  const size_t old_bytes = json::dump_line_raw(shots).size();
  std::string filler(2097152 - old_bytes - 40, 'f');
  shots.set("keep", json::Object{{"dir", filler}, {"at", 1 << 30}});
  platform::write_file(dir + "/shots.json", json::dump_line_raw(shots), 0600);
  json::Object big{{"new", json::Object{{"dir", std::string(old_bytes * 99 / 100, 'n')}, {"at", 1 << 30}}}};
  const auto a = Clock::now();
  documents::write("shots", big, dir);
  const double t = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  const json::Object after = documents::read("shots", dir);
  std::printf("screenshot index at its limit, one write pushing old entries out: %.2f ms, %zu of 5002 entries left\n", t,
              after.size());

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
