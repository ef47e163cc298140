// The sales-server model of tests/fakes/sales_server.py as an object: started on 127.0.0.1 (over
// TLS when a certificate is given), steered through its /_fake/ paths, killed on destruction.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "build_config.hpp"
#include "core/json.hpp"
#include "http_fake.hpp"

namespace pelorin::fakes {

class SalesFake {
 public:
  struct Options {
    std::string cert{}, key{}, ca{};  // TLS when given; `ca` is what the steering trusts
  };
  SalesFake() : SalesFake(Options{}) {}
  explicit SalesFake(const Options& o) : o_(o) {
    std::vector<std::string> argv = {"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/sales_server.py"};
    if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    child_ = Child(dies_with_us(argv), true);
    port_ = std::atoi(child_.line().c_str());
    if (port_ <= 0) throw std::runtime_error("the fake sales server did not start");
  }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(o_.cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
  }
  void stop() { child_.stop(); }

  // One steering request; its JSON answer.
  json::Value fake(const std::string& path, const json::Value& body = json::Object{}) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    std::string out, text = json::dump_compact(body), u = url() + "/_fake/" + path;
    curl_easy_setopt(c.get(), CURLOPT_URL, u.c_str());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    if (!o_.ca.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, o_.ca.c_str());
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(c.get()) != CURLE_OK) throw std::runtime_error("the fake sales server did not answer");
    return json::parse(out);
  }
  // Queues answers for the next requests to `path`.
  void script(const std::string& path, json::Array answers) const {
    fake("script", json::Object{{"path", path}, {"answers", std::move(answers)}});
  }
  json::Array received() const { return fake("received").as_array(); }
  // An account; with `token` also a session under that token.
  json::Value account(json::Object fields) const { return fake("account", json::Value(std::move(fields))); }

 private:
  Options o_;
  Child child_;
  int port_ = 0;
};

}  // namespace pelorin::fakes
