// The kept documents: reading with tries and setting aside, the stamp rules of a write, the
// drawings' line merge, and the byte limits. Every test keeps its documents in a fresh folder,
// counts pauses through the file layer's sleeper (no real time passes) and fails file steps
// through its fault hook.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "account/documents.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "fakes/files.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using documents::_at;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Fixed clock in milliseconds. An edited entry gets this value as its stamp unless the kept stamp
// is already as late, which is why 1800000000000 recurs in the expected texts.
constexpr int64_t NOW = 1'800'000'000'000;

// Gives each test its own folder and replaces the process-wide sleeper and clock; the helpers read
// and write through the documents layer, while file, stored and names look at the disk directly to
// check what it left there.
class Documents : public ::testing::Test {
 protected:
  std::string dir;
  // Atomic because the sleeper may run on any of the threads that the concurrent write test
  // starts.
  std::atomic<int> pauses{0};

  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-documents-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The sleeper holds a pointer to this fixture, so TearDown has to take it out again before the
    // object is gone.
    platform::set_sleeper([this](double) { ++pauses; });
    documents::_set_clock([] { return NOW; });
  }
  void TearDown() override {
    // Tests clear their own hook on the normal path; this covers one that stopped early at a
    // failed assertion, so that its faults do not reach the next test.
    platform::set_fault_hook({});
    platform::set_sleeper({});
    documents::_set_clock(nullptr);
    std::error_code ec;
    // The error code form does not throw on a file system error, so a failed cleanup cannot hide
    // the test's own result.
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& kind) const { return dir + "/" + kind + ".json"; }
  Object read(const std::string& kind) { return documents::read(kind, dir); }
  Object write(const std::string& kind, const std::string& value_json) {
    return documents::write(kind, json::parse(value_json), dir);
  }
  Value stored(const std::string& kind) const { return json::parse(fakes::slurp(file(kind))); }
  // Sorted, because a directory is listed in no particular order and the tests compare whole
  // lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Catches a Refusal and nothing else, so any other exception still fails the test. The fallback
// text is none of the sentences the tests expect, so a missing refusal shows up as a mismatch.
std::string sentence_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Refusal& r) {
    return r.what();
  }
  return "(no refusal)";
}

// ---- reading ------------------------------------------------------------------------------------

TEST_F(Documents, FilesThatNeverParseAreSetAsideAfterEveryTry) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""},
                        {"a lone brace", "{"},
                        {"not UTF-8", "{\"a\": \"\xff\"}"},
                        {"a byte-order mark", "\xEF\xBB\xBF{}"}};
  // The name set aside is the document's name, then .bad-, eight digits, six digits and six
  // lower-case hex digits.
  const std::regex aside(R"(drawings\.json\.bad-\d{8}-\d{6}-[0-9a-f]{6})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; otherwise the file set aside by the case before would
    // be counted too.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fakes::spit(file("drawings"), c.bytes);
    pauses = 0;
    EXPECT_TRUE(read("drawings").empty());
    // The read pauses and tries again before giving up on the text, since a file caught in the
    // middle of a change could parse a moment later.
    EXPECT_EQ(pauses, documents::_TRIES);
    auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], aside)) << left[0];
    // The file is renamed with its bytes intact, so its contents can still be recovered by hand.
    EXPECT_EQ(fakes::slurp(dir + "/" + left[0]), c.bytes);
  }
}

TEST_F(Documents, ParsedShapesAndNumbers) {
  // A list parses, so there is nothing to retry or set aside: the read gives an empty object and
  // the file stays under its name.
  fakes::spit(file("shots"), "[1]");
  EXPECT_TRUE(read("shots").empty());
  EXPECT_EQ(names(), std::vector<std::string>{"shots.json"});
  EXPECT_EQ(pauses, 0);

  // Numbers that are not finite are read as null at any depth, including 1e999, which overflows a
  // double. The finite 1.5 is left alone.
  fakes::spit(file("diary"), R"({"a": NaN, "b": [Infinity, -Infinity], "c": {"d": 1e999}, "e": 1.5})");
  Object d = read("diary");
  EXPECT_TRUE(d.find("a")->is_null());
  EXPECT_TRUE(d.find("b")->as_array()[0].is_null());
  EXPECT_TRUE(d.find("b")->as_array()[1].is_null());
  EXPECT_TRUE(d.find("c")->get("d")->is_null());
  EXPECT_EQ(*d.find("e"), Value(1.5));
}

TEST_F(Documents, AMissingDocumentCostsOnePauseAndMakesNoFile) {
  const std::string deeper = dir + "/profile/inner";
  // The missing folders are created by the read, but no empty document is written into them.
  EXPECT_TRUE(documents::read("diary", deeper).empty());
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(fs::is_directory(deeper));
  EXPECT_TRUE(fs::is_empty(deeper));
}

TEST_F(Documents, AnUnknownKindTouchesNothing) {
  const std::string deeper = dir + "/not-made";
  // The kind is checked before the folder is made, so a mistyped kind leaves no trace on disk.
  EXPECT_EQ(sentence_of([&] { documents::read("notes", deeper); }), documents::NOT_KEPT_HERE);
  EXPECT_EQ(sentence_of([&] { documents::write("notes", Value(), deeper); }), documents::NOT_KEPT_HERE);
  EXPECT_FALSE(fs::exists(deeper));
}

