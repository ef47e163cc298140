// The scripted stand-in of the maker's web host (web_host.py) as an object, over HTTP or HTTPS.
#pragma once

#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "fakes/http_fake.hpp"
#include "sources/net.hpp"

namespace pelorin::fakes {

class WebHost {
 public:
  explicit WebHost(const TestCa* tls = nullptr) {
    std::vector<std::string> argv = {"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/web_host.py"};
    if (tls) argv.insert(argv.end(), {"--cert", tls->cert, "--key", tls->key});
    scheme_ = tls ? "https" : "http";
    child_ = Child(dies_with_us(argv), true);
    std::string l = child_.line();
    if (l.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake web host did not start: " + l);
    port_ = std::stoi(l.substr(5));
  }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  // Replaces the whole script: path -> {status, body | size, delay_ms, trickle_ms, location}.
  void script(const json::Object& plan) const {
    sources::net::fetch(control() + "/_script", {.data = json::dump_line(plan), .attempts = 1});
  }
  json::Array requests() const {
    return json::parse(sources::net::fetch(control() + "/_requests", {.attempts = 1})).as_array();
  }

 private:
  std::string control() const { return base(); }
  Child child_;
  int port_ = 0;
  std::string scheme_;
};

}  // namespace pelorin::fakes
