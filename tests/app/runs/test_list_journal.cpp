// The saved-run list and the journal: rows, order, what counts as unreadable, and the caches.
#include "runs_fixture.hpp"

namespace pelorin::runs_test {
namespace {

using RunList = RunsTest;
using Journal = RunsTest;

// `extra` goes between the run's symbol and its account and must end with a comma and a space, as
// in `"now": 1e6, `. Both symbols are the same here, and without `extra` the run has no clock of
// its own.
std::string run_with(std::string_view closed, std::string_view extra = "") {
  return std::string(R"({"symbol": "EURUSD", )") + std::string(extra) + R"("account": {"symbol": "EURUSD", "closed": [)" +
         std::string(closed) + "]}}";
}
// The open time is derived as 60 seconds before the close, so row(1, 100) opens at 40. Two rows
// with the same ticket and close therefore share their open time too and are parts of one
// position. `more` follows the last field directly and must begin with a comma, unlike the `extra`
// of run_with.
std::string row(int ticket, int64_t close, std::string_view more = "") {
  return R"({"ticket": )" + std::to_string(ticket) + R"(, "side": 1, "lots": 0.1, "openTime": )" +
         std::to_string(close - 60) + R"(, "closeTime": )" + std::to_string(close) + std::string(more) + "}";
}
// Keeps the order of the rows, so that comparing the names also tests the sorting.
std::vector<std::string> names_of(const json::Array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.get("name")->as_string());
  return out;
}

TEST_F(RunList, AMissingOrEmptyFolderListsNothing) {
  // Filled beforehand to show that a call with nothing to report leaves the caller's entries
  // alone.
  std::vector<std::string> skipped{"kept"};
  EXPECT_TRUE(sf::list_sessions(std::nullopt, &skipped).empty());
  std::filesystem::create_directories(runs());
  EXPECT_TRUE(sf::list_sessions(std::nullopt, &skipped).empty());
  EXPECT_EQ(skipped, std::vector<std::string>{"kept"});
}

// The files are written in the order old, new, mid, and their names sort as mid, new, old. Neither
// is the expected order, so it can come from the file times alone.
TEST_F(RunList, RowsAreNewestFirstWithTheirFields) {
  // Three rows but two positions: both rows of ticket 1 close at 1000 and so open at 940.
  put("old.json", run_with(row(1, 1000) + ", " + row(1, 1000) + ", " + row(2, 2000), R"("now": 1e6, )"));
  // A symbol of 70 letters, to be cut to 64, and a time given as text, to be read as the number
  // 1700000000.
  put("new.json", R"({"symbol": ")" + std::string(70, 'S') + R"(", "account": {"time": "1.7e9"}})");
  put("mid.json", R"({"symbol": "X", "account": {"time": -5}})");
  // Dating has to come after the writing, which sets the file's time anew. The third argument is
  // in nanoseconds: 250000000 of them make the .25 in `saved` below.
  date(file("old.json"), 1000000000, 5);
  date(file("mid.json"), 1500000000);
  date(file("new.json"), 1700000000, 250000000);
  json::Array rows = sf::list_sessions();
  ASSERT_EQ(names_of(rows), (std::vector<std::string>{"new", "mid", "old"}));
  // The whole line is compared, which fixes the order of the fields and the form of the numbers:
  // the times have a decimal point, the counts do not.
  EXPECT_EQ(json::dump_line(rows[0]), R"({"name": "new", "symbol": ")" + std::string(64, 'S') +
                                           R"(", "time": 1700000000.0, "trades": 0, "saved": 1700000000.25, "bytes": )" +
                                           std::to_string(std::filesystem::file_size(file("new.json"))) + "}");
  // A time of -5 is out of range and becomes null, yet the run stays in the list.
  EXPECT_TRUE(rows[1].get("time")->is_null());
  EXPECT_EQ(rows[2].get("trades")->as_int(), 2) << "the parts of ticket 1 are one position";
  EXPECT_EQ(rows[2].get("symbol")->as_string(), "EURUSD");
}