TEST_F(Documents, AFileHeldThroughEveryTryIsUnreadableAndUnchanged) {
  fakes::spit(file("reviews"), R"({"r": {"at": 1}})");
  // Opening this one document fails with EACCES every time; returning 0 lets all other steps go
  // ahead.
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p.ends_with("reviews.json") ? EACCES : 0;
  });
  // A file that cannot be opened must not pass for an empty one. If it did, the write below would
  // merge into nothing and replace the stored entry "r" with "n" alone.
  EXPECT_THROW(read("reviews"), documents::Unreadable);
  EXPECT_EQ(pauses, documents::_TRIES);
  EXPECT_THROW(write("reviews", R"({"n": {"at": 2}})"), documents::Unreadable);
  platform::set_fault_hook({});
  EXPECT_EQ(fakes::slurp(file("reviews")), R"({"r": {"at": 1}})");
  EXPECT_EQ(names(), std::vector<std::string>{"reviews.json"});
}

TEST_F(Documents, AFileDeeperThanTheReaderIsAFaultNotSetAside) {
  // 600 nested lists are well-formed JSON but deeper than the parser goes. The failure is
  // therefore reported as a fault, neither a refusal nor a reason to move the file away.
  fakes::spit(file("diary"), "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}");
  try {
    read("diary");
    FAIL() << "read a file deeper than the reader goes";
  } catch (const core::Refusal&) {
    FAIL() << "a depth fault came back as a refusal";
  } catch (const std::exception&) {
  }
  EXPECT_EQ(names(), std::vector<std::string>{"diary.json"});
}

TEST_F(Documents, OneLockPerFileAsItsPathIsSpelled) {
  fs::create_directories(dir + "/sub");
  // Comparing addresses shows that both spellings give the very same lock. With two locks for one
  // file, writers could overlap and drop each other's entries.
  EXPECT_EQ(&documents::_lock(dir + "/sub/diary.json"), &documents::_lock(dir + "/sub/./diary.json"));
  EXPECT_EQ(&documents::_lock(dir + "/sub/diary.json"), &documents::_lock(dir + "/sub/../sub/diary.json"));
  // Names differing only in case are two files here, so two locks.
  EXPECT_NE(&documents::_lock(dir + "/sub/diary.json"), &documents::_lock(dir + "/sub/Diary.json"));
  EXPECT_NE(&documents::_lock(dir + "/sub/diary.json"), &documents::_lock(dir + "/sub/drawings.json"));
}

TEST(DocumentValues, StampOfAnEntry) {
  struct Case {
    const char* name;
    std::string entry;
    double at;
  };
  // The stamp has to be a finite number in an object's "at"; anything else counts 0, the oldest.
  // True is not taken as 1, and a 1 followed by 400 zeros is beyond a double, while 1 followed by
  // 20 zeros still fits.
  const Case cases[] = {
      {"a whole number", R"({"at": 5})", 5},
      {"a fraction", R"({"at": 2.5})", 2.5},
      {"true", R"({"at": true})", 0},
      {"a text", R"({"at": "5"})", 0},
      {"null", R"({"at": null})", 0},
      {"missing", R"({"t": 1})", 0},
      {"a list", R"([{"at": 5}])", 0},
      {"a text entry", R"("at")", 0},
      {"NaN", R"({"at": NaN})", 0},
      {"beyond a double", R"({"at": 1)" + std::string(400, '0') + "}", 0},
      {"a big whole number within a double", R"({"at": 100000000000000000000})", 1e20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_at(json::parse(c.entry)), c.at);
  }
}

TEST(DocumentValues, SizesAndWholeTextsMatchPython) {
  // Each value is a single line, since the script is given one per line; the line breaks inside
  // texts are written as escapes.
  const std::vector<std::string> values = {
      "null",
      R"("\u00e9")",
      R"({"a": 1})",
      R"({"a": [1, 2.5, true, null, "x\ny\t\"\\"], "b": {}})",
      R"({"\u0641\u0627\u0631\u0633\u06cc": "\u200c\ud83d\ude00", "ctl": "\u0001\u001f\u007f"})",
      R"({"lone": "a\ud800b", "\udc00key": "\ud83d", "pair": "\ud83d\ude00", "rev": "\ude00\ud83d"})",
      R"([1e300, -0.0, 123456789012345678901234567890, 0.1])",
  };
  // The process number keeps two runs of these tests at the same time from sharing the input file.
  const std::string input = "/tmp/pelorin-documents-oracle-" + std::to_string(::getpid()) + ".txt";
  std::string lines;
  for (const auto& v : values) lines += v + "\n";
  fakes::spit(input, lines);
  const std::string cmd = "python3 '" PELORIN_SOURCE_DIR "/tests/app/account/documents_oracle.py' '" + input + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Checked before any row is read, so a script that failed is reported as such and not as missing
  // rows.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream rows(out);
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    // A row is the size, a tab, then the text. The first tab is the separator, because a tab
    // within a JSON text is escaped.
    const size_t tab = row.find('\t');
    // Both the text and the size are taken after lone surrogates have been replaced, so they
    // describe what would be stored.
    const Value whole = documents::_whole(json::parse(v));
    EXPECT_EQ(json::dump_line(whole), row.substr(tab + 1));
    EXPECT_EQ(std::to_string(documents::_size(whole)), row.substr(0, tab));
  }
  std::remove(input.c_str());
}

