// Run files: the name rule, saving, opening, deleting, the limits, locks and the strict reading.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/errors.hpp"
#include "runs_fixture.hpp"

namespace pelorin::runs_test {
namespace {

using SessionFiles = RunsTest;

// Repeats a whole string, so that characters of several bytes can be repeated too.
std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One column holds either the stem or the refusal's text, so a name refused for the wrong reason
// fails as well.
TEST_F(SessionFiles, TheNameRuleMakesEveryStemOrRefuses) {
  struct Case {
    std::string name, stem_or_refusal;
  };
  const std::string zwnj = "\u200c";
  // The device check looks at the whole cleaned stem, in any letter case: "nul." loses its dot and
  // is refused, while "console", "con 1" and "COM10" only begin like a device and pass. Length has
  // two limits, 80 characters and a number of bytes that lies between 244 and 247.
  const Case cases[] = {
      {"my.run", "myrun"},
      {"  run  ", "run"},
      {"a/b", "ab"},
      {"..\\..\\x", "x"},
      {"...", std::string(sf::NO_NAME)},
      {"???", std::string(sf::NO_NAME)},
      {"", std::string(sf::NO_NAME)},
      {"in  side", "in  side"},
      {"snake_case-run", "snake_case-run"},
      {"دوره" + zwnj + "ی اول", "دورهی اول"},              // the joiner goes
      {"run ۱۲۳ ٤٥ ²", "run ۱۲۳ ٤٥ ²"},                 // Persian, Arabic-Indic and superscript digits stay
      {rep("a", 80), rep("a", 80)},
      {rep("a", 81), std::string(sf::TOO_LONG)},
      {rep("\U00010400", 61), rep("\U00010400", 61)},  // 244 bytes
      {rep("\U00010400", 62), std::string(sf::TOO_LONG)},  // 248 bytes, under 80 letters
      {"con", std::string(sf::DEVICE_NAME)},
      {"Con", std::string(sf::DEVICE_NAME)},
      {"COM1", std::string(sf::DEVICE_NAME)},
      {"com\u00b9", std::string(sf::DEVICE_NAME)},
      {"LPT\u00b3", std::string(sf::DEVICE_NAME)},
      {"nul.", std::string(sf::DEVICE_NAME)},
      {"COM10", "COM10"},
      {"con 1", "con 1"},
      {"console", "console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      std::string p = sf::_session_file(c.name);
      EXPECT_EQ(p.substr(0, runs().size() + 1), runs() + "/");
      got = p.substr(runs().size() + 1);
      // The substr below counts back five from the end, and on a shorter name the unsigned
      // subtraction would wrap.
      ASSERT_GE(got.size(), 5u);
      EXPECT_EQ(got.substr(got.size() - 5), ".json");
      got.resize(got.size() - 5);
    } catch (const core::Refusal& r) {
      got = r.what();
    }
    EXPECT_EQ(got, c.stem_or_refusal);
  }
}

// A file name is a run's own only if the name rule, given its stem, leads back to exactly that
// file. " run.json" fails because its stem is trimmed and opens "run.json".
TEST_F(SessionFiles, OwnNamesAreTheFilesTheirStemsOpen) {
  EXPECT_TRUE(sf::_own_name("Run.json"));
  EXPECT_FALSE(sf::_own_name("run (2).json"));  // opens "run 2.json"
  EXPECT_FALSE(sf::_own_name("con.json"));
  EXPECT_FALSE(sf::_own_name("run.JSON"));
  EXPECT_FALSE(sf::_own_name(" run.json"));
}

TEST_F(SessionFiles, SavingCleansTheNameAndOpensAndDeletesTheSameRun) {
  EXPECT_EQ(json::dump_line(save("my.run")), R"({"ok": true, "name": "myrun"})");
  EXPECT_EQ(slurp(file("myrun.json")), R"({"symbol": "EURUSD"})");
  EXPECT_EQ(json::dump_line(sf::load_session("my.run")), R"({"symbol": "EURUSD"})");
  // A space inside a name is kept, so "my run" is not "myrun". Opening a run that isn't there
  // throws, while deleting it answers false.
  EXPECT_THROW(sf::load_session("my run"), core::FileMissing);
  EXPECT_EQ(json::dump_line(sf::delete_session("my run")), R"({"ok": false})");
  EXPECT_EQ(json::dump_line(sf::delete_session("MyRun")), R"({"ok": true})");  // found by its fold
  EXPECT_FALSE(std::filesystem::exists(file("myrun.json")));
  // A name the rule refuses is a refusal for deleting too, not the plain false of a run that isn't
  // there.
  EXPECT_EQ(refusal_of([] { sf::delete_session("..."); }), sf::NO_NAME);
  EXPECT_EQ(refusal_of([] { sf::load_session("nul"); }), sf::DEVICE_NAME);
}

TEST_F(SessionFiles, TheRunTextIsOneAsciiLineInTheOrderReceived) {
  save("fa", R"({"symbol": "EURUSD", "z": 1, "a": "دو ✓ 😀", "n": null, "l": [1.5, true]})");
  // Keys stay in the order sent, z before a, and a character outside the first plane is written as
  // its surrogate pair.
  EXPECT_EQ(slurp(file("fa.json")),
            R"({"symbol": "EURUSD", "z": 1, "a": "\u062f\u0648 \u2713 \ud83d\ude00", "n": null, "l": [1.5, true]})");
}

TEST_F(SessionFiles, ALetterCaseTwinIsReplacedNotAdded) {
  save("run");
  // The answer carries the name of the file already there, not the one sent, so the caller learns
  // which run it replaced.
  EXPECT_EQ(json::dump_line(save("RUN", R"({"symbol": "GBPUSD"})")), R"({"ok": true, "name": "run"})");
  EXPECT_EQ(slurp(file("run.json")), R"({"symbol": "GBPUSD"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs()), {}), 1);
  // ß has a two-letter capital: "STRASSE" is another run.
  save("straße");
  EXPECT_EQ(save("STRASSE")["name"].as_string(), "STRASSE");
  // The fold leaves ß as it is, so "straße" and "STRAßE" both fold to "STRAßE" and meet in one
  // file.
  EXPECT_EQ(save("STRAßE")["name"].as_string(), "straße");
}

TEST_F(SessionFiles, WhatIsNotARunOrNotStrictIsNotReadable) {
  // A whole number may have at most 16 digits, the sign not counted: 12345678901234567 has 17 and
  // is refused. A number too large for a double, NaN and the infinities are refused at any depth.
  const char* refused[] = {
      R"([1])", R"(5)", R"({"symbol": ""})", R"({"account": {}})", R"({"symbol": "X", "account": []})",
      R"({"symbol": "X", "account": {"closed": {"a": 1}}})", R"({"symbol": "X", "account": {"closed": [5]}})",
      R"({"symbol": "X", "account": {"settings": 5}})", R"({"symbol": "X", "big": 12345678901234567})",
      R"({"symbol": "X", "big": -12345678901234567})", R"({"symbol": "X", "big": 123456789012345678901234})",
      R"({"symbol": "X", "far": 1e999})", R"({"symbol": "X", "n": NaN})", R"({"symbol": "X", "n": [-Infinity]})",
  };
  for (const char* data : refused) {
    SCOPED_TRACE(data);
    EXPECT_EQ(refusal_of([&] { save("r", data); }), sf::NOT_READABLE);
  }
  EXPECT_FALSE(std::filesystem::exists(file("r.json")));
  EXPECT_TRUE(std::filesystem::is_directory(runs())) << "the folder comes before every check";
  // These sit just inside the rules. Null, an empty object and 0 pass where a filled object or 5
  // is refused, and the limit on digits does not touch a number with a fraction.
  const char* kept[] = {
      R"({"symbol": "X", "big": 1234567890123456})", R"({"symbol": "X", "big": -9999999999999999})",
      R"({"symbol": "X", "account": null})", R"({"symbol": "X", "account": {"closed": {}, "settings": 0}})",
      R"({"symbol": "X", "f": 12345678901234567.5})",
  };
  for (const char* data : kept) {
    SCOPED_TRACE(data);
    EXPECT_EQ(refusal_of([&] { save("k", data); }), "");
    EXPECT_EQ(json::dump_line(sf::load_session("k")), json::dump_line(json::parse(data)));
  }
  json::Object missing_data{{"name", "m"}};
  EXPECT_EQ(refusal_of([&] { sf::save_session(missing_data); }), sf::NOT_READABLE) << "{} has no symbol";
  json::Object text_data{{"name", "m"}, {"data", "x"}};
  EXPECT_EQ(refusal_of([&] { sf::save_session(text_data); }), sf::NOT_READABLE);
}

// Only saving counts the name as sent. Opening and deleting accept the same 85 characters, because
// what is left after cleaning is 75.
TEST_F(SessionFiles, TheNameAsSentIsCountedBeforeItIsCleaned) {
  const std::string sent = rep("a", 75) + "!!!!!!!!!!";  // 85 sent, 75 kept
  EXPECT_EQ(refusal_of([&] { save(sent); }), sf::TOO_LONG);
  save(rep("a", 75));
  EXPECT_EQ(sf::load_session(sent).get("symbol")->as_string(), "EURUSD");
  EXPECT_TRUE(sf::delete_session(sent)["ok"].as_bool());
  // A name sent as a number is taken as its text.
  json::Object number_name{{"name", 42}, {"data", json::parse(R"({"symbol": "X"})")}};
  EXPECT_EQ(sf::save_session(number_name)["name"].as_string(), "42");
}

TEST_F(SessionFiles, RunTextOfExactlyTheLimitIsSavedAndOneByteMoreIsNot) {
  const std::string head = R"({"symbol": "X", "pad": ")";
  const std::string tail = R"("})";
  // The pad fills what the fixed parts leave, so the text is exactly READ_MOST bytes. This relies
  // on head having the spacing that the writer uses.
  std::string pad(sf::READ_MOST - head.size() - tail.size(), 'p');
  json::Object body{{"name", "big"}, {"data", json::Object{{"symbol", "X"}, {"pad", pad}}}};
  EXPECT_EQ(refusal_of([&] { sf::save_session(body); }), "");
  EXPECT_EQ(std::filesystem::file_size(file("big.json")), sf::READ_MOST);
  pad += 'p';
  // The body holds its own copy of the pad, so the longer one has to be put in again.
  body["data"]["pad"] = pad;
  EXPECT_EQ(refusal_of([&] { sf::save_session(body); }), sf::TOO_LARGE);
}