// Covers three kinds of file: a run, a run file that is refused and so reported in `skipped`, and
// a file that is passed over without a word, such as notes.txt or RUN.JSON with its ending in
// capitals.
TEST_F(RunList, WhatIsNoRunIsSkippedAndWarnedOnlyWhileItChanges) {
  put("good.json", R"({"symbol": "X"})");
  put("bad.json", "{not json");
  put("RUN.JSON", R"({"symbol": "X"})");
  put("notes.txt", "x");
  put("run (2).json", R"({"symbol": "X"})");  // not its own name: never read
  std::vector<std::string> skipped;
  EXPECT_EQ(names_of(sf::list_sessions(std::nullopt, &skipped)), std::vector<std::string>{"good"});
  // Sorted so that the check does not hang on the order in which the files were met.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad", "run (2)"}));
  // Two names were skipped but one warning was given: the broken text is warned of, the refused
  // name is not.
  EXPECT_EQ(warnings(), 1u);
  skipped.clear();
  sf::list_sessions(std::nullopt, &skipped);
  EXPECT_EQ(skipped.size(), 2u);
  EXPECT_EQ(warnings(), 1u) << "unchanged: answered from the cache";
  // Changes the time and leaves the content, which is enough for the stored refusal to be dropped.
  date(file("bad.json"), 1600000000);
  sf::list_sessions();
  EXPECT_EQ(warnings(), 2u) << "touched: read again";
}

// An entry is good for as long as the file's size and time stay the same; the content is not
// compared. The first half shows both sides of that rule, the second what happens when the entries
// reach their limit.
TEST_F(RunList, TheCacheTrustsOnlyAnUnchangedStampAndEmptiesWholeAtItsLimit) {
  put("a.json", R"({"symbol": "AAA"})");
  date(file("a.json"), 1600000000);
  EXPECT_EQ(sf::list_sessions()[0].get("symbol")->as_string(), "AAA");
  put("a.json", R"({"symbol": "BBB"})");  // same size
  date(file("a.json"), 1600000000);
  EXPECT_EQ(sf::list_sessions()[0].get("symbol")->as_string(), "AAA") << "same size and time: not noticed";
  // A single nanosecond makes the stamp a different one.
  date(file("a.json"), 1600000000, 1);
  EXPECT_EQ(sf::list_sessions()[0].get("symbol")->as_string(), "BBB");

  sf::_set_bounds({.listed_most = 3});
  for (const char* n : {"b", "c"}) put(std::string(n) + ".json", R"({"symbol": "X"})");
  sf::list_sessions();
  // a, b and c fill the limit exactly, and reaching it does not yet empty the cache.
  EXPECT_EQ(sf::_listed_size(), 3u);
  put("d.json", R"({"symbol": "X"})");
  sf::list_sessions();
  // The fourth file does not fit, so the cache is emptied on the way. Just the upper bound is
  // checked, because how many entries are left depends on when that happens.
  EXPECT_LE(sf::_listed_size(), 3u);
  // The limit is on what is remembered, not on what is answered: all four runs are still listed.
  EXPECT_EQ(sf::list_sessions().size(), 4u);
}

// The key `left` tells the two answers apart, so its absence is part of what is tested.
TEST_F(Journal, AMissingFolderHasNoLeftAndAnEmptyOneHas) {
  EXPECT_EQ(json::dump_line(sf::journal()), R"({"trades": [], "sessions": 0, "unreadable": 0})");
  std::filesystem::create_directories(runs());
  EXPECT_EQ(json::dump_line(sf::journal()), R"({"trades": [], "sessions": 0, "unreadable": 0, "left": 0})");
}

