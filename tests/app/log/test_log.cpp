// The log writer: rows, cleaning, rolling, scrubbing and the liveness note's rewrites.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "log_fixture.hpp"
#include "platform/fs.hpp"

using namespace pelorin;
using pelorin::testing::slurp;
using pelorin::testing::spit;

namespace {
double g_time = 1000.0;
double fake_clock() { return g_time; }

class LogWriter : public pelorin::testing::LogDir {};
}  // namespace

TEST_F(LogWriter, RowsAreNumberedInOrderWithTheirMembers) {
  log::info("start", "one");
  log::warn("store", "two", {{"a", 1}, {"b", "x"}});
  log::record("page", "error", "ui", "three");
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r[1].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "t", "up", "src", "lvl", "area", "msg", "d"}));
  EXPECT_EQ(r[0].get("n")->as_int(), 1);
  EXPECT_EQ(r[2].get("n")->as_int(), 3);
  EXPECT_EQ(r[0].get("d"), nullptr);  // no fields, no d
  EXPECT_EQ(r[1].get("lvl")->as_string(), "warn");
  EXPECT_EQ(r[1].get("src")->as_string(), "app");
  EXPECT_EQ(r[2].get("src")->as_string(), "page");
  EXPECT_EQ(r[1].get("d")->get("b")->as_string(), "x");
  std::string text = slurp(log::path());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogWriter, TheLineIsOneLineJsonWithCharactersAsThemselves) {
  log::_set_clock(fake_clock);
  g_time = 1700000000.0;
  log::_reset_for_tests();
  g_time = 1700000012.25;
  log::info("start", "سلام \"q\" \\ \t", {{"f", 12.0}, {"e", "é\x01"}, {"x", json::Value()}, {"ok", true}});
  std::string line = slurp(log::path());
  EXPECT_EQ(line,
            "{\"n\": 1, \"t\": 1700000012.25, \"up\": 12.2, \"src\": \"app\", \"lvl\": \"info\", "
            "\"area\": \"start\", \"msg\": \"سلام \\\"q\\\" \\\\ \\t\", \"d\": {\"f\": 12.0, \"e\": \"é\\u0001\", "
            "\"x\": null, \"ok\": true}}\n");
}

TEST_F(LogWriter, LongTextsAreCutMessagesAfterScrubbingFieldsBefore) {
  std::string lead = std::string(1989, 'x') + " ";
  std::string key = "AAAA-BBBB-CCCC";  // reaches past the 2000th character
  log::info("t", lead + key, {{"f", lead + key}, {"long", std::string(3000, 'y')}});
  auto d = rows()[0];
  // The message was scrubbed whole, then cut: the key is gone entirely.
  EXPECT_EQ(d.get("msg")->as_string(), lead + "<key>");
  // The field was cut first: two groups are left, which is no key, and they stay.
  EXPECT_EQ(d.get("d")->get("f")->as_string(), lead + "AAAA-BBBB-");
  EXPECT_EQ(d.get("d")->get("long")->as_string().size(), 2000u);
  log::info("t", std::string(3000, 'm'));
  EXPECT_EQ(rows()[1].get("msg")->as_string(), std::string(2000, 'm'));
  // Characters, not bytes.
  std::string fa;
  for (int i = 0; i < 2500; ++i) fa += "ب";
  log::info("t", fa);
  EXPECT_EQ(rows()[2].get("msg")->as_string().size(), 2000u * 2);
}

TEST_F(LogWriter, MapsAndSequencesKeepTheirFirstFortyAllTheWayDown) {
  json::Object big;
  for (int i = 0; i < 50; ++i) big.set("k" + std::to_string(i), i);
  json::Array seq;
  for (int i = 0; i < 100; ++i) seq.push_back(json::Object{{"s", "AAAA-BBBB-CCCC"}});
  log::Fields fields;
  for (int i = 0; i < 45; ++i) fields.set("f" + std::to_string(i), i);
  log::info("t", "m", {{"big", big}, {"seq", seq}});
  log::info("t", "m", fields);
  auto r = rows();
  const auto& b = r[0].get("d")->get("big")->as_object();
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.begin()->first, "k0");
  EXPECT_EQ((b.end() - 1)->first, "k39");
  const auto& s = r[0].get("d")->get("seq")->as_array();
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(s[39].get("s")->as_string(), "<key>");
  EXPECT_EQ(r[1].get("d")->as_object().size(), 40u);
}

