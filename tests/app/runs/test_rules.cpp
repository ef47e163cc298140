// The reading rules shared with the page: figures (against the shared table and Node's Number()),
// the restore of closed rows (fixtures shared with the page's own tests), and the Unicode facts of
// the name rule (against Python's unicodedata).
#include <cmath>
#include <filesystem>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "runs_fixture.hpp"
#include "savedrules_table.hpp"

namespace pelorin::runs_test {
namespace {

using server::testing::run_capture;

// The page's bound on size is applied here, on top of _number, which itself returns figures as
// large as 1e308. A value of exactly FIGURE_MOST, of either sign, still counts.
std::optional<double> figure(const json::Value& v) {
  std::optional<double> n = sf::_number(v);
  if (n && std::fabs(*n) > savedrules::FIGURE_MOST) return std::nullopt;
  return n;
}

// Each example is a pair, the input and the figure wanted of it, where null stands for "no
// figure".
TEST(SavedRules, TheTablesFigureExamplesReadAsThePageReadsThem) {
  json::Value table = json::parse(savedrules::TABLE);
  const json::Array& examples = table.get("figure")->get("examples")->as_array();
  // A table that lost its examples would make the loop below pass without checking anything.
  ASSERT_GT(examples.size(), 30u);
  for (const auto& e : examples) {
    const json::Value& in = e.as_array()[0];
    const json::Value& want = e.as_array()[1];
    SCOPED_TRACE(json::dump_line(in));
    std::optional<double> got = figure(in);
    // The message is evaluated only when the check fails, which is when got holds a value, so the
    // dereference is sound.
    if (want.is_null()) EXPECT_FALSE(got) << *got;
    else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want.as_double());
    }
  }
}

// The texts go to Node as one JSON array and its answers come back as another, matched by index.
TEST(SavedRules, TextFiguresAgreeWithNodesNumber) {
  std::vector<std::string> texts = {
      "5", " 1e3 ", "\u00a01e3\u00a0", "0x10", "0X1f", "0o17", "0b101", ".5", "5.", "+.5e-2", "-.5E+2", "00012",
      "-0", "+0", "1e-400", "1e400", "-1e400", "1e308", "1.7976931348623159e308", "4.9e-324", "2.4e-324",
      "0x" + std::string(300, 'f'), "0xFFFFFFFFFFFFFFFFFF", "0b" + std::string(70, '1'), "9007199254740993",
      "123456789012345678901234567890", "0.1", "3.14159", "1_000", "0b", "0x", "0o8", "0b2", "-0x10", "+0x10",
      "Infinity", "-Infinity", "NaN", "5 5", "1e", "e5", ".", "+", "-", "1,5", "\u0665", "\u06f5", "\u180e5",
      "5\u200b", "\u2028 7 \u2029", "\ufeff10", "\u30005\u3000", "1e+", "0x1p3", "1.e5", ".e5", "0.0000001",
      "12e-1", "0e999", "00x10", "0xg",
  };
  // JSON can't hold NaN or an infinity, so the script turns both into null: "1e400", "Infinity"
  // and "0b" must all give no value. JSON.stringify also writes -0 as 0, which still compares
  // equal to a negative zero on our side.
  std::string script = "const t=JSON.parse(require('fs').readFileSync(0,'utf8'));"
                       "console.log(JSON.stringify(t.map(s=>{const n=Number(s);return Number.isFinite(n)?n:null})))";
  const std::string in = sandbox_dir() + "/texts.json";
  json::Array arr;
  for (const auto& t : texts) arr.emplace_back(t);
  spit(in, json::dump_line(json::Value(arr)));
  // The first argument after sh's command text is $0 and the next is $1. Passing the script and
  // the path that way keeps the shell from reading the quotes and brackets inside the script.
  std::string out = run_capture({"sh", "-c", "node -e \"$0\" < \"$1\"", script, in});
  json::Value node = json::parse(out);
  ASSERT_EQ(node.as_array().size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::optional<double> ours = sf::_number(json::Value(texts[i]));
    const json::Value& theirs = node.as_array()[i];
    if (theirs.is_null()) EXPECT_FALSE(ours) << *ours;
    else {
      ASSERT_TRUE(ours);
      // Exact equality is meant: a text such as "0.1" or "4.9e-324" must round to the very double
      // Node gets.
      EXPECT_EQ(*ours, theirs.as_double());
    }
  }
}

