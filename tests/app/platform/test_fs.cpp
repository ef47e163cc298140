// The file facility: the handle, the locks, listing, "what is at this path", and the fault hook
// reaching every step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "platform/fs.hpp"

using namespace pelorin;
using platform::Access;
using platform::FsOp;
using platform::Kind;

namespace {

// Each test gets a new folder of its own, so plain names such as f, link or none can be reused
// from test to test without meeting leftovers.
class Fs : public ::testing::Test {
 protected:
  std::string top;
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array, and top may be taken from it only after the call has succeeded.
    char tmpl[] = "/tmp/pelorin-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
  }
  void TearDown() override {
    // The hook is process-wide and the lambdas set here refer to locals of the test body. A test
    // that returns early or never clears its hook would leave it pointing at dead variables, so it
    // goes before anything else runs.
    platform::set_fault_hook(nullptr);
    std::filesystem::remove_all(top);
  }
  // Answers the full path even when the write fails, since EXPECT records the failure and carries
  // on. A folder inside `name` must already exist: put("t/a/b/deep", ...) follows a make_dirs of
  // t/a/b.
  std::string put(const std::string& name, std::string_view bytes) {
    std::string p = top + "/" + name;
    EXPECT_EQ(platform::write_file(p, bytes, 0644), 0);
    return p;
  }
};

// The descriptor flags of the one open descriptor naming `path`, or -1.
int fd_flags_of(const std::string& path) {
  // Each entry here is a link named after a descriptor number and pointing at the path it has
  // open. The comparison is on text, so `path` must be absolute and free of links. The error code
  // form lets the walk pass over an entry that cannot be read.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // An entry named "5" is queried as descriptor 5. The answer is 0 or FD_CLOEXEC when found, so
    // 0 means "open, but without the flag" and only -1 means "not open".
    if (!ec && target == path) return ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
  }
  return -1;
}

}  // namespace

