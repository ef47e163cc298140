/*
 * Drives the settings functions in paths against a real config.json in the sandbox, checking what
 * they answer, what reaches the disk and what is logged. A typical test puts raw bytes in place
 * with write_config_bytes, calls getters or setters, then compares config_text() and warned().
 * Disk failures come from platform::set_fault_hook: a non-zero errno returned by the hook makes
 * that operation fail, and 0 lets it through. A hook stays in force until it is replaced, so tests
 * that need honest file access afterwards set it to nullptr first.
 */
#include <sys/stat.h>

#include <cmath>

#include <thread>

#include "core/errors.hpp"
#include "sandbox.hpp"

using namespace pelorin;
using sandbox::exists;
using sandbox::slurp;
using sandbox::spit;

namespace {

using Config = paths::Config;

// Handles ASCII only, by pairing each byte with a zero byte: '{' (7B) becomes 7B 00 in little
// endian and 00 7B in big endian. Anything beyond ASCII has to be spliced in by the caller as
// ready-made bytes.
std::string utf16(std::string_view ascii, bool big, bool mark) {
  std::string out;
  if (mark) out += big ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The comma keeps both appends in one branch. The zero is appended as a char because a string
    // literal holding it would count as empty.
    if (big) out += '\0', out += c;
    else out += c, out += '\0';
  }
  return out;
}

class Settings : public sandbox::Sandbox {};

}  // namespace

TEST_F(Settings, EveryEncodingAnEditorSavesReadsLikePlainUtf8) {
  const std::string json = R"({"proxy": "http://p:3128", "language": "fa"})";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain UTF-8", json},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + json},
      {"UTF-16 LE with a mark", utf16(json, false, true)},
      {"UTF-16 BE with a mark", utf16(json, true, true)},
      {"UTF-16 LE without a mark", utf16(json, false, false)},
      {"UTF-16 BE without a mark", utf16(json, true, false)},
  };
  // Each encoding is tried twice, straight through the decoder and then through the file and the
  // getters, so a fault in the reading path shows as well as one in the decoding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = paths::_decode_config(c.bytes);
    // This has to be an ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json::Value(*got), json::parse(json));
    write_config_bytes(c.bytes);
    EXPECT_EQ(paths::proxy(), "http://p:3128");
    EXPECT_EQ(paths::language(), "fa");
  }
}

// U+1F600 less 0x10000 is 0xF600. Its upper ten bits (3D) give D83D and its lower ten (200) give
// DE00, stored low byte first as 3D D8 00 DE. The length 4 is spelled out because the third byte
// is zero and would end the literal early. Only the first piece carries a byte-order mark, as a
// text has one at its start.
TEST_F(Settings, Utf16OutsideTheBasicPlaneDecodes) {
  // {"a": "😀"} in UTF-16 LE: the emoji is a surrogate pair.
  std::string b = utf16("{\"a\": \"", false, true) + std::string("\x3D\xD8\x00\xDE", 4) + utf16("\"}", false, false);
  auto got = paths::_decode_config(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("a")->as_string(), "\xF0\x9F\x98\x80");
}

// An empty optional means unreadable, while blank text gives an object without keys. The
// difference matters at the next write: an unreadable file is set aside first, a blank one is
// simply replaced.
TEST_F(Settings, WhatDoesNotHoldSettingsIsUnreadableAndBlankIsEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
    bool unreadable;
  };
  // In the invalid row C3 promises a second byte, but 28 is a plain '('. ED A0 80 would spell the
  // surrogate U+D800, which UTF-8 does not allow. The odd row is 2 + 4 + 1 = 7 bytes, so its last
  // UTF-16 unit is half there.
  const Case cases[] = {
      {"empty", "", false},
      {"blanks", " \t\r\n\v\f", false},
      {"only a byte-order mark", "\xEF\xBB\xBF", true},
      {"an array", "[1, 2]", true},
      {"a number", "3", true},
      {"null", "null", true},
      {"not JSON", "proxy=1", true},
      {"invalid UTF-8", "{\"a\": \"\xC3\x28\"}", true},
      {"UTF-8 surrogate", "{\"a\": \"\xED\xA0\x80\"}", true},
      {"odd UTF-16", utf16("{}", false, true) + "x", true},
      {"lone UTF-16 surrogate", utf16("{\"a\": \"", false, true) + std::string("\x3D\xD8", 2) + utf16("\"}", false, false), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = paths::_decode_config(c.bytes);
    EXPECT_EQ(!got.has_value(), c.unreadable);
    if (got) {
      EXPECT_TRUE(got->empty());
    }
  }
}

