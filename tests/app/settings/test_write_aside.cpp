/*
 * Exercises the replacing of a file by writing a temporary one beside it and renaming it over the
 * target, so that a reader finds either the old text or the new one whole. Fault hooks make chosen
 * file operations fail, and the tests then check the error, the number of tries, the old content
 * and that no temporary file is left. The last tests cover the sweep that removes temporaries of
 * ended writers, which must spare live writers and files that merely look similar.
 */
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "sandbox.hpp"

using namespace pelorin;
using sandbox::exists;
using sandbox::slurp;
using sandbox::spit;

namespace {

class WriteAside : public sandbox::Sandbox {
 protected:
  // The target gets a folder of its own, so whatever else turns up there was left by a write.
  std::string dir, target;
  void SetUp() override {
    Sandbox::SetUp();
    dir = top + "/kept";
    std::filesystem::create_directories(dir);
    target = dir + "/state.json";
  }
  // Names in the folder other than the target: temporary files left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != "state.json") out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST_F(WriteAside, CreatesTheTargetWithCrLfLineEndsAndOwnerOnlyMode) {
  paths::write_aside(target, "{\n  \"a\": 1\n}");
  // Each line feed in the text is stored as a carriage return and line feed.
  EXPECT_EQ(slurp(target), "{\r\n  \"a\": 1\r\n}");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, EmptyTextGivesAnEmptyFileAndReplacesTheOld) {
  spit(target, "old");
  paths::write_aside(target, "");
  EXPECT_TRUE(exists(target));
  EXPECT_EQ(slurp(target), "");
}

TEST_F(WriteAside, TemporaryNameIsTheTargetPidAndTwelveHexDigits) {
  std::string seen;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // The first file opened is the temporary one, so its path is caught here before the rename
    // takes it away.
    if (op == platform::FsOp::Open && seen.empty()) seen = p;
    return 0;
  });
  paths::write_aside(target, "x");
  const std::string prefix = target + "." + std::to_string(getpid()) + "-";
  ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  std::string rest = seen.substr(prefix.size());
  ASSERT_EQ(rest.size(), 12u + 4u);
  EXPECT_EQ(rest.substr(12), ".tmp");
  // The first character outside the hex set is at index 12, the dot of ".tmp", so all twelve
  // before it are lower-case hex digits.
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), 12u);
}

TEST_F(WriteAside, MissingFolderFailsAtTheWriteAndLeavesNothing) {
  try {
    paths::write_aside(dir + "/gone/state.json", "x");
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), ENOENT);
    // A failed rename names two files. An empty second name shows that the failure came earlier,
    // when the temporary file was made.
    EXPECT_TRUE(e.filename2().empty());
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, ParentThatIsAFileFails) {
  spit(dir + "/plain", "");
  EXPECT_THROW(paths::write_aside(dir + "/plain/state.json", "x"), core::OsError);
}

TEST_F(WriteAside, TextThatUtf8CannotStoreFailsAndLeavesTheOld) {
  spit(target, "old");
  // These three bytes encode half of a surrogate pair, which UTF-8 does not allow. The failure
  // must come before the target is replaced.
  EXPECT_THROW(paths::write_aside(target, "bad \xED\xA0\x80 half"), core::Failure);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, AHeldTargetIsWaitedOutForUpToSevenPauses) {
  spit(target, "old");
  int refusals = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // Refuses the first seven renames and lets the eighth through. The comma expression counts the
    // refusal and then returns the error.
    if (op == platform::FsOp::Rename && p == target && refusals < 7) return ++refusals, EACCES;
    return 0;
  });
  paths::write_aside(target, "new");
  EXPECT_EQ(slurp(target), "new");
  // Each pause is 0.05 longer than the one before, so a target that is held briefly is retried
  // soon.
  const std::vector<double> want{0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35};
  auto got = paused();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
}

