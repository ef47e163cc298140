// Every kind of request the account makes goes through the person's proxy setting.
#include <gtest/gtest.h>

#include <functional>

#include "account/board.hpp"
#include "account/account_google_internal.hpp"
#include "account_fixture.hpp"
#include "sources/net.hpp"

using namespace pelorin;
using pelorin::testing::AccountTest;

namespace {

// Runs each kind of request twice, first without a proxy and then with the recording one. The pass
// without it shows that the proxy sees a request because of the setting and not by other means.
TEST_F(AccountTest, EveryKindOfAccountRequestGoesThroughTheProxySetting) {
  fakes::RecordingProxy proxy(dir_);
  fake().account(json::Object{{"username", "ann"}, {"password", "pass-word-1"}, {"token", "tok"}});
  struct Kind {
    const char* name;
    const char* path;  // what the proxy must have carried
    std::function<void()> ask;
  };
  const Kind kinds[] = {
      {"sign-in", "/v1/account/in", [] { account::sign_in("ann", "pass-word-1"); }},
      {"a new account", "/v1/account/new", [] { account::sign_up("bea", "pass-word-1"); }},
      {"status", "/v1/account/me", [] { account::status(); }},
      {"support contact", "/v1/support", [] { account::support(); }},
      {"an account action", "/v1/account/keys/new", [] { account::make_key("Recovery key", "pass-word-1"); }},
      {"signing out", "/v1/account/out", [] { account::sign_out(); }},
      {"a challenge", "/v1/challenge", [] { board::began("ABCD"); }},
      {"Google sign-in", "/v1/account/google/ready", [] { account::google_ready(); }},
  };
  for (const bool set : {false, true}) {
    sources::net::set_proxy(set ? proxy.address() : "");
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + (set ? " with the setting" : " without"));
      account::_reset_for_tests();
      account::_google_reset();
      pelorin::testing::g_mono = pelorin::testing::g_mono + 3600;  // nothing kept from the row before
      // A held token lets the kinds that need a session get as far as sending their request.
      hold(R"({"token": "tok"})");
      // Forgets what earlier rows sent, so the check below speaks for this row alone.
      proxy.clear();
      try {
        k.ask();
      } catch (const core::Refusal&) {  // what the model answers does not matter here
      }
      // Compared with set itself: the request must be seen with the setting and must be absent
      // without it.
      EXPECT_EQ(proxy.carried(fake().url() + k.path), set);
    }
  }
  // The setting lies outside the fixture, so it is emptied before the proxy goes away.
  sources::net::set_proxy("");
}

}  // namespace