// {"repeat": n, "ticket": t, "closeTime": c, "step": s} stands for n rows, as the page's test reads it.
json::Value expand(const json::Value& account) {
  // Only "closed" is replaced in the copy; the account's other fields reach the rules as the
  // fixture wrote them.
  json::Value acc = account;
  json::Array rows;
  for (const auto& r : account.get("closed")->as_array()) {
    if (!r.get("repeat")) {
      rows.push_back(r);
      continue;
    }
    for (int64_t i = 0; i < r.get("repeat")->as_int(); ++i) {
      // With closeTime 1000, step 60 and repeat 3, the rows close at 1000, 1060 and 1120, with
      // tickets t, t+1 and t+2. A negative step would make them run backwards in time.
      int64_t close = r.get("closeTime")->as_int() + r.get("step")->as_int() * i;
      rows.emplace_back(json::Object{{"ticket", r.get("ticket")->as_int() + i}, {"symbol", "EURUSD"}, {"side", 1},
                                     {"lots", 0.1}, {"open", 110000}, {"openTime", close - 600}, {"closeTime", close}});
    }
  }
  acc["closed"] = json::Value(std::move(rows));
  return acc;
}

TEST(SavedRules, TheRestoreFixturesKeepTheRowsThePageKeeps) {
  const std::string dir = std::string(PELORIN_SOURCE_DIR) + "/tests/app/runs/parity";
  size_t seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // names.json has another shape, "stems" and "same", and is read by the name table's test
    // further down.
    if (e.path().filename() == "names.json") continue;
    json::Value fx = json::parse(slurp(e.path().string()));
    SCOPED_TRACE(e.path().filename().string());
    json::Value acc = expand(*fx.get("account"));
    // What comes back are pointers, not copies, so acc has to live until the closes have been
    // read.
    std::vector<const json::Value*> kept = sf::_kept_closed(&acc, fx.get("now"));
    const json::Value& want = *fx.get("expect");
    EXPECT_EQ(int64_t(kept.size()), want.get("count")->as_int());
    EXPECT_EQ(sf::_positions(&acc, fx.get("now")), want.get("positions")->as_int());
    json::Array closes;
    for (size_t i = 0; i < 3 && i < kept.size(); ++i) closes.push_back(*kept[i]->get("closeTime"));
    // The first three closes are followed by the last three, and a short list repeats itself: four
    // rows give indexes 0, 1, 2, 1, 2, 3 and two rows give 0, 1, 0, 1. A fixture's "closes" must
    // be written with those repeats.
    for (size_t i = kept.size() >= 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) closes.push_back(*kept[i]->get("closeTime"));
    // Comparing the written text also tells 60 from 60.0, so the kept rows must hold their closes
    // in the same number type as the fixture.
    EXPECT_EQ(json::dump_line(json::Value(closes)), json::dump_line(*want.get("closes")));
    ++seen;
  }
  // Without this, a folder emptied of its fixtures would pass.
  EXPECT_GE(seen, 6u);
}

