// Board names and runs: the shared table of folded names (the page and Python read the same file),
// and which runs a joined challenge shows.
#include "account/board.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelorin {
namespace {

json::Value read_json(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

TEST(BoardPlain, FoldsTheSharedTableOfNames) {
  const json::Value rows = read_json(std::string(PELORIN_SOURCE_DIR) + "/tests/data/folded_names.json");
  ASSERT_GT(rows.as_array().size(), 10u);
  for (const json::Value& row : rows.as_array()) {
    const json::Object& r = row.as_object();
    SCOPED_TRACE(r.find("why")->as_string());
    EXPECT_EQ(board::_plain(*r.find("name")), r.find("folded")->as_string());
  }
  EXPECT_EQ(board::_plain(json::Value()), "");
}

json::Object runs_of(const char* text) { return json::parse(text).as_object(); }

std::vector<std::string> who(const json::Array& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.as_object().find("who")->as_string());
  return out;
}

TEST(BoardRuns, TheBoardsCopyOfTheMakersRunWins) {
  struct Case {
    const char* name;
    const char* got;
    const char* body;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"an empty board takes the body's run", R"({"runs": []})", R"({"author": "Ann", "runs": [{"who": "Ann"}]})", {"Ann"}},
      {"no board at all", R"({})", R"({"runs": [{"who": "Ann"}, 5]})", {"Ann"}},
      {"unmarked board: the same name in capitals", R"({"runs": [{"who": "ANN"}, 7]})",
       R"({"runs": [{"who": "Ann"}, {"who": "Bob"}, {"who": "Bob"}]})", {"ANN", "Bob", "Bob"}},
      {"unmarked board: a zero-width space inside", "{\"runs\": [{\"who\": \"A\u200bnn\"}]}", R"({"runs": [{"who": "Ann"}]})",
       {"A\u200bnn"}},
      {"unmarked board: a Cyrillic a", "{\"runs\": [{\"who\": \"\u0430nn\"}]}", R"({"runs": [{"who": "ann"}]})", {"\u0430nn"}},
      {"a marked maker: the body's runs stay out, an impostor goes",
       R"({"runs": [{"who": "Ann", "maker": true}, {"who": " ann", "maker": false}, {"who": "Cy"}]})",
       R"({"author": "Ann", "runs": [{"who": "Ann"}]})", {"Ann", "Cy"}},
      {"all marked false: the maker's name goes, the body's runs follow",
       R"({"runs": [{"who": "ANN", "maker": false}, {"who": "Cy", "maker": false}]})",
       R"({"author": "Ann", "runs": [{"who": "Ann"}]})", {"Cy", "Ann"}},
      {"marked board and no author: every run stays",
       R"({"runs": [{"who": "Ann", "maker": false}, {"who": "Cy", "maker": 0}]})", R"({"author": "", "runs": [{"who": "Z"}]})",
       {"Ann", "Cy", "Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(who(board::_runs(runs_of(c.got), runs_of(c.body))), c.runs);
  }
}

}  // namespace
}  // namespace pelorin