TEST_F(SessionFiles, TheRoomCountsEachRunAsAtLeastAPageAndNotTheFileItReplaces) {
  save("a");
  save("b");
  // The two runs there and the new one each count as 4096 bytes, small as they are: 3 * 4096 =
  // 12288, which is more than 10000. A room of exactly 12288 is enough.
  EXPECT_EQ(refusal_of([&] { save("c", R"({"symbol": "X"})", 10000); }), sf::FULL);
  EXPECT_FALSE(std::filesystem::exists(file("c.json")));
  EXPECT_EQ(refusal_of([&] { save("c", R"({"symbol": "X"})", 12288); }), "");
  // Replacing b: the old b no longer counts.
  EXPECT_EQ(refusal_of([&] { save("B", R"({"symbol": "Y"})", 12288); }), "");
  spit(file("note.txt"), std::string(100000, 'x'));  // not a run: not counted
  EXPECT_EQ(refusal_of([&] { save("B", R"({"symbol": "Z"})", 12288); }), "");
}

TEST_F(SessionFiles, TheCountLimitRefusesANewRunButNotAReplacement) {
  std::filesystem::create_directories(runs());
  for (int i = 0; i < 2000; ++i) spit(file("r" + std::to_string(i) + ".json"), R"({"symbol": "X"})");
  EXPECT_EQ(refusal_of([&] { save("new"); }), sf::FULL);
  EXPECT_EQ(refusal_of([&] { save("new", R"({"symbol": "X"})", server_room()); }), sf::FULL);
  // R7 folds to the existing r7, so the number of runs stays at 2000.
  EXPECT_EQ(refusal_of([&] { save("R7"); }), "");
  EXPECT_EQ(refusal_of([&] { save("r8", R"({"symbol": "X"})", server_room()); }), "");
  // A named folder with a room keeps at most 500.
  const std::string other = sandbox_.dir() + "/other";
  // "{}" has no symbol and could not be opened as a run, yet these files fill the folder: they
  // count by name, not by content.
  for (int i = 0; i < 500; ++i) spit(other + "/o" + std::to_string(i) + ".json", "{}");
  json::Object body{{"name", "new"}, {"data", json::parse(R"({"symbol": "X"})")}};
  EXPECT_EQ(refusal_of([&] { sf::save_session(body, other, server_room()); }), sf::FULL);
  EXPECT_EQ(refusal_of([&] { sf::save_session(body, other); }), "");  // no room: the desktop count
}