TEST(DocumentValues, SizeExamples) {
  EXPECT_EQ(documents::_size(Value()), 4u);
  // Sizes count UTF-8 bytes of the written text: the letter takes two and its quotes two more. The
  // object below takes eight, with the blank after the colon included.
  EXPECT_EQ(documents::_size(Value("\u00e9")), 4u);
  EXPECT_EQ(documents::_size(json::parse(R"({"a": 1})")), 8u);
}

// ---- writing: stamps, marks, keys -----------------------------------------------------------

TEST_F(Documents, EditedEntriesAreStampedPastTheKeptStamp) {
  // The first kept stamp is later than the clock, so the edit gets that stamp plus one,
  // 1900000000001; the second is 5, so the edit gets the clock's value. Without the step, a device
  // holding the older text could look newer than the edit.
  fakes::spit(file("diary"), R"({"2026-12-01": {"text": "old", "at": 1900000000000}, "2026-12-02": {"text": "x", "at": 5}})");
  // Any truthy "ed" marks an edit, be it 1, true or a text. The page's own stamp, here 7, is then
  // ignored.
  Object a = write("diary", R"({"2026-12-01": {"text": "new", "at": 7, "ed": 1},
                               "2026-12-02": {"ed": true, "text": "y"},
                               "2026-12-03": {"text": "z", "ed": "yes"}})");
  // "kept" counts the entries in the document after the write, and "at" tells the page the stamps
  // its edits were given.
  EXPECT_EQ(json::dump_line(a), R"({"kept": 3, "at": {"2026-12-01": 1900000000001, "2026-12-02": 1800000000000, "2026-12-03": 1800000000000}})");
  Value s = stored("diary");
  // The mark "ed" is an instruction for the write and is not stored.
  EXPECT_EQ(json::dump_line(s["2026-12-01"]), R"({"text": "new", "at": 1900000000001})");
  EXPECT_EQ(json::dump_line(s["2026-12-02"]), R"({"text": "y", "at": 1800000000000})");
  EXPECT_EQ(json::dump_line(s["2026-12-03"]), R"({"text": "z", "at": 1800000000000})");
}

TEST_F(Documents, CopiesAreTakenByTheirStamps) {
  // Without a mark the later stamp wins and a tie goes to the page: 10 against 10 takes the page's
  // copy, 9 against 10 keeps the stored one. Two entries without stamps tie at 0, so the page's is
  // taken.
  fakes::spit(file("shots"), R"({"eq": {"v": "kept", "at": 10}, "old": {"v": "kept", "at": 10}, "none": {"v": "kept"}})");
  Object a = write("shots", R"({"eq": {"v": "page", "at": 10}, "old": {"v": "page", "at": 9},
                               "none": {"v": "page"}, "new": {"v": "page", "at": 1}})");
  EXPECT_EQ(json::dump_line(a), R"({"kept": 4})");
  EXPECT_EQ(json::dump_line(stored("shots")),
            R"({"eq": {"v": "page", "at": 10}, "old": {"v": "kept", "at": 10}, "none": {"v": "page"}, "new": {"v": "page", "at": 1}})");
}

TEST_F(Documents, FalsyMarksAreCopies) {
  fakes::spit(file("reviews"), R"({"a": {"at": 50}, "b": {"at": 50}, "c": {"at": 50}, "d": {"at": 50}, "e": {"at": 50}, "f": {"at": 50}})");
  // Truth here follows Python's rules, under which empty texts, lists and objects are false as
  // well as 0 and null.
  const std::string marks[] = {"0", "false", "\"\"", "null", "[]", "{}"};
  std::string body = "{";
  const char* keys = "abcdef";
  for (int i = 0; i < 6; ++i) body += std::string(i ? ", " : "") + "\"" + keys[i] + "\": {\"at\": 50, \"ed\": " + marks[i] + "}";
  body += "}";
  Object a = write("reviews", body);
  EXPECT_FALSE(a.contains("at"));
  Value s = stored("reviews");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(marks[i]);
    // The member stays in the stored entry, because a copy is stored as sent. The pointer test
    // asks whether it is present, which holds for a null value too.
    ASSERT_NE(s.get(std::string(1, keys[i]))->get("ed"), nullptr);
  }
}

TEST_F(Documents, KeysAreCutToTheirKindsLength) {
  const std::string k40(40, 'k'), k120(120, 's');
  // Both long keys shrink to the same 40 letters, so they become one entry. The second, with stamp
  // 2 against 1, replaces the first in its place.
  write("diary", "{\"" + k40 + "A\": {\"at\": 1}, \"" + k40 + "B\": {\"at\": 2, \"v\": 2}, \"x\": {\"at\": 3}}");
  EXPECT_EQ(json::dump_line(stored("diary")), "{\"" + k40 + "\": {\"at\": 2, \"v\": 2}, \"x\": {\"at\": 3}}");
  // Code points, not bytes: a key of 41 Persian letters keeps 40 of them.
  std::string fa;
  for (int i = 0; i < 41; ++i) fa += "\u0641";
  write("reviews", "{\"" + fa + "\": {\"at\": 1}}");
  // Each of these letters takes two bytes in UTF-8, so 40 of them make 80.
  EXPECT_EQ(stored("reviews").as_object().begin()->first.size(), 80u);
  write("shots", "{\"" + k120 + "Z\": {\"at\": 1}}");
  EXPECT_EQ(stored("shots").as_object().begin()->first, k120);
}

