// The journal's one-pass reader against the tree reader it replaced.
#include "runs_fixture.hpp"

namespace pelorin::runs_test {
namespace {

using JournalReader = RunsTest;

// A run whose account holds `closed` and `more` (text placed before "closed").
std::string acc(std::string_view closed, std::string_view more = "") {
  // The run's own symbol and its account's differ, so a reader that takes one for the other gives
  // another answer. `more` goes in straight before "closed" and must end with a comma and a space,
  // or the text is no JSON.
  return R"({"symbol": "EURUSD", "now": 1800000000, "account": {"symbol": "GBPUSD", )" + std::string(more) +
         R"("closed": [)" + std::string(closed) + "]}}";
}
// A restorable closed row with `more` fields after the ones that make it count.
std::string r(std::string_view more = "", int64_t close = 1700000000) {
  // `more` comes after the four fixed fields and gets its separator here, so it is passed without
  // a leading comma. A field it repeats is a duplicate key and, being the later one, wins:
  // r(R"("ticket": 3.7)") holds ticket 3 and then 3.7, and the second counts.
  return R"({"ticket": 3, "side": -1, "lots": 0.5, "closeTime": )" + std::to_string(close) +
         (more.empty() ? "" : ", ") + std::string(more) + "}";
}
// Lists within lists, the innermost empty: nest(2) is "[[]]". Placed by acc() inside the account
// it already stands two objects deep, so nest(510) reaches 512 levels in all and nest(511) reaches
// 513, which are the two sides of the depth limit.
std::string nest(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One file to be read by both readers. It holds no expected answer, because what the tree reader
// makes of the text is the expectation.
struct Case {
  // `name` labels a failure through SCOPED_TRACE, and `text` is the whole content of the file.
  // Both are owned strings, since many texts are put together at run time.
  std::string name, text;
};

// Builds the table of texts on which two readers are likely to part: escapes, numbers at the edge
// of their range, broken JSON, duplicate keys, values of the wrong kind and runs with too many
// rows. A new case needs just a name and a text, as the answer is worked out by the tree reader.
std::vector<Case> tricky() {
  // Raw literals leave a backslash escape for the JSON reader to undo, while ordinary literals put
  // the byte itself into the file. So "\x41" in a raw literal is a bad JSON escape of four
  // characters, but "\x01z" in an ordinary one is a single control byte and a z. The z matters
  // there: a hex digit in its place would be taken into the C++ escape.
  std::vector<Case> c = {
      {"plain", acc(r(R"("symbol": "EURUSD", "open": 108000, "close": 108050, "profit": -4.25)"))},
      {"escapes in words",
       acc(r(R"("note": "a\"b\\c\/d\b\f\n\r\t\u0000\u001f\u007f\u00e9\u0633", "tag": "\ud83d\ude42 x", "comment": "\ud800 lone", "run": "\udc00"})"))},
      {"letters outside ASCII as they are", acc(r("\"note\": \"entrée سود 🙂\", \"reason\": \"τ\""))},
      {"an escaped key", acc(R"({"\u0074icket": 3, "side": 1, "lots": 1, "close\u0054ime": 1700000000})")},
      {"NaN in an ignored field", acc(r(), R"("x": NaN, )")},
      {"Infinity in a row", acc(r(R"("mae": Infinity)"))},
      {"-Infinity at the top", R"({"symbol": "X", "y": -Infinity})"},
      {"a number past the largest double", acc(r(R"("mae": 1e400)"))},
      {"a number below the smallest", acc(r(R"("mae": 1e-400, "mfe": -1e-400)"))},
      {"sixteen digits", acc(r(R"("profit": 9999999999999999, "mae": -9999999999999999)"))},
      {"seventeen digits", acc(r(R"("profit": 10000000000000000)"))},
      {"past 64 bits", acc(r("\"x\": 123456789012345678901234567890"))},
      {"a long fraction", acc(r(R"("profit": 0.1000000000000000055511151231257827, "lots": 1.5e0, "mae": -0.0)"))},
      {"cut off in a row", acc(r()).substr(0, 80)},
      {"cut off in a string", R"({"symbol": "EURUSD", "account": {"closed": [{"note": "abc)"},
      {"no closing brace", acc(r()).substr(0, acc(r()).size() - 1)},
      {"a trailing comma in a row", acc(R"({"ticket": 1, "side": 1, "lots": 1, "closeTime": 5,})")},
      {"a trailing comma in an array", acc(r() + ",")},
      {"a trailing comma in an ignored list", acc(r(R"("x": [1, 2,])"))},
      {"extra data", acc(r()) + " {}"},
      {"white space around", "\n\t " + acc(r()) + " \r\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + acc(r())},
      {"not UTF-8", acc(r("\"note\": \"\xC0\x80\""))},
      {"a raw control character", acc(r("\"note\": \"a\x01z\""))},
      {"a bad escape", acc(r(R"("note": "\x41")"))},
      {"a short \\u escape", acc(r(R"("note": "\u12")"))},
      {"a bad pair's second half", acc(r(R"("note": "\ud800\uZZZZ")"))},
      {"no close time", acc(R"({"ticket": 1, "side": 1, "lots": 1})")},
      {"a close time of null and one out of range", acc(r("", 0) + ", " + R"({"ticket": 2, "side": 1, "lots": 1, "closeTime": null}, )" +
                                                     R"({"ticket": 4, "side": 1, "lots": 1, "closeTime": 4102444801})")},
      {"no ticket, a side of 2, lots of 0", acc(R"({"side": 1, "lots": 1, "closeTime": 5}, {"ticket": 1, "side": 2, "lots": 1, "closeTime": 5}, )"
                                                R"({"ticket": 1, "side": 1, "lots": 0, "closeTime": 5})")},
      {"figures as text", acc(R"({"ticket": "7.9", "side": " -1 ", "lots": "0x10", "closeTime": "1700000000", "profit": "1e3", )"
                              R"("mae": "", "mfe": "abc", "risk": "0b101", "gross": "\u0031", "swap": ".5", "commission": "+2."})")},
      {"fields of the wrong kind", acc(r(R"("open": true, "close": false, "profit": null, "mae": [], "mfe": {"a": 1}, "symbol": 5, "note": [1])"))},
      {"bounds", acc(r(R"("profit": 1e15, "mae": 1.0000000000000002e15, "ticket": 2147483647.5, "openTime": -1)") + ", " +
                     r(R"("ticket": 2147483648)"))},
      {"an empty row symbol takes the run's", acc(r(R"("symbol": "")"))},
      {"a long note cut inside a pair", acc(r("\"note\": \"" + std::string(4999, 'n') + "🙂🙂\", \"tag\": \"" + std::string(300, 't') + "\""))},
      {"duplicate fields: the last wins", acc(R"({"ticket": 1, "ticket": 9, "side": 1, "lots": 1, "closeTime": 5, "closeTime": 6, "note": "a", "note": 1})")},
      {"duplicate accounts: the last wins", R"({"symbol": "X", "account": {"closed": [)" + r() + R"(]}, "account": {"closed": []}})"},
      {"duplicate accounts, the last null", R"({"symbol": "X", "account": {"closed": [)" + r() + R"(]}, "account": null})"},
      {"duplicate closed lists", acc(r(), R"("closed": [{"ticket": 1, "side": 1, "lots": 1, "closeTime": 1}], )")},
      {"duplicate settings", acc(r(), R"("settings": {"balance": 5, "currency": "eur"}, "settings": {"balance": 7}, )")},
      {"settings not an object, empty", acc(r(), R"("settings": [], )")},
      {"settings not an object, full", acc(r(), R"("settings": [1], )")},
      {"money before currency", acc(r(), R"("money": "usdt", "settings": {"currency": "eur", "balance": 10000.5}, )")},
      {"currency cut and raised", acc(r(), R"("settings": {"currency": "straße-and-more-letters", "balance": "10000"}, )")},
      {"a balance of zero", acc(r(), R"("settings": {"balance": 0}, )")},
      {"a balance past the bound", acc(r(), R"("settings": {"balance": 1e16}, )")},
      {"a balance of text", acc(r(), R"("settings": {"balance": "5"}, )")},
      {"no account", R"({"symbol": "X"})"},
      {"an account of null", R"({"symbol": "X", "account": null})"},
      {"an account that is a list", R"({"symbol": "X", "account": []})"},
      {"an account that is text", R"({"symbol": "X", "account": "a"})"},
      {"closed empty-like", R"({"symbol": "X", "account": {"closed": {}}})"},
      {"closed of zero", R"({"symbol": "X", "account": {"closed": 0}})"},
      {"closed an object", R"({"symbol": "X", "account": {"closed": {"a": 1}}})"},
      {"closed text", R"({"symbol": "X", "account": {"closed": "x"}})"},
      {"a closed row that is no object", acc(r() + ", 5")},
      {"no symbol", R"({"account": {"closed": []}})"},
      {"an empty symbol", R"({"symbol": "", "account": {}})"},
      {"a symbol of a number", R"({"symbol": 1})"},
      {"a list", "[]"},
      {"text", "\"x\""},
      {"empty", ""},
      {"nested as deep as allowed", acc(r(), "\"x\": " + nest(510) + ", ")},
      {"nested one too deep", acc(r(), "\"x\": " + nest(511) + ", ")},
      {"the clock: now, time and reached",
       R"({"symbol": "X", "now": 6000, "account": {"time": 0, "reached": 3000, "closed": [)" + r("", 2000) + ", " + r("", 9000) + "]}}"},
      {"the clock from text and a bool now", R"({"symbol": "X", "now": true, "account": {"time": "5000", "closed": [)" + r("", 6000) + "]}}"},
      {"literals", acc(r(R"("stopWidened": true, "x": [null, true, false, {}, [], "", 0, -0, 0.5e-3, 1E+2])"))},
      // The last of two equal keys wins: what the first held is no part of the run.
      {"past the largest double, its key given again", acc(r(R"("mae": 1e400, "mae": 2)"))},
      {"twenty digits, its key given again", acc(r(R"("profit": 12345678901234567890, "profit": 1.5)"))},
      {"seventeen digits at the top, given again", R"({"symbol": "X", "now": 10000000000000000, "now": 6000, "account": {"closed": [)" +
                                                       r("", 2000) + "]}}"},
      {"NaN and -Infinity, given again", acc(r(R"("x": NaN, "x": 1, "y": -Infinity, "y": null)"))},
      {"a list holding one, given again", acc(r(), R"("x": [1, {"a": 1e999}], "x": [], )")},
      {"a closed row that is no object, the list given again", acc(r(), R"("closed": [5, "a"], )")},
      {"the later of two the one past the range", acc(r(R"("mae": 2, "mae": 1e400)"))},
      {"twenty digits under a key given again in another row", acc(r(R"("profit": 12345678901234567890)") + ", " + r(R"("profit": 1)"))},
      {"given again, then cut off", acc(r(R"("mae": 1e400, "mae": 2)")).substr(0, 90)},
      // What the list counts: positions, the parts of one sharing symbol, ticket and open time.
      {"an old run: close times as `time`, no open times, no row symbols",
       R"({"symbol": "EURUSD", "account": {"time": 1600000000, "closed": [{"ticket": 1, "side": 1, "lots": 1, "time": 50}, )"
       R"({"ticket": 1, "side": 1, "lots": 1, "time": 60}, {"ticket": 2, "side": -1, "lots": 2, "time": 70}]}})"},
      {"parts of positions",
       acc(r(R"("symbol": "EURUSD", "openTime": 10)") + ", " + r(R"("symbol": "EURUSD", "openTime": 10)") + ", " +
           r(R"("symbol": "GBPUSD", "openTime": 10)") + ", " + r(R"("symbol": "EURUSD", "openTime": "10")") + ", " +
           r(R"("symbol": "EURUSD", "openTime": -10)") + ", " + r(R"("ticket": 3.7, "symbol": "EURUSD")"))},
      {"a time of text, of a bool, out of range", R"({"symbol": "X", "account": {"time": " 1.7e9 "}})"},
      {"a time of a bool", R"({"symbol": "X", "account": {"time": true}})"},
      {"a time out of range", R"({"symbol": "X", "account": {"time": 4102444801}})"},
      {"a time beside an account of null", R"({"symbol": "X", "account": null, "time": 5})"},
      {"a run symbol past 64 letters", R"({"symbol": ")" + std::string(70, 'S') + R"("})"},
  };
  // More later rows than a run keeps (10000): the latest closes past the clock go.
  std::string later;
  // Close times fall from 100000 to 89996, all of them past the run's `now` of 120. The five rows
  // too many are therefore the first in the list (100000 to 99996), and a reader that dropped the
  // surplus from the end would answer differently.
  for (int i = 0; i < 10000 + 5; ++i)
    later += (i ? ", " : "") + std::string(R"({"ticket": 1, "side": 1, "lots": 1, "closeTime": )") + std::to_string(100000 - i) + "}";
  c.push_back({"more later rows than kept", R"({"symbol": "X", "now": 120, "account": {"closed": [)" + later + "]}}"});
  // More rows than a run keeps (100000): only the last ones count.
  std::string many;
  // The 100003 rows have close times that equal their place in the list, so the three that must
  // not count are those of 0, 1 and 2. Tickets go round five values and the rows have neither
  // symbol nor open time, so this great number of rows comes down to a handful of positions.
  for (int i = 0; i < 100000 + 3; ++i)
    many += (i ? "," : "") + std::string(R"({"ticket":)") + std::to_string(i % 5) + R"(,"side":1,"lots":1,"closeTime":)" +
            std::to_string(i) + "}";
  c.push_back({"more rows than a run keeps", R"({"symbol": "X", "account": {"closed": [)" + many + "]}}"});
  return c;
}

// Writes each text to a file, has both readers read it and compares everything they return. First
// they must agree on whether it is a run at all, then on the text, the rows with their keys, and
// the values the list shows.
TEST_F(JournalReader, TheOnePassReaderAnswersWhatTheTreeReaderAnswers) {
  std::filesystem::create_directories(runs());
  // Counts the cases in which both readers found a run. Without it, two readers that refused every
  // text would agree throughout and pass.
  size_t readable = 0;
  for (const Case& c : tricky()) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and both readers are then given that one path and name,
    // so they work from the same bytes.
    put("run.json", c.text);
    std::optional<sf::RunRows> fast = sf::_journal_texts(file("run.json"), "run.json");
    std::optional<sf::RunRows> tree = sf::_journal_texts_tree(file("run.json"), "run.json");
    // Has to be an ASSERT: past it the two results are either both empty or both filled, which is
    // what makes it right to look into `tree` after testing `fast` alone.
    ASSERT_EQ(fast.has_value(), tree.has_value());
    // For a refused text the agreement to refuse is the whole result, and there is nothing further
    // to compare.
    if (!fast) continue;
    ++readable;
    // Compared byte for byte, so a number written in another form or a field in another order
    // fails even where the meaning is the same.
    EXPECT_EQ(fast->text, tree->text);
    // The loop below indexes both lists by the size of one, so unequal sizes must end the test
    // here.
    ASSERT_EQ(fast->rows.size(), tree->rows.size());
    // Rows are compared place by place: the same rows in another order are a failure too.
    for (size_t i = 0; i < fast->rows.size(); ++i) {
      EXPECT_EQ(fast->rows[i].at, tree->rows[i].at);
      EXPECT_EQ(fast->rows[i].from, tree->rows[i].from);
      EXPECT_EQ(fast->rows[i].size, tree->rows[i].size);
      // Each side works out the key from its own text and its own row, so this also tests that a
      // row's figures fit the text they belong to.
      EXPECT_EQ(fast->key(fast->rows[i]), tree->key(tree->rows[i]));
    }
    // The list's line, against the tree's (its count is the reopened run's, `_positions`).
    EXPECT_EQ(json::dump_line(fast->symbol), json::dump_line(tree->symbol));
    // Dumping to a line compares the kind of a value as well as its size, since 5 and 5.0 are
    // written differently, and it copes with a null.
    EXPECT_EQ(json::dump_line(fast->time), json::dump_line(tree->time));
    EXPECT_EQ(fast->trades, tree->trades);
  }
  // A floor, not an exact count, so that cases can be added or taken out freely.
  EXPECT_GT(readable, 20u) << "the table must reach rows, not only refusals";
}

// Needs no folder of runs, so it stands outside the fixture.
TEST(JsNumber, WrittenAsJavaScriptsStringWritesIt) {
  // The pairs stand on both sides of the points where JavaScript changes its notation: 1e20 is
  // written out in full and 1e21 gets an exponent, 1e-6 is still a plain fraction and 1e-7 is not.
  // Negative zero loses its sign. 0.1 + 0.2 needs all seventeen digits, because fewer would read
  // back as another double. The largest and the smallest positive double close the range.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"}, {-0.0, "0"}, {5, "5"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"}, {1e-6, "0.000001"},
      {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"}, {9007199254740992.0, "9007199254740992"}, {-1e-300, "-1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {1700000000.0, "1700000000"}};
  for (const auto& [d, want] : cases) {
    // The function appends to what the string holds, so each number needs a fresh one.
    std::string out;
    sf::_append_js_number(out, d);
    EXPECT_EQ(out, want) << want;
  }
}

// Three names that yield no run for three different reasons: a folder, a file whose name is
// refused, and nothing at all. Each must come back as an empty result, since an exception would
// fail the test.
TEST_F(JournalReader, WhatNoReaderCanOpenIsNoRunForEither) {
  // Makes the runs folder and, inside it, a folder that bears the name of a run file.
  std::filesystem::create_directories(runs() + "/folder.json");
  // The content is a good run, so the name alone can be the reason for its refusal.
  put("a:b.json", acc(r()));  // a name that is not its own
  for (const char* f : {"folder.json", "a:b.json", "gone.json"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(sf::_journal_texts(file(f), f).has_value());
    EXPECT_FALSE(sf::_journal_texts_tree(file(f), f).has_value());
  }
}

}  // namespace
}  // namespace pelorin::runs_test
