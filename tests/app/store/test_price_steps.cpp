// The remembered price steps: reading price-steps.json, noticing that it changed, and settling a
// step for good, within a process and across processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "store/catalog.hpp"
#include "store/catalog_internal.hpp"

namespace pelorin::price_steps_test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const std::string& p, std::string_view bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class PriceStepsTest : public ::testing::Test {
 protected:
  std::string dir, file;
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-steps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir.c_str(), 1);
    file = dir + "/price-steps.json";
    catalog::_reset_steps_for_test();
  }
  void TearDown() override {
    catalog::_reset_steps_for_test();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The in-process map as "SYM=step" lines, in order.
  static std::string map_text() {
    std::string out;
    for (const auto& [s, v] : catalog::_steps_snapshot()) out += s + "=" + std::to_string(v) + "\n";
    return out;
  }
  // Rows of the log that carry `msg`.
  std::vector<json::Value> logged(std::string_view msg) {
    std::vector<json::Value> out;
    std::istringstream in(slurp(log::path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(msg) == std::string::npos) continue;
      try {
        out.push_back(json::parse(line));
      } catch (...) {
      }
    }
    return out;
  }
};

TEST_F(PriceStepsTest, ReadingKeepsGoodMembersUnderUpperCaseKeys) {
  spit(file, R"({"aaveusdt": 0.01, "ZERO": 0, "NEG": -1, "NAN": NaN, "INF": Infinity, "TXT": "0.5",)"
             R"( "YES": true, "NO": false, "Dup": 1, "DUP": 2, "BIG": 1e400, "SPACED": " 2e-3 "})");
  auto got = catalog::_read_steps_file(file);
  catalog::Steps want{{"AAVEUSDT", 0.01}, {"TXT", 0.5}, {"YES", 1.0}, {"DUP", 2.0}, {"SPACED", 0.002}};
  EXPECT_EQ(got, want);
}

TEST_F(PriceStepsTest, OneValueThatDoesNotConvertDiscardsTheWholeFile) {
  const char* cases[] = {
      R"({"A": 0.01, "B": null})",   R"({"A": 0.01, "B": [1]})", R"({"A": 0.01, "B": {"x": 1}})",
      R"({"A": 0.01, "B": "abc"})",  R"({"A": 0.01, "B": ""})",  R"([0.01])",
      "",                            "not json",                 "{\"A\": 0.01",
      "{\"A\xff\": 0.01}",           "\xef\xbb\xbf{\"A\": 0.01}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    spit(file, c);
    EXPECT_TRUE(catalog::_read_steps_file(file).empty());
    auto r = catalog::_read_steps(file);
    EXPECT_TRUE(r.exists);
    EXPECT_FALSE(r.ok);
  }
  EXPECT_TRUE(catalog::_read_steps_file(dir + "/missing.json").empty());
  EXPECT_TRUE(catalog::_read_steps(dir + "/missing.json").ok);
  EXPECT_FALSE(catalog::_read_steps(dir + "/missing.json").exists);
}

TEST_F(PriceStepsTest, MissingOrDamagedFileLoadsNothingAndRaisesNothing) {
  catalog::load_steps();
  EXPECT_TRUE(catalog::_steps_snapshot().empty());
  spit(file, R"({"AAVEUSDT": 0.01, "X": null})");
  catalog::load_steps();
  EXPECT_TRUE(catalog::_steps_snapshot().empty());
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0);
}

TEST_F(PriceStepsTest, LoadKeepsStepsAlreadyHeld) {
  spit(file, R"({"AAVEUSDT": 0.01})");
  catalog::load_steps();
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
  EXPECT_EQ(catalog::get("AAVEUSDT").digits, 2);
  // Another process wrote a different step, and a new one.
  spit(file, R"({"AAVEUSDT": 0.001, "ADABTC": 1e-08})");
  catalog::load_steps();
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
  EXPECT_EQ(catalog::get("ADABTC").point, 1e-08);
  // A symbol missing from the file stays.
  spit(file, "{}");
  catalog::load_steps();
  EXPECT_EQ(catalog::get("ADABTC").point, 1e-08);
}