// Standard JSON has no NaN or Infinity, so this pins down a more lenient reader. Of the two values
// for "b", the later 2 replaces 1.
TEST_F(Settings, TheReaderTakesNaNAndTheLastOfADuplicateKey) {
  auto got = paths::_decode_config(R"({"a": NaN, "b": 1, "b": 2, "c": -Infinity})");
  ASSERT_TRUE(got);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(got->find("a")->as_double()));
  EXPECT_EQ(got->find("b")->as_int(), 2);
}

TEST_F(Settings, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(paths::language(), "");
  EXPECT_EQ(paths::theme(), "dark");
  EXPECT_EQ(paths::window_mode(), "auto");
  EXPECT_TRUE(paths::window_box().empty());
  EXPECT_EQ(paths::proxy(), "");
  EXPECT_TRUE(paths::prefs().empty());
  // The getters above have all run by now, and asking must not create the profile folder. A
  // missing file is also a normal state, so it logs no warning.
  EXPECT_FALSE(exists(profile));
  EXPECT_TRUE(warned().empty());
}

TEST_F(Settings, TheFirstSetterMakesAPrivateProfileAndAFileOfItsKey) {
  paths::set_language("en");
  // The exact bytes count: CRLF line ends, two spaces of indent and no line end after the closing
  // brace.
  EXPECT_EQ(config_text(), "{\r\n  \"language\": \"en\"\r\n}");
  struct stat st;
  ASSERT_EQ(stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(paths::config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The parsed file is kept while it stays the same file: getters do not read it again, and any
// change by another program (in place or replaced) is seen at the next read.
TEST_F(Settings, AnUnchangedFileIsReadOnceAndAChangeIsSeen) {
  paths::set_theme("light");
  int opens = 0;
  // The hook only counts: it returns 0, so the opens it sees go ahead as usual.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& path) {
    if (op == platform::FsOp::Open && path == paths::config_file()) ++opens;
    return 0;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(paths::theme(), "light");
  // Both 0 and 1 are accepted, so it does not matter whether the setter leaves its result in the
  // cache or the first getter has to load it.
  EXPECT_LE(opens, 1);
  write_config_bytes(R"({"theme": "dark", "language": "fa"})");  // in place, another size
  EXPECT_EQ(paths::theme(), "dark");
  EXPECT_EQ(paths::language(), "fa");
  // The hook refers to the local counter, so it is taken out before that counter goes away.
  platform::set_fault_hook(nullptr);
}

// A file of many megabytes is no settings file: read as unreadable, set aside by the next write.
TEST_F(Settings, ASettingsFileOfManyMegabytesIsSetAside) {
  // The padding alone is as long as the limit, so the JSON around it pushes the file over. The
  // text is otherwise valid, which leaves size as the sole reason to reject it.
  write_config_bytes(R"({"theme": "light", "pad": ")" + std::string(size_t(paths::MAX_CONFIG_BYTES), 'x') + "\"}");
  // The file says "light", so "dark" shows that its content was not used.
  EXPECT_EQ(paths::theme(), "dark");
  paths::set_language("en");
  EXPECT_EQ(config_text(), "{\r\n  \"language\": \"en\"\r\n}");
  EXPECT_TRUE(exists(paths::config_file() + ".bad"));
}

TEST_F(Settings, UnknownKeysSurviveAndOrderIsKept) {
  write_config_bytes(R"({"zeta": [1, {"x": null}], "theme": "light", "mirror": "https://m.example"})");
  paths::set_theme("dark");
  paths::set_language("fa");
  // The changed theme keeps its second place and the new language goes last. Keys the program has
  // no setter for, nested null included, come through with their values intact.
  EXPECT_EQ(config_text(),
            "{\r\n  \"zeta\": [\r\n    1,\r\n    {\r\n      \"x\": null\r\n    }\r\n  ],\r\n  \"theme\": \"dark\",\r\n"
            "  \"mirror\": \"https://m.example\",\r\n  \"language\": \"fa\"\r\n}");
}

TEST_F(Settings, PersianFolderNamesAreWrittenAsEscapesAndReadBack) {
  // Three letters of two bytes each: D8 B9 is U+0639, DA A9 is U+06A9 and D8 B3 is U+0633, the
  // escapes looked for below.
  const std::string folder = top + "/\xD8\xB9\xDA\xA9\xD8\xB3";  // عکس
  paths::set_shot_dir(folder);
  EXPECT_NE(config_text().find("\\u0639\\u06a9\\u0633"), std::string::npos);
  // The loop variable is unsigned because a plain char may be signed, and a byte of 80 or more
  // would then be negative and pass the check.
  for (unsigned char c : config_text()) EXPECT_LT(c, 0x80);
  EXPECT_EQ(paths::shot_dir(), folder);
}

TEST_F(Settings, ANonTextValueGivesTheDefaultWithOneWarningPerKeyPerRun) {
  write_config_bytes(R"({"proxy": 8080, "theme": "", "language": null, "shot_dir": [1]})");
  EXPECT_EQ(paths::proxy(), "");
  // The second call is there for the count below: two reads of the same bad key must leave one
  // warning.
  EXPECT_EQ(paths::proxy(), "");
  EXPECT_EQ(paths::theme(), "");     // an empty text stays empty
  EXPECT_EQ(paths::language(), "");  // null: the default, no warning
  auto w = warned();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].msg, "a setting in config.json is not text; the default is used");
  EXPECT_EQ(json::Value(w[0].fields), json::parse(R"({"setting": "proxy", "kind": "number"})"));
  // The bad shot_dir has been in the file since the start, but its warning appears only now. The
  // type is checked when a key is asked for, not when the file is loaded.
  EXPECT_EQ(paths::_text("shot_dir", "d"), "d");
  ASSERT_EQ(warned().size(), 2u);
  EXPECT_EQ(warned()[1].fields.find("kind")->as_string(), "array");
}

TEST_F(Settings, ABrokenFileIsReadAsNothingAndSetAsideAtTheNextWrite) {
  write_config_bytes("{\"proxy\": \"http://kept\", oops");
  EXPECT_EQ(paths::proxy(), "");
  EXPECT_FALSE(exists(paths::config_file() + ".bad"));  // reading moves nothing
  EXPECT_TRUE(warned().empty());
  paths::set_language("en");
  // The broken file is kept byte for byte, so whatever a person can still rescue from it, here the
  // proxy, is not lost.
  EXPECT_EQ(slurp(paths::config_file() + ".bad"), "{\"proxy\": \"http://kept\", oops");
  EXPECT_EQ(config_text(), "{\r\n  \"language\": \"en\"\r\n}");
  auto w = warned();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].msg, "config.json could not be read; it was kept aside and a new one started");
  EXPECT_EQ(w[0].fields.find("kept")->as_string(), "config.json.bad");
}

