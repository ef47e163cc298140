// File steps that fail, through the file facility's fault hook (the tests run as root, so no
// permission can make a file step fail): the state file's write, the installer part's move into
// place, and the runtime record's write.
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "update/runtime.hpp"
#include "update/runtime_internal.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

class Faults : public UpdateWorld {
 protected:
  void fail(platform::FsOp op, std::string ends) {
    platform::set_fault_hook([op, ends](platform::FsOp o, const std::string& p) {
      return o == op && p.find(ends) != std::string::npos ? EIO : 0;
    });
  }
  void TearDown() override {
    platform::set_fault_hook(nullptr);
    runtime::_set_machine({});
    UpdateWorld::TearDown();
  }
};

TEST_F(Faults, AStateFileThatCannotBeWrittenLeavesTheOldOneAndTheAnswerStands) {
  update::_remember({{"checked", 5}});
  use({entry("ir", server("ir"))});
  sign_and_publish("ir", "update.json", body("1.2.0"));
  fail(platform::FsOp::Rename, "update.json");
  json::Object a = update::check(true);
  EXPECT_EQ(a["version"].as_string(), "1.2.0");
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(json::Value(update::_state()), json::Value(json::Object{{"checked", 5}}));
}

TEST_F(Faults, AnInstallerPartThatCannotBeMovedIsAFileFailureAndStays) {
  std::string dir = top + "/dl";
  update::_set_download_dirs({dir});
  publish("ir", "p.run", "installer bytes");
  fakes::spit(top + "/copy", "installer bytes");
  json::Object m{{"version", "1.2.0"},
                 {"installer", json::Object{{"as", "p.run"}, {"sha256", update::_digest(top + "/copy")}, {"bytes", 15}}}};
  fail(platform::FsOp::Rename, "/dl/p.run");  // the move names its target
  EXPECT_THROW(update::fetch_installer(m, server("ir")), core::OsError);
  platform::set_fault_hook(nullptr);
  EXPECT_TRUE(sandbox::exists(dir + "/p.run.part"));
  EXPECT_EQ(update::fetch_installer(m, server("ir")), dir + "/p.run") << "the next fetch finishes from the part";
}

TEST_F(Faults, ARuntimeRecordThatCannotBeWrittenLeavesTheTryUncounted) {
  runtime::Machine mach;
  mach.runtime_version = [] { return std::string(); };
  mach.has_dotnet = [] { return true; };
  mach.size = 10;
  mach.sha256 = std::string(64, 'a');
  mach.sources = std::vector<std::string>{nobody()};
  runtime::_set_machine(mach);
  fail(platform::FsOp::Rename, "runtime.json");
  EXPECT_FALSE(runtime::ensure());
  platform::set_fault_hook(nullptr);
  EXPECT_TRUE(runtime::_record().empty());
  EXPECT_TRUE(runtime::due()) << "the next run is due again";
}

}  // namespace
}  // namespace pelorin::testing_update
