/*
 * Checks folder lookup, mount classification, basic file operations, random names and program
 * start inside a throwaway folder. The fixture points the environment at that folder before each
 * test; a test then overrides single variables, or writes a small configuration or mount table,
 * and compares the answers. The environment, the fault hook and the mount table path are shared by
 * the whole process. Setup therefore sets or clears the variables afresh each time, and teardown
 * resets the other two.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "platform/spawn.hpp"

using namespace pelorin;

namespace {

// Makes missing parent folders and replaces any old content. It uses the standard library, so a
// fault hook set by a test does not affect it.
void spit(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class Platform : public ::testing::Test {
 protected:
  std::string top, home;
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    home = top + "/home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", (top + "/local").c_str(), 1);
    setenv("CORVANE_DATA", (top + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", top.c_str(), 1);
    setenv("TMPDIR", top.c_str(), 1);
    // These would otherwise leak in from the account running the tests and win over the fallbacks
    // being checked.
    for (const char* v : {"USERPROFILE", "APPDATA", "ProgramData", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"})
      unsetenv(v);
  }
  void TearDown() override {
    platform::set_fault_hook(nullptr);
    // A test's table lies under top, so the override is dropped before the folder is deleted.
    platform::set_mountinfo_path("");
    std::filesystem::remove_all(top);
  }
};

}  // namespace

TEST_F(Platform, WindowsVariablesWinAndTheXdgEquivalentsStandIn) {
  struct Case {
    const char* name;
    std::function<std::string()> get;
    const char* var;
    std::string fallback;
  };
  // Each row gives the variable that wins and the answer expected when it is missing, built from
  // HOME or the XDG defaults.
  const Case cases[] = {
      {"local app data", platform::local_appdata, "LOCALAPPDATA", home + "/.local/share"},
      {"roaming app data", platform::roaming_appdata, "APPDATA", home + "/.config"},
      {"program data", platform::program_data, "ProgramData", "/etc/xdg"},
      {"home", platform::home, "USERPROFILE", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(c.var, (top + "/set").c_str(), 1);
    EXPECT_EQ(c.get(), top + "/set");
    // A variable that is set but empty counts as unset, so it must give the same fallback as the
    // unsetenv below.
    setenv(c.var, "", 1);
    EXPECT_EQ(c.get(), c.fallback);
    unsetenv(c.var);
    EXPECT_EQ(c.get(), c.fallback);
  }
  // One XDG value of each sort: an absolute path is taken, a relative one is ignored in favour of
  // ~/.config, and of the colon-separated list the first entry is used.
  setenv("XDG_DATA_HOME", (top + "/xd").c_str(), 1);
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("XDG_CONFIG_DIRS", (top + "/sys:/etc/xdg").c_str(), 1);
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(platform::local_appdata(), top + "/xd");
  EXPECT_EQ(platform::roaming_appdata(), home + "/.config");
  EXPECT_EQ(platform::program_data(), top + "/sys");
}

TEST_F(Platform, UserDirsFollowTheConfigFolderAndTheLastLineOfAKey) {
  setenv("XDG_CONFIG_HOME", (top + "/conf").c_str(), 1);
  // The first key appears twice, and the later line wins, giving Two. Both $HOME and ${HOME} are
  // expanded, and the indented comment is skipped.
  spit(top + "/conf/user-dirs.dirs",
       "XDG_PICTURES_DIR=\"$HOME/One\"\n  # comment\nXDG_PICTURES_DIR=\"${HOME}/Two\"\nXDG_DOCUMENTS_DIR=relative\n"
       "XDG_DOWNLOAD_DIR=\"/srv/takes\"\n");
  EXPECT_EQ(platform::known_folder("pictures"), home + "/Two");
  EXPECT_EQ(platform::known_folder("documents"), home + "/Documents");  // a relative entry is not valid
  EXPECT_EQ(platform::known_folder("downloads"), "/srv/takes");
  // With no entries left the default name under home comes back, which also shows that the file is
  // read again on each lookup and not remembered.
  spit(top + "/conf/user-dirs.dirs", "");
  EXPECT_EQ(platform::known_folder("downloads"), home + "/Downloads");
  setenv("USERPROFILE", (top + "/other").c_str(), 1);
  EXPECT_EQ(platform::known_folder("profile"), home);  // the account's, not the hand-set home
}

TEST_F(Platform, AutostartFoldersAreThePersonsThenEverybodys) {
  EXPECT_EQ(platform::autostart_dirs(), (std::vector<std::string>{home + "/.config/autostart", "/etc/xdg/autostart"}));
  // ProgramData replaces /etc/xdg for the shared folder only; the person's own folder stays first.
  setenv("ProgramData", (top + "/pd").c_str(), 1);
  EXPECT_EQ(platform::autostart_dirs(), (std::vector<std::string>{home + "/.config/autostart", top + "/pd/autostart"}));
}

TEST_F(Platform, ExeDirIsTheFolderOfThisTest) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(platform::exe_dir(), std::filesystem::path(std::string(buf, size_t(n))).parent_path().string());
}

TEST_F(Platform, NetworkFileSystemTypes) {
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "9p", "ceph", "fuse.gvfsd-fuse"})
    EXPECT_TRUE(platform::is_network_fstype(t)) << t;
  // Bare "fuse" is local while "fuse.sshfs" above is a network type, so matching on the "fuse"
  // prefix would be wrong.
  for (const char* t : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "fuse", "vfat", "proc"})
    EXPECT_FALSE(platform::is_network_fstype(t)) << t;
}

TEST_F(Platform, TheDeepestEnclosingMountDecides) {
  // The fifth field is the mount point, and the type follows the lone "-". The third row has two
  // optional fields before that dash, so the type cannot be found by counting columns. The garbage
  // line must be skipped without losing the rows after it.
  spit(top + "/mi",
       "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "2 1 0:5 / /srv rw - nfs s:/ rw\n"
       "3 2 0:6 / /srv/local rw shared:7 master:2 - ext4 /dev/sdb rw\n"
       "garbage line\n"
       "4 1 0:7 / /srv/over rw - ext4 /dev/sdc rw\n"
       "5 4 0:8 / /srv/over rw - cifs //h/s rw\n");
  platform::set_mountinfo_path(top + "/mi");
  // Both / (ext4) and /srv (nfs) enclose this path, and the longer one decides. Below /srv/local,
  // ext4 is deeper still and wins again.
  EXPECT_TRUE(platform::on_network_mount("/srv/x"));
  EXPECT_FALSE(platform::on_network_mount("/srv/local/x"));
  EXPECT_TRUE(platform::on_network_mount("/srv/over/x"));  // mounted over: the later one counts
  // Only whole path components count: /srvx begins with the text /srv but belongs to the root
  // mount.
  EXPECT_FALSE(platform::on_network_mount("/srvx"));
  EXPECT_FALSE(platform::on_network_mount("/home"));
}

TEST_F(Platform, ThisMachinesOwnTableReads) {
  // Whatever the machine mounts, the table parses and the root is not a network share here.
  EXPECT_FALSE(platform::on_network_mount("/proc"));
}

TEST_F(Platform, MakeDirsMakesEveryMissingFolderWithItsMode) {
  const std::string deep = top + "/a/b/c";
  EXPECT_EQ(platform::make_dirs(deep, 0700), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~0u & 0777);
  EXPECT_EQ(platform::make_dirs(deep, 0700), 0);  // an existing folder is fine
  spit(top + "/f", "");
  // A file at the final name is EEXIST, whereas a file in the middle of the path, as on the next
  // line, is ENOTDIR.
  EXPECT_EQ(platform::make_dirs(top + "/f", 0700), EEXIST);
  EXPECT_EQ(platform::make_dirs(top + "/f/g", 0700), ENOTDIR);
  EXPECT_EQ(platform::make_dirs("", 0700), ENOENT);
}

TEST_F(Platform, RenameWithoutReplaceRefusesAnExistingName) {
  spit(top + "/a", "a");
  spit(top + "/b", "b");
  EXPECT_EQ(platform::rename_noreplace(top + "/a", top + "/b"), EEXIST);
  // This succeeds only if the refused rename above left a in place.
  EXPECT_EQ(platform::rename_noreplace(top + "/a", top + "/c"), 0);
  EXPECT_EQ(platform::rename_replace(top + "/c", top + "/b"), 0);
  EXPECT_EQ(platform::read_file(top + "/b").bytes, "a");
  EXPECT_EQ(platform::read_file(top + "/gone").err, ENOENT);
}

TEST_F(Platform, TheFaultHookFailsTheOperationItNames) {
  spit(top + "/a", "a");
  // Only the read is refused, so the file opens first and the failure comes midway; the result
  // must then carry the error and no bytes.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Read ? EIO : 0; });
  auto r = platform::read_file(top + "/a");
  EXPECT_EQ(r.err, EIO);
  EXPECT_TRUE(r.bytes.empty());
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(platform::read_file(top + "/a").bytes, "a");
}

TEST_F(Platform, RandomHexIsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string h = platform::random_hex(12);
    ASSERT_EQ(h.size(), 12u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  // Twelve hex digits are 48 bits, so a chance repeat among 200 draws (19,900 pairs) has odds of
  // roughly 1 in 14 billion. A repeat means a broken source.
  EXPECT_EQ(seen.size(), 200u);
  // Seven digits are three and a half bytes, so an odd length must not be rounded to whole bytes.
  EXPECT_EQ(platform::random_hex(7).size(), 7u);
}


// A program started from its descriptor runs the file opened, whatever its path holds by then;
// a program (not a script) does not even keep that descriptor, and nothing else open comes along.
TEST_F(Platform, AProgramStartedFromItsDescriptorRunsWhatWasOpenedAndInheritsNothing) {
  const std::string prog = top + "/prog", out = top + "/out";
  std::filesystem::copy_file("/bin/sh", prog);
  platform::File f;
  ASSERT_EQ(f.open(prog, platform::Access::Read), 0);
  // The path now names a program that would do nothing at all.
  std::filesystem::remove(prog);
  // The old file was removed first, which leaves the opened one intact without a name. Writing
  // straight over the path would have truncated the very file that f holds.
  spit(prog, "#!/bin/false\n");
  int stray = ::open((top + "/stray").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
  ASSERT_GE(stray, 0);
  platform::SpawnOptions o;
  o.quiet = true;
  o.program_fd = f.descriptor();
  // The shell lists its own open descriptors into `out` and ends with 7, a status that /bin/false
  // cannot give.
  platform::Process p = platform::spawn(
      {prog, "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + out + "'; exit 7"}, o);
  EXPECT_EQ(p.wait(), 7) << "the opened program ran, not what the path names now";
  ::close(stray);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  // /dev/null comes from the quiet standard streams and `out` from the shell's own redirection.
  // Any other line, such as stray or the program file, is an inherited descriptor.
  for (const auto& l : lines) EXPECT_TRUE(l == "/dev/null" || l == out) << "inherited " << l;
  // Descriptor 2 is standard error, so it is refused with an exception instead of being run.
  o.program_fd = 2;
  EXPECT_THROW(platform::spawn({prog}, o), std::exception) << "the standard streams are no program";
}