TEST_F(PriceStepsTest, RefreshNoticesChangesOnly) {
  EXPECT_TRUE(catalog::refresh_steps());  // the first call of a process always loads
  EXPECT_FALSE(catalog::refresh_steps());  // missing then, missing still
  spit(file, R"({"AAVEUSDT": 0.01})");
  EXPECT_TRUE(catalog::refresh_steps());
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
  EXPECT_FALSE(catalog::refresh_steps());
  spit(file, R"({"AAVEUSDT": 0.01, "ADABTC": 0.1})");  // another size
  EXPECT_TRUE(catalog::refresh_steps());
  EXPECT_EQ(catalog::get("ADABTC").point, 0.1);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};  // another modification time only
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(catalog::refresh_steps());
  EXPECT_FALSE(catalog::refresh_steps());
  // The store folder moved.
  std::string other = dir + "/other";
  fs::create_directories(other);
  ::setenv("CORVANE_DATA", other.c_str(), 1);
  EXPECT_TRUE(catalog::refresh_steps());
  EXPECT_FALSE(catalog::refresh_steps());
}

TEST_F(PriceStepsTest, SettlingWritesTheWholeMapInItsForm) {
  ASSERT_FALSE(fs::exists(file));
  catalog::remember_step("aaveusdt", 0.0001);
  catalog::remember_step("ADABTC", 0.00001);
  catalog::remember_step("BTCUSD.P", 0.1);
  EXPECT_EQ(slurp(file), R"({"AAVEUSDT": 0.0001, "ADABTC": 1e-05, "BTCUSD.P": 0.1})");
  EXPECT_EQ(catalog::get("BTCUSD.P").digits, 1);
  // A fresh process reads it back.
  catalog::_reset_steps_for_test();
  catalog::load_steps();
  EXPECT_EQ(catalog::get("ADABTC").point, 0.00001);
}

TEST_F(PriceStepsTest, StoreFolderThatIsNotThereYetIsMade) {
  std::string store = dir + "/a/b/store";
  ::setenv("CORVANE_DATA", store.c_str(), 1);
  catalog::remember_step("AAVEUSDT", 0.01);
  EXPECT_EQ(slurp(store + "/price-steps.json"), R"({"AAVEUSDT": 0.01})");
}

TEST_F(PriceStepsTest, ASettledStepIsNotChangedByAnotherMeasurement) {
  catalog::remember_step("AAVEUSDT", 0.01);
  std::string before = slurp(file);
  catalog::remember_step("aaveusdt", 0.001);
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
  EXPECT_EQ(slurp(file), before);
  auto rows = logged("a different price step was offered and refused");
  ASSERT_EQ(rows.size(), 1u);
  const json::Value* d = rows[0].get("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(rows[0].get("area")->as_string(), "catalog");
  EXPECT_EQ(d->get("symbol")->as_string(), "AAVEUSDT");
  EXPECT_EQ(d->get("kept")->as_double(), 0.01);
  EXPECT_EQ(d->get("offered")->as_double(), 0.001);
}

TEST_F(PriceStepsTest, SameStepInAnyCaseWritesNothing) {
  spit(file, R"({"aaveusdt": 0.01})");
  catalog::load_steps();
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  catalog::remember_step("AaveUsdt", 0.01);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(slurp(file), R"({"aaveusdt": 0.01})");
}

TEST_F(PriceStepsTest, StepHeldOnlyInTheFile) {
  // Written by another process after this one loaded.
  catalog::load_steps();
  spit(file, R"({"ADABTC": 1e-08, "AAVEUSDT": 0.01})");
  // A different step is refused with the file's step kept, now in memory too; nothing written.
  catalog::remember_step("AAVEUSDT", 0.5);
  EXPECT_EQ(slurp(file), R"({"ADABTC": 1e-08, "AAVEUSDT": 0.01})");
  EXPECT_EQ(map_text(), "AAVEUSDT=0.010000\n");
  auto rows = logged("a different price step was offered and refused");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("d")->get("kept")->as_double(), 0.01);

  // The same step as the file's rewrites the file with the map merged in.
  catalog::_reset_steps_for_test();
  spit(file, R"({"ADABTC": 1e-08, "AAVEUSDT": 0.01})");
  catalog::remember_step("AAVEUSDT", 0.01);
  EXPECT_EQ(slurp(file), R"({"AAVEUSDT": 0.01, "ADABTC": 1e-08})");
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
}

TEST_F(PriceStepsTest, AWriteNeverDropsAStepOfTheFile) {
  catalog::remember_step("AAVEUSDT", 0.01);
  // Another process settled a step since.
  spit(file, R"({"AAVEUSDT": 0.01, "ADABTC": 1e-08})");
  catalog::remember_step("ETHBTC", 1e-06);
  EXPECT_EQ(slurp(file), R"({"AAVEUSDT": 0.01, "ETHBTC": 1e-06, "ADABTC": 1e-08})");
}

