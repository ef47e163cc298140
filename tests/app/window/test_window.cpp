// The native window's rules that need no window: the marked address, the saved placement and its
// fitting, colours, the bridge's commands, the follower, finding our window and the failure note.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "settings/paths.hpp"
#include "window/window.hpp"
#include "window/window_internal.hpp"

namespace pelorin::window {
namespace {

using namespace std::string_literals;

// ---- the marked address ---------------------------------------------------------------------

TEST(Marked, PutsTheMarkIntoTheQueryAheadOfTheFragment) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"no query, no fragment", "http://127.0.0.1:8781/", "http://127.0.0.1:8781/?window=native"},
      {"a query", "http://127.0.0.1:8781/?a=1", "http://127.0.0.1:8781/?a=1&window=native"},
      {"the key's fragment", "http://127.0.0.1:8781/#k=abc", "http://127.0.0.1:8781/?window=native#k=abc"},
      {"query and fragment", "http://h/?a=1#k=x?y", "http://h/?a=1&window=native#k=x?y"},
      {"a ? only inside the fragment", "http://h/#k=a?b", "http://h/?window=native#k=a?b"},
      {"second # stays in the fragment", "http://h/#a#b", "http://h/?window=native#a#b"},
  };
  for (const auto& c : cases) EXPECT_EQ(_marked(c.url), c.want) << c.name;
}

TEST(Outside, OnlyWebLinksLeaveAndTheOriginIsSchemeHostAndPort) {
  // The origin ends at the first slash or # after the host, so the key in the fragment does not
  // become part of it.
  EXPECT_EQ(_origin_of("http://127.0.0.1:8781/?window=native#k=a"), "http://127.0.0.1:8781");
  EXPECT_EQ(_origin_of("http://127.0.0.1:8781#k=a"), "http://127.0.0.1:8781");
  EXPECT_EQ(_origin_of("http://127.0.0.1:8781"), "http://127.0.0.1:8781");
  // Without a scheme there is no origin, and the answer is empty text, not a guess.
  EXPECT_EQ(_origin_of("127.0.0.1:8781/"), "");
  for (const char* yes : {"http://example.org/", "https://t.me/x"}) EXPECT_TRUE(_leaves_for_browser(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "tg://resolve?domain=x", "javascript:alert(1)", "", "HTTP://x", " http://x"})
    EXPECT_FALSE(_leaves_for_browser(no)) << no;
}

// ---- numbers in the saved record ------------------------------------------------------------

TEST(Whole, NumbersAreCutTowardZeroAndNumericTextConverts) {
  struct Case {
    // Numbers and text follow different rules: the number 1600.9 is cut to 1600, while the text
    // "16.5" gives nothing because text has to be a whole number. Blanks around the digits and a
    // sign in front are accepted. NaN and Infinity do parse here, but they give no value.
    const char* json;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"1600", 1600},         {"-40", -40},           {"1600.9", 1600},       {"-3.7", -3},
      {"\"1600\"", 1600},     {"\"  1600 \\n\"", 1600}, {"\"+12\"", 12},        {"\"-12\"", -12},
      {"\"16.5\"", {}},       {"\"word\"", {}},       {"\"\"", {}},           {"\" \"", {}},
      {"\"-\"", {}},          {"null", {}},           {"[1]", {}},            {"{}", {}},
      {"NaN", {}},            {"Infinity", {}},       {"true", 1},            {"false", 0},
      // Clamped before they become ints, so no later sum can overflow.
      {"1e300", 1 << 30},     {"-1e300", -(1 << 30)}, {"123456789012345678901234567890", 1 << 30},
      {"\"99999999999999999999999\"", 1 << 30},       {"\"-99999999999999999999999\"", -(1 << 30)},
  };
  for (const auto& c : cases) EXPECT_EQ(_whole(json::parse(c.json)), c.want) << c.json;
}