TEST_F(LogWriter, NonFiniteNumbersAreWrittenAsNull) {
  double inf = std::numeric_limits<double>::infinity();
  log::info("t", "m", {{"nan", std::nan("")}, {"inf", inf}, {"minus", -inf}, {"in", json::Array{inf, 1.5}}});
  std::string line = slurp(log::path());
  EXPECT_NE(line.find("\"nan\": null, \"inf\": null, \"minus\": null, \"in\": [null, 1.5]"), std::string::npos) << line;
}

TEST_F(LogWriter, RollsAtTheLimitKeepingThreeOlderFiles) {
  std::filesystem::create_directories(logs());
  spit(log::path(), std::string(999999, 'a'));
  log::info("t", "below");
  EXPECT_FALSE(std::filesystem::exists(logs() + "/app.log.1"));
  EXPECT_GT(std::filesystem::file_size(log::path()), 999999u);

  spit(log::path(), std::string(1000000, 'b'));
  log::info("t", "at");
  EXPECT_EQ(slurp(logs() + "/app.log.1"), std::string(1000000, 'b'));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(logs() + "/app.log.2"));

  spit(logs() + "/app.log.1", "one");
  spit(logs() + "/app.log.2", "two");
  spit(logs() + "/app.log.3", "three");
  spit(log::path(), std::string(1000001, 'c'));
  log::info("t", "full");
  EXPECT_EQ(slurp(logs() + "/app.log.3"), "two");
  EXPECT_EQ(slurp(logs() + "/app.log.2"), "one");
  EXPECT_EQ(slurp(logs() + "/app.log.1").size(), 1000001u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(LogWriter, AMissingFolderIsMadeAndAnUnwritableOneLosesTheRowQuietly) {
  log::info("t", "first");
  std::filesystem::remove_all(logs());
  log::info("t", "second");  // the folder comes back
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].get("n")->as_int(), 2);

  // A root whose path runs through a regular file cannot hold a logs folder.
  std::string file = dir_ + "/plain";
  spit(file, "x");
  ::setenv("CORVANE_DATA", (file + "/root").c_str(), 1);
  log::info("t", "lost");
  ::setenv("CORVANE_DATA", dir_.c_str(), 1);
  log::info("t", "after");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].get("n")->as_int(), 4);  // the lost row used number 3
}

// Each file step of a row can fail: the row is lost (its number stays used), nothing raises, the
// next row lands, and standard error says once that the log could not be written.
TEST_F(LogWriter, EachFailingFileStepLosesOnlyItsRowAndIsToldOnStandardError) {
  struct Case {
    const char* name;
    platform::FsOp op;
    const char* path_ends;
    bool full_file;  // the file stands at the roll limit before the row
    bool row_lost;
  };
  const Case cases[] = {
      {"the folder cannot be made", platform::FsOp::Mkdir, "logs", false, true},
      {"the file cannot be opened", platform::FsOp::Open, "app.log", false, true},
      {"the disk fills", platform::FsOp::Write, "app.log", false, true},
      // A roll that cannot move the full file keeps appending to it.
      {"the roll cannot move the file", platform::FsOp::Rename, "app.log.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs());
    if (c.full_file) spit(log::path(), std::string(1000000, 'f') + "\n");
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      return op == c.op && p.ends_with(c.path_ends) ? ENOSPC : 0;
    });
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log::info("t", "during"));
    EXPECT_NO_THROW(log::info("t", "again"));
    std::string said = ::testing::internal::GetCapturedStderr();
    platform::set_fault_hook(nullptr);
    log::info("t", "after");
    std::string text = std::filesystem::exists(log::path()) ? slurp(log::path()) : "";
    EXPECT_EQ(text.find("during") == std::string::npos, c.row_lost);
    EXPECT_NE(text.find("after"), std::string::npos);
    if (c.row_lost) {
      EXPECT_NE(said.find("log: cannot write " + log::path()), std::string::npos) << said;
      EXPECT_EQ(said.find("cannot write"), said.rfind("cannot write")) << "told once, not per row";
    }
    if (c.full_file) {
      EXPECT_FALSE(std::filesystem::exists(logs() + "/app.log.1"));
    }
  }
}