// The two files are named against the order of their closes: a.json holds 100 and b.json 300. Of
// the three rows in b, the one without a close time and the one with a side of 2 are dropped and
// not counted in `left`. The list in c.json counts as unreadable, while d.JSON counts as nothing
// at all.
TEST_F(Journal, RowsAreTypedAndOrderedByCloseTime) {
  put("b.json",
      R"({"symbol": "EURUSD", "account": {"symbol": "", "money": "usdt", "settings": {"balance": 10000},
          "closed": [{"ticket": 1.9, "side": "1", "lots": "0.1", "closeTime": 300, "note": ")" +
          std::string(6000, 'n') + R"(", "tag": 5, "symbol": "", "profit": "0x10", "extra": 1},
          {"ticket": 2, "side": -1, "lots": 1, "closeTime": null},
          {"ticket": 3, "side": 2, "lots": 1, "closeTime": 50}]}})");
  put("a.json", R"({"symbol": "GBPUSD", "account": {"symbol": "GBPUSD", "settings": {"currency": "eur", "balance": "10000"},
          "closed": [{"ticket": 7, "side": -1, "lots": 2, "closeTime": 100, "openTime": 40, "open": 12345}]}})");
  put("c.json", "[]");
  put("d.JSON", R"({"symbol": "X"})");
  json::Object j = sf::journal();
  EXPECT_EQ(j["sessions"].as_int(), 2);
  EXPECT_EQ(j["unreadable"].as_int(), 1);
  EXPECT_EQ(j["left"].as_int(), 0);
  const json::Array& t = j["trades"].as_array();
  ASSERT_EQ(t.size(), 2u);
  // Fields the row lacks are written as null rather than left out. The currency is raised to
  // capitals, and a balance given as text yields a null `startBalance`.
  EXPECT_EQ(json::dump_line(t[0]),
            R"({"symbol": "GBPUSD", "side": -1, "lots": 2, "open": 12345, "close": null, "openTime": 40, "closeTime": 100, )"
            R"("profit": null, "reason": null, "tag": null, "note": null, "mae": null, "mfe": null, "risk": null, )"
            R"("gross": null, "commission": null, "swap": null, "ticket": 7, "comment": null, "run": null, )"
            R"("stopWidened": null, "session": "a", "currency": "EUR", "startBalance": null})");
  const json::Value& r = t[1];
  // The row's and the account's symbols are both empty, and the run's own EURUSD does not step in
  // for them.
  EXPECT_EQ(r.get("symbol")->as_string(), "?");
  EXPECT_EQ(r.get("ticket")->as_int(), 1);
  // A figure read from text comes out as a double, hence 1.0, where the plain JSON number -1 above
  // stayed an integer.
  EXPECT_EQ(json::dump_line(*r.get("side")), "1.0");
  EXPECT_EQ(json::dump_line(*r.get("lots")), "0.1");
  EXPECT_EQ(json::dump_line(*r.get("profit")), "16.0");
  // The note of 6000 letters is cut to 5000, while the tag, being a number, is not turned into
  // text but becomes null.
  EXPECT_EQ(r.get("note")->as_string().size(), 5000u);
  EXPECT_TRUE(r.get("tag")->is_null());
  EXPECT_EQ(r.get("currency")->as_string(), "USDT");
  EXPECT_EQ(r.get("startBalance")->as_int(), 10000);
  EXPECT_EQ(r.get("session")->as_string(), "b");
}

TEST_F(Journal, TheCapKeepsTheLatestClosesAndCountsTheRest) {
  sf::_set_bounds({.journal_most = 5});
  for (int f = 0; f < 4; ++f) {
    std::string rows;
    // Sixteen rows over four files, with closes from 1000 to 1150 in steps of 10. With a cap of 5
    // those from 1110 to 1150 stay and 11 are left out, so the cap applies to all files together
    // and not to each.
    for (int i = 0; i < 4; ++i) rows += (i ? ", " : "") + row(i + 1, 1000 + 10 * (4 * f + i));
    put("r" + std::to_string(f) + ".json", run_with(rows));
  }
  json::Object j = sf::journal();
  EXPECT_EQ(j["left"].as_int(), 11);
  const json::Array& t = j["trades"].as_array();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.front().get("closeTime")->as_int(), 1110);
  EXPECT_EQ(t.back().get("closeTime")->as_int(), 1150);
}

TEST_F(Journal, TheCacheRereadsAChangedFileAndRespectsItsRowBound) {
  put("a.json", run_with(row(1, 100)));
  date(file("a.json"), 1600000000);
  EXPECT_EQ(sf::journal()["trades"].as_array().size(), 1u);
  put("a.json", run_with(row(1, 100) + ", " + row(2, 200)));
  date(file("a.json"), 1600000000);
  EXPECT_EQ(sf::journal()["trades"].as_array().size(), 2u) << "a new size";
  // Ticket 3 in place of 2 keeps the size the same, so the new time alone must bring about the
  // second reading.
  put("a.json", run_with(row(1, 100) + ", " + row(3, 200)));
  date(file("a.json"), 1600000000, 7);
  EXPECT_EQ(sf::journal()["trades"].as_array()[1].get("ticket")->as_int(), 3) << "a new time";

  sf::_set_bounds({.journaled_rows = 3});
  put("b.json", run_with(row(1, 100) + ", " + row(2, 200)));
  sf::journal();
  EXPECT_EQ(sf::_journaled_size(), 1u) << "2 + 2 rows pass 3: emptied before b went in";
  put("c.json", run_with(row(1, 1) + ", " + row(2, 2) + ", " + row(3, 3) + ", " + row(4, 4)));
  // Eight is 2 + 2 + 4: every row is answered although the cache cannot hold them, and equal rows
  // in a.json and b.json are both kept.
  EXPECT_EQ(sf::journal()["trades"].as_array().size(), 8u);
  EXPECT_LE(sf::_journaled_size(), 1u) << "a run of 4 rows is never kept";
}