TEST_F(WriteAside, HeldThroughTheEighthTryTheRefusalReachesTheCallerAndTheOldStays) {
  spit(target, "old");
  int tries = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) {
    return op == platform::FsOp::Rename ? (++tries, EBUSY) : 0;
  });
  try {
    paths::write_aside(target, "new");
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.err(), EBUSY);
    EXPECT_EQ(e.filename2(), target);  // names both files, as a replace does
    EXPECT_EQ(paths::disk_said(e), std::string(paths::FILE_BUSY));
  }
  EXPECT_EQ(tries, 8);
  // Pauses come only between tries, so eight tries make seven, with no wait after the last
  // refusal.
  EXPECT_EQ(paused().size(), 7u);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, AnotherKindOfMoveFailureIsNotRetried) {
  int tries = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) {
    // ENOENT does not mean that another program holds the file, so waiting would not help and one
    // try is enough.
    return op == platform::FsOp::Rename ? (++tries, ENOENT) : 0;
  });
  EXPECT_THROW(paths::write_aside(target, "new"), core::OsError);
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(paused().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, FailingPartWayThroughTheWriteLeavesTheOldFileWhole) {
  spit(target, "old");
  struct Case {
    const char* name;
    platform::FsOp op;
    int err;
  };
  const Case cases[] = {{"disk full mid-write", platform::FsOp::Write, ENOSPC},
                        {"sync fails", platform::FsOp::Sync, EIO},
                        {"cannot create", platform::FsOp::Open, EROFS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int writes = 0;
    platform::set_fault_hook([&](platform::FsOp op, const std::string&) {
      // Let the first chunk of the write land, so the temporary file holds part of the text.
      if (op == platform::FsOp::Write && c.op == platform::FsOp::Write) return writes++ == 0 ? 0 : c.err;
      return op == c.op ? c.err : 0;
    });
    // 3 MiB, large enough to need more than one write. With a single write the disk-full case
    // would never reach its failure.
    std::string big(3 << 20, 'x');
    try {
      paths::write_aside(target, big);
      FAIL();
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.err(), c.err);
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(WriteAside, TwoWritersAtOnceBothSucceedAndOneTextWinsWhole) {
  const std::string a(200000, 'a'), b(200000, 'b');
  // An exception that leaves a thread's function ends the whole process, so both threads catch and
  // count instead. The counter is atomic because they share it.
  std::atomic<int> failures{0};
  for (int round = 0; round < 20; ++round) {
    std::thread t1([&] {
      try {
        paths::write_aside(target, a);
      } catch (...) {
        ++failures;
      }
    });
    std::thread t2([&] {
      try {
        paths::write_aside(target, b);
      } catch (...) {
        ++failures;
      }
    });
    t1.join();
    t2.join();
    std::string got = slurp(target);
    // Either writer may be last. What must not happen is a mix of both texts or a cut one.
    EXPECT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteAside, ALeftOverTemporaryFileIsNeverReused) {
  // Carries this process's own id, so only the twelve digits keep a new temporary's name apart
  // from it.
  const std::string stale = target + "." + std::to_string(getpid()) + "-000000000000.tmp";
  spit(stale, "stale");
  paths::write_aside(target, "x");
  EXPECT_EQ(slurp(stale), "stale");
}

TEST_F(WriteAside, TheTemporaryNameFitsTheNameLimitWhateverTheTarget) {
  // 81 three-byte letters and ".json": 248 bytes, so the target's own name plus the tail would not fit.
  std::string stem;
  // The tail is a dot, the process id, a dash, twelve digits and ".tmp", which is 18 bytes plus
  // the id's digits. With 248 bytes before it the name would pass 255, and a cut at a fixed byte
  // could split a letter.
  for (int i = 0; i < 81; ++i) stem += "\xe4\xb8\xad";
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {{"short", "state.json"}, {"long, cut inside a letter", stem + ".json"},
               {"one byte under the limit", std::string(254, 'a')}, {"at the limit", std::string(255, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = dir + "/" + c.file;
    std::string seen;
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      if (op == platform::FsOp::Open && seen.empty()) seen = p;
      return 0;
    });
    paths::write_aside(to, "x");
    // The hook refers to this round's "seen", so it is removed before that goes out of scope.
    platform::set_fault_hook({});
    EXPECT_EQ(slurp(to), "x");
    const std::string name = seen.substr(dir.size() + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(core::utf8::valid(name)) << name;
    // The sweep must recognise shortened names too, or such leftovers would stay for good.
    EXPECT_TRUE(paths::_is_aside(name));
    // As much of the target's own name as fits leads it.
    const std::string lead = name.substr(0, name.rfind('.', name.size() - 18));
    EXPECT_EQ(c.file.rfind(lead, 0), 0u) << name;
    // A short name has room for the whole tail and must not be cut at all.
    if (c.file.size() < 200) {
      EXPECT_EQ(lead, c.file);
    }
    std::filesystem::remove(to);
  }
}

TEST_F(WriteAside, ASweepTakesOnlyTheTemporariesNoWriterWillFinish) {
  const std::string mine = std::to_string(getpid());
  // A process id that is not running: a child that has ended and been reaped.
  pid_t child = fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied output buffers.
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string dead = std::to_string(child);
  const std::string kept[] = {
      "state.json." + std::to_string(getppid()) + "-0123456789ab.tmp",  // a live process's
      "state.json." + dead + "-0123456789AB.tmp",                      // upper-case hex: not ours
      "state.json." + dead + "-0123456789a.tmp",                       // eleven digits
      "state.json.-0123456789ab.tmp",                                  // no process id
      "state.json." + dead + "-0123456789ab.txt",
      "notes.tmp",
      "state.json",
  };
  const std::string gone[] = {
      "state.json." + dead + "-0123456789ab.tmp",  // its writer died between write and move
      "other." + dead + "-ffffffffffff.tmp",
      "state.json." + mine + "-000000000000.tmp",  // this process's id, but no write holds it
  };
  for (const auto& n : kept) spit(dir + "/" + n, "k");
  for (const auto& n : gone) spit(dir + "/" + n, "g");
  // The name fits the pattern and its writer is dead, but it is a folder, and the sweep removes
  // files only.
  std::filesystem::create_directories(dir + "/folder." + dead + "-0123456789ab.tmp");
  // While this object lives, its temporary name counts as being written. That is what sets it
  // apart from the other file with this process's id, which the sweep takes.
  paths::Aside writing(target);
  spit(writing.path(), "being written");
  const paths::OursBeside ours = paths::only_names({"state.json", "other", "folder"});
  EXPECT_EQ(paths::sweep_asides(dir, ours), 3);
  for (const auto& n : kept) EXPECT_TRUE(exists(dir + "/" + n)) << n;
  for (const auto& n : gone) EXPECT_FALSE(exists(dir + "/" + n)) << n;
  EXPECT_TRUE(exists(writing.path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder." + dead + "-0123456789ab.tmp"));
  // A missing folder gives a count of 0 rather than an error.
  EXPECT_EQ(paths::sweep_asides(dir + "/missing", ours), 0);
}

TEST_F(WriteAside, ASweepTakesOnlyNamesOurWritersMake) {
  // An ended writer not yet reaped: its parent has not waited for it.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped, so its process id stays taken while
  // the sweep runs.
  ASSERT_EQ(waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT), 0);
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string dead = std::to_string(child);
  // Fills the name to exactly 255 bytes. With a five-digit id that is 255 - 18 - 5 = 232 letters.
  std::string cut_lead(255 - std::string(".-0123456789ab.tmp").size() - dead.size(), 'r');
  struct Case {
    std::string name;
    bool gone;
  };
  // Having the right shape is not enough: the id must be one a process can have, and the part
  // before it must be a name our writers use. 2147483648 is one more than a signed 32-bit number
  // can hold.
  const Case cases[] = {
      {"state.json." + std::to_string(zombie) + "-0123456789ab.tmp", true},
      {"state.json." + dead + "-0123456789ab.tmp", true},
      {cut_lead + "." + dead + "-0123456789ab.tmp", true},  // a long run name, cut to fit
      {"my holiday.2024-abcdef123456.tmp", false},          // the person's, whatever 2024 is now
      {"my holiday." + dead + "-abcdef123456.tmp", false},
      {"state.json.2147483648-0123456789ab.tmp", false},    // past any process id
      {"state.json." + std::to_string(platform::most_pid() + 1) + "-0123456789ab.tmp", false},
      {"state.json.99999999999999999999-0123456789ab.tmp", false},
  };
  for (const auto& c : cases) spit(dir + "/" + c.name, "x");
  // Runs are JSON files, and a long run name is cut in its temporary's name.
  const paths::OursBeside ours = [](std::string_view target, bool cut) { return cut || target.ends_with(".json"); };
  EXPECT_EQ(paths::sweep_asides(dir, ours), 3);
  for (const auto& c : cases) EXPECT_EQ(exists(dir + "/" + c.name), !c.gone) << c.name;
  // An ended process that is not yet reaped must count as not running, or its temporaries would
  // stay as long as its parent does not wait for it.
  EXPECT_FALSE(platform::process_alive(zombie));
  // Reaps the child at last; until then its id could not be given to another process.
  waitpid(zombie, &status, 0);
}
