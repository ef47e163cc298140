// A sandboxed store with a fixed clock for the bundle and mirror tests, and a small publisher of
// pieces made with export_ over part_bounds spans (the listing written by Python's json).
#pragma once

#include <cstdio>

#include "app/store/store_fixture.hpp"
#include "core/json.hpp"
#include "published/portable.hpp"
#include "published/portable_internal.hpp"
#include "published_fixture.hpp"
#include "store/store.hpp"

namespace pelorin::testing_published {

using store_test::minutes;

// 2026-09-15 10:00 UTC.
inline constexpr double NOW = 1789466400;

// Runs python3 with `code`, `input` on standard input; answers standard output.
inline std::string python(const std::string& code, const std::string& input = "") {
  char tmpl[] = "/tmp/pelorin-py-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  sandbox::spit(tmpl, input);
  sandbox::spit(std::string(tmpl) + ".py", code);
  const std::string cmd = "python3 " + std::string(tmpl) + ".py < " + tmpl;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::remove(tmpl);
  std::remove((std::string(tmpl) + ".py").c_str());
  return out;
}

class StoreWorld : public PublishedWorld {
 protected:
  void SetUp() override {
    PublishedWorld::SetUp();
    portable::_set_clock([] { return NOW; });
  }
  void TearDown() override {
    portable::_set_clock(nullptr);
    portable::_set_free_space(nullptr);
    PublishedWorld::TearDown();
  }
  std::string data() { return paths::data_dir(); }
  void put_m1(const std::string& sym, const std::vector<store::BAR>& bars) {
    sandbox::spit(data() + "/" + sym + "/M1.bin", store_test::bytes_of(bars));
  }
  // Bars in five pieces of the calendar at NOW: archive, last-year, this-year, 2026-05, 2026-09.
  std::vector<store::BAR> spread_bars() {
    std::vector<store::BAR> all;
    for (int64_t t : {portable::_at(2024, 3), portable::_at(2025, 6), portable::_at(2026, 2), portable::_at(2026, 5),
                      portable::_at(2026, 9) + 3 * 86400}) {
      auto part = minutes(t, 50);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
  // Exports every non-empty piece of `sym` into `folder` and answers the listing (IndexEntry rows
  // as the publisher writes them), re-written by Python's json.dumps(indent=2).
  std::string publish(const std::string& sym, const std::string& folder, const std::string& created) {
    const auto bars = store::load(sym);
    json::Array parts;
    for (const auto& [name, span] : portable::part_bounds(NOW)) {
      int64_t n = 0, last = 0;
      for (const auto& b : bars)
        if (b.t >= span.start && b.t < span.end) ++n, last = b.t;
      if (!n) continue;
      const std::string file = sym + "-" + name + ".cvdata";
      auto r = portable::export_({sym}, folder + "/" + file, {}, span);
      parts.push_back(json::Object{
          {"part", name}, {"file", file}, {"bytes", r.bytes}, {"bars", n}, {"sha", r.sha}, {"last", last}});
    }
    json::Object index{{"format", 2},
                       {"created", created},
                       {"instruments", json::Array{json::Object{{"symbol", sym}, {"parts", parts}}}}};
    return python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2))",
                  json::dump_compact(index));
  }
};

}  // namespace pelorin::testing_published
