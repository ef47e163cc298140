// Screenshots and share cards: names, the decoder, exclusive names under a crowd, the fence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/server/server_fixture.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "desktop/shots.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::shots_test {
namespace {
namespace fs = std::filesystem;
using json::Value;

// "AAEC/w==": the bytes 00 01 02 ff.
const std::string PNG = "data:image/png;base64,AAEC/w==";
// Same payload as PNG, so a different result can come only from the head.
const std::string JPG = "data:image/jpeg;base64,AAEC/w==";
// The length is given because the first byte is zero, which would end a plain C string at once.
const std::string BYTES("\x00\x01\x02\xff", 4);

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Makes the parent folders first; the temporary stream closes at the end of the statement, so the
// bytes are on file when the call returns.
void spit(const std::string& p, std::string_view b) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << b;
}
// Gives the refusal's text, or a marker when nothing was refused. Other exceptions pass through,
// so a disk error is not mistaken for a refusal.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Refusal& e) {
    return e.what();
  }
  return "(no refusal)";
}

// File names carry the time, so the clock is held at one second and whole names can be compared.
// The clock and the fault hook are global and outlive a test, so TearDown clears both.
class ShotsTest : public ::testing::Test {
 protected:
  void SetUp() override { shots::_set_clock([] { return 1700000000.0; }); }  // 2023-11-14 22:13:20 UTC
  void TearDown() override {
    shots::_set_clock({});
    platform::set_fault_hook({});
  }
  std::string folder() const { return paths::shot_dir(); }
  server::testing::Sandbox sandbox_;
};