// The plain ".bad" name is already taken by the first broken file, so the second gets the time in
// seconds after "config.json.bad-". Reusing the name would destroy the earlier copy.
TEST_F(Settings, ASecondBrokenFileGoesToATimeStampedNameAndTheFirstStays) {
  write_config_bytes("[1]");
  paths::set_language("en");
  write_config_bytes("\xEF\xBB\xBF");
  // The clock is read on both sides of the setter, so the stamp can be checked as a range even if
  // a second passes in between.
  const auto before = std::time(nullptr);
  paths::set_language("fa");
  const auto after = std::time(nullptr);
  EXPECT_EQ(slurp(paths::config_file() + ".bad"), "[1]");
  std::string kept = warned().back().fields.find("kept")->as_string();
  ASSERT_EQ(kept.rfind("config.json.bad-", 0), 0u) << kept;
  // "config.json.bad-" is 16 characters long, so the digits start at index 16.
  long secs = std::stol(kept.substr(16));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(slurp(profile + "/" + kept), "\xEF\xBB\xBF");
}

// Spaces and line ends hold no settings worth keeping, so the setter writes over them without a
// copy or a warning.
TEST_F(Settings, ABlankFileIsNeverSetAside) {
  write_config_bytes("  \r\n");
  paths::set_language("en");
  EXPECT_FALSE(exists(paths::config_file() + ".bad"));
  EXPECT_TRUE(warned().empty());
}