TEST(SavedRules, NowActsAsItsMinuteAndOnlyAPositiveFigureCounts) {
  auto acc = json::parse(R"({"closed": [{"ticket": 1, "side": 1, "lots": 1, "closeTime": 100},
                                         {"ticket": 2, "side": 1, "lots": 1, "closeTime": 130}]})");
  struct Case {
    const char* now;
    int64_t positions;
  };
  // With MOST_LATER_CLOSED far above two rows every row stays: the cut never shows here, only
  // that no now crashes or drops rows.
  for (const char* now : {"125", "119.9", "0", "-60", "null", "\"x\"", "true"}) {
    json::Value n = json::parse(now);
    EXPECT_EQ(sf::_positions(&acc, &n), 2) << now;
  }
  // No account, or one that is a list, has no positions; neither is an error.
  EXPECT_EQ(sf::_positions(nullptr, nullptr), 0);
  json::Value list = json::parse("[1]");
  EXPECT_EQ(sf::_positions(&list, nullptr), 0);
}

// The wanted value is compared as JSON text, which shows its type as well. "none" can't be
// mistaken for a text value, because that would be written with its quotes.
TEST(SavedRules, FieldsAreTypedAndBounded) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;  // one-line JSON, or "none"
  };
  // A ticket is cut to a whole number before its range is checked, so 1.9 gives 1 and 0.9 becomes
  // 0 and is dropped. The upper limits are inclusive. A closeTime sent as text comes back as 60.0,
  // while one sent as a whole number stays whole.
  const Case cases[] = {
      {"ticket", "1.9", "1"}, {"ticket", "0.9", "none"}, {"ticket", "2147483647", "2147483647"},
      {"ticket", "2147483648", "none"}, {"ticket", "\"0x10\"", "16"}, {"closeTime", "4102444800", "4102444800"},
      {"closeTime", "4102444801", "none"}, {"closeTime", "-5", "none"}, {"closeTime", "\"60\"", "60.0"},
      {"profit", "1e15", "1000000000000000.0"}, {"profit", "-1.5e15", "none"}, {"profit", "true", "none"},
      {"note", "5", "none"}, {"note", "\"\"", "\"\""}, {"tag", "null", "none"}, {"lots", "\"0.1\"", "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    std::optional<json::Value> got = sf::_field(c.key, json::parse(c.value));
    EXPECT_EQ(got ? json::dump_line(*got) : "none", c.want);
  }
  // Characters are code points: a character outside the first plane counts once and is never cut in two.
  struct Cut { const char* name; std::string_view text; size_t most; std::string_view want; };
  constexpr Cut cuts[] = {
      {"a pair stays whole", "a\U0001F600b", 2, "a\U0001F600"},
      {"a pair counts once", "a\U0001F600b", 3, "a\U0001F600b"},
      {"shorter than the limit", "ab", 5, "ab"},
      {"two and three bytes", "\u00e9\u06f1x", 2, "\u00e9\u06f1"},
      {"nothing kept", "\U0001F600", 0, ""},
      {"a lone surrogate is one", "\xED\xA0\xBDz", 1, "\xED\xA0\xBD"},
      {"a torn tail kept as it is", "a\xF0\x9F", 5, "a\xF0\x9F"},
  };
  for (const auto& c : cuts) EXPECT_EQ(sf::_cut_chars(c.text, c.most), c.want) << c.name;
  // 199 letters and the emoji are 200 characters but 203 bytes, so a limit counted in bytes would
  // split the emoji.
  std::string tag(199, 't');
  tag += "\U0001F600";
  std::optional<json::Value> cut = sf::_field("tag", json::Value(tag + "more"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->as_string(), tag) << "the 200th character is the whole emoji";
}

TEST(SavedRules, TheNameRulesUnicodeFactsMatchPythonsOnEveryCodePoint) {
  // One character per code point: '-' unassigned in Python's Unicode (ICU may be newer) or a
  // surrogate, '1' a letter or number, '0' anything else; then the code points whose full capital
  // is one other character, with it.
  const std::string script =
      "import sys,unicodedata as u\n"
      "f=[];up=[]\n"
      "for c in range(0x110000):\n"
      " k=u.category(chr(c))\n"
      " if k in('Cn','Cs'): f.append('-'); continue\n"
      " f.append('1' if k[0] in 'LN' else '0')\n"
      " x=chr(c).upper()\n"
      " if len(x)==1 and x!=chr(c): up.append('%x:%x'%(c,ord(x)))\n"
      "sys.stdout.write(''.join(f)+'\\n'+' '.join(up)+'\\n')\n";
  std::string out = run_capture({"python3", "-c", script});
  size_t nl = out.find('\n');
  // With one character for each code point, the newline sits at index 0x110000, and out[c] is then
  // the class of code point c.
  ASSERT_EQ(nl, 0x110000u);
  std::map<uint32_t, uint32_t> ups;
  std::istringstream in(out.substr(nl + 1));
  std::string pair;
  while (in >> pair) {
    size_t colon = pair.find(':');
    ups[uint32_t(std::stoul(pair.substr(0, colon), nullptr, 16))] = uint32_t(std::stoul(pair.substr(colon + 1), nullptr, 16));
  }
  ASSERT_GT(ups.size(), 1000u);
  size_t wrong_class = 0, wrong_upper = 0;
  for (uint32_t c = 0; c < 0x110000; ++c) {
    // An unassigned code point or a surrogate is skipped for its capital too, not only for its
    // class.
    if (out[c] == '-') continue;
    // The counter grows on each mismatch, but only the first five are printed; the totals checked
    // after the loop still fail the test.
    if (core::unicode::letter_or_number(c) != (out[c] == '1') && wrong_class++ < 5) ADD_FAILURE() << std::hex << c << " class";
    auto it = ups.find(c);
    // A code point missing from the map must be its own capital. That covers those whose full
    // capital is several characters, as ß becomes SS in Python.
    uint32_t want = it == ups.end() ? c : it->second;
    if (core::unicode::upper_one(c) != want && wrong_upper++ < 5) ADD_FAILURE() << std::hex << c << " upper";
  }
  EXPECT_EQ(wrong_class, 0u);
  EXPECT_EQ(wrong_upper, 0u);
  // Both letters have capitals of two characters, so the fold leaves them alone, while ǆ has a
  // single one and changes.
  EXPECT_EQ(sf::_fold("ᾀß"), "ᾀß");
  EXPECT_EQ(sf::_fold("Run ǆ"), "RUN Ǆ");
}

}  // namespace
}  // namespace pelorin::runs_test

