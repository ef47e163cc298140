// The proxy setting, and requests really passing through tinyproxy (HTTP) and microsocks (SOCKS5).
#include "core/json.hpp"
#include "test_net_fixture.hpp"

namespace pelorin::sources::net::testing {
namespace {

TEST(NetProxySetting, IsTrimmedNormalisedAndPutInLibcurlsForm) {
  struct Case {
    const char* given;
    const char* stored;  // get_proxy()
    const char* curl;    // what the client hands libcurl
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"  127.0.0.1:8080 \t", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://proxy.lan", "http://proxy.lan", "http://proxy.lan:80"},
      {"https://proxy.lan:3128/", "https://proxy.lan:3128/", "http://proxy.lan:3128"},
      {"socks://127.0.0.1:1080", "socks://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"SOCKS5://u:p@127.0.0.1:1080", "SOCKS5://u:p@127.0.0.1:1080", "socks5://u:p@127.0.0.1:1080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"[::1]:8118", "http://[::1]:8118", "http://[::1]:8118"},
      {"http://[::1]", "http://[::1]", "http://[::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    set_proxy(c.given);
    EXPECT_EQ(get_proxy(), c.stored);
    EXPECT_EQ(_curl_proxy(c.given), c.curl);
  }
  set_proxy("");
}

TEST(NetProxySetting, AnUnbalancedBracketIsRefusedAndChangesNothing) {
  set_proxy("http://127.0.0.1:3128");
  for (const char* bad : {"http://[::1:8080", "::1]:8080"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(set_proxy(bad), core::Refusal);
    EXPECT_EQ(get_proxy(), "http://127.0.0.1:3128");
  }
  set_proxy();
  EXPECT_EQ(get_proxy(), "");
}

class NetProxy : public NetTest {
 protected:
  static json::Value echo(const std::string& path = "/echo", FetchOptions o = {.attempts = 1}) {
    return json::parse(fetch(url(path), o));
  }
  static bool via_tinyproxy(json::Value v) {
    const json::Value* via = v["headers"].get("via");
    return via && via->as_string().find("tinyproxy") != std::string::npos;
  }
};

TEST_F(NetProxy, HttpRequestsPassThroughAnHttpProxy) {
  fakes::Tinyproxy tiny(dir());
  EXPECT_FALSE(via_tinyproxy(echo()));
  set_proxy(tiny.address());
  EXPECT_TRUE(via_tinyproxy(echo()));
  EXPECT_EQ(fetch(url("/bytes/70000")), pattern(0, 70000));
  // HTTPS goes through it as a tunnel.
  EXPECT_EQ(fetch(tls_url("/bytes/5000"), {.attempts = 1}), pattern(0, 5000));
}

TEST_F(NetProxy, SocksSchemesAllSpeakSocks5) {
  // microsocks answers SOCKS5 only, and its connections onward leave from 127.0.0.2.
  fakes::Microsocks socks;
  EXPECT_EQ(echo()["peer"].as_string(), "127.0.0.1");
  for (std::string scheme : {"socks", "socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    set_proxy(scheme + "://" + socks.address());
    EXPECT_EQ(echo()["peer"].as_string(), "127.0.0.2");
    EXPECT_EQ(json::parse(fetch(tls_url("/echo"), {.attempts = 1}))["peer"].as_string(), "127.0.0.2");
  }
  std::string dest = dir() + "/socks.bin";
  EXPECT_EQ(download(url("/bytes/100000"), dest), 100000u);
  EXPECT_EQ(read_file(dest), pattern(0, 100000));
  EXPECT_TRUE(probe(url("/bytes/10"), 2).ok);
}

TEST_F(NetProxy, TheEmptySettingUsesTheMachinesProxyVariables) {
  fakes::Tinyproxy tiny(dir());
  fakes::Microsocks socks;
  setenv("http_proxy", ("http://" + tiny.address()).c_str(), 1);
  EXPECT_TRUE(via_tinyproxy(echo()));
  // socks:// in a variable is SOCKS5 too (libcurl alone would speak SOCKS4 to it).
  setenv("http_proxy", ("socks://" + socks.address()).c_str(), 1);
  EXPECT_EQ(echo()["peer"].as_string(), "127.0.0.2");
  setenv("no_proxy", "127.0.0.1", 1);
  EXPECT_EQ(echo()["peer"].as_string(), "127.0.0.1");
  unsetenv("no_proxy");
  unsetenv("http_proxy");
  setenv("ALL_PROXY", ("socks5h://" + socks.address()).c_str(), 1);
  EXPECT_EQ(echo()["peer"].as_string(), "127.0.0.2");
  // A proxy that is set wins over the variables.
  set_proxy(tiny.address());
  EXPECT_TRUE(via_tinyproxy(echo()));
}

TEST_F(NetProxy, ABrokenProxyIsFollowedByOneTryWithoutIt) {
  set_proxy("127.0.0.1:" + std::to_string(fakes::free_port()));
  EXPECT_EQ(fetch(url("/bytes/10"), {.attempts = 2}), pattern(0, 10));
  EXPECT_EQ(pauses_, std::vector<int>{2});
}

TEST_F(NetProxy, ARefusalIsAskedThroughTheLocalProxiesAndTheOneThatWorksStays) {
  fakes::Tinyproxy tiny(dir());
  std::string dead = "http://127.0.0.1:" + std::to_string(fakes::free_port());
  _set_local_proxies({dead, "http://" + tiny.address()});
  EXPECT_TRUE(via_tinyproxy(echo("/geo", {.attempts = 2})));
  EXPECT_TRUE(pauses_.empty());
  // Later requests go through it too, until the setting changes.
  EXPECT_TRUE(via_tinyproxy(echo()));
  EXPECT_EQ(get_proxy(), "");
  set_proxy("");
  EXPECT_FALSE(via_tinyproxy(echo()));
  // Nothing local gets through: the refusal stands.
  _set_local_proxies({dead});
  EXPECT_THROW(fetch(url("/geo"), {.attempts = 2}), Blocked);
  // A proxy that is set is not second-guessed.
  set_proxy(dead);
  _set_local_proxies({"http://" + tiny.address()});
  EXPECT_THROW(fetch(url("/geo"), {.attempts = 1}), Blocked);
}

}  // namespace
}  // namespace pelorin::sources::net::testing
