// The challenge row: make or open by the body's keys, and refusals as 400 sentences.
#include "account/account_internal.hpp"
#include "account/challenge.hpp"
#include "fakes/sales_fake.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {

using ChallengeRoutesTest = RoutesTest;

// The second post carries a full set of making keys as well as "open". Reading EURUSD back rather
// than X shows that "open" decides the case, and the data string from the first answer goes back
// in unchanged.
TEST_F(ChallengeRoutesTest, MakesThenOpensWhatItMade) {
  Reply made = post("/api/challenge", R"({"symbol": "EURUSD", "from": 60, "to": 120, "title": "آزمون"})");
  ASSERT_EQ(made.status, 200) << made.body;
  json::Object o = object_of(made);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"data", "suffix"}));
  EXPECT_EQ(o.find("suffix")->as_string(), ".cvchallenge");
  // A body that names something to open is never made, even when it could be.
  Reply opened = post("/api/challenge", R"({"symbol": "X", "from": 1, "to": 2, "open": ")" +
                                            o.find("data")->as_string() + R"("})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  json::Object body = object_of(opened);
  EXPECT_EQ(body.find("title")->as_string(), "آزمون");
  EXPECT_EQ(body.find("symbol")->as_string(), "EURUSD");
  EXPECT_EQ(body.find("kind")->as_string(), "corvane-challenge/1");
}

TEST_F(ChallengeRoutesTest, RefusalsAreSentences) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A from of 0 is answered like a missing one, although the key is there. The three "open" cases
  // show that the key's presence is enough to choose opening: null and an empty string are refused
  // as files, not passed on to making.
  const Case cases[] = {
      {R"({"open": null})", "that is not a challenge file"},
      {R"({"open": ""})", "that is not a challenge file"},
      {R"({"open": 5})", "that is not a challenge file"},
      {R"({"symbol": "EURUSD", "from": 0, "to": 600})", "a challenge needs from"},
      {R"({})", "a challenge needs symbol"},
      {R"([1])", "That was not readable."},
  };
  // The trace puts the request body into a failure message, since the expectations are shared by
  // all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post("/api/challenge", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(get("/api/challenge").status, 404);
}

// The row looks for join, then post, then began, and falls back to making a code. Each body here
// also carries keys of later steps where it can, so the recorded requests show which key won.
TEST_F(ChallengeRoutesTest, TheCodeRowTakesJoinThenPostThenBeganThenPutsUp) {
  fakes::SalesFake fake;
  account::_set_home(fake.url());
  json::Array answers;
  // Four answers match the four posts that reach the fake. Each holds a code and no data, which is
  // enough for post, began and make but turns the join into a 400.
  for (int i = 0; i < 4; ++i) answers.push_back(json::Object{{"json", json::Object{{"code", "ABCDEF"}}}});
  fake.script("/v1/challenge", answers);
  EXPECT_EQ(post("/api/challenge/code", R"({"began": "b", "post": "p", "join": "j"})").status, 400);  // no data
  EXPECT_EQ(post("/api/challenge/code", R"({"began": "b", "post": "p", "trades": null})").status, 200);
  // A began of 0 still selects the began step and goes out as an empty string. Were it skipped,
  // the body would be refused for having no symbol.
  EXPECT_EQ(post("/api/challenge/code", R"({"began": 0})").status, 200);
  Reply made = post("/api/challenge/code", R"({"symbol": "EURUSD", "from": 60, "to": 120})");
  EXPECT_EQ(made.body, R"({"code": "ABCDEF"})");
  EXPECT_EQ(error_of(post("/api/challenge/code", R"({"join": 5})")), "That was not readable.");
  EXPECT_EQ(error_of(post("/api/challenge/code", R"({"symbol": "EURUSD"})")), "a challenge needs from");
  std::vector<std::string> sent;
  for (const auto& r : fake.received()) sent.push_back(r.as_object().find("body")->as_string());
  // Six posts were made but four arrived: the numeric join and the body without from are refused
  // before anything is sent.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"join":"J"})");
  // Codes go out in upper case, a missing who becomes an empty string and null trades become an
  // empty list.
  EXPECT_EQ(sent[1], R"({"post":"P","who":"","trades":[]})");
  EXPECT_EQ(sent[2], R"({"began":""})");
  EXPECT_EQ(json::parse(sent[3]).as_object().find("make")->is_string(), true);
  account::_set_home("");
}

}  // namespace
}  // namespace pelorin::routes_test