TEST_F(Settings, AFailedSetAsideWritesNothing) {
  write_config_bytes("not json");
  // For a rename the hook is given the destination, so this fails just the move to ".bad" and
  // leaves other operations working.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Rename && p == paths::config_file() + ".bad" ? EIO : 0;
  });
  EXPECT_THROW(paths::set_language("en"), core::OsError);
  // Setting the file aside comes before writing. When that fails the setter stops, because going
  // on would overwrite the sole copy of the broken text.
  EXPECT_EQ(config_text(), "not json");
}

// The mend: a file that is there but cannot be read right now must not be written over from an
// empty object, losing every other setting.
TEST_F(Settings, AFileHeldAtTheMomentOfAChangeIsReadAgainThenTheChangeIsRefused) {
  paths::set_proxy("http://p:1");
  paths::set_language("en");
  const std::string before = config_text();
  int reads = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // The comma counts the attempt and then returns EBUSY, so both opens of the settings file
    // fail.
    if (op == platform::FsOp::Open && p == paths::config_file()) return ++reads, EBUSY;
    return 0;
  });
  try {
    paths::set_theme("light");
    FAIL();
  } catch (const core::Refusal& r) {
    EXPECT_EQ(std::string(r.what()), std::string(paths::FILE_BUSY));
  }
  EXPECT_EQ(reads, 2);  // read once more before refusing
  EXPECT_EQ(paused().size(), 1u);
  // With the hook still in place theme() would answer "dark" just because the file cannot be
  // opened. Taking it out makes the last check prove that "light" was not saved.
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(paths::theme(), "dark");
}

TEST_F(Settings, AFileThatComesFreeOnTheSecondReadTakesTheChange) {
  paths::set_proxy("http://p:1");
  int reads = 0;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    // The counter is touched only after the operation and the path match, so exactly the first
    // read of config.json fails and the retry succeeds. Here the open works and the reading fails,
    // unlike in the test before.
    return op == platform::FsOp::Read && p == paths::config_file() && reads++ == 0 ? EIO : 0;
  });
  EXPECT_EQ(paths::set_theme("light"), "light");
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(paths::proxy(), "http://p:1");
  EXPECT_EQ(paths::theme(), "light");
}

TEST_F(Settings, AReadChangeWriteOfOurOwnFromAFailedReadIsRefusedToo) {
  paths::set_proxy("http://p:1");
  const std::string before = config_text();
  // Reading, changing and writing have to happen under one hold of the lock, or another setter
  // could save in between and be overwritten.
  std::lock_guard g(paths::_config_lock());
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == platform::FsOp::Read ? EIO : 0; });
  auto c = paths::read_config();
  EXPECT_TRUE(c.empty());
  c.set("mirror_choice", "auto");
  // The object looks just like that of an empty file, yet the write is refused because the read
  // behind it failed. Letting it through would replace the saved proxy with mirror_choice alone.
  EXPECT_THROW(paths::write_config(c), core::Refusal);
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(config_text(), before);
  // Read well again, the same thread writes as usual.
  c = paths::read_config();
  c.set("mirror_choice", "auto");
  paths::write_config(c);
  EXPECT_EQ(paths::proxy(), "http://p:1");
  EXPECT_EQ(paths::_text("mirror_choice"), "auto");
}

