// Reading the saved runs ahead: the list, the journal and the question answer as a cold reading
// would, each file is read once, a file changed meanwhile is read again, and the cache's bound holds.
#include <mutex>

#include "runs_fixture.hpp"
#include "warm_paused.hpp"

namespace pelorin::runs_test {
namespace {


std::string run_with(std::string_view closed) {
  return std::string(R"({"symbol": "EURUSD", "account": {"symbol": "EURUSD", "time": 9000, "closed": [)") +
         std::string(closed) + "]}}";
}
std::string row(int ticket, int64_t close) {
  return R"({"ticket": )" + std::to_string(ticket) + R"(, "side": 1, "lots": 0.1, "openTime": )" +
         std::to_string(close - 60) + R"(, "closeTime": )" + std::to_string(close) + "}";
}
std::string rows(int first, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + row(first + i, 1000 + first + i);
  return out;
}
std::string key(int ticket) {
  return std::to_string(1000 + ticket - 60) + "|" + std::to_string(1000 + ticket) + "||0.1|1|" + std::to_string(ticket) + "|";
}

// What a person is answered: the list less its file times, the journal, and which keys it holds.
struct Answers {
  std::string list, skipped, journal;
  std::vector<bool> held;
  bool operator==(const Answers&) const = default;
};
Answers answers(const std::vector<std::string>& keys) {
  Answers a;
  std::vector<std::string> skipped;
  for (const json::Value& r : sf::list_sessions(std::nullopt, &skipped)) {
    json::Object o = r.as_object();
    o.erase("saved");
    a.list += json::dump_line(o) + "\n";
  }
  std::sort(skipped.begin(), skipped.end());
  for (const auto& s : skipped) a.skipped += s + " ";
  a.journal = sf::journal_text();
  a.held = sf::journal_holds(keys);
  return a;
}

// Opens of each file by name, while alive.
struct Opens {
  std::mutex mu;
  std::map<std::string, int> by_name;
  Opens() {
    platform::set_fault_hook([this](platform::FsOp op, const std::string& p) {
      if (op == platform::FsOp::Open && p.ends_with(".json")) {
        std::lock_guard g(mu);
        ++by_name[p.substr(p.rfind('/') + 1)];
      }
      return 0;
    });
  }
  ~Opens() { platform::set_fault_hook({}); }
  std::map<std::string, int> seen() {
    std::lock_guard g(mu);
    return by_name;
  }
};

const std::vector<std::string> KEYS = {key(1), key(12), key(25), key(31), key(99)};

class WarmUp : public RunsTest {
 protected:
  // Four runs, one torn file and one with an ending that is never read.
  void put_runs() {
  put("a.json", run_with(rows(1, 3)));
  put("b.json", run_with(rows(10, 5)));
  put("c.json", run_with(rows(20, 8)));
  put("d.json", run_with(rows(30, 2)));
  const std::string whole = run_with(rows(40, 4));
  put("torn.json", whole.substr(0, whole.size() / 2));  // a save cut short
  put("other.JSON", run_with(rows(50, 1)));
  }
};

TEST_F(WarmUp, AfterItEveryAnswerIsTheColdOneAndNoFileIsReadAgain) {
  put_runs();
  const Answers cold = answers(KEYS);
  ASSERT_EQ(cold.skipped, "torn ");
  ASSERT_EQ(cold.held, (std::vector<bool>{true, true, true, true, false}));

  sf::_forget_caches();
  const size_t warned = warnings();
  Opens opens;
  sf::warm();
  const std::map<std::string, int> once{{"a.json", 1}, {"b.json", 1}, {"c.json", 1}, {"d.json", 1}, {"torn.json", 1}};
  EXPECT_EQ(opens.seen(), once) << "every run file is read ahead, once; other endings never";
  EXPECT_EQ(warnings(), warned + 1) << "the torn file is warned of by the reading ahead";
  EXPECT_EQ(answers(KEYS), cold);
  EXPECT_EQ(opens.seen(), once) << "the list, the journal and the question read nothing more";
  EXPECT_EQ(warnings(), warned + 1) << "and the torn file is not warned of again while unchanged";
}

TEST_F(WarmUp, AFileChangedWhileItRunsIsReadAgain) {
  put_runs();
  // The file the warm-up read first is saved again (one more row) when it comes to its second.
  std::vector<std::string> order;
  sf::_set_warm_hook([&](const std::string& f) {
    order.push_back(f);
    if (order.size() == 2) {
      const std::string first = order[0];
      const int from = first == "a.json" ? 1 : first == "b.json" ? 10 : first == "c.json" ? 20 : first == "d.json" ? 30 : 40;
      put(first, run_with(rows(from, 12)));
    }
  });
  sf::warm();
  sf::_set_warm_hook({});
  ASSERT_GE(order.size(), 2u);
  const Answers after = answers(KEYS);
  sf::_forget_caches();
  EXPECT_EQ(after, answers(KEYS)) << "the answers after the warm-up are a cold reading of the files as they are now";
}

// A question that comes while the warm-up is between files answers rightly; the files it read are
// not read again when the warm-up goes on.
TEST_F(WarmUp, AQuestionMidWayIsAnsweredRightAndNoFileIsReadTwice) {
  put_runs();
  const Answers cold = answers(KEYS);
  sf::_forget_caches();

  Opens opens;
  PausedWarmUp ahead(3);
  EXPECT_TRUE(ahead.held()) << "the warm-up came to its stop";
  const Answers mid = answers(KEYS);
  ahead.finish();
  EXPECT_EQ(mid, cold);
  for (const auto& [name, n] : opens.seen()) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(opens.seen().size(), 5u);
  EXPECT_EQ(answers(KEYS), cold);
}

// Keeping rows past the journal cache's row bound would empty it: the warm-up keeps the rows it
// read before the bound, and the answers stay whole.
TEST_F(WarmUp, ItStopsWhereTheCacheWouldBeEmptied) {
  for (const char* n : {"a.json", "b.json", "c.json"}) put(n, run_with(rows(n[0] == 'a' ? 1 : n[0] == 'b' ? 10 : 20, 2)));
  const Answers cold = answers(KEYS);
  sf::_forget_caches();
  sf::_set_bounds({.journaled_rows = 5});
  sf::warm();
  EXPECT_EQ(sf::_journaled_size(), 2u) << "two runs of two rows fit; the third would have emptied the cache";
  EXPECT_EQ(answers(KEYS), cold);
}

// Past the rows' bound the warm-up reads on, newest saved first, for the question's keys alone:
// once it has ended the question reads no file. Where the keys' cache fills, it stops, keeping the
// newest runs' keys and giving up none.
TEST_F(WarmUp, PastTheRowBoundItReadsOnForTheQuestionsKeysNewestFirst) {
  const std::pair<const char*, int64_t> saved[] = {{"a.json", 300}, {"b.json", 100}, {"c.json", 400}, {"d.json", 200}};
  for (const auto& [n, at] : saved) {
    put(n, run_with(rows(n[0] == 'a' ? 1 : n[0] == 'b' ? 10 : n[0] == 'c' ? 20 : 30, 2)));
    date(file(n), at);
  }
  const std::vector<std::string> keys = {key(1), key(11), key(21), key(31), key(99)};
  const std::vector<bool> want = {true, true, true, true, false};
  ASSERT_EQ(sf::journal_holds(keys), want);
  const std::vector<std::string> newest_first = {"c.json", "a.json", "d.json", "b.json"};

  struct Case {
    const char* name;
    sf::Bounds bounds;
    size_t read, keyed;  // files the warm-up came to, and kept the keys of (the first it read)
  };
  const Case cases[] = {
      {"keys for every run", {.journaled_rows = 5}, 4, 4},
      {"keys for the newest two", {.journaled_rows = 5, .keyed_rows = 5}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sf::_forget_caches();
    sf::_set_bounds(c.bounds);
    std::vector<std::string> order;
    sf::_set_warm_hook([&](const std::string& f) { order.push_back(f); });
    sf::warm();  // returns once it has read all it will
    sf::_set_warm_hook({});
    EXPECT_EQ(order, std::vector<std::string>(newest_first.begin(), newest_first.begin() + long(c.read)));
    EXPECT_EQ(sf::_journaled_size(), 2u) << "the rows of the two newest";
    EXPECT_EQ(sf::_keyed_size(), c.keyed);
    Opens opens;
    EXPECT_EQ(sf::journal_holds(keys), want);
    if (c.keyed == 4) EXPECT_TRUE(opens.seen().empty()) << "the question is answered from what was read ahead";
  }
}

TEST_F(WarmUp, AMissingFolderIsNothingToRead) {
  std::filesystem::remove_all(runs());
  sf::warm();
  EXPECT_EQ(sf::_journaled_size(), 0u);
  EXPECT_EQ(sf::_listed_size(), 0u);
}

}  // namespace
}  // namespace pelorin::runs_test