TEST_F(ShotsTest, SafeKeepsLettersAndNumbersOfEveryScript) {
  // Runs of other characters turn into underscores, then underscores and dots are trimmed from the
  // ends; if nothing is left the name is "chart". "½" stays because it counts as a number.
  const std::pair<const char*, const char*> cases[] = {
      {"US 500/cash", "US_500_cash"}, {"XAU/USD", "XAU_USD"},   {"BTCUSDT.P", "BTCUSDT.P"},
      {"½", "½"},                     {"۱۲۳ سکه", "۱۲۳_سکه"},   {"._._..", "chart"},
      {"", "chart"},                  {"__a-b__", "a-b"},       {"é:x", "é_x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(shots::_safe(in), want) << in;
  EXPECT_EQ(shots::_safe(std::string(60, 'a') + "b"), std::string(48, 'a'));
  // The cut counts letters, not bytes.
  std::string fa;
  for (int i = 0; i < 50; ++i) fa += "ب";
  // Each of these letters takes two bytes, so 48 letters are 96 bytes.
  EXPECT_EQ(shots::_safe(fa).size(), 48u * 2);
}

TEST_F(ShotsTest, DecodeTakesTheTypeFromTheHeadAndSkipsStrayCharacters) {
  EXPECT_EQ(shots::_decode(Value(PNG)), std::make_pair(BYTES, std::string("png")));
  EXPECT_EQ(shots::_decode(Value(JPG)).second, "jpg");
  // A type other than PNG, here WebP, is also given the jpg ending.
  EXPECT_EQ(shots::_decode(Value("data:image/webp;base64,AAEC/w==")).second, "jpg");
  EXPECT_EQ(shots::_decode(Value("image/png,AA EC\n/w==")).first, BYTES);  // no data: prefix, blanks
  // Missing padding is accepted: QQ carries 12 bits, the first eight of which are 0x41, "A".
  EXPECT_EQ(shots::_decode(Value("x,QQ")).first, "A");
  // No comma, nothing after the comma, a number and null all end in the same refusal.
  for (const Value& v : {Value("no comma"), Value("data:image/png;base64,"), Value(5), Value()})
    EXPECT_EQ(refusal_of([&] { shots::_decode(v); }), "no image data");
  // One character carries six bits, too few for a byte.
  EXPECT_EQ(refusal_of([&] { shots::_decode(Value("x,A")); }), "the picture's data is not Base64");
  // Stray characters are skipped, which leaves nothing to decode; that is refused differently from
  // a payload that was empty to begin with.
  EXPECT_EQ(refusal_of([&] { shots::_decode(Value("x,!!!")); }), "the picture's data is not Base64");
  // Pictures of every length with stray characters anywhere read as the strict decoder reads the
  // clean text: the four-at-a-time road and the one-at-a-time road give one answer.
  std::mt19937 rng(11);
  // Lengths 1 to 7 cover each kind of padding, and the longer ones give the fast road long runs to
  // work on.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 255u, 1000u, 4099u}) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = char(rng());
    const std::string clean = core::base64::encode(bytes);
    std::string messy;
    for (char c : clean) {
      // The literal has five characters and its closing zero, so index 5 is valid and puts a zero
      // byte among the strays. An equals sign can also land in the middle of the data.
      if (rng() % 7 == 0) messy.push_back("\n =!#"[rng() % 6]);
      messy.push_back(c);
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(shots::_decode(Value("data:image/png;base64," + clean)).first, bytes);
    EXPECT_EQ(shots::_decode(Value("data:image/png;base64," + messy)).first, bytes);
  }
}

TEST_F(ShotsTest, ScreenshotNamesFromTicketWhichAndOpenTime) {
  struct Case {
    Value ticket;
    std::string part;
  };
  // A ticket enters the name when it is a positive whole number or text of at most 18 ASCII
  // digits. Text loses its leading zeros, so "007" gives _7. The text "0" gives _0 while the
  // number 0 gives nothing, and true is not taken for 1.
  const Case tickets[] = {
      {Value(0), ""},         {Value(), ""},           {Value(-5), ""},
      {Value(12.5), ""},      {Value("abc"), ""},      {Value("1234567890123456789"), ""},
      {Value("007"), "_7"},   {Value("0"), "_0"},      {Value("123456789012345678"), "_123456789012345678"},
      {Value(42), "_42"},     {Value(true), ""},       {Value("١٢"), ""},
  };
  int n = 0;
  for (const auto& c : tickets) {
    auto p = shots::save("EUR/USD", Value(1600000000), "entry", PNG, c.ticket);
    EXPECT_EQ(p.name, "EUR_USD_2020-09-13_12-26" + c.part + "_entry.png" + "") << json::dump_line(c.ticket);
    // Without the removal, the next case with the same name would come back with _2 at its end.
    fs::remove(p.path);
    ++n;
  }
  // Letter case is ignored, "exits" is read as exit, and a word that is not known falls back to
  // entry.
  const std::pair<std::string, std::string> whiches[] = {
      {"EXIT", "exit"}, {"Partial", "partial"}, {"", "entry"}, {"exits", "exit"}, {"other", "entry"}};
  for (const auto& [w, want] : whiches) {
    auto p = shots::save("", Value(1600000000), w, JPG);
    EXPECT_EQ(p.name, "chart_2020-09-13_12-26_" + want + ".jpg");
    EXPECT_EQ(p.dir, folder());
    EXPECT_EQ(slurp(p.path), BYTES);
    fs::remove(p.path);
  }
  // A time that cannot be used falls back to the clock: zero, null, a boolean, words, the text
  // "12.5", or a number of seconds past the year 3000. 1600000059.9 is 12:27:39.9, and the minutes
  // are cut, not rounded.
  const std::pair<Value, std::string> times[] = {
      {Value(0), "2023-11-14_22-13"},          {Value(), "2023-11-14_22-13"},
      {Value("soon"), "2023-11-14_22-13"},     {Value(1600000059.9), "2020-09-13_12-27"},
      {Value("1600000000"), "2020-09-13_12-26"}, {Value("12.5"), "2023-11-14_22-13"},
      {Value(int64_t(40000000000)), "2023-11-14_22-13"}, {Value(false), "2023-11-14_22-13"},
  };
  for (const auto& [t, want] : times) {
    auto p = shots::save("X", t, "entry", PNG);
    EXPECT_EQ(p.name, "X_" + want + "_entry.png") << json::dump_line(t);
    fs::remove(p.path);
  }
}

TEST_F(ShotsTest, ARefusedImageMakesNoFolder) {
  // The last check means something only if the folder was absent to begin with. The picture has to
  // be decoded before the folder is made.
  ASSERT_FALSE(fs::exists(folder()));
  EXPECT_EQ(refusal_of([] { shots::save("X", Value(0), "entry", "no comma"); }), "no image data");
  EXPECT_EQ(refusal_of([] { shots::card("j", "fa", "data:image/png;base64,"); }), "no image data");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ShotsTest, CardsAndTheirShareCopyName) {
  auto p = shots::card("Journal", "farsi", PNG);
  EXPECT_EQ(p.name, "Pelorin_journal_fa_2023-11-14_22-13-20.png");
  EXPECT_EQ(shots::card("Analysis", "EN-us", JPG).name, "Pelorin_analysis_en_2023-11-14_22-13-20.jpg");
  // The clock stands still, so this card meets the name of the first one and takes _2. The card in
  // between ends in .jpg and so does not collide.
  EXPECT_EQ(shots::card("journal", "fa", PNG).name, "Pelorin_journal_fa_2023-11-14_22-13-20_2.png");
  const std::string share = shots::for_share("journal", "en");
  // The share copy's name carries no time, so the same kind and language lead to the same path.
  EXPECT_EQ(share, paths::share_dir() + "/Pelorin_journal_en.png");
  EXPECT_TRUE(fs::is_directory(paths::share_dir()));
}

TEST_F(ShotsTest, TheSameTradeSavedAtOnceNeverSharesAName) {
  constexpr int N = 16;
  // Sized beforehand, so each thread writes its own element without a lock; the names are read
  // after the joins.
  std::vector<std::string> names(N);
  std::vector<std::thread> crowd;
  for (int i = 0; i < N; ++i)
    crowd.emplace_back([&, i] { names[i] = shots::save("X", Value(1600000000), "exit", PNG, Value(7)).name; });
  for (auto& t : crowd) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), size_t(N));
  EXPECT_TRUE(distinct.count("X_2020-09-13_12-26_7_exit.png"));
  EXPECT_TRUE(distinct.count("X_2020-09-13_12-26_7_exit_2.png"));
  // Sixteen saves take the plain name and _2 to _16, so a number skipped on the way would leave
  // this one different or push past it.
  EXPECT_TRUE(distinct.count("X_2020-09-13_12-26_7_exit_16.png"));
}

