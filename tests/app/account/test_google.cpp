// Sign-in with Google against the sales-server model: readiness and its memo, pairings kept and
// pushed out, the browser's return, the claim's outcomes, naming, cancelling, attaching and
// taking Google off, and the return page through a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "account/account_google_internal.hpp"
#include "account_fixture.hpp"
#include "app/server/server_fixture.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::testing {
namespace {

// The wall clock, in seconds, that the account code reads through the hook set in SetUp. Tests
// move it by plain assignment, and it is atomic so that other threads can read it meanwhile.
std::atomic<double> g_google_wall{1800000000.0};

// Puts a settable clock and a recording opener in place of the real ones, so a test can age the
// readiness memo and see which links would have gone to a browser. The pairings are reached
// through free functions and outlive a fixture, so they are reset on both sides of each test.
class GoogleTest : public AccountTest {
 protected:
  // Guards opened, because the opener runs on whichever thread calls google_start, and one test
  // does that beside other threads. Tests read opened without the lock only while no other thread
  // is starting.
  std::mutex opened_lock;
  std::vector<std::string> opened;
  // What the opener reports back; google_start hands it on as "opened" in its answer.
  bool opener_answers = true;

  void SetUp() override {
    AccountTest::SetUp();
    account::_google_reset();
    g_google_wall = 1800000000.0;
    account::_set_google_clock([] { return g_google_wall.load(); });
    account::_set_opener([this](const std::string& url) {
      std::lock_guard g(opened_lock);
      opened.push_back(url);
      return opener_answers;
    });
  }
  void TearDown() override {
    // Cleared here as well, so a test that ends early does not leave its disk fault to the tests
    // after it.
    platform::set_fault_hook({});
    // The opener holds a pointer to this fixture, so it has to go before the fixture does.
    account::_set_opener(nullptr);
    account::_set_google_clock(nullptr);
    account::_google_reset();
    AccountTest::TearDown();
  }
  // Starts a pairing and takes its ref from the link: everything after "ref=", so ref must be the
  // last parameter. A refusal from google_start passes through to the caller.
  std::string start_ref(bool join = false, const std::string& password = {}) {
    json::Object a = account::google_start(join, 4321, password);
    const std::string url = a.find("url")->as_string();
    return url.substr(url.find("ref=") + 4);
  }
  static std::string proof(const std::string& ref) { return "proof-" + ref; }
  // Comparing the whole dumped line also catches an extra, missing or reordered field, which
  // looking up single fields would not.
  static std::string said(const json::Object& o) { return json::dump_line(o); }
};

TEST_F(GoogleTest, ReadinessIsKeptFiveMinutesAndAFailureIsNot) {
  EXPECT_TRUE(account::google_ready());
  fake().fake("google", json::Object{{"ready", false}});
  // The model now says not ready, so a true answer here can only come from the memo.
  g_google_wall = 1800000000.0 + 299;
  EXPECT_TRUE(account::google_ready()) << "kept";
  // The limit itself is already too old: 299 seconds is kept, 300 is asked again.
  g_google_wall = 1800000000.0 + 300;
  EXPECT_FALSE(account::google_ready()) << "asked again";
  EXPECT_EQ(account::_ready_cache().at, 1800000300.0);
  EXPECT_FALSE(account::_ready_cache().is);
  // A refusal answers false and keeps nothing: the next call asks again.
  g_google_wall = 1800000000.0 + 700;
  fake().fake("google", json::Object{{"ready", true}});
  fake().script("/v1/account/google/ready", json::Array{json::Object{{"status", 500}}});
  EXPECT_FALSE(account::google_ready());
  // The time is still that of the last good answer; had the failure been stored, the next call
  // would have returned false without asking.
  EXPECT_EQ(account::_ready_cache().at, 1800000300.0);
  EXPECT_TRUE(account::google_ready());
  // The four are the first call, the one at 300, the refused one and the one right after it. The
  // call at 299 adds none.
  EXPECT_EQ(asked("/v1/account/google/ready").size(), 4u);
}

TEST_F(GoogleTest, AStartSendsWhatItShouldAndOpensTheBrowser) {
  json::Object a = account::google_start(false, 4321, "secret-password");
  EXPECT_EQ(a.find("started")->as_bool(), true);
  EXPECT_EQ(a.find("opened")->as_bool(), true);
  EXPECT_EQ(a.find("minutes")->as_int(), 10);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], a.find("url")->as_string());
  // The password was passed in, but without join it goes out empty.
  EXPECT_EQ(said(body_of(asked("/v1/account/google/pair")[0])),
            R"({"join": false, "port": 4321, "password": "", "again": false})");
  EXPECT_EQ(account::_pairings().size(), 1u);
  EXPECT_FALSE(account::_pairing().secret.empty());

  // again asked with join: again goes as false.
  fake().script("/v1/account/google/pair", json::Array{json::Object{{"json", json::Object{{"ref", "r2"}, {"secret", "s"}, {"url", fake().url() + "/v1/account/google/go"}}}}});
  // A browser that does not open is no failure: the pairing starts all the same, and the caller
  // still has the url to show.
  opener_answers = false;
  a = account::google_start(true, 1, "pw", true);
  EXPECT_EQ(said(body_of(asked("/v1/account/google/pair")[1])), R"({"join": true, "port": 1, "password": "pw", "again": false})");
  EXPECT_EQ(a.find("minutes")->as_int(), 10) << "no minutes in the answer";
  EXPECT_EQ(a.find("opened")->as_bool(), false);
}

