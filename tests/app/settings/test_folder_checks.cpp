/*
 * Checks the tests a folder must pass before the program writes to it: not on a network, not in a
 * Startup folder, and proven writable. is_network and is_autorun judge a path, usable combines
 * them with creating the folder and writing a probe file, and _saved_folder caches the verdict for
 * a folder read from the settings. Mounts come from a made-up table and Startup folders from
 * environment variables, so a test has to set these up before it asks.
 */
#include <unistd.h>

#include "core/errors.hpp"
#include "sandbox.hpp"

using namespace pelorin;
using sandbox::exists;
using sandbox::spit;

namespace {

// Supplies a mount table written by the test, so network shares can be judged without any real
// mount.
class Checks : public sandbox::Sandbox {
 protected:
  std::string mountinfo;
  void SetUp() override {
    Sandbox::SetUp();
    // In such a table a space inside a mount point is written as the octal escape 040 after a
    // backslash. The share "my share" is found only if the reader turns that back into a space.
    mountinfo = top + "/mountinfo";
    // A real table's shape: the root, a local disk, an NFS share, a CIFS share whose mount point
    // holds a space, an sshfs mount, and a local disk mounted inside the NFS share.
    spit(mountinfo,
         "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "30 22 8:2 / " + top + "/disk rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
         "31 22 0:40 / " + top + "/nfs rw,relatime shared:3 - nfs4 srv:/export rw,vers=4.2\n"
         "32 22 0:41 / " + top + "/my\\040share rw,relatime - cifs //srv/share rw\n"
         "33 22 0:42 / " + top + "/ssh rw,nosuid,nodev - fuse.sshfs user@srv:/ rw\n"
         "34 31 8:3 / " + top + "/nfs/local rw - xfs /dev/sdb1 rw\n");
    platform::set_mountinfo_path(mountinfo);
  }
};

}  // namespace