TEST_F(ShotsTest, AnExistingSecondNameDoesNotStopThePlainOne) {
  spit(folder() + "/X_2020-09-13_12-26_exit_2.png", "old");
  // The plain name is tried first and is free, whatever numbered files exist. The next save finds
  // both it and _2 taken and moves on to _3.
  EXPECT_EQ(shots::save("X", Value(1600000000), "exit", PNG).name, "X_2020-09-13_12-26_exit.png");
  EXPECT_EQ(shots::save("X", Value(1600000000), "exit", PNG).name, "X_2020-09-13_12-26_exit_3.png");
}

TEST_F(ShotsTest, AWriteFailingHalfwayLeavesNoFile) {
  fs::create_directories(folder());
  // Creating the file still works and the write then fails, so there is something on disk to clear
  // away.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Write ? ENOSPC : 0; });
  // A full disk surfaces as an OsError, not as a refusal of what was asked.
  EXPECT_THROW(shots::save("X", Value(0), "entry", PNG), core::OsError);
  platform::set_fault_hook({});
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(ShotsTest, TheFenceJudgesByNameThenByWhereItLeads) {
  const std::string f = folder();
  fs::create_directories(f + "/sub");
  spit(f + "/a.png", BYTES);
  spit(f + "/note.txt", "x");
  spit(sandbox_.dir() + "/elsewhere/b.png", BYTES);
  // The link sits inside the folder by name but leads out of it, so judging the path's text alone
  // would let it through.
  fs::create_directory_symlink(sandbox_.dir() + "/elsewhere", f + "/link");
  // A sibling spelled in other letter case is another folder here.
  fs::path upper = fs::path(f).parent_path() / (fs::path(f).filename().string() + "X");
  const std::string sibling = fs::path(f).parent_path().string() + "/" + [&] {
    std::string n = fs::path(f).filename().string();
    // toupper takes an int that must fit an unsigned char; a negative char would be undefined
    // behaviour.
    for (auto& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
    return n;
  }();
  spit(sibling + "/a.png", BYTES);
  struct Case {
    std::string path, read_says, remove_says;
  };
  const std::string OUT = "outside the screenshots folder";
  // Reading and removing part ways in two cases. The folder itself is inside for reading but is
  // not a picture, while for removing it counts as outside. A missing picture is an error to read,
  // yet removing it is no refusal.
  const Case cases[] = {
      {"", OUT, OUT},
      {f + "/link/b.png", OUT, OUT},
      {sibling + "/a.png", OUT, OUT},
      {f + "/../" + fs::path(f).filename().string() + "X/a.png", OUT, OUT},
      {f + "/sub/../../x.png", OUT, OUT},
      {f, "not a screenshot", OUT},
      {f + "/note.txt", "not a screenshot", "not a screenshot"},
      {f + "/missing.png", "no such screenshot", "(no refusal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal_of([&] { shots::read(c.path); }), c.read_says);
    EXPECT_EQ(refusal_of([&] { shots::remove(c.path); }), c.remove_says);
  }
  // The loop also asked to remove these two, so they show that a refused removal left the file
  // alone.
  EXPECT_TRUE(fs::exists(sandbox_.dir() + "/elsewhere/b.png"));
  EXPECT_TRUE(fs::exists(sibling + "/a.png"));
  // A path that steps down and back up but stays within the folder is accepted.
  auto [bytes, type] = shots::read(f + "/sub/../a.png");
  EXPECT_EQ(bytes, BYTES);
  EXPECT_EQ(type, "image/png");
  EXPECT_EQ(json::dump_line(shots::remove(f + "/a.png")), R"({"ok": true, "gone": true})");
  // Removing the same picture again still answers ok; gone tells whether this call took the file
  // away.
  EXPECT_EQ(json::dump_line(shots::remove(f + "/a.png")), R"({"ok": true, "gone": false})");
}

TEST_F(ShotsTest, AHomeRelativePathIsExpandedAndCapitalExtensionsServe) {
  spit(folder() + "/B.PNG", BYTES);
  spit(folder() + "/c.jpeg", BYTES);
  std::string rel = folder().substr(sandbox_.dir().size());  // HOME is the sandbox
  // The type comes from the extension in any letter case, and the tilde stands for HOME.
  EXPECT_EQ(shots::read("~" + rel + "/B.PNG").second, "image/png");
  EXPECT_EQ(shots::read(folder() + "/c.jpeg").second, "image/jpeg");
}

TEST_F(ShotsTest, APathOutsideByNameNeverReachesTheDisk) {
  const std::string f = folder();
  std::vector<std::string> asked;
  std::mutex m;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    std::lock_guard g(m);
    // Notes just the lookups this test asks about. The hook returns 0 either way, so nothing is
    // made to fail.
    if (op == platform::FsOp::Stat && (p.starts_with("/elsewhere") || p.ends_with("missing.png"))) asked.push_back(p);
    return 0;
  });
  // A link-free path outside by name never reaches the disk either.
  EXPECT_EQ(refusal_of([&] { shots::read("/elsewhere/a.png"); }), "outside the screenshots folder");
  // The refusal came from the text of the path alone, with no lookup on disk.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(refusal_of([&] { shots::read(folder() + "/missing.png"); }), "no such screenshot");
  EXPECT_FALSE(asked.empty());  // inside by name: now where it really leads is asked
}

TEST_F(ShotsTest, RevealNeedsAnOpenerAndMakesTheMissingFolder) {
  const std::string bin = sandbox_.dir() + "/bin";
  fs::create_directories(bin);
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string keep = old ? old : "";
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(refusal_of([] { shots::reveal(); }), "cannot open a folder on this system");
  EXPECT_TRUE(fs::is_directory(folder()));  // made before the opener was looked for
  spit(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  json::Object o = shots::reveal();
  EXPECT_EQ(o.find("opened")->as_string(), folder());
  // A path handed to reveal passes the same fence as reading: a missing picture and one outside
  // are told apart.
  EXPECT_EQ(refusal_of([&] { shots::reveal(folder() + "/gone.png"); }), "no such screenshot");
  EXPECT_EQ(refusal_of([&] { shots::reveal("/tmp/x.png"); }), "outside the screenshots folder");
  ::setenv("PATH", keep.c_str(), 1);
}

}  // namespace
}  // namespace pelorin::shots_test
