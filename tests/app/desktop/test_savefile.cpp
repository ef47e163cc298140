// Files the page saves through the program: the name kept, the folder chosen, never replacing a
// file already there, and a disk that refuses said in the disk's words.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/server/server_fixture.hpp"
#include "core/errors.hpp"
#include "desktop/savefile.hpp"
#include "fakes/files.hpp"
#include "platform/fs.hpp"

namespace pelorin::savefile_test {
namespace {
namespace fs = std::filesystem;

using fakes::slurp;

// Saves files through savefile inside a sandbox home and checks the name, the folder and the
// refusal that come out. The tests go from the parts to the whole: _clean turns a wanted name into
// one that can be kept, _folder picks the place, and save is then judged by the path it returns
// and by the files on disk. Refusals arrive as core::Refusal, which this helper turns into their
// text, or into a fixed marker when nothing was thrown; any other exception passes through and
// fails the test.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Refusal& e) {
    return e.what();
  }
  return "(no refusal)";
}

// The configuration folder points into the sandbox, so the user-dirs.dirs of whoever runs the
// tests has no say in the folder chosen.
class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_CONFIG_HOME", (sandbox_.dir() + "/config").c_str(), 1);
  }
  void TearDown() override {
    // The fault hook is global to the process; left in place it would fail writes in later tests.
    platform::set_fault_hook({});
    ::unsetenv("XDG_CONFIG_HOME");
  }
  server::testing::Sandbox sandbox_;
};

TEST_F(SaveFileTest, NamesKeepLettersOfEveryScriptAndOnlyTheKindsSaved) {
  // Separators and control characters between words become a hyphen, and what is left over at
  // either end is dropped: "tab\there\n.html" gives "tab-here.html". An empty result means the
  // kind is not one that is saved, judged by the last extension, so "report.html.sh" is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"practice-report-2024-03-01.html", "practice-report-2024-03-01.html"},
      {"Friday fade.cvchallenge", "Friday fade.cvchallenge"},
      {"../../etc/passwd.html", "etc-passwd.html"},
      {"a/b\\c.txt", "a-b-c.txt"},
      {".hidden.html", "hidden.html"},
      {"چالش جمعه.cvchallenge", "چالش جمعه.cvchallenge"},
      {"tab\there\n.html", "tab-here.html"},
      // The non-joiner and the vowel marks of a Persian name are part of its words.
      {"\u06af\u0632\u0627\u0631\u0634\u200c\u0647\u0627\u06cc \u0645\u0646.html",
       "\u06af\u0632\u0627\u0631\u0634\u200c\u0647\u0627\u06cc \u0645\u0646.html"},
      {"\u0628\u0650\u0633\u0645\u0650.txt", "\u0628\u0650\u0633\u0645\u0650.txt"},
      {"cafe\u0301 cre\u0300me.html", "cafe\u0301 cre\u0300me.html"},
      {"\u0915\u094d\u200d\u0937.txt", "\u0915\u094d\u200d\u0937.txt"},
      // ... but not where no letter carries them.
      {"\u200c\u0301run\u200c.html", "run.html"},
      {"a /\u0301b.html", "a -b.html"},
      // Nothing of its own left: the kind's own stem.
      {"\U0001F600\U0001F680.html", "report.html"},
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467.txt", "results.txt"},
      {"\U0001F3C1.cvchallenge", "challenge.cvchallenge"},
      {".html", "report.html"},
      {"///.html", "report.html"},
      {"report.exe", ""},
      {"report.html.sh", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(savefile::_clean(in), want) << in;
  // The cut falls on the stem alone; the extension is put back whole.
  EXPECT_EQ(savefile::_clean(std::string(300, 'a') + ".html"), std::string(savefile::MOST_NAME_CHARS, 'a') + ".html");
}

TEST_F(SaveFileTest, NamesOfLettersWiderThanOneByteAreCutToFitTheNameLimit) {
  auto times = [](const std::string& letter, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += letter;
    return s;
  };
  // name labels a failure, stem and kind make up the name asked for, and kept is the stem expected
  // back.
  struct Case {
    std::string name, stem, kind, kept;
  };
  // The room for the stem: 255 bytes less " (999)" and the kind.
  const Case cases[] = {
      {"100 Chinese letters", times("\xe4\xb8\xad", 100), ".html", times("\xe4\xb8\xad", 81)},
      {"70 letters of four bytes", times("\xf0\xa0\xae\xb7", 70), ".cvchallenge", times("\xf0\xa0\xae\xb7", 59)},
      {"Persian, two bytes each: the letter count cuts first", times("\xd8\xb3", 130), ".txt", times("\xd8\xb3", 120)},
      {"a space left at the cut goes", times("\xe4\xb8\xad", 81) + " " + times("\xe4\xb8\xad", 20), ".html",
       times("\xe4\xb8\xad", 81)},
  };
  fs::create_directories(sandbox_.dir() + "/Downloads");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For ".html" the room is 255 - 6 - 5 = 244 bytes, which holds 81 letters of three bytes
    // (243). For ".cvchallenge" it is 237, so 59 letters of four bytes (236). The Persian stem has
    // 245 bytes of room, but 120 letters take 240, so the letter limit acts first. In the last
    // case 81 letters and the space fill 244 exactly, and the space is then trimmed.
    const std::string clean = savefile::_clean(c.stem + c.kind);
    // Stops the test here if the kind is missing, since the subtraction on the next line relies on
    // it being at the end.
    ASSERT_TRUE(clean.ends_with(c.kind)) << clean;
    const std::string stem = clean.substr(0, clean.size() - c.kind.size());
    EXPECT_EQ(stem, c.kept);
    EXPECT_LE(stem.size() + std::string(" (999)").size() + c.kind.size(), 255u);
    // Saved twice under the one name: both files are made.
    for (int i = 0; i < 2; ++i) {
      json::Object saved;
      ASSERT_NO_THROW(saved = savefile::save(c.stem + c.kind, "x"));
      EXPECT_TRUE(fs::exists(saved.find("where")->as_string()));
    }
  }
}