TEST(Truth, FollowsPythonsTruthOfJsonValues) {
  // What counts is being non-empty or non-zero, not the meaning: the text "no", a list holding 0
  // and NaN are all true.
  for (const char* t : {"true", "1", "-1", "0.5", "\"no\"", "[0]", "{\"a\":0}", "NaN", "123456789012345678901234567890"})
    EXPECT_TRUE(_truth(json::parse(t))) << t;
  for (const char* f : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(_truth(json::parse(f))) << f;
}

// ---- fitting to the screens -----------------------------------------------------------------

const Monitor FULL_HD{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};

TEST(Fit, TrimsToTheWorkAreaAndMovesBackInside) {
  // The size is settled first: trimmed to the area, then raised to at least 900 by 560. Then the
  // rectangle is moved, and the left and top edges win. Asked for 1600 wide at x 2500 on a 1920
  // screen, it moves to 1920 - 1600 = 320. In an 800 by 500 area the size becomes 900 by 560,
  // which cannot fit, so it sits at the area's corner and runs over on the right and below.
  struct Case {
    const char* name;
    std::optional<Rect> area;
    Rect asked, want;
  };
  const Rect hd = FULL_HD.work;
  const Case cases[] = {
      {"past the right edge moves left", hd, {2500, 100, 1600, 900}, {320, 100, 1600, 900}},
      {"larger than the screen is trimmed", hd, {0, 0, 2400, 1200}, {0, 0, 1920, 1040}},
      {"inside stays", hd, {100, 50, 1200, 700}, {100, 50, 1200, 700}},
      {"above and left of the area", hd, {-500, -300, 1000, 600}, {0, 0, 1000, 600}},
      {"below the minimum grows to it", hd, {10, 10, 300, 200}, {10, 10, 900, 560}},
      {"an area smaller than the minimum pins left and top", Rect{0, 0, 800, 500}, {300, 300, 1600, 900},
       {0, 0, 900, 560}},
      {"an area off the origin", Rect{1920, 0, 1280, 984}, {0, 0, 1500, 940}, {1920, 0, 1280, 940}},
      {"no area keeps the rectangle", std::nullopt, {5000, 5000, 100, 100}, {5000, 5000, 100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(_fit(c.area, c.asked), c.want) << c.name;
}

TEST(WorkArea, TheMonitorOverlappedMostElseTheNearest) {
  // The second rectangle of a monitor is its work area, here 40 rows shorter than the screen. It
  // is what the function returns.
  const Monitor left{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  const Monitor right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}};
  const std::vector<Monitor> two{left, right};
  // Overlap decides first: x 1800 to 2800 has 120 columns on the left monitor and 880 on the
  // right, so the right one wins. With no overlap, distance decides: a window at x 3400 is 200
  // past the right monitor's edge. A zero-sized rectangle overlaps nothing and also goes by
  // distance.
  struct Case {
    const char* name;
    std::vector<Monitor> screens;
    Rect r;
    std::optional<Rect> want;
  };
  const Case cases[] = {
      {"mostly on the right monitor", two, {1800, 100, 1000, 600}, right.work},
      {"mostly on the left monitor", two, {1200, 100, 1000, 600}, left.work},
      {"a third monitor that was unplugged: the nearest", two, {3400, 200, 1000, 600}, right.work},
      {"far to the left of everything", two, {-4000, 0, 1000, 600}, left.work},
      {"a zero-sized rectangle at the origin", two, {0, 0, 0, 0}, left.work},
      {"no monitors", {}, {0, 0, 100, 100}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_work_area(c.screens, c.r), c.want) << c.name;
}

TEST(SavedBox, ParsesChecksAndFitsTheRecord) {
  // The minimum is tested on the saved numbers before any fitting, so a width of 899 drops the
  // record, although _fit on its own would have widened it. A coordinate or size that is missing
  // or unreadable drops it as well, but a missing `maximized` only means restored. A huge x is
  // clamped, then pulled back to 1920 - 1000 = 920.
  struct Case {
    const char* name;
    const char* record;
    std::optional<Box> want;
  };
  const Case cases[] = {
      {"off the right edge, not maximised", R"({"x":2500,"y":100,"w":1600,"h":900,"maximized":false})",
       Box{320, 100, 1600, 900, false}},
      {"too large for the screen", R"({"x":0,"y":0,"w":2400,"h":1200,"maximized":true})", Box{0, 0, 1920, 1040, true}},
      {"no maximized key opens restored", R"({"x":10,"y":20,"w":1000,"h":700})", Box{10, 20, 1000, 700, false}},
      {"numeric text and fractions", R"({"x":" 10 ","y":"20","w":1000.9,"h":"700","maximized":1})",
       Box{10, 20, 1000, 700, true}},
      {"maximized as a non-empty word is true", R"({"x":0,"y":0,"w":1000,"h":700,"maximized":"no"})",
       Box{0, 0, 1000, 700, true}},
      {"maximized null is false", R"({"x":0,"y":0,"w":1000,"h":700,"maximized":null})", Box{0, 0, 1000, 700, false}},
      {"huge coordinates are pulled back", R"({"x":1e300,"y":-1e300,"w":1000,"h":700})", Box{920, 0, 1000, 700, false}},
      {"narrower than the minimum", R"({"x":0,"y":0,"w":899,"h":700})", std::nullopt},
      {"lower than the minimum", R"({"x":0,"y":0,"w":900,"h":559})", std::nullopt},
      {"exactly the minimum", R"({"x":0,"y":0,"w":900,"h":560})", Box{0, 0, 900, 560, false}},
      {"a missing h", R"({"x":0,"y":0,"w":1000})", std::nullopt},
      {"w holding a word", R"({"x":0,"y":0,"w":"wide","h":700})", std::nullopt},
      {"x null", R"({"x":null,"y":0,"w":1000,"h":700})", std::nullopt},
      {"nothing saved", R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_saved_box(json::parse(c.record).as_object(), {FULL_HD}), c.want) << c.name;
  // Without any monitor (no display yet) the record is taken as it is.
  EXPECT_EQ(_saved_box(json::parse(R"({"x":5000,"y":0,"w":1000,"h":700})").as_object(), {}),
            (Box{5000, 0, 1000, 700, false}));
}

TEST(BoxRecord, SavesTheNormalRectangleAndMaximisedOnlyWhenNotMinimised) {
  // The two flags are maximised and minimised, in that order. A window minimised from maximised is
  // saved as not maximised, with its normal rectangle.
  struct Case {
    const char* name;
    Placement p;
    const char* want;
  };
  const Case cases[] = {
      {"restored", {{10, 20, 1000, 700}, false, false}, R"({"x":10,"y":20,"w":1000,"h":700,"maximized":false})"},
      {"maximised", {{10, 20, 1000, 700}, true, false}, R"({"x":10,"y":20,"w":1000,"h":700,"maximized":true})"},
      {"minimised from maximised", {{10, 20, 1000, 700}, true, true},
       R"({"x":10,"y":20,"w":1000,"h":700,"maximized":false})"},
  };
  // Compared as text, so the order of the keys is checked along with their values.
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(_box_record(c.p)), c.want) << c.name;
}

// ---- colours --------------------------------------------------------------------------------

TEST(Colours, CssHexBecomesBlueGreenRed) {
  // The bytes swap ends: red 1b, green 1d and blue 20 become 0x00201d1b, with red lowest.
  EXPECT_EQ(_colorref("#1b1d20"), 0x00201d1bu);
  EXPECT_EQ(_colorref("1b1d20"), 0x00201d1bu);
  // Leading # signs are all stripped, however many there are.
  EXPECT_EQ(_colorref("##1b1d20"), 0x00201d1bu);
  EXPECT_EQ(_colorref("#F3F4F4ff"), 0x00f4f4f3u);  // past the sixth digit is ignored
  // The last two have six characters after the #, but with a blank or a minus among them. A
  // lenient number parser might read part of such text, so every one of the six has to be a hex
  // digit.
  for (const char* bad : {"#fff", "", "#", "#1b1d2", "#gg0000", "#1b d20", "#-1b1d2"})
    EXPECT_THROW(_colorref(bad), std::invalid_argument) << bad;
}

TEST(Colours, EachThemeHasItsRowAndAnUnknownOneIsDark) {
  EXPECT_STREQ(_bar("light").caption, "#f3f4f4");
  EXPECT_STREQ(_bar("light").text, "#212324");
  EXPECT_STREQ(_bar("light").border, "#b7babd");
  // The name has to match exactly, so "Light" with a capital falls back to the dark row like an
  // unknown word.
  for (const char* mode : {"dark", "", "Light", "sepia"}) {
    EXPECT_STREQ(_bar(mode).caption, "#1b1d20") << mode;
    EXPECT_STREQ(_bar(mode).text, "#ebebec") << mode;
    EXPECT_STREQ(_bar(mode).border, "#464b54") << mode;
  }
  // Parses each colour in the table, so a mistyped one fails here and not while a title bar is
  // being painted.
  for (const auto& [name, row] : BARS)
    for (const char* c : {row.caption, row.text, row.border}) EXPECT_NO_THROW(_colorref(c)) << name;
  EXPECT_STREQ(_background("light"), "#ffffff");
  EXPECT_STREQ(_background("dark"), "#0c0f15");
  EXPECT_STREQ(_background("anything"), "#0c0f15");
}

// ---- the bridge -----------------------------------------------------------------------------

struct FakeOps : Ops {
  // Calls are logged in order, which lets a test check that nothing else was asked of the window.
  // is_maximized() is left out of the log because it changes nothing.
  std::vector<std::string> calls;
  // Atomic because the follower reads it on its own thread while the test changes it.
  std::atomic<bool> zoomed{false};
  std::atomic<bool> fail{false};
  void begin_move() override { calls.push_back("move"); }
  // Receives the edge already translated to GDK's number, so the page's 3 is logged as "resize 1".
  void begin_resize(int e) override { calls.push_back("resize " + std::to_string(e)); }
  void minimize() override { calls.push_back("min"); }
  void maximize() override {
    calls.push_back("max");
    zoomed = true;
  }
  void unmaximize() override {
    calls.push_back("restore");
    zoomed = false;
  }
  void close() override { calls.push_back("close"); }
  bool is_maximized() override {
    // Acts as a window that disappeared between the page's question and the answer.
    if (fail) throw std::runtime_error("gone");
    return zoomed;
  }
};

TEST(Edges, ThePagesNumbersMapOntoGdkEdges) {
  // GdkWindowEdge: NW 0, N 1, NE 2, W 3, E 4, SW 5, S 6, SE 7.
  const int want[] = {-1, 3, 4, 1, 0, 2, 6, 5, 7, -1};
  for (int e = 0; e <= 9; ++e) EXPECT_EQ(_gdk_edge(e), want[e]) << e;
  EXPECT_EQ(_gdk_edge(-1), -1);
}

TEST(Controls, DoNothingUntilTheWindowHasBeenShown) {
  FakeOps ops;
  // `hwnd` is left unset here; a non-zero handle is what marks the window as shown.
  Controls c(&ops);
  c.drag();
  c.resize(3);
  c.command("min");
  c.command("max");
  c.command("close");
  EXPECT_FALSE(c.maximized());
  EXPECT_TRUE(ops.calls.empty());
}

TEST(Controls, ResizeTakesNumbersAndNumericTextFromOneToEight) {
  // A fraction is cut, so 2.9 becomes edge 2, which is GDK's 4. The boolean true is turned down
  // here although _whole reads it as 1, so the two do not accept the same values.
  struct Case {
    const char* edge;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"3", {"resize 1"}},   {"\"3\"", {"resize 1"}}, {"8", {"resize 7"}}, {"\" 8 \"", {"resize 7"}},
      {"1", {"resize 3"}},   {"2.9", {"resize 4"}},   {"0", {}},           {"9", {}},
      {"-1", {}},            {"\"top\"", {}},         {"null", {}},        {"true", {}},
      {"[3]", {}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row keeps one row's calls out of the next row's comparison.
    FakeOps ops;
    Controls ctl(&ops);
    ctl.hwnd = 42;
    ctl.resize(json::parse(c.edge));
    EXPECT_EQ(ops.calls, c.want) << c.edge;
  }
}

TEST(Controls, CommandsMinimiseToggleMaximiseAndClose) {
  FakeOps ops;
  Controls c(&ops);
  c.hwnd = 42;
  c.drag();
  c.command("max");
  EXPECT_TRUE(c.maximized());
  // "max" is a toggle: it asks the window for its state first, so the second one restores.
  c.command("max");
  EXPECT_FALSE(c.maximized());
  c.command("min");
  c.command("close");
  c.command("CLOSE");
  c.command("");
  // Not a command, although the recorder uses the same word for what the second "max" does.
  // Unknown words and other letter cases are ignored without an error.
  c.command("restore");
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"move", "max", "restore", "min", "close"}));
}

TEST(Dispatch, MessagesFromThePageReachTheBridge) {
  FakeOps ops;
  Controls c(&ops);
  c.hwnd = 7;
  // The rows share one window and run in order: "maximized" answers true because the row before it
  // maximised. That question is the one message with an answer of its own; the rest reply null,
  // whether they were carried out, misshapen or unknown.
  struct Case {
    const char* message;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"op":"drag"})", "null"},
      {R"({"op":"resize","edge":6})", "null"},
      {R"({"op":"resize"})", "null"},
      {R"({"op":"command","what":"max"})", "null"},
      {R"({"op":"maximized"})", "true"},
      {R"({"op":"command","what":7})", "null"},
      {R"({"op":"explode"})", "null"},
      {R"({"op":3})", "null"},
      {R"(["drag"])", "null"},
      {R"("drag")", "null"},
  };
  for (const auto& m : cases) EXPECT_EQ(json::dump_compact(_dispatch(c, json::parse(m.message))), m.reply) << m.message;
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"move", "resize 6", "max"}));
  ops.fail = true;
  // The window's exception ends as a null reply, so the page gets an answer and the error does not
  // reach the message handler's caller.
  EXPECT_EQ(json::dump_compact(_dispatch(c, json::parse(R"({"op":"maximized"})"))), "null");
}