TEST_F(GoogleTest, ALinkThatIsNotTheSalesServersIsRefusedAndNotKept) {
  struct Case {
    const char* name;
    json::Object answer;
  };
  // Each answer has one thing wrong and is otherwise acceptable, so a refusal can be traced to
  // that one thing.
  const Case cases[] = {
      {"another host", {{"ref", "r"}, {"secret", "s"}, {"url", "https://elsewhere.test/v1/account/google/go"}}},
      {"another path", {{"ref", "r"}, {"secret", "s"}, {"url", fake().url() + "/v1/other"}}},
      {"no url", {{"ref", "r"}, {"secret", "s"}}},
      {"no ref", {{"secret", "s"}, {"url", fake().url() + "/v1/account/google/go"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().script("/v1/account/google/pair", json::Array{json::Object{{"json", c.answer}}});
    try {
      account::google_start();
      ADD_FAILURE() << "started";
    } catch (const core::Refusal& r) {
      EXPECT_EQ(std::string(r.what()), account::GOOGLE_NO_LINK);
    }
    // Checked in each round, so that a refused answer leaves no half-made pairing for a later poll
    // to claim.
    EXPECT_TRUE(account::_pairings().empty());
  }
  EXPECT_TRUE(opened.empty());
  // The sales server's own refusal passes unchanged.
  fake().script("/v1/account/google/pair", json::Array{json::Object{{"status", 404}}});
  // A 404 arrives as its own exception type and is not turned into the GOOGLE_NO_LINK refusal
  // above.
  EXPECT_THROW(account::google_start(), account::NoSuchRoute);
}

TEST_F(GoogleTest, ANewGoogleAccountIsNamedAndSignedIn) {
  const std::string ref = start_ref();
  EXPECT_EQ(said(account::google_poll()), R"({"waiting": true})") << "the browser has not come back";
  // The return only stores the proof with its pairing; it is the next poll that makes the claim
  // and learns that a name is wanted.
  EXPECT_TRUE(account::google_came_back(ref, proof(ref)));
  EXPECT_EQ(said(account::google_poll()), R"({"waiting": false, "name_yourself": true, "email": "trader@gmail.test"})");
  // A refused name keeps the pairing for another try.
  EXPECT_THROW(account::google_name("ab"), core::Refusal);
  json::Object s = account::google_name("Newbie");
  EXPECT_EQ(s.find("signed_in")->as_bool(), true);
  EXPECT_EQ(s.find("account")->get("username")->as_string(), "Newbie");
  EXPECT_FALSE(held().find("token")->as_string().empty());
  // Success uses the pairing up, so the poll and the late return below both find nothing to work
  // with.
  EXPECT_TRUE(account::_pairing().ref.empty());
  EXPECT_EQ(said(account::google_poll()), R"({"waiting": false, "problem": "That sign-in was not started here."})");
  EXPECT_FALSE(account::google_came_back(ref, proof(ref))) << "a finished pairing";

  // Signed out, the same Google account signs straight back in.
  account::forget();
  const std::string again = start_ref();
  ASSERT_TRUE(account::google_came_back(again, proof(again)));
  // The name is known by now, so a single poll finishes the sign-in, with no naming step between.
  s = account::google_poll();
  EXPECT_EQ(s.find("done")->as_bool(), true);
  EXPECT_EQ(s.find("account")->get("username")->as_string(), "Newbie");
  const json::Value claim = asked("/v1/account/google/claim").back();
  // The secret is read back out of the same body, so this checks its place in the request and not
  // its value.
  EXPECT_EQ(said(body_of(claim)), R"({"ref": ")" + again + R"(", "secret": ")" +
                                      body_of(claim).find("secret")->as_string() + R"(", "proof": "proof-)" + again +
                                      R"(", "two_step": true})");
}

// google_poll asks for the claim even before the browser has come back, so the scripted answer
// alone decides each case and no return is needed.
TEST_F(GoogleTest, ClaimOutcomesWithoutASession) {
  struct Case {
    const char* name;
    json::Object claim;
    std::string answer;
    // Whether the poll uses the pairing up. Waiting and naming still need it; a code step goes on
    // with the ticket instead.
    bool emptied;
  };
  const Case cases[] = {
      {"nothing set counts as waiting", {{"waiting", false}, {"token", ""}}, R"({"waiting": true})", false},
      {"a code step", {{"code_needed", true}, {"ticket", "T1"}}, R"({"waiting": false, "code_needed": true})", true},
      {"naming without an email", {{"name_yourself", 1}}, R"({"waiting": false, "name_yourself": true, "email": ""})", false},
  };
  // Drops half-finished sign-ins from before, so the ticket found at the end must come from this
  // test.
  account::_forget_halves();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_ref();
    fake().script("/v1/account/google/claim", json::Array{json::Object{{"json", c.claim}}});
    json::Object a = account::google_poll();
    EXPECT_EQ(said(a), c.answer);
    EXPECT_EQ(a.contains("signed_in"), false);
    // The first case leaves its pairing in place, so an empty ref after the second also shows that
    // an older pairing does not step in for a finished one.
    EXPECT_EQ(account::_pairing().ref.empty(), c.emptied);
  }
  // The ticket is held on this side and does not appear in the poll's answer.
  EXPECT_EQ(account::_half_held("").value_or("<none>"), "T1");
}

