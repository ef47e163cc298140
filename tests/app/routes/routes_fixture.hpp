// Requests through the real door and route table without a listening socket: each exchange runs
// a Handler on one end of a socket pair, on a thread of its own, while the test writes the request
// and reads the answer on the other end. Every test pins its folders to a fresh temporary folder.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "log/log.hpp"
#include "log/report.hpp"
#include "server/routes/payloads.hpp"
#include "server/routes/routes_internal.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"
#include "settings/paths.hpp"
#include "settings/version.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

// The live-server helpers (curl, parse_reply, Raw, Sandbox) of the server core's own tests.
#include "app/server/server_fixture.hpp"
#include "fakes/files.hpp"

namespace pelorin::routes_test {

using server::testing::parse_reply;
using server::testing::Reply;
using server::testing::Sandbox;
using store::BAR;

using fakes::slurp;
using fakes::spit;

// One request, whole, through a Handler; answers the parsed reply.
inline Reply exchange(const std::string& request) {
  static auto server = std::make_shared<server::_Server>("127.0.0.1", 0, server::Timing{5.0, 0.5});
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::thread side([fd = sv[0]] {
    server::Handler h(server, fd, "127.0.0.1");
    h.handle();
  });
  std::string_view left = request;
  while (!left.empty()) {
    ssize_t n = ::send(sv[1], left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(size_t(n));
  }
  ::shutdown(sv[1], SHUT_WR);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) raw.append(buf, size_t(n));
  side.join();
  ::close(sv[1]);
  return parse_reply(raw);
}

inline Reply call(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& extra = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return exchange(req);
}
inline Reply get(const std::string& target) { return call("GET", target); }
inline Reply head(const std::string& target) { return call("HEAD", target); }
inline Reply post(const std::string& target, const std::string& body = {}) { return call("POST", target, body); }

inline json::Object object_of(const Reply& r) {
  json::Value v = json::parse(r.body);
  return v.is_object() ? v.as_object() : json::Object{};
}
inline std::string error_of(const Reply& r) {
  json::Object o = object_of(r);
  const json::Value* e = o.find("error");
  return e && e->is_string() ? e->as_string() : std::string("<no error>");
}
inline std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// A minute bar whose prices follow from its time, so any bar can be checked on its own.
inline BAR bar_at(int64_t t, int32_t base = 100000) {
  int32_t p = base + int32_t((t / 60) % 97);
  return BAR{uint32_t(t), p, p + 5, p - 4, p + 1, uint32_t((t / 60) % 3), uint32_t(1 + (t / 60) % 11)};
}
inline std::vector<BAR> minutes(int64_t from, int64_t count, int32_t base = 100000) {
  std::vector<BAR> out;
  out.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) out.push_back(bar_at(from + i * 60, base));
  return out;
}
// Minutes into the store and every timeframe and the meta record made from them.
inline void keep(const std::string& symbol, const std::vector<BAR>& bars) {
  store::merge_m1(symbol, bars);
  store::refresh_meta(symbol);
}

using Row = std::tuple<uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t>;
inline Row row_of(const BAR& b) { return {b.t, b.o, b.h, b.l, b.c, b.sp, b.v}; }

// The records read back by Python's struct module, the reading independent of ours.
inline std::vector<Row> python_reads(const std::string& bytes, const std::string& dir) {
  const std::string file = dir + "/answer.bin";
  spit(file, bytes);
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "assert len(b)%28==0, len(b)\n"
      "for r in struct.iter_unpack('<IiiiiII', b): print(*r)\n";
  std::string out = server::testing::run_capture({"python3", "-c", script, file});
  std::vector<Row> rows;
  std::istringstream in(out);
  int64_t t, o, h, l, c, sp, v;
  while (in >> t >> o >> h >> l >> c >> sp >> v)
    rows.emplace_back(uint32_t(t), int32_t(o), int32_t(h), int32_t(l), int32_t(c), uint32_t(sp), uint32_t(v));
  return rows;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::_set_api_key("");
    server::_set_api_hook({});
    server::_set_payload_clock({});
    {
      std::lock_guard<std::mutex> lock(server::_available_lock());
      server::_available() = server::Available{};
      server::_available().at = 1e18;  // nothing refreshes behind a test's back
    }
  }
  void TearDown() override { server::_set_payload_clock({}); }

  const std::string& dir() const { return sandbox_.dir(); }
  std::string data() const { return paths::data_dir(); }

  // EURUSD's COUNT minutes from START in this test's store: made once for each fixture KIND (a
  // large store takes a while to merge) and copied into each test's own folder.
  template <class Kind>
  void keep_eurusd_once(int64_t start, int64_t count) {
    static const std::string& made = *new std::string([&] {
      keep("EURUSD", minutes(start, count));
      std::string kept = server::testing::make_temp_dir();
      std::filesystem::copy(data() + "/EURUSD", kept, std::filesystem::copy_options::recursive);
      return kept;
    }());
    static const bool swept = (std::atexit([] { std::filesystem::remove_all(made); }), true);
    (void)swept;
    if (!std::filesystem::exists(data() + "/EURUSD"))
      std::filesystem::copy(made, data() + "/EURUSD", std::filesystem::copy_options::recursive);
  }

  Sandbox sandbox_;
};

}  // namespace pelorin::routes_test