TEST(Bridge, TheScriptsNameTheGlobalTheHandlerAndTheState) {
  const std::string s = _bridge_script("pelorin");
  EXPECT_NE(s.find("messageHandlers['pelorin']"), std::string::npos);
  EXPECT_NE(s.find("'"s + BRIDGE_GLOBAL + "'"), std::string::npos);
  for (const char* method : {"drag:", "resize:", "command:", "maximized:"}) EXPECT_NE(s.find(method), std::string::npos);
  // The script tests for the page's function before calling it, so it does nothing on a page that
  // has not defined it yet.
  EXPECT_EQ(_state_script(true), "window.__windowState && window.__windowState(true)");
  EXPECT_EQ(_state_script(false), "window.__windowState && window.__windowState(false)");
}

// ---- the follower ---------------------------------------------------------------------------

TEST(Follower, TellsThePageTheFirstStateAndEachChangeThenStopsWhenTheWindowGoes) {
  // Kept for the process: the thread may outlive the test by a tick.
  static FakeOps& ops = *new FakeOps;
  static Controls& c = *new Controls(&ops);
  // Set before the follower starts, so its thread finds a window that counts as shown.
  c.hwnd = 1;
  // The mutex guards both fields, because the follower's thread runs the callback while the test
  // reads and changes them.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> scripts;
    bool gone = false;
  };
  static Seen& seen = *new Seen;
  _follow_window_state(
      [](const std::string& s) {
        std::lock_guard g(seen.mu);
        seen.scripts.push_back(s);
        // The false answer tells the follower that the window is gone. The script is stored before
        // that, so the send that finds it gone still appears in the list.
        return !seen.gone;
      },
      c, 0.001);
  auto count = [&] {
    std::lock_guard g(seen.mu);
    return seen.scripts.size();
  };
  auto wait_for = [&](size_t n) {
    // Gives up after 2000 short sleeps and does not fail by itself; a missing script shows up in
    // the comparisons that follow.
    for (int i = 0; i < 2000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  wait_for(1);
  // Time for several looks at one millisecond each, in which an unchanged state must not be sent
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(), 1u);  // no change, nothing more sent
  ops.zoomed = true;
  wait_for(2);
  {
    std::lock_guard g(seen.mu);
    // Set before the state changes, so the send caused by that change is the one answered with
    // false.
    seen.gone = true;  // the next evaluation finds the window gone
  }
  ops.zoomed = false;
  wait_for(3);
  // This change comes after the follower was told to stop. If it were still running, a fourth
  // script would appear within the wait below.
  ops.zoomed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard g(seen.mu);
  EXPECT_EQ(seen.scripts, (std::vector<std::string>{_state_script(false), _state_script(true), _state_script(false)}));
}