namespace pelorin::runs_test {
namespace {

// The names the page's sameRunName is checked on (tests/web/sessions.test.js): the server's stem
// of each, and whether two names are one run by the server's fold.
TEST(SavedRules, TheNameTableThePageSharesCleansAndFoldsAsTheServerDoes) {
  // "stems" holds pairs of a name and its stem; "same" holds two names and whether they are one
  // run.
  json::Value table = json::parse(slurp(std::string(PELORIN_SOURCE_DIR) + "/tests/app/runs/parity/names.json"));
  for (const auto& pair : table.get("stems")->as_array()) {
    const std::string& name = pair.as_array()[0].as_string();
    SCOPED_TRACE(name);
    std::string p = sf::_session_file(name, std::string("/f"));
    EXPECT_EQ(p, "/f/" + pair.as_array()[1].as_string() + ".json");
  }
  for (const auto& c : table.get("same")->as_array()) {
    const std::string &a = c.as_array()[0].as_string(), &b = c.as_array()[1].as_string();
    SCOPED_TRACE(a + " | " + b);
    bool same = false;
    try {
      // A refusal of either name means "not the same", so two names that are both refused are not
      // one run, even when they are spelled alike.
      same = sf::_fold(sf::_session_file(a, std::string("/f"))) == sf::_fold(sf::_session_file(b, std::string("/f")));
    } catch (const core::Refusal&) {
      same = false;
    }
    EXPECT_EQ(same, c.as_array()[2].as_bool());
  }
}

}  // namespace
}  // namespace pelorin::runs_test