// The bound counts every entry the cache holds when a file is stored, the one it replaces too,
// and a file that is no run is an entry of no rows that spares its reading like any other.
TEST_F(Journal, TheCacheIsClearedWholeUnderEitherBound) {
  struct Case {
    const char* what;
    sf::Bounds bounds;
    size_t after_three;  // entries once a, b and bad are stored
    size_t after_change;  // once a changes and is stored again
  };
  // With room for 4 rows, a and b fill it and bad adds none, so three entries stay until the
  // changed a clears them and stands alone. With room for 6, 4 + 2 just fits. With two files at
  // most, the third one stored clears the first two, and the changed a then goes in beside it.
  const Case cases[] = {
      {"room for all", {.journaled_rows = 4}, 3, 1},  // 4 held + 2 new pass 4
      {"room to spare", {.journaled_rows = 6}, 3, 3},
      {"two files at most", {.listed_most = 2, .journaled_rows = 100}, 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The cases share one folder and one cache, so files and entries of the case before must go or
    // the counts below would include them.
    std::filesystem::remove_all(runs());
    sf::_forget_caches();
    sf::_set_bounds(k.bounds);
    put("a.json", run_with(row(1, 100) + ", " + row(2, 200)));
    put("b.json", run_with(row(1, 300) + ", " + row(2, 400)));
    put("bad.json", "{not json");
    date(file("a.json"), 1600000000);
    // The count of warnings runs on across the cases, so it is compared with its value at this
    // point.
    const size_t warned = warnings();
    EXPECT_EQ(sf::journal()["unreadable"].as_int(), 1);
    EXPECT_EQ(sf::_journaled_size(), k.after_three);
    // Tested just where all three entries are held; where bad.json may have been cleared, a second
    // call could rightly read it and warn again.
    if (k.after_three == 3) {
      sf::journal();
      EXPECT_EQ(warnings(), warned + 1) << "the stored nothing spares the read";
    }
    put("a.json", run_with(row(1, 100) + ", " + row(3, 200)));
    date(file("a.json"), 1600000000, 1);
    // With b and bad gone, a is the one file the next call has to store, so the count shows the
    // effect of that single step.
    std::filesystem::remove(file("b.json"));
    std::filesystem::remove(file("bad.json"));
    EXPECT_EQ(sf::journal()["trades"].as_array()[1].get("ticket")->as_int(), 3);
    EXPECT_EQ(sf::_journaled_size(), k.after_change) << "entries of removed files stay until a clear";
  }
}

// The list's line, the journal's rows and the question's keys come from one reading of a file,
// whichever asks first; a file that is no run is read (and warned of) once for all three.
TEST_F(RunList, OneReadingServesTheListTheJournalAndTheQuestion) {
  for (bool list_first : {true, false}) {
    SCOPED_TRACE(list_first ? "the list first" : "the journal first");
    sf::_forget_caches();
    std::filesystem::remove_all(runs());
    // The two rows of ticket 1 are one position to the list and two rows to the journal, which is
    // why 2 trades are expected from the one and 3 from the other.
    put("a.json", run_with(row(1, 100) + ", " + row(1, 100, R"(, "comment": "partial")") + ", " + row(2, 300)));
    put("bad.json", "{not json");
    std::map<std::string, int> opened;
    // Counts openings by bare file name. Returning 0 lets the operation go on as usual.
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      if (op == platform::FsOp::Open) ++opened[p.substr(p.rfind('/') + 1)];
      return 0;
    });
    const size_t warned = warnings();
    auto list = [&] {
      std::vector<std::string> skipped;
      json::Array rows = sf::list_sessions(std::nullopt, &skipped);
      EXPECT_EQ(skipped, std::vector<std::string>{"bad"});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].get("trades")->as_int(), 2);
    };
    if (list_first) list();
    EXPECT_EQ(sf::journal()["trades"].as_array().size(), 3u);
    // The keys follow from row(): closes of 100 and 300 give opens of 40 and 240. The gap between
    // two bars is the missing open price, and the empty end the missing run.
    EXPECT_EQ(sf::journal_holds({"40|100||0.1|1|1|", "240|300||0.1|1|2|", "x"}), (std::vector<bool>{true, true, false}));
    if (!list_first) list();
    // The hook refers to `opened`, which ends with this round, so it must be taken away before
    // then.
    platform::set_fault_hook({});
    EXPECT_EQ(opened["a.json"], 1);
    EXPECT_EQ(opened["bad.json"], 1);
    EXPECT_EQ(warnings(), warned + 1);
  }
}

