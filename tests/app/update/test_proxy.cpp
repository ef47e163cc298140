// The update's requests go through the person's proxy setting: the check, the installer's
// download and the web-view runtime's download.
#include <gtest/gtest.h>

#include <functional>

#include "sources/net.hpp"
#include "update/runtime.hpp"
#include "update/runtime_internal.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

// Runs the check, the installer's download and the runtime's download, first with no proxy set and
// then with a recording one, and compares whether the proxy carried the address with whether it
// was set. The proxy setting and the faked machine outlive a test object, so TearDown clears both
// before the base class takes its world down.
class UpdateProxy : public UpdateWorld {
 protected:
  void TearDown() override {
    sources::net::set_proxy("");
    runtime::_set_machine({});
    UpdateWorld::TearDown();
  }
};

TEST_F(UpdateProxy, EveryKindOfUpdateRequestGoesThroughTheProxySetting) {
  fakes::RecordingProxy proxy(top);
  const std::string base = server("ir");
  use({entry("ir", base)});
  const std::string bytes(5000, 'p');
  publish("ir", "p.run", bytes);
  publish("ir", std::string(runtime::NAME), bytes);
  fakes::spit(top + "/copy", bytes);
  const std::string sha = update::_digest(top + "/copy");
  runtime::Machine m;
  m.runtime_version = [] { return std::string(); };
  m.has_dotnet = [] { return true; };
  // The comma expression stores the free space in `b` and then returns true for success.
  m.free_space = [](const std::string&, int64_t& b) { return b = int64_t(1) << 40, true; };
  m.now = [] { return 1e9; };
  m.size = int64_t(bytes.size());
  m.sha256 = sha;
  m.sources = {base + "/" + std::string(runtime::NAME)};
  runtime::_set_machine(m);
  update::_set_download_dirs({top + "/dl"});
  struct Kind {
    const char* name;
    std::string carried;  // the address the proxy must have carried
    std::function<void()> ask;
  };
  const Kind kinds[] = {
      {"the check", base + "/update.json", [] { update::check(true); }},
      {"the installer's download", base + "/p.run",
       [&] {
         update::fetch_installer(json::Object{{"version", "1.2.0"}, {"installer", json::Object{{"as", "p.run"}, {"sha256", sha}}}},
                                 base);
       }},
      {"the runtime's download", base + "/" + std::string(runtime::NAME), [] { runtime::fetch(); }},
  };
  for (const bool set : {false, true}) {
    sources::net::set_proxy(set ? proxy.address() : "");
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + (set ? " with the setting" : " without"));
      std::filesystem::remove_all(top + "/dl");
      // A verified runtime installer left by the round before would be answered without a request,
      // and the proxy would have nothing to record.
      std::filesystem::remove(paths::root() + "/" + std::string(runtime::NAME));
      proxy.clear();
      try {
        k.ask();
      } catch (const core::Refusal&) {  // what comes back does not matter here
      }
      // The round without the setting matters as much: there the proxy must not have seen the
      // address.
      EXPECT_EQ(proxy.carried(k.carried), set);
    }
  }
}

}  // namespace
}  // namespace pelorin::testing_update