// Counting the runs and adding one must be a single step under the lock. Otherwise several savers
// could each see 1999 runs and all go ahead.
TEST_F(SessionFiles, EightSaversIntoAFolderOf1996RunsKeepExactlyFour) {
  std::filesystem::create_directories(runs());
  for (int i = 0; i < 1996; ++i) spit(file("r" + std::to_string(i) + ".json"), R"({"symbol": "X"})");
  std::atomic<int> kept{0}, full{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t)
    savers.emplace_back([&, t] {
      json::Object body{{"name", "new" + std::to_string(t)}, {"data", json::parse(R"({"symbol": "X"})")}};
      try {
        sf::save_session(body, std::nullopt, server_room());
        ++kept;
      } catch (const core::Refusal& r) {
        // A refusal for another reason is not counted, so the check for four full answers would
        // show it.
        if (r.what() == sf::FULL) ++full;
      }
    });
  for (auto& s : savers) s.join();
  EXPECT_EQ(kept.load(), 4);
  EXPECT_EQ(full.load(), 4);
  // This counts all entries of the folder, so a temporary left behind would show here too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs()), {}), 2000);
}

TEST_F(SessionFiles, TwoSavesOfOneRunAtOnceLeaveOneWholeRun) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The two savers use names that differ only in letter case, and each fills its pad with
        // its own letter. A file mixed from both saves would disagree with its "by" field.
        json::Object body{{"name", t ? "Run" : "run"},
                          {"data", json::Object{{"symbol", "X"}, {"by", t}, {"pad", std::string(20000, char('a' + t))}}}};
        sf::save_session(body, std::nullopt, server_room());
      }
    });
  for (auto& s : savers) s.join();
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(runs())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u) << "one file, no temporary left";
  // Which spelling the file has depends on the saver that came first, so the name is taken from
  // the folder.
  json::Value v = sf::load_session(names[0].substr(0, names[0].size() - 5));
  int by = int(v.get("by")->as_int());
  EXPECT_EQ(v.get("pad")->as_string(), std::string(20000, char('a' + by)));
}