// The keys the program gives the journal's rows are the page's own keys of the rows it reads from
// the journal's answer (numbers as JavaScript writes them, nothing for a null); rows the answer
// leaves out hold no key.
TEST_F(Journal, HeldKeysAreThePagesKeysOfTheAnsweredRows) {
  struct Case {
    const char* what;
    std::string closed;
    std::string key;
  };
  // A key is open time, close time, open price, lots, side, ticket and run, joined by bars.
  // Figures given as text are converted first, so lots of "0x10" appear as 16 and a ticket of
  // "7.9" as 7. A value of the wrong kind leaves its place empty, but the bar stays.
  const Case cases[] = {
      {"integers and a run", R"({"ticket": 7, "side": -1, "lots": 2, "closeTime": 100, "openTime": 40, "open": 12345, "run": "r1"})",
       "40|100|12345|2|-1|7|r1"},
      {"figures as text", R"({"ticket": "7.9", "side": " -1 ", "lots": "0x10", "closeTime": "1700000000", "openTime": 1.5e9, "open": 0.1})",
       "1500000000|1700000000|0.1|16|-1|7|"},
      {"small and large", R"({"ticket": 1, "side": 1, "lots": 1e-7, "closeTime": 5, "open": 1e15})", "|5|1000000000000000|1e-7|1|1|"},
      {"a fraction of a millionth", R"({"ticket": 1, "side": 1.0, "lots": 0.000001, "closeTime": 5.5, "open": -2.5})",
       "|5.5|-2.5|0.000001|1|1|"},
      {"fields of the wrong kind", R"({"ticket": 1, "side": 1, "lots": 1, "closeTime": 5, "openTime": "x", "open": true, "run": 5})",
       "|5||1|1|1|"},
  };
  std::filesystem::create_directories(runs());
  std::vector<std::string> keys;
  for (size_t i = 0; i < std::size(cases); ++i) {
    put("run" + std::to_string(i) + ".json", run_with(cases[i].closed));
    keys.push_back(cases[i].key);
  }
  // One answer for each key, in the order of the question.
  std::vector<bool> held = sf::journal_holds(keys);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(held[i]) << cases[i].what << ": " << cases[i].key;

  // The closes are 100, 1700000000, 5, 5.5 and 5, so a cap of 2 leaves the first two runs, and the
  // keys of the others are no longer held.
  sf::_set_bounds({.journal_most = 2});
  held = sf::journal_holds(keys);
  EXPECT_EQ(std::count(held.begin(), held.end(), true), 2) << "only the two latest closes are answered";
  EXPECT_TRUE(held[1]) << "the latest close";
  EXPECT_TRUE(sf::journal_holds({}).empty());
}

TEST_F(Journal, TwoThousandRunsAnswerEveryRowInOrder) {
  // In each file one close lies f before 5000 and the other f after it, so no file's rows can
  // simply be put after another's. In r0 both are 5000, a tie, which is why the order is tested
  // with "less or equal".
  for (int f = 0; f < 2000; ++f) put("r" + std::to_string(f) + ".json", run_with(row(1, 5000 - f) + ", " + row(2, 5000 + f)));
  json::Object j = sf::journal();
  EXPECT_EQ(j["sessions"].as_int(), 2000);
  const json::Array& t = j["trades"].as_array();
  ASSERT_EQ(t.size(), 4000u);
  for (size_t i = 1; i < t.size(); ++i) ASSERT_LE(t[i - 1].get("closeTime")->as_int(), t[i].get("closeTime")->as_int());
  EXPECT_EQ(json::dump_line(sf::journal()), json::dump_line(j)) << "the warm answer is the cold one";
}

}  // namespace
}  // namespace pelorin::runs_test