TEST_F(LogWriter, ThePagesSourceLevelAndAreaAreScrubbedAndCapped) {
  log::record("page ghp_abcdefghijklmnop1234", std::string(3000, 'l'), "AAAA-BBBB-CCCC", "m");
  auto r = rows()[0];
  EXPECT_EQ(r.get("src")->as_string(), "page <token>");
  EXPECT_EQ(r.get("lvl")->as_string().size(), 2000u);
  EXPECT_EQ(r.get("area")->as_string(), "<key>");
}

// ---- scrubbing ---------------------------------------------------------------------------------
TEST(LogScrub, SecretShapesAreReplaced) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"key of three groups", "key AAAA-BB12-CC3D here", "key <key> here"},
      {"key of eight groups", "1111-2222-3333-4444-5555-6666-7777-8888", "<key>"},
      {"nine groups: the first eight go", "1111-2222-3333-4444-5555-6666-7777-8888-9999", "<key>-9999"},
      {"two groups stay", "AAAA-BBBB", "AAAA-BBBB"},
      {"lower case stays", "aaaa-bbbb-cccc", "aaaa-bbbb-cccc"},
      {"key glued to a word stays", "xAAAA-BBBB-CCCC", "xAAAA-BBBB-CCCC"},
      {"key backs off to a boundary", "AAAA-BBBB-CCCC-DDDDE", "<key>-DDDDE"},
      {"jwt", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "Bearer <token>"},
      {"code host token", "t=ghp_0123456789abcdefABCD rest", "t=<token> rest"},
      {"oauth token", "gho_0123456789abcdef_x", "<token>"},
      {"secret key", "sk-proj-0123456789abcdef", "<token>"},
      {"short token stays", "ghp_0123456789", "ghp_0123456789"},
      {"hidden member", R"({"Password" : "hunter2", "user": "bob"})", R"({"Password" : "<hidden>", "user": "bob"})"},
      {"hidden members of each name", R"("pass":"a","secret":"b","token":"c","key":"d","proof":"e")",
       R"("pass":"<hidden>","secret":"<hidden>","token":"<hidden>","key":"<hidden>","proof":"<hidden>")"},
      {"not a text value", R"({"key": 12, "passwords": "x"})", R"({"key": 12, "passwords": "x"})"},
      {"hash", "sum " + hex64 + ".", "sum <hash>."},
      {"63 digits stay", hex64.substr(1), hex64.substr(1)},
      {"65 digits stay", hex64 + "a", hex64 + "a"},
      {"request key in a query", "/?k=abc123&lang=en", "/?k=<hidden>&lang=en"},
      {"proof in a query", "proof=zz'", "proof=<hidden>'"},
      {"k inside a word stays", "ask=1", "ask=1"},
      {"user folder", R"(C:\Users\Jane Doe\Documents\a.txt)", R"(C:\Users\<user>\Documents\a.txt)"},
      {"user folder doubled", R"("C:\\Users\\jane\\x")", R"("C:\\Users\\<user>\\x")"},
      {"user folder with slashes", "d:/users/jane/x", "d:/users/<user>/x"},
      {"old user folder", R"(C:\Documents and Settings\Jane\x)", R"(C:\Documents and Settings\<user>\x)"},
      {"credentials in a URL", "proxy http://bob:s3cret@10.0.0.1:8080/x", "proxy http://<hidden>@10.0.0.1:8080/x"},
      {"user without password stays", "ssh://git@host/x", "ssh://git@host/x"},
      {"home folder", "open /home/jane doe/.config/x", "open /home/<user>/.config/x"},
      {"home folder in a file URL", "file:///home/jane/a", "file:///home/<user>/a"},
      {"home inside a URL path stays", "https://example.com/home/index.html", "https://example.com/home/index.html"},
      {"Persian text stays", "سلام دنیا", "سلام دنیا"},
      {"scrubbing twice changes nothing", "C:\\Users\\<user>\\x http://<hidden>@h /home/<user>",
       "C:\\Users\\<user>\\x http://<hidden>@h /home/<user>"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::scrub(c.in), c.out) << c.name;
}

