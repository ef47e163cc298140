// The folder routes with a fake zenity and a fake xdg-open on PATH recording what they were given.
#include <filesystem>
#include <thread>

#include "desktop/folders.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {
namespace fs = std::filesystem;

// Tests steer the fake programs through small files in bin_ and read back what those programs
// recorded there. The environment is changed for the whole process, so SetUp saves PATH and
// DISPLAY and TearDown restores them.
class FolderRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // bin_ goes in front of the old PATH, so the fakes are found before any real zenity or
    // xdg-open, while their scripts can still reach dirname, cat, sleep and mv.
    bin_ = dir() + "/bin";
    fs::create_directories(bin_);
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty string.
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
    ::setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
    const char* d = std::getenv("DISPLAY");
    display_ = d ? d : "";
    ::setenv("DISPLAY", ":0", 1);
    // What it does is chosen by the file "mode": a path to print, "cancel", or "hold" (until
    // the file "release" appears, then it prints "/held").
    tool("zenity",
         "d=$(dirname \"$0\")\nfor a in \"$@\"; do echo \"$a\"; done > \"$d/zenity.args\"\nm=$(cat \"$d/mode\")\n"
         "case \"$m\" in cancel) exit 1;; fail) exit 5;;\n"
         " hold) touch \"$d/holding\"; while [ ! -e \"$d/release\" ]; do sleep 0.02; done; echo /held;;\n"
         " *) echo \"$m\";; esac\n");
    // The path is written to a temporary name and then renamed, so once "opened" exists its
    // content is complete. A test may read it as soon as it appears.
    tool("xdg-open", "echo \"$1\" > \"$(dirname \"$0\")/opened.tmp\"; mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    server::routes::_set_pick_seconds(300.0);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    // An empty display_ stands for a variable that was not set, so it is removed and not restored
    // as an empty value.
    if (display_.empty()) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", display_.c_str(), 1);
    // One test shortens the wait to 0.2 seconds. The setting outlives the fixture object, so it is
    // put back here even if that test stops early.
    server::routes::_set_pick_seconds(300.0);
    RoutesTest::TearDown();
  }
  // Writes a shell script into bin_ and gives its owner execute permission, without which it could
  // not be run from PATH.
  void tool(const std::string& name, const std::string& body) {
    spit(bin_ + "/" + name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ + "/" + name, fs::perms::owner_all);
  }
  void mode(const std::string& m) { spit(bin_ + "/mode", m); }
  // Waits for a file a child writes: its appearance is the event.
  bool appears(const std::string& name) {
    // Polls up to 3000 times, 10 ms apart, so about 30 seconds at most. The check after the loop
    // decides the result, so a file that arrives during the last sleep still counts.
    for (int i = 0; i < 3000 && !fs::exists(bin_ + "/" + name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(bin_ + "/" + name);
  }
  // Returns the row as JSON text so that a test can search it for a pair such as "moved": true.
  // With no such row the text is empty and the search finds nothing.
  std::string shots_row(const Reply& r) {
    const json::Object o = object_of(r);
    for (const auto& row : o.find("folders")->as_array())
      if (row.as_object().find("id")->as_string() == "shots") return json::dump_line(row);
    return {};
  }
  std::string bin_, path_, display_;
};

// The three routes that act answer 404 to GET. The folder list answers both methods alike and
// ignores the body, even one that is a list.
TEST_F(FolderRoutesTest, PostRowsAreUnknownToOtherMethodsAndFoldersAnswersBoth) {
  for (const char* r : {"/api/setfolder", "/api/openfolder", "/api/pickfolder"}) EXPECT_EQ(get(r).status, 404) << r;
  Reply g = get("/api/folders"), p = post("/api/folders", "[1]");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.body, p.body);
  EXPECT_EQ(keys_of(object_of(g)), (std::vector<std::string>{"folders", "canpick"}));
  EXPECT_TRUE(object_of(g).find("canpick")->as_bool());
  ::unsetenv("DISPLAY");
  // The display is looked up for each request: removing DISPLAY between two requests turns canpick
  // from true to false.
  EXPECT_FALSE(object_of(get("/api/folders")).find("canpick")->as_bool());
}

// A blank dir puts the default back, and the row's "moved" flag follows. The refused bodies then
// have to leave that default in force.
TEST_F(FolderRoutesTest, SetfolderMovesAndPutsBackAndSaysWhyNot) {
  const std::string there = dir() + "/elsewhere";
  Reply moved = post("/api/setfolder", R"({"id": "shots", "dir": ")" + there + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(paths::shot_dir(), there);
  EXPECT_NE(shots_row(moved).find(R"("moved": true)"), std::string::npos);
  Reply back = post("/api/setfolder", R"({"id": "shots", "dir": "  "})");
  EXPECT_EQ(paths::shot_dir(), paths::default_shot_dir());
  EXPECT_NE(shots_row(back).find(R"("moved": false)"), std::string::npos);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": "nope"})", "no such folder"},
      {R"({"id": 5})", "That was not readable."},
      {R"({"id": "shots", "dir": 5})", "That was not readable."},
      {R"({"id": "shots", "dir": "//host/share"})",
       "Windows will not let this program write in that folder. Choose one inside your own Documents, Pictures or Desktop."},
  };
  for (const auto& [body, said] : cases) {
    Reply r = post("/api/setfolder", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), said) << body;
  }
  EXPECT_EQ(paths::shot_dir(), paths::default_shot_dir());
}

