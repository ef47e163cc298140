// Challenge texts: what make refuses and in which order, what open_ takes back, and Python's own
// strict Base64 and JSON readers agreeing on every text.
#include "account/challenge.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/errors.hpp"

namespace pelorin {
namespace {

using json::Object;
using json::Value;

std::string refusal_of_make(const std::string& payload) {
  try {
    challenge::make(json::parse(payload).as_object());
  } catch (const core::Refusal& r) {
    return r.what();
  }
  return "";
}

TEST(ChallengeMake, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* payload;
    const char* refusal;  // "" when made
  };
  const Case cases[] = {
      {R"({"symbol": "EURUSD", "from": 0, "to": 600})", "a challenge needs from"},
      {R"({"from": 60, "to": 0})", "a challenge needs symbol"},
      {R"({"symbol": "", "from": 60, "to": 600})", "a challenge needs symbol"},
      {R"({"symbol": "EURUSD", "from": 60})", "a challenge needs to"},
      {R"({"symbol": "EURUSD", "from": 60, "to": []})", "a challenge needs to"},
      {R"({"symbol": "EURUSD", "from": "600", "to": 1200})", "a challenge's from and to are times"},
      {R"({"symbol": "EURUSD", "from": true, "to": 1200})", "a challenge's from and to are times"},
      {R"({"symbol": "EURUSD", "from": 60, "to": [1, 2]})", "a challenge's from and to are times"},
      {R"({"symbol": "EURUSD", "from": 600, "to": 600})", "a challenge has to run forwards"},
      {R"({"symbol": "EURUSD", "from": 601, "to": 600})", "a challenge has to run forwards"},
      {R"({"symbol": "EURUSD", "from": 1.5, "to": 2.5})", ""},
      {R"({"symbol": "EURUSD", "from": 60, "to": 99999999999999999999999})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(refusal_of_make(c.payload), c.refusal);
  }
}

TEST(ChallengeMake, OpensBackAsThePayloadWithItsKind) {
  const Object payload = json::parse(R"({"kind": "other", "symbol": "XAUUSD", "from": 1700000000, "to": 1700003600,
      "title": "طلا 🚀 in a week", "author": "Mona", "rules": null, "extra": {"deep": [1, {"x": "y"}]}})")
                             .as_object();
  const std::string text = challenge::make(payload);
  for (char c : text) ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                                  c == '/' || c == '=');
  // One line of ASCII JSON with ", " and ": ", as Python's json.dumps writes it.
  const std::string json_text = *core::base64::decode(text);
  EXPECT_EQ(json_text.find("\\u0637"), json_text.find("\"title\": \"") + 10);
  EXPECT_NE(json_text.find("\\ud83d\\ude80"), std::string::npos);
  Object back = challenge::open_(Value(text));
  EXPECT_EQ(back.find("kind")->as_string(), "corvane-challenge/1");
  EXPECT_EQ(back.find("title")->as_string(), "طلا 🚀 in a week");
  EXPECT_EQ(Value(*back.find("extra")), Value(*payload.find("extra")));
  back.set("kind", "other");
  EXPECT_EQ(Value(back), Value(payload));
}

// Python's base64.b64decode(validate=True), then json.loads and the kind: the outside answer. Each
// text goes through a folder of its own: other runs of these tests may share the temporary folder.
bool python_opens(const std::string& text) {
  static const char* const SCRIPT =
      "import base64,json,sys\n"
      "t=open(sys.argv[1],'rb').read().decode('ascii','replace')\n"
      "try:\n"
      "  v=json.loads(base64.b64decode(t, validate=True).decode('utf-8'))\n"
      "  print('yes' if isinstance(v, dict) and v.get('kind')=='corvane-challenge/1' else 'no')\n"
      "except Exception:\n"
      "  print('no')\n";
  std::string dir = std::filesystem::temp_directory_path().string() + "/pelorin-challenge-XXXXXX";
  if (!::mkdtemp(dir.data())) return false;
  const std::string input = dir + "/text";
  if (FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  FILE* p = popen(("python3 -c \"" + std::string(SCRIPT) + "\" '" + input + "'").c_str(), "r");
  char buf[16] = {};
  const size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) pclose(p);
  std::filesystem::remove_all(dir);
  return std::string(buf, n) == "yes\n";
}

TEST(ChallengeOpen, TakesOnlyAChallengeTextAndPythonAgrees) {
  const std::string good =
      challenge::make(json::parse(R"({"symbol": "EURUSD", "from": 60, "to": 120, "title": "آزمون!"})").as_object());
  const std::string unpadded = good.substr(0, good.find('='));
  ASSERT_NE(unpadded, good) << "the fixture needs a text that ends in padding";
  struct Case {
    std::string name, text;
    bool opens;
  };
  std::string two_lines = good;
  two_lines.insert(8, "\n");
  std::string url_safe = core::base64::encode(R"({"kind": "corvane-challenge/1", "t": "??>>"})");
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const Case cases[] = {
      {"made", good, true},
      {"empty", "", false},
      {"split over two lines", two_lines, false},
      {"a blank at the end", good + " ", false},
      {"url-safe alphabet", url_safe, false},
      {"last padding missing", unpadded, false},
      {"a list", core::base64::encode("[1, 2]"), false},
      {"no kind", core::base64::encode(R"({"symbol": "EURUSD"})"), false},
      {"another kind", core::base64::encode(R"({"kind": "corvane-challenge/2"})"), false},
      {"not UTF-8", core::base64::encode("{\"kind\": \"corvane-challenge/1\", \"t\": \"\xff\"}"), false},
      {"bare kind", core::base64::encode(R"({"kind":"corvane-challenge/1"})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool opened = true;
    try {
      challenge::open_(Value(c.text));
    } catch (const core::Refusal& r) {
      EXPECT_STREQ(r.what(), "that is not a challenge file");
      opened = false;
    }
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(python_opens(c.text), c.opens);
  }
  // Not text at all.
  for (const Value& v : {Value(5), Value(nullptr), Value(json::Array{}), Value(Object{{"open", good}})}) {
    EXPECT_THROW(challenge::open_(v), core::Refusal);
  }
}

TEST(Base64, IsStrictWherePythonIsLenient) {
  // Python takes padding past a whole group; this reader keeps to exactly the padding needed.
  EXPECT_EQ(core::base64::decode("QUJD"), "ABC");
  EXPECT_EQ(core::base64::decode("QUJD=="), std::nullopt);
  EXPECT_EQ(core::base64::decode("QQ=="), "A");
  EXPECT_EQ(core::base64::decode("QQ="), std::nullopt);
  EXPECT_EQ(core::base64::decode("Q==="), std::nullopt);
  EXPECT_EQ(core::base64::decode("QQ==QQ=="), std::nullopt);
  EXPECT_EQ(core::base64::decode(""), "");
  for (const std::string& s : std::vector<std::string>{"", "A", "AB", "ABC", "ABCD", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(core::base64::decode(core::base64::encode(s)), s);
}

}  // namespace
}  // namespace pelorin
