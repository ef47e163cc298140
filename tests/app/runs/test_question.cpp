// The question which closed trades no saved run holds: answered as the journal's rows would answer
// it, from keys kept apart from the rows, so that past the rows' bound no file is read again.
#include <set>

#include "runs_fixture.hpp"

namespace pelorin::runs_test {
namespace {

using Question = RunsTest;

std::string row(int ticket, int64_t close) {
  return R"({"ticket": )" + std::to_string(ticket) + R"(, "side": 1, "lots": 0.1, "openTime": )" +
         std::to_string(close - 60) + R"(, "closeTime": )" + std::to_string(close) + "}";
}
std::string key(int ticket, int64_t close) {
  return std::to_string(close - 60) + "|" + std::to_string(close) + "||0.1|1|" + std::to_string(ticket) + "|";
}
std::string run_of(const std::vector<std::pair<int, int64_t>>& rows) {
  std::string closed;
  for (const auto& [t, c] : rows) closed += (closed.empty() ? "" : ", ") + row(t, c);
  return R"({"symbol": "EURUSD", "account": {"symbol": "EURUSD", "closed": [)" + closed + "]}}";
}

// The page's keys of the rows the journal answers: the naive model of the question.
std::set<std::string> answered_keys() {
  std::set<std::string> out;
  json::Object j = sf::journal();
  for (const json::Value& t : j["trades"].as_array())
    out.insert(key(int(t.get("ticket")->as_int()), t.get("closeTime")->as_int()));
  return out;
}

// Counts the openings of run files while it lives.
struct Opened {
  std::map<std::string, int> by_name;
  Opened() {
    platform::set_fault_hook([this](platform::FsOp op, const std::string& p) {
      if (op == platform::FsOp::Open && p.ends_with(".json")) ++by_name[p.substr(p.rfind('/') + 1)];
      return 0;
    });
  }
  ~Opened() { platform::set_fault_hook({}); }
  int all() const {
    int n = 0;
    for (const auto& [f, k] : by_name) n += k;
    return n;
  }
};

// Six runs whose close times tie across files where the journal's cut falls, and one key held
// by two runs, once inside the cut and once outside it.
class Folder6 : public Question {
 protected:
  void SetUp() override {
    Question::SetUp();
    std::filesystem::create_directories(runs());
    for (int f = 0; f < 6; ++f) {
      std::vector<std::pair<int, int64_t>> rows;
      for (int i = 0; i < 3; ++i) rows.push_back({f * 10 + i + 1, 1000 + 100 * ((f + i) % 4)});
      if (f == 0) rows.push_back({99, 1300});  // the same key as in r5, inside the cut there
      if (f == 5) rows.push_back({99, 1300});
      put("r" + std::to_string(f) + ".json", run_of(rows));
      for (const auto& [t, c] : rows) asked.push_back(key(t, c));
    }
    asked.push_back(key(7, 1000));  // in no run
  }
  std::vector<std::string> asked;
};

TEST_F(Folder6, PastTheRowBoundTheAnswersAreThoseBelowItAndNoFileIsReadAgain) {
  struct Case {
    const char* what;
    size_t journal_most;
  };
  // 20 rows, closes 1000 to 1300 five or six times each: cuts inside a run of ties and at none.
  const Case cases[] = {{"no cut", sf::JOURNAL_MOST}, {"a cut inside the ties of 1100", 13}, {"a cut inside the ties of 1200", 9},
                        {"a cut at a change of close", 11}, {"a cut between two rows of one key", 5},
                        {"one row", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sf::_set_bounds({.journal_most = c.journal_most});
    sf::_forget_caches();
    const std::set<std::string> model = answered_keys();
    std::vector<bool> want;
    for (const std::string& k : asked) want.push_back(model.count(k) > 0);
    EXPECT_EQ(sf::journal_holds(asked), want) << "below the rows' bound";

    sf::_set_bounds({.journal_most = c.journal_most, .journaled_rows = 7});
    sf::_forget_caches();
    sf::journal();
    const size_t rows_held = sf::_journaled_size();
    EXPECT_EQ(sf::journal_holds(asked), want) << "past the rows' bound, the first question";
    Opened opened;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sf::journal_holds(asked), want) << "past the rows' bound, again";
    EXPECT_EQ(opened.all(), 0) << "nothing read again";
    EXPECT_EQ(sf::_journaled_size(), rows_held) << "the rows' cache is not emptied by the question";
  }
}

// The keys' own bound gives up files one at a time, the least recently asked first and never one
// the question under way has used: a folder past it rereads only the files that do not fit.
TEST_F(Folder6, PastTheKeysBoundOnlyTheFilesThatDoNotFitAreReadAgain) {
  sf::_set_bounds({.keyed_rows = 10});  // 3 runs of 3 rows fit, r0 (4 rows) and r5 do not both
  sf::_forget_caches();
  const std::vector<bool> want = sf::journal_holds(asked);
  EXPECT_LE(sf::_keyed_rows(), 10u);
  {
    Opened opened;
    EXPECT_EQ(sf::journal_holds(asked), want);
    EXPECT_GT(opened.all(), 0);
    EXPECT_LE(opened.all(), 3) << "the kept files are not read again";
    for (const auto& [f, n] : opened.by_name) EXPECT_EQ(n, 1) << f;
  }
  Opened again;
  EXPECT_EQ(sf::journal_holds(asked), want);
  EXPECT_LE(again.all(), 3) << "and not once the question has turned over";
}

TEST_F(Question, AChangedOrRemovedRunIsAnsweredAsItIsNow) {
  std::filesystem::create_directories(runs());
  put("a.json", run_of({{1, 100}}));
  put("b.json", run_of({{2, 200}}));
  const std::vector<std::string> asked{key(1, 100), key(2, 200), key(3, 300)};
  EXPECT_EQ(sf::journal_holds(asked), (std::vector<bool>{true, true, false}));
  put("a.json", run_of({{3, 300}}));
  date(file("a.json"), 1600000000, 5);
  std::filesystem::remove(file("b.json"));
  EXPECT_EQ(sf::journal_holds(asked), (std::vector<bool>{false, false, true}));
  put("b.json", "{not json");
  EXPECT_EQ(sf::journal_holds(asked), (std::vector<bool>{false, false, true}));
  const size_t warned = warnings();
  Opened opened;
  EXPECT_EQ(sf::journal_holds(asked), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(opened.all(), 0) << "what is no run is known as such until it changes";
  EXPECT_EQ(warnings(), warned);
}

}  // namespace
}  // namespace pelorin::runs_test