TEST_F(PriceStepsTest, ADamagedFileIsSetAsideBeforeTheNewStepIsWritten) {
  const std::string damaged = R"({"AAVEUSDT": 0.01, "ADABTC": null})";
  spit(file, damaged);
  catalog::load_steps();
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0);  // the whole file reads as nothing
  catalog::remember_step("ETHBTC", 1e-06);
  EXPECT_EQ(slurp(file + ".bad"), damaged);
  EXPECT_EQ(slurp(file), R"({"ETHBTC": 1e-06})");
  auto rows = logged("it was set aside");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("lvl")->as_string(), "warn");
  EXPECT_EQ(rows[0].get("d")->get("aside")->as_string(), file + ".bad");

  // A second damaged file does not replace the first one set aside.
  spit(file, "garbage");
  catalog::remember_step("XYZBTC", 0.1);
  EXPECT_EQ(slurp(file + ".bad"), damaged);
  int asides = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("price-steps.json.bad-")) {
      ++asides;
      EXPECT_EQ(slurp(e.path().string()), "garbage");
    }
  EXPECT_EQ(asides, 1);
  EXPECT_EQ(slurp(file), R"({"ETHBTC": 1e-06, "XYZBTC": 0.1})");
}

TEST_F(PriceStepsTest, AFailingWriteKeepsTheStepForThisRunOnly) {
  spit(dir + "/plain", "a file, not a folder");
  ::setenv("CORVANE_DATA", (dir + "/plain/store").c_str(), 1);
  EXPECT_NO_THROW(catalog::remember_step("AAVEUSDT", 0.001));
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.001);
  EXPECT_EQ(catalog::get("AAVEUSDT").digits, 3);
  catalog::_reset_steps_for_test();  // a fresh process
  catalog::load_steps();
  EXPECT_EQ(catalog::get("AAVEUSDT").point, 0);
}

// Every file step of a settlement can fail: none raises, the step holds for this run, the file is
// never left torn, and the failure is written to the log.
TEST_F(PriceStepsTest, EachFailingFileStepKeepsTheStepForThisRunAndSaysSo) {
  const std::string before = R"({"ADABTC": 1e-05})";
  struct Case {
    const char* name;
    platform::FsOp op;
    std::string path_ends;  // the step fails only on a path ending so
    std::string file_after;
    bool warned;
  };
  const Case cases[] = {
      {"the folder cannot be made", platform::FsOp::Mkdir, "", before, true},
      {"the lock file cannot be opened", platform::FsOp::Open, ".lock", before, true},
      {"the lock cannot be taken", platform::FsOp::Lock, ".lock", before, true},
      {"the temporary file cannot be made", platform::FsOp::Open, ".tmp", before, true},
      {"the disk fills", platform::FsOp::Write, ".tmp", before, true},
      {"the sync fails", platform::FsOp::Sync, ".tmp", before, true},
      {"the move fails", platform::FsOp::Rename, "price-steps.json", before, true},
      // A file that cannot be read is one that did not load: it is set aside, then written anew
      // from the steps this run holds.
      {"the file cannot be read", platform::FsOp::Read, "price-steps.json", R"({"ADABTC": 1e-05, "AAVEUSDT": 0.01})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    catalog::_reset_steps_for_test();
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("price-steps")) fs::remove(e.path());
    spit(file, before);
    catalog::load_steps();
    const size_t warned_before = logged("could not be written").size();
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      // The log keeps working: its rows are how the failure is told.
      return op == c.op && p.ends_with(c.path_ends) && p.find("/logs") == std::string::npos ? EIO : 0;
    });
    EXPECT_NO_THROW(catalog::remember_step("AAVEUSDT", 0.01));
    platform::set_fault_hook(nullptr);
    EXPECT_EQ(catalog::get("AAVEUSDT").point, 0.01);
    EXPECT_EQ(slurp(file), c.file_after);
    EXPECT_EQ(logged("could not be written").size() - warned_before, c.warned ? 1u : 0u);
    if (!c.warned) {
      EXPECT_EQ(slurp(file + ".bad"), before);
    }
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// Settling processes at the same time drop none of each other's steps: each re-reads the file
// under the lock file before it writes.
TEST_F(PriceStepsTest, SettlingAcrossProcessesDropsNothing) {
  constexpr int kProcs = 4, kEach = 15;
  catalog::INSTRUMENTS();  // built before forking
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        catalog::remember_step("S" + std::to_string(p) + "_" + std::to_string(i), 0.5 + p);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto got = catalog::_read_steps_file(file);
  EXPECT_EQ(got.size(), size_t(kProcs * kEach));
}

}  // namespace
}  // namespace pelorin::price_steps_test