TEST_F(SessionFiles, AMoveThatStaysRefusedIsBusyAndTheOldRunStays) {
  save("held", R"({"symbol": "OLD"})");
  const std::string before = slurp(file("held.json"));
  // The waits between tries go through the sleeper; an empty one lets the retries run without
  // delay.
  platform::set_sleeper([](double) {});
  int tries = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // The comma counts the try and then returns the error. Only the move onto this run's file
    // fails; writing the temporary goes through.
    if (op == platform::FsOp::Rename && p == file("held.json")) return ++tries, EACCES;
    return 0;
  });
  try {
    save("held", R"({"symbol": "NEW"})");
    ADD_FAILURE() << "saved";
  } catch (const core::Refusal& r) {
    EXPECT_EQ(std::string(r.what()), sf::BUSY);
    try {
      // The refusal carries the system's error nested inside it. If there were none, this call
      // would simply return and the next line would report it.
      std::rethrow_if_nested(r);
      ADD_FAILURE() << "no cause";
    } catch (const core::OsError& cause) {
      EXPECT_EQ(cause.err(), EACCES);
    }
  }
  EXPECT_GT(tries, 1) << "retried";
  EXPECT_EQ(slurp(file("held.json")), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs()), {}), 1) << "no .tmp left";
}

TEST_F(SessionFiles, OtherWriteFailuresPassUnchanged) {
  // Only the refused move becomes BUSY. A full disk must reach the caller as the OsError it is.
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == platform::FsOp::Write ? ENOSPC : 0; });
  EXPECT_THROW(
      {
        try {
          save("full");
        } catch (const core::Refusal&) {
          ADD_FAILURE() << "a refusal";
        }
      },
      core::OsError);
  // The hook has to go first, so that the failure at the end comes from the folder and not from
  // the injected error.
  platform::set_fault_hook({});
  EXPECT_FALSE(std::filesystem::exists(file("full.json")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runs()), {}), 0);
  // A folder that cannot be made: its parent is a file.
  spit(sandbox_.dir() + "/plain", "x");
  json::Object body{{"name", "a"}, {"data", json::parse(R"({"symbol": "X"})")}};
  EXPECT_THROW(sf::save_session(body, sandbox_.dir() + "/plain/runs"), core::OsError);
}