TEST_F(Checks, NetworkPathsByTextAndByMount) {
  struct Case {
    std::string path;
    bool network;
  };
  // The text is enough for two leading slashes of either kind, mixed ones included, and for a
  // scheme in any letter case. Other paths go by the deepest mount that holds them: nfs/local/x
  // lies under the root, nfs and nfs/local, and the last one, a local xfs, decides. nfsx shares
  // only letters with nfs, so it belongs to the root mount.
  const Case cases[] = {
      {"\\\\host\\share\\folder", true},
      {"//host/share/folder", true},
      {"\\\\?\\C:\\Pictures", true},
      {"\\\\.\\PhysicalDrive0", true},
      {"\\/host/share", true},
      {"smb://host/share", true},
      {"SFTP://host/home", true},
      {top + "/nfs", true},
      {top + "/nfs/deep/folder", true},
      {top + "/my share/x", true},
      {top + "/ssh/x", true},
      {top + "/nfs/local/x", false},  // a local disk mounted inside the share
      {top + "/nfsx", false},         // whole components only
      {top + "/disk/x", false},
      {home, false},
      {"/", false},
      {"C:/Users", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::is_network(c.path), c.network) << c.path;
}

TEST_F(Checks, ARelativePathWhileTheCurrentFolderIsOnAShareIsANetworkPath) {
  std::filesystem::create_directories(top + "/nfs/work");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(top + "/nfs/work");
  const bool net = paths::is_network("sub");
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked. "sub" looks harmless by itself and is on the share only through that folder.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(net);
}

TEST_F(Checks, AnUnreadableMountTableMeansNoNetworkMounts) {
  platform::set_mountinfo_path(top + "/none");
  EXPECT_FALSE(paths::is_network(top + "/nfs/x"));
  // Paths that show their network nature in the text need no table, so they are still caught.
  EXPECT_TRUE(paths::is_network("//host/x"));
}

TEST_F(Checks, StartupFoldersByPlaceAndByName) {
  setenv("APPDATA", (top + "/roaming").c_str(), 1);
  setenv("ProgramData", (top + "/everybody").c_str(), 1);
  // With both Windows variables set, the list holds one autostart folder under each, in this
  // order, and no XDG folder.
  EXPECT_EQ(paths::_autorun_dirs(), (std::vector<std::string>{top + "/roaming/autostart", top + "/everybody/autostart"}));
  std::filesystem::create_directories(top + "/roaming/autostart");
  std::filesystem::create_directories(top + "/elsewhere");
  std::filesystem::create_directory_symlink(top + "/roaming/autostart", top + "/elsewhere/link");
  struct Case {
    std::string path;
    bool startup;
  };
  // Some rows match by place, after links and ".." are resolved, and need not exist. Others match
  // by name anywhere in the path, ignoring case, which covers the accounts and Windows prefixes
  // the variables do not point to. Both compare whole components, so autostart2 and Startup2 pass.
  // The parent of a Startup folder is not one itself.
  const Case cases[] = {
      {top + "/roaming/autostart", true},
      {top + "/roaming/autostart/", true},
      {top + "/roaming/autostart/deep/er", true},
      {top + "/everybody/autostart/x", true},      // need not exist
      {top + "/roaming/autostart2", false},        // a sibling that only begins so
      {top + "/elsewhere/link/sub", true},         // a link into one
      {top + "/roaming/x/../autostart/y", true},
      {top + "/any/.config/autostart/z", true},    // by name: another account's
      {top + "/wine/drive_c/users/a/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup", true},
      {top + "/wine/START MENU/programs/STARTUP/x", true},
      {top + "/Start Menu/Programs/Startup2", false},
      {top + "/roaming", false},
      {home + "/.config", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::is_autorun(c.path), c.startup) << c.path;
}

TEST_F(Checks, WithoutTheWindowsVariablesTheXdgAutostartFoldersCount) {
  setenv("XDG_CONFIG_HOME", (top + "/conf").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (top + "/sys1:" + top + "/sys2").c_str(), 1);
  // The user's own folder comes first, followed by the entries of XDG_CONFIG_DIRS split at the
  // colon, in their order.
  EXPECT_EQ(paths::_autorun_dirs(),
            (std::vector<std::string>{top + "/conf/autostart", top + "/sys1/autostart", top + "/sys2/autostart"}));
  EXPECT_TRUE(paths::is_autorun(top + "/sys2/autostart/a"));
}

TEST_F(Checks, UsableRefusesWithoutTouchingAndProvesTheRest) {
  struct Case {
    std::string path;
    const char* text;
  };
  // None of these folders exists beforehand, so the check at the end of the loop can prove that
  // the refusal came before anything was created.
  const Case refused[] = {
      {"//host/share/pics", "a network location is not a folder this program writes to"},
      {top + "/nfs/pics", "a network location is not a folder this program writes to"},
      {home + "/.config/autostart/pics", "a Startup folder is not a folder this program writes to"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    try {
      paths::usable(c.path);
      FAIL();
    } catch (const core::OsError& e) {
      // The refusal is raised by the program's own rule and not by the system, yet it carries
      // EACCES so that why_not reads it as "not allowed". There is no Windows code to report.
      EXPECT_EQ(e.err(), EACCES);
      EXPECT_TRUE(e.permission());
      EXPECT_FALSE(e.winerror().has_value());
      EXPECT_EQ(e.strerror_text(), c.text);
      EXPECT_EQ(e.filename(), c.path);
      EXPECT_EQ(paths::why_not(e), std::string(paths::NOT_ALLOWED));
    }
    EXPECT_FALSE(exists(c.path));
  }
  // None of a, b and c exists yet, so usable has to create the parents too.
  const std::string ok = top + "/a/b/c";
  EXPECT_EQ(paths::usable(ok), ok);
  EXPECT_TRUE(std::filesystem::is_directory(ok));
  EXPECT_FALSE(exists(ok + "/.pelorin-can-write"));
  // A probe file left over from an interrupted run must neither fail the next check nor stay
  // behind after it.
  spit(ok + "/.pelorin-can-write", "left by a crash");
  EXPECT_EQ(paths::usable(ok), ok);
  EXPECT_FALSE(exists(ok + "/.pelorin-can-write"));
}

TEST_F(Checks, UsableRaisesWhatStoppedItAndLeavesNoProbe) {
  spit(top + "/file", "");
  try {
    // The parent is a plain file, so the failure comes from creating the folder, before any probe
    // is written.
    paths::usable(top + "/file/sub");
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), ENOTDIR);
  }
  // A folder that exists but refuses writes (a read-only disk): the probe's failure is raised.
  const std::string ro = top + "/ro";
  std::filesystem::create_directories(ro);
  // The folder can be seen and listed, but opening the probe fails with EROFS. This shows that
  // existence alone is not taken as proof of being writable.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p == ro + "/.pelorin-can-write" ? EROFS : 0;
  });
  try {
    paths::usable(ro);
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), EROFS);
    EXPECT_EQ(paths::why_not(e), std::string(paths::NOT_ALLOWED));
  }
  EXPECT_FALSE(exists(ro + "/.pelorin-can-write"));
}

TEST_F(Checks, SavedFolderAnswersAreCachedPerText) {
  EXPECT_FALSE(paths::_saved_folder(""));
  EXPECT_FALSE(paths::_saved_folder("//host/x"));
  const std::string later = top + "/later";
  // The folder does not exist, which is no reason to turn it down: this check judges the place
  // only.
  EXPECT_TRUE(paths::_saved_folder(later));
  // A Startup folder that appears afterwards does not change a cached answer.
  setenv("APPDATA", top.c_str(), 1);
  // From here on "later" is a link into a Startup folder, so a fresh look would refuse it. The
  // unchanged yes can only come from the cache, and the reset below brings out the new answer.
  std::filesystem::create_directories(top + "/autostart");
  std::filesystem::create_directory_symlink(top + "/autostart", later);
  EXPECT_TRUE(paths::_saved_folder(later));
  paths::_reset_saved_folder_cache();
  EXPECT_FALSE(paths::_saved_folder(later));
}

TEST_F(Checks, SavedFolderCacheKeepsTheSixtyFourMostRecent) {
  setenv("APPDATA", top.c_str(), 1);
  const std::string first = top + "/first";
  EXPECT_TRUE(paths::_saved_folder(first));
  // These 64 new texts fill the cache, so "first", the least recently used of the 65, has to go.
  for (int i = 0; i < 64; ++i) paths::_saved_folder(top + "/n" + std::to_string(i));
  std::filesystem::create_directories(top + "/autostart");
  std::filesystem::create_directory_symlink(top + "/autostart", first);
  // A kept entry would still say true. False shows that the path was judged again, now as a link
  // into a Startup folder.
  EXPECT_FALSE(paths::_saved_folder(first));  // dropped, so judged again
}