// Getters do not pass the failure on. "light" is saved, but while the file cannot be opened they
// answer the default "dark".
TEST_F(Settings, GettersOfAHeldFileGiveDefaults) {
  paths::set_theme("light");
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == platform::FsOp::Open ? EACCES : 0; });
  EXPECT_EQ(paths::theme(), "dark");
  EXPECT_TRUE(paths::read_config().empty());
}

TEST_F(Settings, AFailedReplaceLeavesTheSettingsAsTheyWere) {
  paths::set_language("en");
  const std::string before = config_text();
  // New text reaches config.json by a rename, so failing renames stops the write at its last step,
  // with the old file still whole.
  platform::set_fault_hook([&](platform::FsOp op, const std::string&) { return op == platform::FsOp::Rename ? EACCES : 0; });
  EXPECT_THROW(paths::set_theme("light"), core::OsError);
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(config_text(), before);
  // The listing also shows that the half-finished replacement file was cleaned up.
  for (auto& e : std::filesystem::directory_iterator(profile))
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind";
}

TEST_F(Settings, AProfileThatCannotBeMadeRaises) {
  // A plain file sits where the profile folder belongs, so creating the folder has to fail.
  spit(local + "/Corvane", "a file where the folder should be");
  EXPECT_THROW(paths::set_language("en"), core::OsError);
}

TEST_F(Settings, ConcurrentSettersUnderTheOneLockLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Wraps a setter so that it runs ten times on its own thread. An exception leaving a thread
  // would end the whole process, so it is caught and counted in an atomic the threads share. The
  // setter is captured by copy because the lambda passed in is gone before the thread finishes.
  auto guard = [&](auto f) {
    return [&failures, f] {
      try {
        for (int i = 0; i < 10; ++i) f(i);
      } catch (...) {
        ++failures;
      }
    };
  };
  threads.emplace_back(guard([](int i) { paths::set_theme(i % 2 ? "light" : "dark"); }));
  threads.emplace_back(guard([](int i) { paths::set_language(i % 2 ? "fa" : "en"); }));
  threads.emplace_back(guard([](int i) { paths::set_window_mode(i % 2 ? "browser" : "webview2"); }));
  threads.emplace_back(guard([](int i) { paths::set_proxy("http://p:" + std::to_string(i)); }));
  threads.emplace_back(guard([](int i) { paths::set_prefs(json::Object{{"k", std::to_string(i)}}); }));
  threads.emplace_back(guard([](int i) {
    // The lookup and the increment run inside one change_config call. The first pass finds no
    // counter and stores 1, and ten passes end at 10; a pass working from a stale copy would leave
    // the total short.
    paths::change_config([&](paths::Config& c) { c.set("counter", c.find("counter") ? c.find("counter")->as_int() + 1 : 1); });
    (void)i;
  }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto c = paths::read_config();
  // Every thread ends with i = 9, which is odd, so the last values are "light", "fa", "browser"
  // and port 9 however the threads interleave.
  EXPECT_EQ(c.find("theme")->as_string(), "light");
  EXPECT_EQ(c.find("language")->as_string(), "fa");
  EXPECT_EQ(c.find("window")->as_string(), "browser");
  EXPECT_EQ(c.find("proxy")->as_string(), "http://p:9");
  EXPECT_EQ(paths::prefs().find("k")->as_string(), "9");
  EXPECT_EQ(c.find("counter")->as_int(), 10);  // no read-change-write lost another's
}

// read_config and write_config are called while this thread already holds the lock. With a lock
// that could not be taken twice by its owner, the test would hang.
TEST_F(Settings, TheLockIsReEntrantForAReadChangeWriteOfOurOwn) {
  std::lock_guard g(paths::_config_lock());
  auto c = paths::read_config();
  c.set("mirror_choice", "auto");
  paths::write_config(c);
  EXPECT_EQ(paths::_text("mirror_choice"), "auto");
}