TEST_F(GoogleTest, AFifthPairingPushesOutTheFirstAndAReturnSwitchesBack) {
  std::vector<std::string> refs;
  for (int i = 0; i < 5; ++i) refs.push_back(start_ref());
  // The fifth start drops the oldest: refs[0] is unknown from here on, while refs[1] can still
  // come back.
  EXPECT_EQ(account::_pairings().size(), account::PAIRINGS_KEPT);
  EXPECT_FALSE(account::google_came_back(refs[0], proof(refs[0])));
  EXPECT_TRUE(account::google_came_back(refs[1], proof(refs[1])));
  // The last start had made refs[4] the current pairing. A return makes its own pairing current,
  // so the poll below claims the one whose browser came back.
  EXPECT_EQ(account::_pairing().ref, refs[1]);
  EXPECT_EQ(said(account::google_poll()).find("name_yourself") != std::string::npos, true);
}

TEST_F(GoogleTest, ReturnsThatChangeNothing) {
  const std::string ref = start_ref();
  EXPECT_FALSE(account::google_came_back("", "p"));
  EXPECT_FALSE(account::google_came_back(ref, ""));
  EXPECT_FALSE(account::google_came_back("unknown", "p"));
  // The unknown ref must not leave its proof with the current pairing either.
  EXPECT_TRUE(account::_pairing().proof.empty());
  EXPECT_TRUE(account::google_came_back(ref, std::string(300, 'p')));
  // A long proof is cut to its first 200 characters and still accepted.
  EXPECT_EQ(account::_pairing().proof, std::string(200, 'p'));
}

TEST_F(GoogleTest, CancelDropsEverything) {
  const std::string ref = start_ref();
  start_ref();
  EXPECT_EQ(said(account::google_cancel()), R"({"waiting": false})");
  EXPECT_TRUE(account::_pairings().empty());
  // This is the older of the two refs, so cancelling reaches further than the current pairing.
  EXPECT_FALSE(account::google_came_back(ref, proof(ref)));
  EXPECT_EQ(said(account::google_poll()), R"({"waiting": false, "problem": "That sign-in was not started here."})");
}