TEST_F(FolderRoutesTest, OpenfolderMakesTheFolderAndOpensItByIdAlone) {
  // The folder must be absent at the start, or the later directory check would not prove that the
  // route made it.
  ASSERT_FALSE(fs::exists(paths::shot_dir()));
  Reply r = post("/api/openfolder", R"({"id": "shots"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(object_of(r).find("opened")->as_string(), paths::shot_dir());
  EXPECT_TRUE(fs::is_directory(paths::shot_dir()));
  // The answer does not wait for the opener to finish its work, so the test waits for the file
  // before reading it.
  ASSERT_TRUE(appears("opened"));
  EXPECT_EQ(slurp(bin_ + "/opened"), paths::shot_dir() + "\n");
  EXPECT_EQ(error_of(post("/api/openfolder", R"({"id": "nope"})")), "no such folder");
  EXPECT_EQ(error_of(post("/api/openfolder", R"([])")), "That was not readable.");
  // Removing the fake is not enough, as a real xdg-open could be found further along PATH. PATH is
  // therefore cut down to bin_ alone.
  fs::remove(bin_ + "/xdg-open");
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_EQ(error_of(post("/api/openfolder", R"({"id": "shots"})")), paths::NO_GOOD);
}

// The fake picker's outcomes are kept apart: a printed path moves the folder, exit status 1 is a
// cancel answered with picked false, and exit status 5 is an error.
TEST_F(FolderRoutesTest, PickfolderMovesToThePickAndCancelChangesNothing) {
  const std::string start = paths::shot_dir(), there = dir() + "/picked";
  fs::create_directories(start);
  fs::create_directories(there);
  mode(there);
  Reply r = post("/api/pickfolder", R"({"id": "shots", "title": "Where should this go?", "ok": "Keep it here"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(object_of(r)), (std::vector<std::string>{"picked", "folders"}));
  EXPECT_TRUE(object_of(r).find("picked")->as_bool());
  EXPECT_EQ(paths::shot_dir(), there);
  // The fake writes one argument per line, so the title with spaces on a single line shows it was
  // passed as one argument. The start folder ends in a slash, which makes it the place to open in
  // and not an item to select.
  EXPECT_EQ(slurp(bin_ + "/zenity.args"), "--file-selection\n--directory\n--title=Where should this go?\n"
                                          "--ok-label=Keep it here\n--filename=" + start + "/\n");
  mode("cancel");
  Reply c = post("/api/pickfolder", R"({"id": "shots", "title": "T"})");
  EXPECT_FALSE(object_of(c).find("picked")->as_bool());
  EXPECT_EQ(paths::shot_dir(), there);
  // An empty OK label reads the title; the start is inside the folder now in force.
  EXPECT_EQ(slurp(bin_ + "/zenity.args"), "--file-selection\n--directory\n--title=T\n--ok-label=T\n--filename=" + there + "/\n");
  mode("fail");
  EXPECT_EQ(error_of(post("/api/pickfolder", R"({"id": "shots"})")), folders::CANNOT_ASK);
  // The record of the last picker is deleted here, so its absence after the next two requests
  // proves that both were refused before a picker was started.
  fs::remove(bin_ + "/zenity.args");
  EXPECT_EQ(error_of(post("/api/pickfolder", R"({"id": "nope"})")), "no such folder");
  EXPECT_EQ(error_of(post("/api/pickfolder", R"({"id": "shots", "title": 1})")), "That was not readable.");
  EXPECT_FALSE(fs::exists(bin_ + "/zenity.args"));  // no picker opened for either
  ::unsetenv("DISPLAY");
  EXPECT_EQ(error_of(post("/api/pickfolder", R"({"id": "shots"})")), folders::CANNOT_ASK);
}

// The first picker stays open past a wait of 0.2 seconds, the second is answered while it is still
// open, and then the first is released. The folder has to stay at the second one's pick and not
// become "/held".
TEST_F(FolderRoutesTest, APickerOutlivingTheWaitIsIgnoredAndASecondStillOpens) {
  mode("hold");
  server::routes::_set_pick_seconds(0.2);
  Reply late = post("/api/pickfolder", R"({"id": "shots"})");
  EXPECT_EQ(error_of(late), folders::CANNOT_ASK);
  // This wait has to come before the mode changes. The "holding" file shows that the first script
  // has already read "hold"; otherwise it might read the second picker's path instead.
  ASSERT_TRUE(appears("holding"));
  // The first is still on screen; a second pick opens its own picker and is answered.
  server::routes::_set_pick_seconds(300.0);
  const std::string there = dir() + "/second";
  fs::create_directories(there);
  mode(there);
  Reply second = post("/api/pickfolder", R"({"id": "shots"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(object_of(second).find("picked")->as_bool());
  EXPECT_EQ(paths::shot_dir(), there);
  EXPECT_FALSE(fs::exists(bin_ + "/release"));  // the first was open all along
  // The first one's late answer moves nothing.
  spit(bin_ + "/release", "");
  // Once the first picker is released, one more pick is made and cancelled. Cancelling moves
  // nothing itself, so a changed folder would have to come from the late answer.
  mode("cancel");
  EXPECT_FALSE(object_of(post("/api/pickfolder", R"({"id": "shots"})")).find("picked")->as_bool());
  EXPECT_EQ(paths::shot_dir(), there);
}

}  // namespace
}  // namespace pelorin::routes_test