TEST(LogScrub, TheRunsKeyIsHiddenWhereverItAppears) {
  const std::string key = "Zq3x_9kL0pWmVb2nT8yH4cR6dF1gJ5sA";
  log::hide(key);
  log::hide("short");  // too short to be a secret: taken as it is
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"in a header line", "X-Pelorin-Key: " + key, "X-Pelorin-Key: <hidden>"},
      {"in a fragment", "http://127.0.0.1:8781/#k=" + key + "&x=1", "http://127.0.0.1:8781/#k=<hidden>&x=1"},
      {"glued to words", "a" + key + "b" + key, "a<hidden>b<hidden>"},
      {"inside JSON", R"({"note": ")" + key + R"("})", R"({"note": "<hidden>"})"},
      {"a short text stays", "short", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::scrub(c.in), c.out) << c.name;
}

TEST_F(LogWriter, ScrubbingReachesMessagesAndNestedFields) {
  log::info("t", "key AAAA-BBBB-CCCC and /home/jane/x",
            {{"deep", json::Object{{"list", json::Array{"http://a:b@h", json::Object{{"p", R"({"token": "t"})"}}}}}}});
  std::string line = slurp(log::path());
  EXPECT_EQ(line.find("AAAA"), std::string::npos);
  EXPECT_EQ(line.find("jane"), std::string::npos);
  EXPECT_EQ(line.find("a:b@"), std::string::npos);
  EXPECT_NE(line.find(R"(\"token\": \"<hidden>\")"), std::string::npos) << line;
}

// ---- the liveness note -------------------------------------------------------------------------
TEST_F(LogWriter, TheNoteMovesAtMostOnceInTwentySeconds) {
  log::_set_clock(fake_clock);
  g_time = 5000.0;
  log::_reset_for_tests();
  log::_own_note(true);
  std::string note = log::_running_path();
  log::info("t", "first");  // the first row always rewrites it
  auto n1 = json::parse(slurp(note));
  EXPECT_EQ(n1.get("pid")->as_int(), ::getpid());
  EXPECT_EQ(n1.get("seen")->as_double(), 5000.0);
  EXPECT_EQ(slurp(note), "{\"pid\": " + std::to_string(::getpid()) + ", \"began\": 5000.0, \"up\": 0.0, \"seen\": 5000.0}");

  g_time = 5020.0;  // exactly 20 s later: not more than 20
  log::info("t", "second");
  EXPECT_EQ(json::parse(slurp(note)).get("seen")->as_double(), 5000.0);
  g_time = 5020.1;
  log::info("t", "third");
  auto n3 = json::parse(slurp(note));
  EXPECT_EQ(n3.get("seen")->as_double(), 5020.1);
  EXPECT_EQ(n3.get("up")->as_double(), 20.1);
  g_time = 5040.0;  // 19.9 s after the last rewrite
  log::info("t", "fourth");
  EXPECT_EQ(json::parse(slurp(note)).get("seen")->as_double(), 5020.1);
}

TEST_F(LogWriter, AProcessThatDoesNotOwnANoteNeverWritesOne) {
  log::info("t", "a tool's row");
  EXPECT_FALSE(std::filesystem::exists(log::_running_path()));
}

TEST_F(LogWriter, AfterTheGoodbyeRowsDoNotBringTheNoteBack) {
  log::_set_clock(fake_clock);
  g_time = 100.0;
  log::_reset_for_tests();
  log::_own_note(true);
  log::info("t", "row");
  ASSERT_TRUE(std::filesystem::exists(log::_running_path()));
  log::mark_closed();
  EXPECT_FALSE(std::filesystem::exists(log::_running_path()));
  g_time = 500.0;
  log::info("t", "late row from another thread");
  log::_mark_running();
  EXPECT_FALSE(std::filesystem::exists(log::_running_path()));
  auto r = rows();
  EXPECT_EQ(r[1].get("area")->as_string(), "stop");
  EXPECT_EQ(r[1].get("msg")->as_string(), "the application closed");
  EXPECT_EQ(r[1].get("d"), nullptr);
}

TEST_F(LogWriter, ManyThreadsWriteWholeRowsInNumberOrder) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log::info("t", "row", {{"t", t}, {"i", i}});
    });
  for (auto& t : ts) t.join();
  auto r = rows();
  ASSERT_EQ(r.size(), 400u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].get("n")->as_int(), int64_t(i + 1));
}