TEST_F(GoogleTest, AnAgainPairingMustComeBackAsTheSameAccount) {
  fake().account(json::Object{{"username", "held"}, {"password", "pw123456"}, {"token", "tok-held"}});
  hold(R"({"token": "tok-held", "seen": {"id": 5, "username": "held"}})");
  // The file's exact content, to show later that a refused claim writes nothing to it.
  const std::string before = fakes::slurp(session_path());
  start_ref(false);
  json::Object a = account::google_start(false, 1, {}, true);
  // The pairing remembers the id of the account held at the start, 5 here, and the claim is
  // measured against it.
  EXPECT_EQ(account::_pairing().again, 5);
  EXPECT_EQ(said(body_of(asked("/v1/account/google/pair").back())), R"({"join": false, "port": 1, "password": "", "again": true})");
  // A pairing made with again belongs to an account that already exists, so naming is turned down
  // before any request goes out.
  EXPECT_EQ(said(account::google_name("x")), R"({"problem": "That sign-in was not started here."})");
  EXPECT_TRUE(asked("/v1/account/google/name").empty()) << "not asked";
  // The claim succeeds but for account 9, not 5. Its token must not replace the held session.
  fake().script("/v1/account/google/claim",
                json::Array{json::Object{{"json", json::Object{{"token", "other"}, {"account", json::Object{{"id", 9}}}}}}});
  EXPECT_EQ(said(account::google_poll()), std::string(R"({"waiting": false, "problem": ")") + std::string(account::GOOGLE_NOT_THIS) + "\"}");
  EXPECT_EQ(fakes::slurp(session_path()), before);
  // The mismatch ends the pairing, and the plain one started before it does not take over.
  EXPECT_EQ(said(account::google_poll()), R"({"waiting": false, "problem": "That sign-in was not started here."})");
}

TEST_F(GoogleTest, ADiskThatRefusesTheSessionFailsThePollAndKeepsThePairing) {
  const std::string ref = start_ref();
  fake().script("/v1/account/google/claim",
                json::Array{json::Object{{"json", json::Object{{"token", "t"}, {"account", json::Object{{"id", 1}}}}}}});
  // Only writes to paths containing account.json fail, as on a full disk; returning 0 lets other
  // operations through.
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Write && p.find("account.json") != std::string::npos ? ENOSPC : 0;
  });
  EXPECT_THROW(account::google_poll(), core::OsError);
  platform::set_fault_hook({});
  // The claim went through but the session was not saved, so the pairing must stay or there would
  // be nothing left to poll with.
  EXPECT_EQ(account::_pairing().ref, ref);
}

TEST_F(GoogleTest, AttachingAndTakingGoogleOff) {
  fake().account(json::Object{{"username", "trader"}, {"password", "pw123456"}, {"token", "tok-1"}});
  hold(R"({"token": "tok-1"})");
  // With join the password is judged when the pairing is asked for, before any browser opens.
  EXPECT_THROW(start_ref(true, "wrong"), core::Refusal);
  const std::string ref = start_ref(true, "pw123456");
  ASSERT_TRUE(account::google_came_back(ref, proof(ref)));
  json::Object s = account::google_poll();
  EXPECT_EQ(s.find("done")->as_bool(), true);
  EXPECT_EQ(s.find("account")->get("google")->as_bool(), true);
  // Attaching needs to say which account is meant, so the pair request carries the held session's
  // token.
  EXPECT_EQ(header(asked("/v1/account/google/pair").back(), "Cookie"), "cv_session=tok-1");
  s = account::google_drop("pw123456");
  EXPECT_EQ(s.find("signed_in")->as_bool(), true);
  EXPECT_TRUE(s.find("account")->get("google")->is_null());
  EXPECT_THROW(account::google_drop("pw123456"), core::Refusal) << "not attached any more";
}

// How the calls interleave is left open, so the test asks only that they end, that nothing but a
// Refusal is thrown, and that the limit on pairings holds.
TEST_F(GoogleTest, PollsReturnsAndCancelsAtOnce) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::string> refs;
  for (int i = 0; i < 3; ++i) refs.push_back(start_ref());
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 5; ++i) {
        // Any other exception would leave the thread function and end the whole test program.
        try {
          if (t == 0) account::google_poll();
          else if (t == 1) account::google_came_back(refs[size_t(i) % refs.size()], "p");
          else if (t == 2) account::google_cancel();
          else account::google_start();
        } catch (const core::Refusal&) {  // an expired pairing is the sales server's refusal
        }
      }
    });
  // The threads spin until this is set, so they start together and their calls overlap.
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_LE(account::_pairings().size(), account::PAIRINGS_KEPT);
}

// ---- the return page with the real pairing behind it -------------------------------------------