TEST_F(Documents, LoneSurrogatesAreStoredAsReplacementCharacters) {
  // A surrogate without its partner has no UTF-8 form and is replaced, in keys as well as in
  // texts; the proper pair at the end becomes a single character.
  write("diary", R"({"d\ud800": {"text": "a\udc00b\ud83d\ude00", "at": 1}})");
  const std::string text = fakes::slurp(file("diary"));
  EXPECT_EQ(text, "{\"d\uFFFD\": {\"text\": \"a\uFFFDb\U0001F600\", \"at\": 1}}");
}

TEST_F(Documents, ValuesTheWriteRefuses) {
  // Builds exactly depth nested containers around a text: an object outside, then lists and
  // objects in turn. nest(2) gives {"e": ["deep text"]}. The second loop closes them in reverse
  // order so that each bracket meets its own kind.
  auto nest = [](int depth) {
    std::string v = "{\"e\": ";
    for (int i = 1; i < depth; ++i) v += i % 2 ? "[" : "{\"k\": ";
    v += "\"deep text\"";
    for (int i = depth - 1; i >= 1; --i) v += i % 2 ? "]" : "}";
    return v + "}";
  };
  // The deepest value allowed. It also creates the document that the refused writes below must
  // leave unchanged.
  EXPECT_NO_THROW(write("diary", nest(64)));
  struct Case {
    const char* name;
    std::string value;
  };
  // NaN and 1e999 are refused on the way in, although a read of a stored file turns them into
  // null.
  const Case refused[] = {{"65 levels", nest(65)}, {"a list", "[]"}, {"a text", "\"x\""}, {"null", "null"},
                          {"NaN", R"({"a": {"v": NaN}})"}, {"1e999", R"({"a": {"v": 1e999}})"}};
  const std::string before = fakes::slurp(file("diary"));
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentence_of([&] { write("diary", c.value); }), documents::NOT_READABLE);
    EXPECT_EQ(fakes::slurp(file("diary")), before);
  }
}

TEST_F(Documents, AnEmptyWriteRewritesTheDocument) {
  fakes::spit(file("reviews"), R"({"a":{"at":1}})");
  // Nothing was sent, yet the count is 1: it is the document's size, not the number of entries
  // received.
  EXPECT_EQ(json::dump_line(write("reviews", "{}")), R"({"kept": 1})");
  EXPECT_EQ(fakes::slurp(file("reviews")), R"({"a": {"at": 1}})");
}

TEST_F(Documents, AFailingDiskLeavesTheDocumentAndNoTemporaryFile) {
  fakes::spit(file("diary"), R"({"a": {"at": 1}})");
  // A fault at each of these steps must leave the old document whole: the new text goes to a
  // temporary file first, and the rename is what puts it in place.
  for (auto op : {platform::FsOp::Write, platform::FsOp::Sync, platform::FsOp::Rename}) {
    SCOPED_TRACE(int(op));
    platform::set_fault_hook([op](platform::FsOp o, const std::string& p) {
      // Matches both names because the path handed to the hook may be the temporary file or the
      // document itself.
      return o == op && (p.ends_with(".tmp") || p.ends_with("diary.json")) ? ENOSPC : 0;
    });
    EXPECT_THROW(write("diary", R"({"b": {"at": 2, "ed": 1}})"), core::OsError);
    platform::set_fault_hook({});
    EXPECT_EQ(fakes::slurp(file("diary")), R"({"a": {"at": 1}})");
    EXPECT_EQ(names(), std::vector<std::string>{"diary.json"});
  }
}

TEST_F(Documents, AWriteTakesAwayWhatKilledWritesLeftAndNothingElse) {
  // The child ends at once and is waited for, so its number belongs to a real process that is no
  // longer running. The second leftover name below carries that number.
  pid_t child = ::fork();  // an ended process: the writer of a kept-file replace that was killed
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Two forms count as leftovers: this document's name with 32 lower-case hex digits, and another
  // kept file's name with the number of an ended process.
  const std::string killed[] = {
      "diary.json.0123456789abcdef0123456789abcdef.tmp",
      "config.json." + std::to_string(child) + "-0123456789ab.tmp",
  };
  // Near misses that must survive: capitals instead of lower-case hex, a word in place of the
  // digits, and a document set aside.
  const std::string kept[] = {
      "drawings.json.0123456789abcdef0123456789abcdef.tmp",  // another document's: its own write's business
      "diary.json.0123456789ABCDEF0123456789ABCDEF.tmp",
      "diary.json.backup.tmp",
      "diary.json.bad-20260101-000000-abcdef",
  };
  for (const auto& n : killed) fakes::spit(dir + "/" + n, std::string(4096, 'x'));
  for (const auto& n : kept) fakes::spit(dir + "/" + n, "mine");
  write("diary", R"({"d": {"at": 1}})");
  for (const auto& n : killed) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
}

