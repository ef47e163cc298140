// The kept documents' routes through the real door: POST writes, every other method reads, and
// the refusals keep the document as it was.
#include <filesystem>

#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {
namespace fs = std::filesystem;

using DocumentRoutesTest = RoutesTest;
const char* const KINDS[] = {"diary", "drawings", "shots", "reviews"};

// Each kind is kept in its own JSON file next to the config file, for example diary.json. The
// tests use this path to look at the disk without going through the routes.
std::string kept_file(const std::string& kind) {
  return fs::path(paths::config_file()).parent_path().string() + "/" + kind + ".json";
}

// A missing file reads as an empty value and not as an error, and the last check shows that
// reading does not create the file.
TEST_F(DocumentRoutesTest, ANeverWrittenKindReadsEmptyByAnyMethod) {
  for (const char* kind : KINDS) {
    SCOPED_TRACE(kind);
    Reply r = get(std::string("/api/") + kind);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"value": {}})");
    EXPECT_EQ(head(std::string("/api/") + kind).status, 200);
    EXPECT_FALSE(fs::exists(kept_file(kind)));
  }
}

// Entry "a" comes with an "ed" mark and no "at"; entry "b" comes with its own "at". The write
// replaces the mark on "a" with a new stamp and leaves "b" at 5.
TEST_F(DocumentRoutesTest, AWriteAnswersItsStampsAndReadsBack) {
  for (const char* kind : KINDS) {
    SCOPED_TRACE(kind);
    Reply w = post(std::string("/api/") + kind, R"({"value": {"a": {"v": 1, "ed": 1}, "b": {"v": 2, "at": 5}}})");
    ASSERT_EQ(w.status, 200) << w.body;
    json::Object o = object_of(w);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"kept", "at"}));
    EXPECT_EQ(o.find("kept")->as_int(), 2);
    const int64_t stamp = o.find("at")->get("a")->as_int();
    // The bound is in the range of milliseconds since 1970; a stamp in seconds would be about a
    // thousand times too small.
    EXPECT_GT(stamp, 1'700'000'000'000);
    // "kept" counts both entries, but "at" lists just the one that was stamped, so the caller
    // learns the stamps it could not know.
    EXPECT_EQ(o.find("at")->as_object().size(), 1u);
    Reply r = get(std::string("/api/") + kind);
    EXPECT_EQ(r.body, R"({"value": {"a": {"v": 1, "at": )" + std::to_string(stamp) + R"(}, "b": {"v": 2, "at": 5}}})");
  }
}

// With no "ed" mark there is nothing to stamp, and the "at" key is left out instead of being sent
// empty.
TEST_F(DocumentRoutesTest, AnUnmarkedWriteAnswersTheCountAlone) {
  Reply w = post("/api/shots", R"({"value": {"t1": {"dir": "x", "at": 3}}})");
  EXPECT_EQ(w.body, R"({"kept": 1})");
}

TEST_F(DocumentRoutesTest, RefusedBodiesKeepTheDocument) {
  ASSERT_EQ(post("/api/diary", R"({"value": {"d": {"text": "kept", "at": 1}}})").status, 200);
  // The file's bytes are taken before the refusals and compared after them, so even a rewrite with
  // the same meaning but different text would fail.
  const std::string before = slurp(kept_file("diary"));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"no value", "{}"},
      {"a list body", "[1]"},
      {"a null value", R"({"value": null})"},
      {"a list value", R"({"value": [1]})"},
      {"a text value", R"({"value": "x"})"},
      {"not JSON", "value="},
      {"65 levels", R"({"value": )" + std::string(65, '[') + std::string(65, ']') + "}"},
      {"NaN in a new entry", R"({"value": {"e": {"n": NaN}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("/api/diary", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "That was not readable.");
  }
  // The text alone is 4194304 characters, 4 * 1024 * 1024, and the JSON around it adds more. The
  // body is well formed, so it gets the sentence about size and not the one about reading.
  Reply big = post("/api/drawings", R"({"value": {"X": {"at": 1, "p": ")" + std::string(4194304, 'x') + R"("}}})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(error_of(big), "That is too much to keep. Remove some old entries.");
  EXPECT_EQ(slurp(kept_file("diary")), before);
  EXPECT_FALSE(fs::exists(kept_file("drawings")));
}

TEST_F(DocumentRoutesTest, ADocumentThatCannotBeReadIsRefusedByBothMethods) {
  ASSERT_EQ(post("/api/reviews", R"({"value": {"r": {"at": 1}}})").status, 200);
  // The sleeper does nothing, so any waiting between attempts to open the file takes no time in
  // the test.
  platform::set_sleeper([](double) {});
  // Opening a path that ends in reviews.json fails with EBUSY; returning 0 lets other operations
  // through. The write has to be refused too, because going on without the old entries would lose
  // "r".
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p.ends_with("reviews.json") ? EBUSY : 0;
  });
  Reply r = get("/api/reviews");
  Reply w = post("/api/reviews", R"({"value": {"s": {"at": 2}}})");
  // Both hooks are removed before the checks, so a failed check cannot leave them set, and the
  // last read reaches the real file. It finds "r" alone: the refused write of "s" left no trace.
  platform::set_fault_hook({});
  platform::set_sleeper({});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "That could not be read just now. Try again.");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(error_of(w), "That could not be read just now. Try again.");
  EXPECT_EQ(get("/api/reviews").body, R"({"value": {"r": {"at": 1}}})");
}

}  // namespace
}  // namespace pelorin::routes_test