TEST_F(GoogleTest, TheReturnPageTakesTheProofInThePersonsLanguage) {
  server::testing::LiveServer srv;
  auto done = [&](const std::string& query, const std::vector<std::string>& extra = {}) {
    return server::testing::curl(srv.base() + "/google-done" + query, extra);
  };
  // Stops just before the word with the zero-width non-joiner, so a plain search finds it.
  const std::string taken_fa = "برگرد به پلورین؛ ورود داره تموم";
  const std::string refused_en = "This sign-in was not started by the Pelorin running now.";
  std::string ref = start_ref();
  server::testing::Reply r = done("?ref=" + ref + "&proof=" + proof(ref));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(taken_fa), std::string::npos) << r.body;
  EXPECT_EQ(account::_pairing().proof, proof(ref));
  EXPECT_NE(account::google_poll().find("name_yourself"), nullptr);

  paths::set_language("en");
  EXPECT_NE(done("?ref=" + ref).body.find(refused_en), std::string::npos);
  EXPECT_NE(done("?proof=x").body.find(refused_en), std::string::npos);
  EXPECT_NE(done("?ref=never&proof=x").body.find(refused_en), std::string::npos);
  // rfind from position 0 matches only at the very start of the page, making this a test of its
  // opening.
  EXPECT_EQ(done("?ref=never&proof=x").body.rfind("<!doctype html><html lang=en dir=ltr>", 0), 0u);

  struct Host {
    const char* host;
    bool taken;
  };
  // Loopback names pass with or without a port and in either letter case. The last entry begins
  // with the loopback address but is another host, so matching only the beginning would wrongly
  // take it.
  const Host hosts[] = {{"127.0.0.1", true}, {"localhost:8123", true}, {"LOCALHOST", true}, {"[::1]:8123", true},
                        {"example.test", false}, {"127.0.0.1.example.test", false}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    // A new pairing for each host starts with an empty proof, so the check below cannot see one
    // left by the row before.
    ref = start_ref();
    r = done("?ref=" + ref + "&proof=" + proof(ref), {"-H", std::string("Host: ") + h.host});
    EXPECT_EQ(r.status, h.taken ? 200 : 403);
    EXPECT_EQ(account::_pairing().proof.empty(), !h.taken);
  }
  ref = start_ref();
  r = done("?ref=" + ref + "&proof=" + proof(ref), {"-X", "POST"});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(account::_pairing().proof.empty()) << "a POST hands nothing on";
}


// The whole page, letter for letter, in both languages and both outcomes; the Persian of the taken
// proof holds a zero-width non-joiner right after each "می".
TEST_F(GoogleTest, TheReturnPageIsWordForWord) {
  server::testing::LiveServer srv;
  auto page = [](bool fa, const std::string& heading, const std::string& sentence) {
    return std::string("<!doctype html><html lang=") + (fa ? "fa" : "en") + " dir=" + (fa ? "rtl" : "ltr") +
           "><meta charset=utf-8><title>Pelorin</title><meta name=viewport "
           "content='width=device-width,initial-scale=1'><body style='background:#0e1116;color:#e6e6e6;font:16px/1.7 "
           "system-ui,sans-serif;display:grid;place-items:center;min-height:100vh;margin:0;padding:24px'><div "
           "style='max-width:26rem;text-align:center'><h1 style='font-size:1.3rem'>" +
           heading + "</h1><p>" + sentence + "</p></div>";
  };
  std::string taken_fa = "برگرد به پلورین؛ ورود داره تموم میشه. این صفحه رو میتونی ببندی.";
  // The sentence is written without the non-joiners, which cannot be seen in source, and they are
  // put in by escape. The offset counts bytes, as "می" takes four in UTF-8.
  for (const char* word : {"میشه", "میتونی"}) {
    size_t at = taken_fa.find(word);
    ASSERT_NE(at, std::string::npos);
    taken_fa.insert(at + std::string("می").size(), "\u200c");
  }
  struct Case {
    const char* language;
    bool taken;
    std::string want;
  };
  // The order matters: the first case needs the language still unset, and the later ones set it.
  const Case cases[] = {
      {"", true, page(true, "پلورین", taken_fa)},
      {"fa", false,
       page(true, "پلورین", "این ورود رو پلورینی که الان بازه شروع نکرده. اگه مال خودت بود، دوباره از پلورین شروع کن.")},
      {"en", true, page(false, "Pelorin", "Go back to Pelorin: the sign-in is finishing. You can close this page.")},
      {"en", false,
       page(false, "Pelorin",
            "This sign-in was not started by the Pelorin running now. If it was yours, start it again in Pelorin.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.taken ? " taken" : " not taken"));
    if (*c.language) paths::set_language(c.language);  // the first case runs before any choice
    const std::string ref = start_ref();
    server::testing::Reply r =
        server::testing::curl(srv.base() + "/google-done?ref=" + ref + "&proof=" + (c.taken ? proof(ref) : ""));
    // A return that was not taken is still answered with 200; only the sentence on the page
    // differs.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

}  // namespace
}  // namespace pelorin::testing
