// Board names and runs: the shared table of folded names (the page and Python read the same file),
// and which runs a joined challenge shows.
#include "account/board.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "account/challenge.hpp"
#include "account_fixture.hpp"
#include "core/errors.hpp"

namespace pelorin {
namespace {

// Reads the file as bytes and parses it in one go. A file that cannot be opened leaves the stream
// empty, so the parser is handed an empty text.
json::Value read_json(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

TEST(BoardPlain, FoldsTheSharedTableOfNames) {
  const json::Value rows = read_json(std::string(PELORIN_SOURCE_DIR) + "/tests/data/folded_names.json");
  // Guards the loop below: a table that came back short or empty would otherwise pass without
  // comparing anything.
  ASSERT_GT(rows.as_array().size(), 10u);
  for (const json::Value& row : rows.as_array()) {
    const json::Object& r = row.as_object();
    SCOPED_TRACE(r.find("why")->as_string());
    EXPECT_EQ(board::_plain(*r.find("name")), r.find("folded")->as_string());
  }
  // The value need not be text: null folds to an empty name.
  EXPECT_EQ(board::_plain(json::Value()), "");
}

json::Object runs_of(const char* text) { return json::parse(text).as_object(); }

// Keeps order and repeats, so comparing the result checks the sequence of runs as well as who is
// in it.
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
  // A board with no maker member keeps its runs and gains those of the body whose folded name it
  // lacks; two Bobs both arrive, as body runs are compared with the board and not with each other.
  // Once a run carries a maker member, the author's name is reserved: unmarked or false runs
  // folding to it go, and the body's runs follow when no run is marked true. Entries that are not
  // objects, such as 5 and 7, are skipped.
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

// ---- against the sales-server model ----

using BoardTest = testing::AccountTest;

// Wraps a parsed reply as one scripted answer; a script can also give raw text under "body", as
// the post cases further down do.
json::Object answer(const char* text) { return json::Object{{"json", json::parse(text)}}; }

TEST_F(BoardTest, WhatIsSentForEachAction) {
  // The answers are used up in order, one per request, so the join takes the first and the three
  // calls after it get an empty object.
  fake().script("/v1/challenge", {answer(R"({"data": "x"})"), answer("{}"), answer("{}"), answer("{}")});
  // The request goes out before its reply is opened, so this refused join still counts as the
  // first of the four sent.
  EXPECT_THROW(board::join(json::Value(" 7k2m9p ")), core::Refusal);  // "x" is no challenge text
  board::began(json::Value(""));
  board::post(json::Value("abc"), json::Value(std::string(30, 'n')), {}, false);
  board::post(json::Value("abc"), json::Value("Ann"), json::Array{json::Array{1, 2, 3, 4, 1, 0.5}}, true);
  const json::Array sent = asked("/v1/challenge");
  ASSERT_EQ(sent.size(), 4u);
  // The code is trimmed and put in capitals before it is sent.
  EXPECT_EQ(json::dump_line(body_of(sent[0])), R"({"join": "7K2M9P"})");
  // Unlike join, began sends an empty code as it is.
  EXPECT_EQ(json::dump_line(body_of(sent[1])), R"({"began": ""})");
  // A name of 30 letters is cut to 24, and trades left out travel as an empty list. The begun
  // member is absent when the last argument is false.
  EXPECT_EQ(json::dump_line(body_of(sent[2])), R"({"post": "ABC", "who": ")" + std::string(24, 'n') + R"(", "trades": []})");
  EXPECT_EQ(json::dump_line(body_of(sent[3])), R"({"post": "ABC", "who": "Ann", "trades": [[1, 2, 3, 4, 1, 0.5]], "begun": true})");
  // Blanks only: refused, and nothing goes out.
  try {
    board::join(json::Value("   "));
    ADD_FAILURE() << "an empty code was sent";
  } catch (const core::Refusal& r) {
    EXPECT_STREQ(r.what(), "that is not a code");
  }
  // The count is still four, which shows the refusal came before any request.
  EXPECT_EQ(asked("/v1/challenge").size(), 4u);
  // A refused payload is never sent either.
  EXPECT_THROW(board::create(json::Object{{"symbol", "EURUSD"}}), core::Refusal);
  EXPECT_EQ(asked("/v1/challenge").size(), 4u);
}

TEST_F(BoardTest, AnswersAreReadAsTheirFieldsSay) {
  const std::string text = challenge::make(json::parse(R"({"symbol": "EURUSD", "from": 60, "to": 120, "author": "Mona",
      "runs": [{"who": "Mona", "trades": []}]})").as_object());
  struct Case {
    std::string answer;
    std::string read;
  };
  // A missing or null kept counts as true, and so does the text "false"; of these values just the
  // boolean false means not kept. A falsy why ("" or 0) is left out, while 7 comes back as the
  // text "7". Missing runs become an empty list.
  const Case posts[] = {
      {R"({"runs": [{"who": "a"}]})", R"({"runs": [{"who": "a"}], "kept": true})"},
      {R"({"kept": null, "why": ""})", R"({"runs": [], "kept": true})"},
      {R"({"kept": false, "why": "full"})", R"({"runs": [], "kept": false, "why": "full"})"},
      {R"({"kept": false, "why": 0})", R"({"runs": [], "kept": false})"},
      {R"({"kept": "false", "why": 7})", R"({"runs": [], "kept": true, "why": "7"})"},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.answer);
    fake().script("/v1/challenge", {json::Object{{"body", c.answer}}});
    EXPECT_EQ(json::dump_line(board::post(json::Value("C"), json::Value("w"), {}, false)), c.read);
  }
  fake().script("/v1/challenge", {json::Object{{"json", json::Object{{"data", text}, {"played", "true"}, {"runs", json::Array{}}}}}});
  json::Object joined = board::join(json::Value("c0de"));
  // The reply said "true" as text, which does not count as played: the field has to be a boolean.
  EXPECT_EQ(joined.find("played")->as_bool(), false);
  EXPECT_EQ(joined.find("code")->as_string(), "C0DE");
  // An empty board: the maker's run written into the challenge is the board.
  EXPECT_EQ(json::dump_line(*joined.find("runs")), R"([{"who": "Mona", "trades": []}])");
}

TEST_F(BoardTest, APlayedChallengeThroughTheModel) {
  fake().account(json::Object{{"username", "Mona"}, {"password", "pw"}, {"token", "tok-mona"}});
  fake().account(json::Object{{"username", "Bob"}, {"password", "pw"}, {"token", "tok-bob"}});
  // The held token decides whose account the following calls use, so it is swapped before Bob's
  // part begins.
  hold(R"({"token": "tok-mona"})");
  const std::string code = board::create(json::parse(R"({"symbol": "EURUSD", "from": 60, "to": 120, "title": "طلا",
      "author": "Mona", "runs": [{"who": "Mona", "trades": [[60, 90, 10, 12, 1, 1]]}]})").as_object())
                               .find("code")->as_string();
  ASSERT_EQ(code.size(), 6u);
  board::post(json::Value(code), json::Value("Mona"), json::Array{json::Array{60, 90, 10, 12, 1, 1}}, false);
  hold(R"({"token": "tok-bob"})");
  json::Object body = board::join(json::Value(code));
  EXPECT_EQ(body.find("title")->as_string(), "طلا");
  EXPECT_FALSE(body.find("played")->as_bool());
  // The board marks its maker, so the copy inside the challenge is not shown twice.
  ASSERT_EQ(body.find("runs")->as_array().size(), 1u);
  EXPECT_TRUE(body.find("runs")->as_array()[0].as_object().find("maker")->as_bool());
  // This has to come before the began call below: a post that claims to have begun is turned away
  // while the server has no record of a beginning.
  EXPECT_EQ(json::dump_line(*board::post(json::Value(code), json::Value("Bob"), {}, true).find("why")), R"("unbegun")");
  EXPECT_FALSE(board::began(json::Value(code)).find("played")->as_bool());
  json::Object posted = board::post(json::Value(code), json::Value("Bob"), json::Array{json::Array{60, 100, 10, 9, -1, 2}}, true);
  EXPECT_TRUE(posted.find("kept")->as_bool());
  EXPECT_EQ(posted.find("runs")->as_array().size(), 2u);
  // Bob's run was kept just above, so a second post for the same code is not.
  EXPECT_EQ(board::post(json::Value(code), json::Value("Bob"), {}, true).find("kept")->as_bool(), false);
  EXPECT_TRUE(board::join(json::Value(code)).find("played")->as_bool());
  try {
    board::join(json::Value("ZZZZZZ"));
    ADD_FAILURE();
  } catch (const core::Refusal& r) {
    // The server's own sentence reaches the caller as the text of the refusal.
    EXPECT_STREQ(r.what(), "No challenge has that code.");
  }
}

}  // namespace
}  // namespace pelorin