TEST_F(Documents, ASetAsideWritesNoLogLine) {
  const char* had = std::getenv("LOCALAPPDATA");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  const std::string keep = had ? had : "";
  ::setenv("LOCALAPPDATA", (dir + "/local").c_str(), 1);
  // Puts a known last line into the log. With an empty log, the check at the end would prove
  // nothing.
  log::info("test", "before");
  fakes::spit(file("reviews"), "{");
  EXPECT_TRUE(read("reviews").empty());
  const json::Array rows = log::tail();
  if (had) ::setenv("LOCALAPPDATA", keep.c_str(), 1);
  else ::unsetenv("LOCALAPPDATA");
  // The environment is put back before this assertion, since a failure here leaves the test at
  // once.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().get("msg")->as_string(), "before");
}

TEST_F(Documents, AReplaceIsRetriedWhileAccessIsRefused) {
  struct Case {
    int refusals;
    bool written;
    int pauses;
  };
  // The replace is tried 20 times with a pause between tries. After 19 refusals the twentieth try
  // succeeds; after 20 it gives up, again with 19 pauses, as none follows the last try.
  for (const Case c : {Case{19, true, 19}, Case{20, false, 19}}) {
    SCOPED_TRACE(c.refusals);
    fakes::spit(file("shots"), R"({"a": {"at": 1}})");
    int left = c.refusals;
    platform::set_fault_hook([&](platform::FsOp o, const std::string& p) {
      // The counter stands last in the condition, so it goes down for renames of this document and
      // for no other step.
      return o == platform::FsOp::Rename && p.ends_with("shots.json") && left-- > 0 ? EACCES : 0;
    });
    pauses = 0;
    if (c.written) {
      EXPECT_NO_THROW(write("shots", R"({"b": {"at": 2}})"));
      EXPECT_EQ(json::dump_line(stored("shots")), R"({"a": {"at": 1}, "b": {"at": 2}})");
    } else {
      try {
        write("shots", R"({"b": {"at": 2}})");
        ADD_FAILURE() << "the replace went through";
      } catch (const core::OsError& e) {
        // The caller gets the system's own error number, so a refused access can be told from a
        // full disk.
        EXPECT_EQ(e.err(), EACCES);
      }
      EXPECT_EQ(fakes::slurp(file("shots")), R"({"a": {"at": 1}})");
    }
    platform::set_fault_hook({});
    // The read of an existing document takes no pause; every one here is the replace's.
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(names(), std::vector<std::string>{"shots.json"});
  }
}

TEST_F(Documents, WrittenFilesAreForTheOwnerOnly) {
  write("drawings", R"({"EURUSD": {"items": [], "at": 1}})");
  // The whole permission set is compared, so any right for the group or for others fails the test.
  EXPECT_EQ(fs::status(file("drawings")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Documents, WritesOfOneDocumentFromManyThreadsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        write("reviews", "{\"r" + std::to_string(t) + "-" + std::to_string(i) + "\": {\"ed\": 1, \"n\": 1}}");
    });
  for (auto& th : threads) th.join();
  // Eight threads write ten different keys each. Every write reads the document, adds its entry
  // and replaces the file, so two that overlapped without the lock would lose one of the 80.
  EXPECT_EQ(read("reviews").size(), 80u);
}

// ---- drawings line by line ----------------------------------------------------------------------