TEST_F(Fs, TheHandleWritesReadsAndMeasures) {
  const std::string p = top + "/f";
  platform::File f;
  ASSERT_EQ(f.open(p, Access::Write, 0600), 0);
  EXPECT_EQ(f.write_all("hello world"), 0);
  EXPECT_EQ(f.sync(), 0);
  EXPECT_EQ(f.sync(true), 0);
  int64_t n = -1;
  EXPECT_EQ(f.size(n), 0);
  EXPECT_EQ(n, 11);
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(platform::what_is(p).mode, 0600u);

  // The same object is opened again after close, this time on the bytes written above.
  ASSERT_EQ(f.open(p, Access::Read), 0);
  std::string all;
  EXPECT_EQ(f.read_all(all), 0);
  EXPECT_EQ(all, "hello world");
  char buf[8];
  size_t got = 0;
  // The arguments are length, then offset: "hello " takes bytes 0 to 5, so five bytes from offset
  // 6 are "world". The buffer gets no terminator, which is why `got` bounds the string.
  EXPECT_EQ(f.read_at(buf, 5, 6, got), 0);
  EXPECT_EQ(std::string(buf, got), "world");
  EXPECT_EQ(f.read_at(buf, 8, 9, got), 0);  // short only at the end of the file
  EXPECT_EQ(std::string(buf, got), "ld");
  // An offset past the end is a success with a count of zero, not an error, so callers must look
  // at `got` to notice the end.
  EXPECT_EQ(f.read_at(buf, 8, 40, got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.write_all("x"), EBADF);  // opened for reading
}

TEST_F(Fs, EachAccessOpensAsItSays) {
  const std::string p = put("f", "abc");
  platform::File f;
  // Append keeps what is there: "abc" plus "def" gives "abcdef".
  ASSERT_EQ(f.open(p, Access::Append), 0);
  EXPECT_EQ(f.write_all("def"), 0);
  f.close();
  EXPECT_EQ(platform::read_file(p).bytes, "abcdef");

  ASSERT_EQ(f.open(p, Access::Update), 0);
  // Update opens without emptying the file. Cutting "abc" to 2 leaves "ab", and Z lands at offset
  // 2. Had the position stayed at 0, the result would be "Zb".
  EXPECT_EQ(f.resize_to(2), 0);
  EXPECT_EQ(f.write_all("Z"), 0);  // the position moved to the new end
  f.close();
  EXPECT_EQ(platform::read_file(p).bytes, "abZ");

  // CreateNew insists on making the file itself, so a name already taken is EEXIST and the old
  // bytes stay.
  EXPECT_EQ(f.open(p, Access::CreateNew), EEXIST);
  ASSERT_EQ(::symlink(p.c_str(), (top + "/link").c_str()), 0);
  EXPECT_NE(f.open(top + "/link", Access::CreateNew), 0);  // a planted link is never followed
  EXPECT_EQ(f.open(top + "/fresh", Access::CreateNew, 0600), 0);

  // Write empties an existing file at open: nothing is written before the close, yet the size
  // falls from 3 to 0.
  ASSERT_EQ(f.open(p, Access::Write), 0);
  f.close();
  EXPECT_EQ(platform::what_is(p).size, 0);
  EXPECT_EQ(f.open(top + "/none", Access::Read), ENOENT);
}

TEST_F(Fs, EveryDescriptorIsCloseOnExec) {
  const std::string p = put("f", "x");
  // CreateNew is left out because the file already exists and that open would fail.
  for (Access how : {Access::Read, Access::Write, Access::Append, Access::Update}) {
    platform::File f;
    ASSERT_EQ(f.open(p, how), 0);
    int flags = fd_flags_of(p);
    // This has to stop the test on -1: all bits of -1 are set, so the flag check below would pass
    // for a descriptor that was never found.
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << int(how);
  }
}

TEST_F(Fs, ARangeLockExcludesAnotherHandleUntilItIsReleased) {
  const std::string p = top + "/writer.lock";
  platform::File a, b, c;
  // No one has made writer.lock yet, so this also shows that Update creates a missing file.
  ASSERT_EQ(a.open(p, Access::Update), 0);
  ASSERT_EQ(b.open(p, Access::Update), 0);
  ASSERT_EQ(a.try_lock(0, 1), 0);
  // Both handles are in one process, yet they exclude each other. Classic fcntl locks belong to
  // the process and would let b in here, so the lock must belong to the open file instead.
  EXPECT_EQ(b.try_lock(0, 1), EAGAIN);
  EXPECT_EQ(b.try_lock(1, 1), 0);  // another byte is another range
  // Closing a third descriptor of the file drops no lock (a classic fcntl lock would vanish).
  ASSERT_EQ(c.open(p, Access::Read), 0);
  c.close();
  EXPECT_EQ(b.try_lock(0, 1), EAGAIN);
  a.unlock(0, 1);
  // Byte 0 was freed just above, so this returns at once. If unlock did nothing, the test would
  // hang here instead of failing.
  EXPECT_EQ(b.wait_lock(0, 1), 0);
  a.close();
  ASSERT_EQ(a.open(p, Access::Update), 0);
  // b holds byte 0 now, and a is a fresh open of the same file, so it is refused like any other
  // handle.
  EXPECT_EQ(a.try_lock(0, 1), EAGAIN);
  b.close();  // closing the holder releases it
  EXPECT_EQ(a.try_lock(0, 1), 0);
}

TEST_F(Fs, WhatIsAtAPathAndWhatAFolderHolds) {
  const std::string f = put("file", "12345");
  ASSERT_EQ(platform::make_dirs(top + "/dir/sub", 0755), 0);
  ASSERT_EQ(::symlink(f.c_str(), (top + "/link").c_str()), 0);
  EXPECT_EQ(platform::what_is(f).kind, Kind::File);
  EXPECT_EQ(platform::what_is(f).size, 5);
  EXPECT_EQ(platform::what_is(top + "/dir").kind, Kind::Folder);
  // Links are followed unless the second argument is false, so the same name answers File here and
  // Link on the next line.
  EXPECT_EQ(platform::what_is(top + "/link").kind, Kind::File);
  EXPECT_EQ(platform::what_is(top + "/link", false).kind, Kind::Link);
  auto none = platform::what_is(top + "/none");
  EXPECT_EQ(none.kind, Kind::None);
  EXPECT_EQ(none.err, ENOENT);
  // A regular file used as a folder in the middle of a path is ENOTDIR, which callers can tell
  // from the ENOENT of a name that is simply absent.
  EXPECT_EQ(platform::what_is(f + "/under").err, ENOTDIR);
  EXPECT_TRUE(platform::is_file(f));
  EXPECT_TRUE(platform::is_folder(top + "/dir"));
  EXPECT_FALSE(platform::exists(top + "/none"));
  // Identity is that of the object reached, not of the text: a link and its target match, and so
  // do dir and dir/sub/.. below.
  EXPECT_TRUE(platform::same_file(f, top + "/link"));
  EXPECT_TRUE(platform::same_file(top + "/dir", top + "/dir/sub/.."));
  EXPECT_FALSE(platform::same_file(f, top + "/dir"));
  // A missing path is not even the same as itself, so true implies that both names exist.
  EXPECT_FALSE(platform::same_file(top + "/none", top + "/none"));

  auto l = platform::list_dir(top);
  ASSERT_EQ(l.err, 0);
  std::map<std::string, Kind> seen;
  // The map removes any dependence on listing order. Comparing it whole also proves that "." and
  // ".." are not reported, and that a listing names a link as Link rather than following it.
  for (const auto& e : l.entries) seen[e.name] = e.kind;
  EXPECT_EQ(seen, (std::map<std::string, Kind>{{"dir", Kind::Folder}, {"file", Kind::File}, {"link", Kind::Link}}));
  EXPECT_EQ(platform::list_dir(top + "/none").err, ENOENT);
  EXPECT_EQ(platform::list_dir(f).err, ENOTDIR);

  // x and y do not exist: the part that does is resolved, ".." included, and the missing tail is
  // kept.
  EXPECT_EQ(platform::resolved(top + "/dir/sub/../x/y"), top + "/dir/x/y");
  EXPECT_EQ(platform::remove_dir(top + "/dir"), ENOTEMPTY);
  EXPECT_EQ(platform::remove_dir(top + "/dir/sub"), 0);
}

TEST_F(Fs, ARecursiveRemoveTakesTheTreeAndNeverFollowsALink) {
  ASSERT_EQ(platform::make_dirs(top + "/t/a/b", 0755), 0);
  ASSERT_EQ(platform::make_dirs(top + "/outside", 0755), 0);
  put("t/a/b/deep", "1");
  put("t/top", "2");
  put("outside/keep", "3");
  // One link sits inside the tree and the other is handed over directly as the argument. Following
  // either would delete outside/keep, which is checked after each removal.
  ASSERT_EQ(::symlink((top + "/outside").c_str(), (top + "/t/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((top + "/outside").c_str(), (top + "/link-alone").c_str()), 0);
  EXPECT_EQ(platform::remove_tree(top + "/t"), 0);
  EXPECT_FALSE(platform::exists(top + "/t"));
  EXPECT_EQ(platform::read_file(top + "/outside/keep").bytes, "3");
  EXPECT_EQ(platform::remove_tree(top + "/link-alone"), 0);  // the link goes, not what it names
  EXPECT_TRUE(platform::is_file(top + "/outside/keep"));
  // A missing path counts as done, so the call can be repeated; the next line shows that a plain
  // file is accepted as well.
  EXPECT_EQ(platform::remove_tree(top + "/none"), 0);
  EXPECT_EQ(platform::remove_tree(put("plain", "x")), 0);
  EXPECT_FALSE(platform::exists(top + "/plain"));
  // An entry that will not go: the rest still goes, and its failure is the answer.
  ASSERT_EQ(platform::make_dirs(top + "/u/held", 0755), 0);
  put("u/held/stuck", "s");
  put("u/loose", "l");
  // A hook gets the operation and its path. A non-zero answer makes that step fail with this
  // errno, and 0 lets it go ahead. Here just the removal of stuck fails.
  platform::set_fault_hook([&](FsOp op, const std::string& p) { return op == FsOp::Remove && p.ends_with("/stuck") ? EBUSY : 0; });
  // The folders held and u cannot go while stuck remains, but the caller gets the EBUSY that
  // caused it, not the ENOTEMPTY that would come of it.
  EXPECT_EQ(platform::remove_tree(top + "/u"), EBUSY);
  platform::set_fault_hook(nullptr);
  EXPECT_FALSE(platform::exists(top + "/u/loose"));
  EXPECT_TRUE(platform::is_file(top + "/u/held/stuck"));
}

TEST_F(Fs, ALinkIsReadAsWrittenAndOnlyAnExecutableFileRuns) {
  // The link text is 601 bytes, so a reader with a fixed small buffer would cut it. The target
  // does not exist and need not, since only the text is read.
  const std::string target = std::string(300, 'x') + "/" + std::string(300, 'y');  // past a first small buffer
  ASSERT_EQ(::symlink(target.c_str(), (top + "/long").c_str()), 0);
  ASSERT_EQ(::symlink("rel/name", (top + "/short").c_str()), 0);
  // The old content shows that the result replaces the string instead of being appended. A failed
  // read also clears it, as the EINVAL case on the plain file shows.
  std::string got = "stale";
  EXPECT_EQ(platform::read_link(top + "/long", got), 0);
  EXPECT_EQ(got, target);
  EXPECT_EQ(platform::read_link(top + "/short", got), 0);
  EXPECT_EQ(got, "rel/name");
  EXPECT_EQ(platform::read_link(put("file", "x"), got), EINVAL);
  EXPECT_EQ(got, "");
  EXPECT_EQ(platform::read_link(top + "/none", got), ENOENT);

  const std::string tool = put("tool", "#!/bin/sh\n");
  ASSERT_EQ(platform::set_mode(tool, 0755), 0);
  ASSERT_EQ(::symlink(tool.c_str(), (top + "/tool-link").c_str()), 0);
  ASSERT_EQ(platform::make_dirs(top + "/folder", 0755), 0);
  EXPECT_TRUE(platform::can_run(tool));
  EXPECT_TRUE(platform::can_run(top + "/tool-link"));
  EXPECT_FALSE(platform::can_run(top + "/file"));  // 0644: no one may run it, root included
  // The folder has its execute bits set too (0755), so the mode alone cannot decide; the thing
  // reached must be a regular file.
  EXPECT_FALSE(platform::can_run(top + "/folder"));
  EXPECT_FALSE(platform::can_run(top + "/none"));
}

TEST_F(Fs, ACopyKeepsModeAndTimeAndNeverOverwrites) {
  const std::string f = put("a", "script");
  // 0640 differs from the 0644 that put uses, so a copy made with a default mode would be noticed.
  ASSERT_EQ(platform::set_mode(f, 0640), 0);
  ASSERT_EQ(platform::copy_file(f, top + "/b"), 0);
  EXPECT_EQ(platform::read_file(top + "/b").bytes, "script");
  EXPECT_EQ(platform::what_is(top + "/b").mode, 0640u);
  EXPECT_EQ(platform::what_is(top + "/b").mtime, platform::what_is(f).mtime);
  put("c", "mine");
  // The refusal must come before any byte is written, hence the check that "mine" is still there.
  EXPECT_EQ(platform::copy_file(f, top + "/c"), EEXIST);
  EXPECT_EQ(platform::read_file(top + "/c").bytes, "mine");
  EXPECT_EQ(platform::copy_file(top + "/none", top + "/d"), ENOENT);
}

TEST_F(Fs, TheFaultHookReachesEveryStep) {
  const std::string f = put("f", "abc");
  ASSERT_EQ(platform::make_dirs(top + "/d", 0755), 0);
  ASSERT_EQ(::symlink("f", (top + "/ln").c_str()), 0);
  // `step` answers an errno and `op` is the kind of operation to refuse while it runs. A call with
  // several stages, such as read_regular, has one row for each stage.
  struct Case {
    const char* name;
    FsOp op;
    std::function<int()> step;
  };
  // Opening also passes through the hook, but the rows using this helper refuse another operation,
  // so the open succeeds and the failure comes from the call under test.
  auto opened = [&](Access how) {
    auto h = std::make_shared<platform::File>();
    EXPECT_EQ(h->open(f, how), 0);
    return h;
  };
  const Case cases[] = {
      {"open", FsOp::Open, [&] { platform::File h; return h.open(f, Access::Read); }},
      {"read all", FsOp::Read, [&] { std::string s; return opened(Access::Read)->read_all(s); }},
      {"positioned read", FsOp::Read, [&] { char b[2]; size_t g; return opened(Access::Read)->read_at(b, 2, 0, g); }},
      {"write", FsOp::Write, [&] { return opened(Access::Append)->write_all("x"); }},
      {"resize", FsOp::Write, [&] { return opened(Access::Update)->resize_to(1); }},
      {"sync", FsOp::Sync, [&] { return opened(Access::Update)->sync(); }},
      {"size", FsOp::Stat, [&] { int64_t n; return opened(Access::Read)->size(n); }},
      {"lock", FsOp::Lock, [&] { return opened(Access::Update)->try_lock(0, 1); }},
      {"wait lock", FsOp::Lock, [&] { return opened(Access::Update)->wait_lock(0, 1); }},
      {"what is", FsOp::Stat, [&] { return platform::what_is(f).err; }},
      {"list", FsOp::List, [&] { return platform::list_dir(top).err; }},
      {"read file", FsOp::Open, [&] { return platform::read_file(f).err; }},
      {"read a regular file: open", FsOp::Open, [&] { return platform::read_regular(f, 100).err; }},
      {"read a regular file: check", FsOp::Stat, [&] { return platform::read_regular(f, 100).err; }},
      {"read a regular file: read", FsOp::Read, [&] { return platform::read_regular(f, 100).err; }},
      {"write file", FsOp::Write, [&] { return platform::write_file(top + "/w", "x", 0644); }},
      {"synced write", FsOp::Sync, [&] { return platform::write_file_synced(top + "/w", "x", 0644); }},
      {"rename", FsOp::Rename, [&] { return platform::rename_replace(f, top + "/g"); }},
      {"remove", FsOp::Remove, [&] { return platform::remove_file(f); }},
      {"remove folder", FsOp::Remove, [&] { return platform::remove_dir(top + "/d"); }},
      {"remove tree", FsOp::Remove, [&] { return platform::remove_tree(top + "/d"); }},
      {"read link", FsOp::Stat, [&] { std::string t; return platform::read_link(top + "/ln", t); }},
      {"make folders", FsOp::Mkdir, [&] { return platform::make_dirs(top + "/e", 0755); }},
      {"set mode", FsOp::Write, [&] { return platform::set_mode(f, 0600); }},
      {"copy", FsOp::Open, [&] { return platform::copy_file(f, top + "/copy"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ENOSPC is a value these steps would not give by themselves here, so seeing it proves the
    // hook was reached. The second run without a hook shows the step works otherwise.
    platform::set_fault_hook([&](FsOp op, const std::string&) { return op == c.op ? ENOSPC : 0; });
    EXPECT_EQ(c.step(), ENOSPC);
    platform::set_fault_hook(nullptr);
    EXPECT_EQ(c.step(), 0);
    // Steps that succeed change the folder: rename and remove take f away, the copy would meet its
    // own earlier result with EEXIST, and two rows remove d. These lines put back what later rows
    // need. The bytes of f may differ by then, as no row depends on them.
    if (!platform::exists(f)) put("f", "abc");
    platform::remove_file(top + "/copy");
    platform::make_dirs(top + "/d", 0755);
  }
}

// What another program may put at a name is read only when it is a regular file within the limit,
// checked on the descriptor that is read, and never waited on.
TEST_F(Fs, ARegularFileIsReadAsWhatItIsAndNothingElseIsOpenedToWait) {
  const std::string f = put("f", "abcdef");
  ASSERT_EQ(::symlink("f", (top + "/ln").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (top + "/zero").c_str()), 0);
  // A plain open of a FIFO for reading waits until a writer comes, and none ever does. A wrong
  // open mode would therefore show as a hang.
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(platform::make_dirs(top + "/d", 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    uint64_t most;
    int err;
    std::string bytes;
  };
  // The limit is inclusive: six bytes pass with 6 and give EFBIG with 5, returning nothing rather
  // than a cut text. A link is refused with ELOOP even when it leads to a good file.
  const Case cases[] = {
      {"a regular file", f, 6, 0, "abcdef"},
      {"one byte over the limit", f, 5, EFBIG, ""},
      {"a link to it", top + "/ln", 100, ELOOP, ""},
      {"a link to /dev/zero", top + "/zero", 100, ELOOP, ""},
      {"/dev/zero itself", "/dev/zero", 100, EINVAL, ""},
      {"a FIFO no one writes", top + "/fifo", 100, EINVAL, ""},
      {"a folder", top + "/d", 100, EINVAL, ""},
      {"nothing", top + "/none", 100, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Stamped stamp;
    platform::ReadResult r = platform::read_regular(c.path, c.most, &stamp);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.bytes, c.bytes);
    if (!c.err) EXPECT_EQ(stamp.size, 6);
  }
  EXPECT_EQ(fd_flags_of(f), -1) << "nothing left open";
}

TEST_F(Fs, AFileThatGrowsWhileItIsReadIsCutAtTheSizeChecked) {
  const std::string f = put("f", "abc");
  bool grown = false;
  // The hook runs at the read step, after the size was checked, so it can change the file in
  // between. Its own open and write call the hook again, but with other operations, and `grown`
  // keeps the append to one time.
  platform::set_fault_hook([&](FsOp op, const std::string&) {
    if (op == FsOp::Read && !grown) {
      grown = true;
      platform::File more;
      EXPECT_EQ(more.open(f, Access::Append), 0);
      EXPECT_EQ(more.write_all("defgh"), 0);
    }
    return 0;
  });
  platform::ReadResult r = platform::read_regular(f, 4);
  EXPECT_TRUE(grown);
  EXPECT_EQ(r.err, 0);
  // The file now holds 8 bytes, over the limit of 4, but the size checked was 3. The read stops
  // there, so the result is neither "abcd" nor EFBIG.
  EXPECT_EQ(r.bytes, "abc");
}
