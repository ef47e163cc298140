// The Linux installer: made from a small tree by the build's own script, it installs where /DIR=
// says (or the per-user programs folder), and waits while a copy holds the single-instance name.
#include <gtest/gtest.h>

#include "launcher/run.hpp"
#include "platform/instance.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

class Setup : public UpdateWorld {
 protected:
  std::string installer;
  void SetUp() override {
    UpdateWorld::SetUp();
    fakes::spit(top + "/tree/bin/pelorin", "#!/bin/sh\necho pelorin\n");
    fakes::spit(top + "/tree/share/pelorin/cacert.pem", "roots");
    installer = top + "/Pelorin-9.9.9-setup.run";
    ASSERT_EQ(fakes::run({"sh", std::string(PELORIN_SOURCE_DIR) + "/tools/installer/make_installer.sh", top + "/tree",
                          installer, "9.9.9"}),
              0);
    EXPECT_TRUE(update::_ours("Pelorin-9.9.9-setup.run"));
  }
};

TEST_F(Setup, InstallsWhereItIsTold) {
  // The hand-over names the program's own folder: the tree's bin/ lands exactly there.
  std::string where = top + "/my apps/Pelorin";
  ASSERT_EQ(fakes::run({installer, "/DIR=" + where + "/bin"}), 0);
  EXPECT_EQ(fakes::slurp(where + "/bin/pelorin"), "#!/bin/sh\necho pelorin\n");
  EXPECT_EQ(fakes::slurp(where + "/share/pelorin/cacert.pem"), "roots");
  ASSERT_EQ(fakes::run({installer}), 0);
  EXPECT_TRUE(sandbox::exists(local + "/Programs/Pelorin/bin/pelorin"));
  EXPECT_NE(fakes::run({installer, "--elsewhere"}), 0);
}

TEST_F(Setup, WaitsWhileTheNameIsHeld) {
  platform::Claim held = platform::claim_instance(run::RUNNING_NAME);
  ASSERT_GE(held.fd, 0);
  std::string where = top + "/w";
  // The installer says it waits (on its error stream, here read through a shell), and goes on once
  // the name is let go.
  fakes::Child c({"sh", "-c", "'" + installer + "' /DIR='" + where + "' 2>&1"}, true);
  EXPECT_EQ(c.line(), "Pelorin is running. Close it, and the setup goes on by itself.");
  EXPECT_FALSE(sandbox::exists(where + "/bin"));
  platform::release_instance(held.fd);
  EXPECT_EQ(c.line(), "Pelorin 9.9.9 is installed in " + where);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_TRUE(sandbox::exists(where + "/bin/pelorin"));
}

}  // namespace
}  // namespace pelorin::testing_update