TEST_F(SaveFileTest, FolderIsDownloadsThenDocumentsThenHome) {
  const std::string home = sandbox_.dir();
  // Neither folder exists yet, so the home folder itself is the answer. Each folder made below
  // outranks the one before it.
  EXPECT_EQ(savefile::_folder(), home);
  fs::create_directories(home + "/Documents");
  EXPECT_EQ(savefile::_folder(), home + "/Documents");
  fs::create_directories(home + "/Downloads");
  EXPECT_EQ(savefile::_folder(), home + "/Downloads");
  // The person's own Downloads, as user-dirs.dirs names it.
  fs::create_directories(home + "/config");
  fs::create_directories(home + "/Takes");
  // $HOME inside the value has to be expanded, and the folder named here wins although Downloads
  // exists too.
  std::ofstream(home + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Takes\"\n";
  EXPECT_EQ(savefile::_folder(), home + "/Takes");
}

TEST_F(SaveFileTest, ASecondSaveUnderOneNameNeverReplacesTheFirst) {
  fs::create_directories(sandbox_.dir() + "/Downloads");
  const json::Object a = savefile::save("run.html", "first");
  const json::Object b = savefile::save("run.html", "second");
  const json::Object c = savefile::save("run.html", "third");
  const std::string dir = sandbox_.dir() + "/Downloads/";
  EXPECT_EQ(a.find("where")->as_string(), dir + "run.html");
  // The plain name counts as the first, so numbering begins at 2.
  EXPECT_EQ(b.find("where")->as_string(), dir + "run (2).html");
  EXPECT_EQ(c.find("where")->as_string(), dir + "run (3).html");
  EXPECT_TRUE(a.find("saved")->as_bool());
  EXPECT_EQ(slurp(dir + "run.html"), "first");
  EXPECT_EQ(slurp(dir + "run (2).html"), "second");
}

TEST_F(SaveFileTest, RefusalsNameWhatWentWrongAndLeaveNothingHalfWritten) {
  EXPECT_EQ(refusal_of([] { savefile::save("x.exe", "a"); }), savefile::NOT_A_KIND);
  fs::create_directories(sandbox_.dir() + "/Downloads");
  // A name of a kind saved is never refused for what its stem lacked.
  EXPECT_EQ(savefile::save("\U0001F600.html", "a").find("where")->as_string(), sandbox_.dir() + "/Downloads/report.html");
  // Returning 0 lets an operation go ahead. Only writes to a path containing "full" fail, as on a
  // full disk.
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) { return op == platform::FsOp::Write && p.find("full") != std::string::npos ? ENOSPC : 0; });
  const std::string said = refusal_of([] { savefile::save("full.html", "a"); });
  EXPECT_NE(said, "(no refusal)");
  // The wording of a system error varies, so the test asks only that it is neither the marker nor
  // the general sentence.
  EXPECT_NE(said, savefile::NOT_SAVED) << "the disk's own sentence";
  // The failed write must not leave an empty or partial file under the wanted name.
  EXPECT_FALSE(fs::exists(sandbox_.dir() + "/Downloads/full.html"));
}

}  // namespace
}  // namespace pelorin::savefile_test
