// The account rows of the route table against the sales-server model: the `do` readers, the
// offered list marked stale, the chat openers, and no secret in any log.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "account/account_internal.hpp"
#include "fakes/sales_fake.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {
using fakes::lines_of;

// Each test posts to /api/account through the real route table while the account code talks to a
// fresh SalesFake. Two things are then checked from outside: the requests the model received, and
// the time stored in server::_available(), where 0.0 means the offered list was marked stale.
class AccountRoutes : public RoutesTest {
 protected:
  // The base SetUp goes first because it sets the offered list's time to 1e18, which lets a test
  // call stale() without calling fresh() beforehand. The model has to exist before its address can
  // be handed to the account code.
  void SetUp() override {
    RoutesTest::SetUp();
    account::_reset_for_tests();
    fake_ = std::make_unique<fakes::SalesFake>();
    account::_set_home(fake_->url());
    // A desktop without Telegram whose browser opener writes down what it was given.
    spit(dir() + "/bin/xdg-mime", "#!/bin/sh\nexit 0\n");
    // Each opened link is appended as one line of its own, so a test can count the lines to learn
    // how many openers have run.
    spit(dir() + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + dir() + "/opened\"\n");
    for (const char* f : {"/bin/xdg-mime", "/bin/xdg-open"})
      std::filesystem::permissions(dir() + f, std::filesystem::perms::owner_all);
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. An unset PATH is kept as empty. The sandbox's bin folder goes in front, so its two
    // scripts win while sh and the other tools are still found.
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir() + "/bin:" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    fake_.reset();
    RoutesTest::TearDown();
  }
  // Only an exact 0.0 counts as stale. The lock is taken because handlers run on threads of their
  // own.
  bool stale() {
    std::lock_guard<std::mutex> lock(server::_available_lock());
    return server::_available().at == 0.0;
  }
  // Puts back the far-off time from the base SetUp, so a stale mark seen later must come from a
  // request sent after this call.
  void fresh() {
    std::lock_guard<std::mutex> lock(server::_available_lock());
    server::_available().at = 1e18;
  }
  // Picks out the model's received requests for one path. Callers compare the size before and
  // after a post, or take back() for the latest one. Each record must have a "path" string, since
  // the result of find is used unchecked.
  json::Array asked(const std::string& path) const {
    json::Array out;
    for (auto& r : fake_->received())
      if (r.as_object().find("path")->as_string() == path) out.push_back(r);
    return out;
  }
  // Signs in without any request: the model learns an account with the token "tok-" plus the name,
  // and the same token is written to the session file. The two must match for the model to know
  // the session.
  void signed_in_as(const std::string& name) {
    fake_->account(json::Object{{"username", name}, {"password", "pass-word-1"}, {"token", "tok-" + name}});
    spit(account::_token_path(), "{\"token\": \"tok-" + name + "\"}");
  }

  std::unique_ptr<fakes::SalesFake> fake_;
  std::string path_;
};

TEST_F(AccountRoutes, GetAnswersTheStatusAndABodyNamingNoActionIsNothingToDo) {
  Reply s = get("/api/account");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"signed_in": false, "home": ")" + fake_->url() + "\"}");
  // The action name is matched exactly: other case, a space on either side, a value that isn't a
  // string and an unknown word all end in the same refusal as an empty or unparsable body.
  for (const char* body : {"", "{}", "not json", R"({"do": "IN"})", R"({"do": " in"})", R"({"do": "in "})",
                           R"({"do": 5})", R"({"do": ["in"]})", R"({"do": {"in": 1}})", R"({"do": "google"})"}) {
    SCOPED_TRACE(body);
    Reply r = post("/api/account", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "nothing to do");
    // Nothing resets the time inside this loop, so one body that marked the list stale would fail
    // here and for every body after it.
    EXPECT_FALSE(stale());
  }
}

// Every row has a field of the wrong type and gets the same 400. For the sign-in actions the list
// is stale all the same, which proves the mark is made before the fields are read; the other
// actions leave it alone.
TEST_F(AccountRoutes, TheWaysInMarkTheOfferedListStaleBeforeTheirFieldsAreRead) {
  struct Case {
    std::string body;
    bool stale;
  };
  const Case cases[] = {
      {R"({"do": "in", "username": 5, "password": "x"})", true},
      {R"({"do": "up", "password": ["x"]})", true},
      {R"({"do": "back-key", "key": 1})", true},
      {R"({"do": "back-code", "code": 123456})", true},
      {R"({"do": "google-name", "username": false})", true},
      {R"({"do": "password", "old": 1})", false},
      {R"({"do": "key-new", "label": {}})", false},
      {R"({"do": "totp-confirm", "secret": 2})", false},
      {R"({"do": "alert-open", "start": 7})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without this, the mark left by a stale row would carry over into the rows that expect none.
    fresh();
    Reply r = post("/api/account", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), server::routes::NOT_READABLE);
    EXPECT_EQ(stale(), c.stale);
  }
  EXPECT_TRUE(fake_->received().empty());  // nothing reached the sales server
}

