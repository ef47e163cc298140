// Test helpers for the market-data sources: the local stand-in of one source (market_feeds.py) as
// an object, and a plan of fixture files made by market_files.py (Python's zipfile and struct,
// Debian's lzma_alone) at test time. Nothing listens beyond 127.0.0.1.
#pragma once

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "files.hpp"      // beside this file, so benchmarks can include it too
#include "http_fake.hpp"  // beside this file, so benchmarks can include it too
#include "sources/net.hpp"

namespace pelorin::fakes {

// One source's stand-in serving the files of `root` in that source's layout.
class MarketFake {
 public:
  MarketFake(const std::string& source, const std::string& root, int latency_ms = 0) {
    std::vector<std::string> argv = {"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/market_feeds.py",
                                     "--source", source, "--root", root, "--latency-ms",
                                     std::to_string(latency_ms)};
    child_ = Child(dies_with_us(argv), true);
    std::string l = child_.line();
    if (l.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake " + source + " did not start: " + l);
    port_ = std::stoi(l.substr(5));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request seen so far: objects with method, path, user_agent, referer, content_type, body.
  json::Array requests() const {
    return json::parse(sources::net::fetch(base() + "/_requests", {.attempts = 1})).as_array();
  }
  // The paths of the requests seen so far, in arrival order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.get("path")->as_string());
    return out;
  }

 private:
  Child child_;
  int port_ = 0;
};

// Jobs for market_files.py; make() runs them all in one go.
class Plan {
 public:
  explicit Plan(std::string dir) : dir_(std::move(dir)) {}
  // A zip archive of (member name, member bytes), in that order.
  Plan& zip(const std::string& out, const std::vector<std::pair<std::string, std::string>>& members) {
    json::Array ms;
    for (auto& [name, bytes] : members) {
      std::string src = dir_ + "/member-" + std::to_string(counter_++);
      std::ofstream(src, std::ios::binary) << bytes;
      ms.push_back(json::Object{{"name", name}, {"from", src}});
    }
    jobs_.push_back(json::Object{{"kind", "zip"}, {"out", out}, {"members", ms}});
    return *this;
  }
  Plan& zipbomb(const std::string& out, const std::string& name, std::uint64_t size) {
    jobs_.push_back(json::Object{{"kind", "zipbomb"}, {"out", out}, {"name", name}, {"size", (long long)size}});
    return *this;
  }
  // rows: {t, open, close, low, high, volume}
  Plan& candles(const std::string& out, const std::vector<std::vector<double>>& rows) {
    jobs_.push_back(json::Object{{"kind", "candles"}, {"out", out}, {"rows", table(rows)}});
    return *this;
  }
  // rows: {ms, ask, bid, ask volume, bid volume}
  Plan& ticks(const std::string& out, const std::vector<std::vector<double>>& rows) {
    jobs_.push_back(json::Object{{"kind", "ticks"}, {"out", out}, {"rows", table(rows)}});
    return *this;
  }
  Plan& raw(const std::string& out, const std::string& format, const std::vector<std::vector<double>>& rows,
            int extra = 0) {
    jobs_.push_back(json::Object{{"kind", "raw"}, {"out", out}, {"format", format}, {"rows", table(rows)},
                                 {"extra", extra}});
    return *this;
  }
  Plan& lzma(const std::string& out, const std::string& from) {
    jobs_.push_back(json::Object{{"kind", "lzma"}, {"out", out}, {"from", from}});
    return *this;
  }
  Plan& lzmabomb(const std::string& out, std::uint64_t size) {
    jobs_.push_back(json::Object{{"kind", "lzmabomb"}, {"out", out}, {"size", (long long)size}});
    return *this;
  }
  void make() {
    if (jobs_.empty()) return;
    std::string plan = dir_ + "/plan-" + std::to_string(counter_++) + ".json";
    std::ofstream(plan) << json::dump_compact(json::Value(jobs_));
    int rc = run({"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/market_files.py", plan});
    if (rc != 0) throw std::runtime_error("market_files.py failed on " + plan);
    jobs_.clear();
  }

 private:
  static json::Array table(const std::vector<std::vector<double>>& rows) {
    json::Array out;
    for (auto& r : rows) {
      json::Array row;
      for (double x : r) {
        if (std::isfinite(x) && std::abs(x) < 9e15 && x == double((long long)x)) row.push_back((long long)x);  // ">I" wants integers
        else row.push_back(x);
      }
      out.push_back(row);
    }
    return out;
  }
  std::string dir_;
  int counter_ = 0;
  json::Array jobs_;
};

// A sandbox folder for one test suite: the store, profile, home, runtime and temporary folders
// all point into it.
inline std::string sandbox(const std::string& name) {
  std::string tmpl = "/tmp/pelorin-" + name + "-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) setenv(v, dir.c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "ALL_PROXY", "NO_PROXY"})
    unsetenv(v);
  return dir;
}

}  // namespace pelorin::fakes