TEST_F(SessionFiles, TheLongestStemIsSavedOpenedAndListed) {
  // A temporary's tail, a dot, the process id, a dash, 12 hex digits and ".tmp", adds over 18
  // bytes to the 245. The temporary therefore can't simply be the run's full file name with the
  // tail added.
  const std::string stem = rep("\u4e2d", 80);  // 240 bytes: 245 with ".json", past 255 with a temporary's tail
  EXPECT_EQ(save(stem)["name"].as_string(), stem);
  EXPECT_EQ(json::dump_line(sf::load_session(stem)), R"({"symbol": "EURUSD"})");
  // The second save takes the path of a replacement, which needs a temporary of its own.
  EXPECT_EQ(save(stem, R"({"symbol": "GBPUSD"})")["name"].as_string(), stem);
  EXPECT_EQ(json::dump_line(sf::load_session(stem)), R"({"symbol": "GBPUSD"})");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(runs())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{stem + ".json"});
}

TEST_F(SessionFiles, ASaveTakesAwayTheTemporariesOfKilledSaves) {
  std::filesystem::create_directories(runs());
  // What a save killed between its write and its move leaves, from a process that is gone now.
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its process id and would look like a living
  // saver.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string left = "old.json." + std::to_string(child) + "-0a1b2c3d4e5f.tmp";
  put(left, std::string(8192, 'x'));
  put("notes.tmp", "the person's own");
  // Shaped like ours, but no run file's, or of no process id: the person's own.
  const std::string holiday = "my holiday." + std::to_string(child) + "-abcdef123456.tmp";
  // 2147483648 is one more than a signed 32-bit process id can hold, so no save can have written
  // this name.
  const std::string far = "old.json.2147483648-0a1b2c3d4e5f.tmp";
  put(holiday, "the person's own");
  put(far, "the person's own");
  save("new");
  EXPECT_FALSE(std::filesystem::exists(file(left)));
  EXPECT_TRUE(std::filesystem::exists(file("notes.tmp")));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(runs())) names.push_back(e.path().filename().string());
  // A directory is iterated in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{holiday, "new.json", "notes.tmp", far}));
}

TEST_F(SessionFiles, DeletingAnswersFalseForAnyFailure) {
  save("d");
  // The failed removal is answered with false instead of an exception, and the run stays, so the
  // second delete finds it.
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == platform::FsOp::Remove ? EBUSY : 0; });
  EXPECT_FALSE(sf::delete_session("d")["ok"].as_bool());
  platform::set_fault_hook({});
  EXPECT_TRUE(sf::delete_session("d")["ok"].as_bool());
}

TEST_F(SessionFiles, HostileFilesAreNoRunsAndAreWarnedOnce) {
  std::filesystem::create_directories(runs());
  struct Case {
    const char* name;
    std::string text;
  };
  // The two deep cases are well-formed JSON and are refused for their nesting; the longer one
  // would also exhaust the stack of a reader that recursed without a limit. "half" breaks off in
  // the middle of a key, and the byte FF never occurs in UTF-8.
  const Case cases[] = {
      {"deep", std::string(100000, '[') + std::string(100000, ']')},
      {"deepobj", "{\"symbol\": \"X\", \"a\": " + rep("[", 600) + rep("]", 600) + "}"},
      {"half", R"({"symbol": "X", "account": {"clo)"},
      {"bom", "\xEF\xBB\xBF{\"symbol\": \"X\"}"},
      {"ff", "{\"symbol\": \"X\xFF\"}"},
      {"digits", R"({"symbol": "X", "n": 10000000000000000})"},
      {"nan", R"({"symbol": "X", "n": NaN})"},
      {"inf", R"({"symbol": "X", "n": 1e999})"},
      {"list", R"([{"symbol": "X"}])"},
      {"types", R"({"symbol": 5})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(std::string(c.name) + ".json", c.text);
    // The count is taken anew for each file, so each must add exactly one warning of its own.
    size_t was = warnings();
    EXPECT_EQ(refusal_of([&] { sf::load_session(c.name); }), sf::UNREADABLE_RUN);
    EXPECT_EQ(warnings(), was + 1);
  }
  // Larger than the read limit: not read at all.
  const std::string huge = file("huge.json");
  spit(huge, R"({"symbol": "X"})");
  // Growing the file fills it with zero bytes, so the test need not build a text of that size.
  std::filesystem::resize_file(huge, sf::READ_MOST + 1);
  EXPECT_FALSE(sf::_read(huge));
  // The warning names the file.
  EXPECT_NE(slurp(log::path()).find("\"file\": \"bom.json\""), std::string::npos);
}

}  // namespace
}  // namespace pelorin::runs_test