TEST_F(AccountRoutes, AKeysIdIsReadAsAWholeNumber) {
  signed_in_as("alice");
  struct Case {
    const char* id;  // the JSON written after "id":, or "" for none
    int status;
    // The id the model must receive, or -1 when the request must be refused before anything is
    // sent.
    int64_t sent;
  };
  // A string of digits is read as its number, 12.7 is cut to 12, and a missing or null id goes out
  // as 0. A boolean, a list and the string "12.5" are not readable.
  const Case cases[] = {{"\"12\"", 400, 12}, {"12.7", 400, 12}, {"", 400, 0},      {"true", 400, -1},
                        {"\"12.5\"", 400, -1}, {"[12]", 400, -1}, {"null", 400, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t before = asked("/v1/account/keys/drop").size();
    // The object is left open here so that an id can be added; the closing brace is joined on when
    // posting. An empty id string adds no field at all, which differs from the row that sends
    // null.
    std::string body = R"({"do": "key-drop", "password": "pass-word-1")";
    if (*c.id) body += std::string(", \"id\": ") + c.id;
    Reply r = post("/api/account", body + "}");
    json::Array sent = asked("/v1/account/keys/drop");
    if (c.sent < 0) {
      EXPECT_EQ(error_of(r), server::routes::NOT_READABLE);
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    // The model has no such key: its own refusal comes back, after the id went as a number.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), "There is no such key.");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back().as_object().find("body")->as_string()).as_object().find("id")->as_int(), c.sent);
  }
}

// The password alone yields only code_needed. The second request carries a name and a code but no
// password, so the half-finished sign-in must be remembered between requests, and "Bob" and "bob"
// must mean the same account. A third request with the same code finds that half already used up.
TEST_F(AccountRoutes, ASignInWithACodeStepKeepsTheTicketInsideAndAnswersTheStatus) {
  fake_->account(json::Object{{"username", "bob"}, {"password", "pass-word-1"}, {"totp", true}});
  fresh();
  Reply half = post("/api/account", R"({"do": "in", "username": "Bob", "password": "pass-word-1"})");
  ASSERT_EQ(half.status, 200) << half.body;
  EXPECT_EQ(half.body, R"({"code_needed": true, "minutes": 5})");
  EXPECT_TRUE(stale());
  Reply in = post("/api/account", R"({"do": "in", "username": "bob", "code": "123456"})");
  ASSERT_EQ(in.status, 200) << in.body;
  json::Object s = object_of(in);
  EXPECT_TRUE(s.find("signed_in")->as_bool());
  EXPECT_EQ(s.find("account")->as_object().find("username")->as_string(), "bob");
  EXPECT_EQ(in.body.find("tok"), std::string::npos);
  Reply again = post("/api/account", R"({"do": "in", "username": "bob", "code": "123456"})");
  EXPECT_EQ(error_of(again), account::HALF_GONE);
}

// A sign-out that can't reach the server keeps the session file, so the user can try again, yet it
// still marks the offered list stale. The later out-all succeeds and removes the file.
TEST_F(AccountRoutes, SigningOutWithTheServerGoneIsRefusedAndKeepsTheSession) {
  signed_in_as("carol");
  fake_->script("/v1/account/out", {json::Object{{"close", true}}});
  fresh();
  Reply r = post("/api/account", R"({"do": "out"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), account::CANNOT_REACH);
  EXPECT_TRUE(stale());
  EXPECT_TRUE(std::filesystem::exists(account::_token_path()));
  Reply out = post("/api/account", R"({"do": "out-all"})");
  EXPECT_EQ(out.body, R"({"signed_in": false, "home": ")" + fake_->url() + "\"}");
  EXPECT_FALSE(std::filesystem::exists(account::_token_path()));
}

// The flags accept any JSON value and follow its truth: "no" and [1] count as true, while 0, "",
// {} and a missing field count as false.
TEST_F(AccountRoutes, GoogleStartReadsItsTruthsAndPassesTheListeningPort) {
  struct Case {
    const char* body;
    bool join, again;
  };
  const Case cases[] = {
      {R"({"do": "google-start", "join": "no", "password": "p", "again": 0})", true, false},
      {R"({"do": "google-start", "again": [1]})", false, true},
      {R"({"do": "google-start", "join": "", "again": {}})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fresh();
    post("/api/account", c.body);
    EXPECT_FALSE(stale());
    // back() is this row's request, since each row posts one start and the earlier rows' requests
    // stay in the model's list.
    json::Object sent = json::parse(asked("/v1/account/google/pair").back().as_object().find("body")->as_string()).as_object();
    EXPECT_EQ(sent.find("join")->as_bool(), c.join);
    EXPECT_EQ(sent.find("again")->as_bool(), c.again);
    EXPECT_GT(sent.find("port")->as_int(), 0);
  }
  EXPECT_EQ(post("/api/account", R"({"do": "google-cancel"})").body, R"({"waiting": false})");
}

TEST_F(AccountRoutes, SupportAndTheChatOpenersNeverFailTheRequest) {
  // The dropped connection shows in the reply as "reached": false with an empty qr, while the
  // status stays 200 and the chat link is still given.
  fake_->script("/v1/support", {json::Object{{"close", true}}});
  Reply s = post("/api/account", R"({"do": "support"})");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.body, R"({"telegram": ")" + account::SUPPORT_TELEGRAM() + R"(", "url": "https://t.me/)" +
                        account::SUPPORT_TELEGRAM() + R"(", "qr": "", "reached": false, "telegram_app": false})");
  EXPECT_EQ(post("/api/account", R"({"do": "support-open"})").body, R"({"ok": true, "how": "browser", "error": ""})");
  EXPECT_EQ(post("/api/account", R"({"do": "alert-open", "start": "alert_EURUSD_1p085"})").body,
            R"({"ok": true, "how": "browser", "error": ""})");
  EXPECT_EQ(post("/api/account", R"({"do": "alert-open"})").body, R"({"ok": true, "how": "browser", "error": ""})");
  // A space is not allowed in a start parameter, so this one is refused inside the reply body and
  // adds no link to the three expected below.
  EXPECT_EQ(post("/api/account", R"({"do": "alert-open", "start": "no spaces"})").body,
            R"({"ok": false, "error": "not a Telegram start parameter", "how": ""})");
  // The openers are started and left to run, so their lines land in whatever order the shells reach
  // the file: wait for all three, then compare them as a set.
  const std::string bot = "https://t.me/" + account::ALERT_BOT();
  std::vector<std::string> opened;
  // Waits at most 6000 times 10 ms, about a minute. If the lines never come, the loop just ends
  // and the comparison below fails.
  for (int i = 0; i < 6000; ++i) {
    opened = lines_of(slurp(dir() + "/opened"));
    if (opened.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> expected = {"https://t.me/" + account::SUPPORT_TELEGRAM(), bot + "?start=alert_EURUSD_1p085", bot};
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// Every action, run with marker values in every field it reads: none of them reaches the log, the
// fault reports' folder or standard error, whatever the sales server answered.
TEST_F(AccountRoutes, NoPasswordCodeKeyOrTokenReachesALog) {
  fake_->account(json::Object{{"username", "dora"}, {"password", "MARKER-pw-0"}, {"totp", true}, {"keys", 1}});
  spit(account::_token_path(), R"({"token": "MARKER-token"})");
  // The server's own error text repeats the token, so logging a failed answer word for word would
  // be caught too.
  fake_->script("/v1/account/me", {json::Object{{"status", 500}, {"body", "MARKER-token"}}});
  ::setenv("CORVANE_LOG", "1", 1);  // request lines go to standard error as well
  ::testing::internal::CaptureStderr();
  // The sign-outs come last because a successful one removes the session file, and the actions
  // before them should run with it in place.
  for (const std::string& what :
       {"in", "up", "back-key", "back-code", "ways", "key-new", "key-save", "key-drop", "totp-start", "totp-confirm",
        "totp-drop", "google-ready", "google-start", "google-poll", "google-name", "google-cancel", "google-drop",
        "password", "support", "support-open", "alert-open", "out", "out-all"}) {
    json::Object body{{"do", what}};
    // Every action gets all the fields, whether it reads them or not. The field's name is part of
    // the marker, so a leak such as MARKER-code tells which value got out.
    for (const char* f : {"username", "password", "code", "key", "label", "qr", "secret", "old", "start"})
      body.set(f, std::string("MARKER-") + f);
    body.set("words", json::Object{{"Username", "MARKER-words"}});
    post("/api/account", json::dump_compact(json::Value(body)));
  }
  get("/api/account");
  // Ends the capture before any check runs, so failure messages reach the real standard error.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("CORVANE_LOG");
  EXPECT_EQ(err.find("MARKER"), std::string::npos) << err;
  size_t looked = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) {
    if (!e.is_regular_file()) continue;
    // The opened file is skipped as well because the link for alert-open may carry the start
    // marker.
    const std::string name = e.path().filename().string();
    // The session file and the sheet hold what they are for; everything else must not.
    if (name == "account.json" || name.rfind("Pelorin recovery", 0) == 0 || name == "opened") continue;
    ++looked;
    EXPECT_EQ(slurp(e.path().string()).find("MARKER"), std::string::npos) << e.path();
  }
  // A walk that found no file to read would otherwise pass without having checked anything.
  EXPECT_GT(looked, 0u);
}

}  // namespace
}  // namespace pelorin::routes_test