// ---- finding our window ---------------------------------------------------------------------

TEST(Largest, AreaFirstThenTheGreaterHandle) {
  // Zero stands for no window at all.
  EXPECT_EQ(_largest({}), 0);
  EXPECT_EQ(_largest({{100, 5}}), 5);
  EXPECT_EQ(_largest({{100, 5}, {1500 * 940, 3}, {20, 9}}), 3);
  // The pairs are area and handle. With equal areas the greatest handle wins, so the order in
  // which the windows were listed does not matter.
  EXPECT_EQ(_largest({{400, 5}, {400, 8}, {400, 6}}), 8);
}

// ---- the failure note, the time-out and the machine -----------------------------------------

class Sandboxed : public ::testing::Test {
 protected:
  std::string top;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X letters in place.
    char tmpl[] = "/tmp/pelorin-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    // The data folder is deliberately not among these: the code under test has to create it when
    // it first writes there.
    for (const char* d : {"/home", "/local", "/run", "/tmp"}) std::filesystem::create_directories(top + d);
    setenv("HOME", (top + "/home").c_str(), 1);
    setenv("LOCALAPPDATA", (top + "/local").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (top + "/run").c_str(), 1);
    setenv("TMPDIR", (top + "/tmp").c_str(), 1);
    setenv("CORVANE_DATA", (top + "/data").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a time-out set by one test would reach the
    // next.
    unsetenv("CORVANE_WINDOW_START_TIMEOUT");
    std::error_code ec;
    // The error_code form reports trouble without throwing, so a failed clean-up does not end in
    // an exception.
    std::filesystem::remove_all(top, ec);
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Sandboxed, TheNoteKeepsTheLastFailureByteForByte) {
  _note("first failure\n");
  // The two escaped bytes are one letter in UTF-8, so a change of encoding on the way to the file
  // would show. The first note's text must be gone, because the file is replaced and not added to.
  const std::string second = "the page had not loaded \xd8\xa8 after 30 seconds";
  _note(second);
  EXPECT_EQ(slurp(paths::root() + "/window.log"), second);
  EXPECT_EQ(paths::root(), top + "/data");
}

TEST_F(Sandboxed, ANoteThatCannotBeWrittenIsDropped) {
  std::ofstream(top + "/blocker") << "a file where the root folder's parent should be";
  // The root's parent is now a plain file, so the folder cannot be created whatever rights the
  // test runs with.
  setenv("CORVANE_DATA", (top + "/blocker/data").c_str(), 1);
  EXPECT_NO_THROW(_note("lost"));
  EXPECT_FALSE(std::filesystem::exists(top + "/blocker/data/window.log"));
}

TEST_F(Sandboxed, TheStartTimeOutCanBeShortenedForTests) {
  EXPECT_EQ(_start_timeout(), 30.0);
  // The whole text has to be a finite number above zero. "1s" is not read as 1, and an infinite
  // wait would mean the fallback to the browser is not reached, so both give the usual 30 seconds.
  for (const auto& [text, want] : std::vector<std::pair<const char*, double>>{
           {"0.25", 0.25}, {"2", 2.0}, {"0", 30.0}, {"-1", 30.0}, {"soon", 30.0}, {"1s", 30.0}, {"inf", 30.0}}) {
    setenv("CORVANE_WINDOW_START_TIMEOUT", text, 1);
    EXPECT_EQ(_start_timeout(), want) << text;
  }
  EXPECT_EQ(_stillborn_note(30), "the page had not loaded after 30 seconds; falling back to the browser window");
  // The number is written as briefly as it can be: 30 without decimals, 0.25 with both.
  EXPECT_EQ(_stillborn_note(0.25), "the page had not loaded after 0.25 seconds; falling back to the browser window");
}

TEST_F(Sandboxed, NoDisplayNoWindowAndNothingLoaded) {
  const char* display = std::getenv("DISPLAY");
  // Copied at once, because the pointer from getenv may stop being valid when the variable is
  // removed below.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(available());
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(has_dotnet());
  // No window was ever made here: nothing to find, nothing to save, nothing to paint.
  EXPECT_EQ(_our_window(), 0);
  remember_box(0);
  // A handle that belongs to no window is treated like zero: no placement is read, and no settings
  // file is created.
  remember_box(12345);
  paint_title_bar(0, "light");
  paint_title_bar(12345, "light");
  EXPECT_FALSE(std::filesystem::exists(paths::config_file()));
}

TEST(Runtime, TheVersionIsEmptyOrDotted) {
  const std::string v = runtime_version();
  // Both outcomes are allowed because they depend on the machine running the test; what is ruled
  // out is a version in another form.
  EXPECT_TRUE(v.empty() || std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
  // A second question has to give the same answer as the first.
  EXPECT_EQ(runtime_version(), v);
}

}  // namespace
}  // namespace pelorin::window