TEST(DrawingLines, LaidOverTheStoredEntry) {
  // had is the stored entry, page the one sent and want the merged entry as text.
  struct Case {
    const char* name;
    const char* had;
    const char* page;
    const char* want;
  };
  // Lines are merged when base is a list of names and every line has a usable id; otherwise the
  // entry with the later stamp is taken whole, a tie going to the page. In a merge, a stored line
  // missing from the page goes if base names it and stays if not. The result has the later of the
  // two stamps, plus one when its lines differ from the page's: 10 and 8 give 11 when line "b" is
  // kept, while 10 and 12 stay 12 when the lines match.
  const Case cases[] = {
      {"nothing stored: as sent, less base", "null",
       R"({"items": [{"id": 1}], "at": 1, "base": ["9"]})", R"({"items": [{"id": 1}], "at": 1})"},
      {"no base, the page newer", R"({"items": [{"id": 1, "v": "s"}], "at": 5})",
       R"({"items": [{"id": 1, "v": "p"}], "at": 5})", R"({"items": [{"id": 1, "v": "p"}], "at": 5})"},
      {"no base, the page older", R"({"items": [{"id": 1, "v": "s"}], "at": 5})",
       R"({"items": [{"id": 1, "v": "p"}], "at": 4})", R"({"items": [{"id": 1, "v": "s"}], "at": 5})"},
      {"a null in base: whole entry", R"({"items": [{"id": 1}], "at": 5})",
       R"({"items": [{"id": 2}], "at": 6, "base": [null]})", R"({"items": [{"id": 2}], "at": 6})"},
      {"a stored line without a name: whole entry", R"({"items": [{"v": 1}], "at": 7})",
       R"({"items": [{"id": 2}], "at": 6, "base": []})", R"({"items": [{"v": 1}], "at": 7})"},
      {"a bare list counts stamp 0", R"({"items": [{"id": 1}], "at": 0})",
       R"([{"id": 2}])", R"([{"id": 2}])"},
      {"a bare list loses to a stamped entry", R"({"items": [{"id": 1}], "at": 1})",
       R"([{"id": 2}])", R"({"items": [{"id": 1}], "at": 1})"},
      {"another device's new line stays, the stamp steps", R"({"items": [{"id": "a"}, {"id": "b"}], "at": 10})",
       R"({"items": [{"id": "a"}], "at": 8, "base": ["a"]})", R"({"items": [{"id": "a"}, {"id": "b"}], "at": 11})"},
      {"a line the page removed goes, no step", R"({"items": [{"id": "a"}, {"id": "b"}], "at": 10})",
       R"({"items": [{"id": "a"}], "at": 12, "base": ["a", "b"]})", R"({"items": [{"id": "a"}], "at": 12})"},
      {"a later stored change stays", R"({"items": [{"id": "a", "v": "s", "at": 9}], "at": 9})",
       R"({"items": [{"id": "a", "v": "p", "at": 8}], "at": 8, "base": ["a"]})",
       R"({"items": [{"id": "a", "v": "s", "at": 9}], "at": 10})"},
      {"an equal stamp goes to the page", R"({"items": [{"id": "a", "v": "s", "at": 9}], "at": 9})",
       R"({"items": [{"id": "a", "v": "p", "at": 9}], "at": 9, "base": ["a"]})",
       R"({"items": [{"id": "a", "v": "p", "at": 9}], "at": 9})"},
      {"the page's later change replaces in place",
       R"({"items": [{"id": "a", "at": 1}, {"id": "b", "v": "s", "at": 2}, {"id": "c", "at": 1}], "at": 5})",
       R"({"items": [{"id": "b", "v": "p", "at": 3}, {"id": "a", "at": 1}, {"id": "c", "at": 1}], "at": 6, "base": ["a", "b", "c"]})",
       R"({"items": [{"id": "a", "at": 1}, {"id": "b", "v": "p", "at": 3}, {"id": "c", "at": 1}], "at": 7})"},
      {"new lines go last in the page's order", R"({"items": [{"id": "a"}], "at": 5})",
       R"({"items": [{"id": "y"}, {"id": "a"}, {"id": "x"}], "at": 6, "base": ["a"]})",
       R"({"items": [{"id": "a"}, {"id": "y"}, {"id": "x"}], "at": 7})"},
      {"a line removed elsewhere comes back at the end", R"({"items": [{"id": "b"}], "at": 5})",
       R"({"items": [{"id": "a"}, {"id": "b"}], "at": 6, "base": ["a", "b"]})",
       R"({"items": [{"id": "b"}, {"id": "a"}], "at": 7})"},
      {"the same lines reordered: the stored order, a step", R"({"items": [{"id": "a"}, {"id": "b"}], "at": 5})",
       R"({"items": [{"id": "b"}, {"id": "a"}], "at": 6, "base": ["a", "b"]})",
       R"({"items": [{"id": "a"}, {"id": "b"}], "at": 7})"},
      {"id 7 and \"7\" are one line", R"({"items": [{"id": 7, "v": "s"}], "at": 5})",
       R"({"items": [{"id": "7", "v": "p"}], "at": 6, "base": ["7"]})",
       R"({"items": [{"id": "7", "v": "p"}], "at": 6})"},
      {"1 and 1.0 are one value: no step", R"({"items": [{"id": "a", "x": 1, "at": 9}], "at": 5})",
       R"({"items": [{"id": "a", "x": 1.0, "at": 9.0}], "at": 6, "base": ["a"]})",
       R"({"items": [{"id": "a", "x": 1.0, "at": 9.0}], "at": 6})"},
      {"a true id is no name", R"({"items": [{"id": true}], "at": 5})",
       R"({"items": [{"id": "a"}], "at": 4, "base": []})", R"({"items": [{"id": true}], "at": 5})"},
      {"other members stay with the page's entry", R"({"items": [{"id": "a"}], "at": 5, "k": 1})",
       R"({"k": 2, "items": [{"id": "a"}], "at": 5, "base": ["a"]})", R"({"k": 2, "items": [{"id": "a"}], "at": 5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the order of members and the spelling of numbers count as well: 1.0
    // from the page must not come out as the stored 1.
    EXPECT_EQ(json::dump_line(documents::_lay_lines(json::parse(c.had), json::parse(c.page))), c.want);
  }
}

TEST_F(Documents, DrawingsWritesMergeLinesAndTakeEditedEntriesWhole) {
  fakes::spit(file("drawings"), R"({"EURUSD": {"items": [{"id": "a"}, {"id": "b"}], "at": 10}})");
  // The page knew "a" and no longer sends it, so it goes; "b" is not in base, so it stays; "c" is
  // new and goes last. The lines differ from the page's, so the later stamp, 20, becomes 21.
  write("drawings", R"({"EURUSD": {"items": [{"id": "c"}], "at": 20, "base": ["a"]}})");
  EXPECT_EQ(json::dump_line(stored("drawings")), R"({"EURUSD": {"items": [{"id": "b"}, {"id": "c"}], "at": 21}})");
  // A marked entry skips the line merge: "b" and "c" disappear although base does not name them.
  Object a = write("drawings", R"({"EURUSD": {"items": [{"id": "z"}], "at": 1, "base": ["q"], "ed": 1}})");
  EXPECT_EQ(json::dump_line(a), R"({"kept": 1, "at": {"EURUSD": 1800000000000}})");
  EXPECT_EQ(json::dump_line(stored("drawings")),
            R"({"EURUSD": {"items": [{"id": "z"}], "at": 1800000000000}})");
}

// ---- within the limits ----------------------------------------------------------------------

// Entries "k0000".. of about `each` bytes, stamped by their number, padded so the document's text
// is exactly `total` bytes.
Object sized(size_t count, size_t each, size_t total, int64_t first_at = 1) {
  Object doc;
  for (size_t i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%04zu", i);
    doc.set(key, Object{{"p", std::string(each, 'x')}, {"at", first_at + int64_t(i)}});
  }
  // Measured before padding. Every added letter is one byte of text, so the difference to the
  // total is exactly the number of letters needed.
  const size_t have = json::dump_line_raw(doc).size();
  EXPECT_LE(have, total);
  Value& last = *doc.find("k0000");
  // The padding goes to the entry with the lowest stamp, which makes the oldest entry by far the
  // largest as well.
  last["p"] = last["p"].as_string() + std::string(total - have, 'x');
  EXPECT_EQ(json::dump_line_raw(doc).size(), total);
  return doc;
}

TEST(DocumentLimits, EachKindAtItsLimitAndOneByteOver) {
  for (const auto& [kind, limit] : documents::KINDS) {
    SCOPED_TRACE(std::string(kind));
    Object at_limit = sized(50, 1000, limit);
    const std::string want = json::dump_line_raw(at_limit);
    // A text of exactly the limit passes unchanged; the limit itself is still allowed.
    EXPECT_EQ(documents::_fit(std::string(kind), at_limit, {}, nullptr, nullptr), want);
    Object over = sized(50, 1000, limit + 1);
    std::vector<std::string> refused;
    // These two kinds make room by dropping old entries; the others refuse the write instead.
    const bool gives_way = kind == "shots" || kind == "reviews";
    if (gives_way) {
      const std::string text = documents::_fit(std::string(kind), over, {}, nullptr, &refused);
      EXPECT_LE(text.size(), limit);
      EXPECT_FALSE(over.contains("k0000"));  // the oldest goes, and it is large enough alone
      EXPECT_TRUE(over.contains("k0001"));
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(sentence_of([&] { documents::_fit(std::string(kind), over, {}, nullptr, &refused); }), documents::TOO_MUCH);
    }
  }
}

TEST(DocumentLimits, OldestGoFirstNeverWhatTheWriteBrings) {
  // Unstamped entries count 0 and go first; equal stamps keep the document's order.
  Object doc = sized(15, 30000, 524288 + 1, 100);
  // This comes on top of a document already one byte over. Dropping it first is therefore not
  // enough, and one stamped entry has to go as well.
  doc.set("nostamp", Object{{"p", std::string(10, 'n')}});
  // Names what the write brings; just the keys matter here. k0000 has the lowest stamp of the
  // numbered entries, yet it is passed over and k0001 goes in its place.
  Object given{{"k0000", Value()}};
  const std::string text = documents::_fit("reviews", doc, given);
  // The document is trimmed in place along with the text returned, so the caller's copy matches
  // what is to be stored.
  EXPECT_EQ(text.size(), json::dump_line_raw(doc).size());
  EXPECT_FALSE(doc.contains("nostamp"));
  EXPECT_FALSE(doc.contains("k0001"));
  EXPECT_TRUE(doc.contains("k0000"));
  EXPECT_TRUE(doc.contains("k0002"));

  // Nothing else left to give up: refused.
  Object only{{"new", Object{{"p", std::string(2100000, 'n')}}}, {"old", Object{{"at", 1}}}};
  // Dropping "old" frees a few bytes, but "new" alone is over the limit and may not be dropped.
  EXPECT_EQ(sentence_of([&] { documents::_fit("shots", only, Object{{"new", Value()}}); }), documents::TOO_MUCH);
}

TEST(DocumentLimits, TheArithmeticStopsExactlyAtTheLimit) {
  // Dropping one old entry of the document's text length brings it to exactly the limit: one goes.
  Object doc = sized(3, 100000, 524288, 1);
  const std::string k1 = "k0001";
  // The entry alone in an object has two braces around it, the same two bytes as the comma and
  // blank that go with it when it leaves a longer document. This length is therefore exactly what
  // its removal saves.
  const size_t one = json::dump_line_raw(Object{{k1, *doc.find(k1)}}).size();
  // Grow the first (newest by the write) so the whole is over by exactly one entry of k0001.
  Value& first = *doc.find("k0000");
  first["p"] = first["p"].as_string() + std::string(one, 'y');
  Object given{{"k0000", Value()}};
  documents::_fit("reviews", doc, given);
  // The document stands at 524288 plus the length of this entry, so removing it lands on the
  // limit. A saving counted even one byte too low would take k0002 as well.
  EXPECT_FALSE(doc.contains("k0001"));
  EXPECT_TRUE(doc.contains("k0002"));
  EXPECT_EQ(json::dump_line_raw(doc).size(), 524288u);

  // Removing the very last entry overstates the saving by 2 bytes; the exact measure still holds.
  Object alone{{"a", Object{{"p", std::string(524288, 'z')}}}};
  EXPECT_EQ(documents::_fit("reviews", alone, {}), "{}");
}

TEST(DocumentLimits, RemovalMarksExpireAfterThirtyDays) {
  const int64_t now = 1'900'000'000'000;
  documents::_set_clock([now] { return now; });
  // Thirty days are 2592000000 milliseconds, which puts the edge at 1897408000000. A mark exactly
  // that old stays, and one a millisecond older goes.
  const int64_t edge = now - documents::_GONE_FOR;
  // A removal mark needs a truthy "gone": with 0 the entry is ordinary and stays, however old its
  // stamp.
  Object shots{{"over", Object{{"gone", 1}, {"at", edge - 1}}},
               {"exact", Object{{"gone", 1}, {"at", edge}}},
               {"under", Object{{"gone", 1}, {"at", edge + 1}}},
               {"falsy", Object{{"gone", 0}, {"at", 1}}},
               {"kept", Object{{"dir", "x"}, {"at", 1}}}};
  Object diary = shots;
  documents::_prune("shots", shots);
  EXPECT_EQ(json::dump_line(shots),
            R"({"exact": {"gone": 1, "at": 1897408000000}, "under": {"gone": 1, "at": 1897408000001}, "falsy": {"gone": 0, "at": 1}, "kept": {"dir": "x", "at": 1}})");
  documents::_prune("diary", diary);
  // The diary does not expire its marks, so the same five entries all remain.
  EXPECT_EQ(diary.size(), 5u);
  documents::_set_clock(nullptr);
}

TEST_F(Documents, AnOldRemovalMarkTheWriteBringsGoesInTheSameWrite) {
  // The mark t1 is dropped right after it is merged, so the count covers t2 alone, which is one
  // millisecond old by the test's clock.
  Object a = write("shots", R"({"t1": {"gone": 1, "at": 1}, "t2": {"gone": 1, "at": 1799999999999}})");
  EXPECT_EQ(json::dump_line(a), R"({"kept": 1})");
  EXPECT_EQ(json::dump_line(stored("shots")), R"({"t2": {"gone": 1, "at": 1799999999999}})");
}

TEST_F(Documents, TheDiaryPutsBackWhatGrewMostFirst) {
  const size_t limit = 2097152;
  // A filler day leaves a little room; the write brings an edited day that grew most, a new day,
  // and a day that shrank.
  Object kept{{"2020-01-01", Object{{"text", std::string(limit - 3000, 'f')}, {"at", 1}}},
              {"2026-01-01", Object{{"text", std::string(100, 'o')}, {"at", 1}}},
              {"2026-01-03", Object{{"text", std::string(500, 's')}, {"at", 1}}}};
  fakes::spit(file("diary"), json::dump_line_raw(kept));
  auto body = [](size_t grown, size_t fresh) {
    return "{\"2026-01-01\": {\"text\": \"" + std::string(grown, 'g') + "\", \"ed\": 1}, " +
           "\"2026-01-02\": {\"text\": \"" + std::string(fresh, 'n') + "\", \"ed\": 1}, " +
           "\"2026-01-03\": {\"text\": \"s\", \"ed\": 1}}";
  };
  // Only the grown day must go back.
  Object a = write("diary", body(2500, 1500));
  // A day put back is named under "refused" and has no stamp under "at", so the page can tell
  // which edits were not stored.
  EXPECT_EQ(json::dump_line(a), R"({"kept": 4, "at": {"2026-01-02": 1800000000000, "2026-01-03": 1800000000000}, "refused": ["2026-01-01"]})");
  Value s = stored("diary");
  // Put back means the stored entry returns in full; the edit is not shortened to fit.
  EXPECT_EQ(s["2026-01-01"]["text"].as_string(), std::string(100, 'o'));
  EXPECT_EQ(s["2026-01-02"]["text"].as_string().size(), 1500u);

  // Both growing days must go: named in order of growth, the shrunk day never.
  fakes::spit(file("diary"), json::dump_line_raw(kept));
  // Now the new day adds the most and goes first, but the text is still about 1100 over, so the
  // grown day follows.
  a = write("diary", body(4000, 4200));
  EXPECT_EQ(json::dump_line(a), R"({"kept": 3, "at": {"2026-01-03": 1800000000000}, "refused": ["2026-01-02", "2026-01-01"]})");
  s = stored("diary");
  // A new day has no stored entry to return to, so putting it back removes it.
  EXPECT_EQ(s.get("2026-01-02"), nullptr);
  EXPECT_EQ(s["2026-01-03"]["text"].as_string(), "s");
}

TEST_F(Documents, ADiaryWriteWhollyPutBackIsRefused) {
  fakes::spit(file("diary"), "{\"2020-01-01\": {\"text\": \"" + std::string(2097152 - 100, 'f') + "\", \"at\": 1}}");
  const std::string before = fakes::slurp(file("diary"));
  // The write brings one day, and that day does not fit. With nothing left to store, the caller
  // gets a refusal instead of an answer that lists every day as refused.
  EXPECT_EQ(sentence_of([&] { write("diary", "{\"2026-01-02\": {\"text\": \"" + std::string(200, 'n') + "\", \"ed\": 1}}"); }),
            documents::TOO_MUCH);
  EXPECT_EQ(fakes::slurp(file("diary")), before);
}

}  // namespace
