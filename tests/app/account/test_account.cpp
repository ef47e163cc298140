// The session file, the one request, status and the support contact against the sales-server model.
#include <sys/stat.h>

#include <thread>

#include "account_fixture.hpp"
#include "settings/version.hpp"
#include "sources/net_internal.hpp"

using namespace pelorin;
using pelorin::testing::AccountTest;
using pelorin::testing::g_mono;
using pelorin::testing::g_wall;

namespace {
json::Object obj(const char* text) { return json::parse(text).as_object(); }
// Wraps a body in the form the model's script takes. Without a "status" member the answer is a
// plain success.
json::Object answer_json(const char* text) { return json::Object{{"json", json::parse(text)}}; }
}  // namespace

// ---- the session file ------------------------------------------------------------------------
TEST_F(AccountTest, AnUnusableSessionFileReadsAsNoSessionAndIsReplacedByTheNextMerge) {
  EXPECT_TRUE(held().empty());
  account::forget();  // nothing there: no failure
  // A list, a number, an object cut short, a valid object behind a byte order mark, and bytes that
  // are not UTF-8. The fourth shows that even a leading mark makes the file unusable.
  for (const char* text : {"[1, 2]", "12", "{\"token\": ", "\xEF\xBB\xBF{\"token\": \"t\"}", "\xff\xfe"}) {
    SCOPED_TRACE(text);
    hold(text);
    EXPECT_TRUE(held().empty());
    account::_keep(obj("{\"seen\": null}"));
    // The merge starts from an empty object, so nothing of the bad text survives, and a null is
    // stored as a value instead of removing its key.
    EXPECT_EQ(fakes::slurp(session_path()), "{\"seen\":null}");
  }
}

TEST_F(AccountTest, MergesKeepOtherKeysNullStaysAndTheFileIsTheOwnersOnly) {
  // With the folder gone, the first merge has to make it again before it can write.
  std::filesystem::remove_all(dir_ + "/Corvane");
  account::_keep(obj(R"({"token": "a", "other": 1})"));
  account::_keep(obj(R"({"seen": null})"));
  EXPECT_EQ(json::dump_compact(json::Value(held())), R"({"token":"a","other":1,"seen":null})");
  struct stat st;
  ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
  // The session token lies in this file, so group and others get no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::thread> writers;
  // Eight merges at once, each with its own key. A merge reads, changes and writes the whole file,
  // so two that overlapped would lose one of the keys.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([i] { account::_keep(json::Object{{"k" + std::to_string(i), i}}); });
  for (auto& w : writers) w.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(held().contains("k" + std::to_string(i))) << i;
  account::forget();
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

TEST_F(AccountTest, RememberSwallowsADiskThatRefusesWhileKeepRaises) {
  // The profile folder's place is a regular file: nothing can be made under it.
  std::filesystem::remove_all(dir_ + "/Corvane");
  // A file in the folder's place fails for root too, which taking away write permission would not.
  fakes::spit(dir_ + "/Corvane", "not a folder");
  EXPECT_NO_THROW(account::_remember(obj(R"({"seen": null})")));
  EXPECT_THROW(account::_keep(obj(R"({"seen": null})")), core::OsError);
}

// ---- the request ---------------------------------------------------------------------------
TEST_F(AccountTest, TheRequestCarriesItsHeadersAndTheCookieOnlyWithAToken) {
  // The trailing slashes must be dropped when the address is joined: the requests are looked up
  // below under exactly /v1/x.
  account::_set_home(fake().url() + "///");
  // One answer for each of the three calls below, used in order.
  fake().script("/v1/x", {answer_json("{}"), answer_json("{}"), answer_json("{}")});
  // An empty object is still a body, so this goes out as a POST of "{}". The next call has no body
  // and becomes a GET; the last has none either but names its own method.
  account::_call("/v1/x", json::Object{});
  // An empty token counts as no token: the second request must carry no cookie.
  hold(R"({"token": ""})");
  account::_call("/v1/x");
  hold(R"({"token": "tok1"})");
  account::_call("/v1/x", nullptr, "PUT");
  json::Array got = asked("/v1/x");
  // Must stop the test on failure, because the lines below index into the list.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].as_object().find("method")->as_string(), "POST");
  EXPECT_EQ(got[0].as_object().find("body")->as_string(), "{}");
  EXPECT_EQ(header(got[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(got[0], "User-Agent"), "corvane-app/1");
  EXPECT_EQ(header(got[0], "X-Pelorin-Version"), std::string(version::VERSION));
  EXPECT_EQ(header(got[0], "Cookie"), "<none>");
  EXPECT_EQ(got[1].as_object().find("method")->as_string(), "GET");
  EXPECT_EQ(header(got[1], "Content-Type"), "<none>");
  EXPECT_EQ(header(got[1], "Cookie"), "<none>");
  EXPECT_EQ(got[2].as_object().find("method")->as_string(), "PUT");
  EXPECT_EQ(header(got[2], "Cookie"), "cv_session=tok1");
}

TEST_F(AccountTest, EveryOutcomeOfAnAnswerIsAnObjectOrOneKindWithItsSentence) {
  // Ok is a returned object; the others stand for Refusal, Unauthorised, NoSuchRoute and Offline.
  enum Kind { Ok, Refused, Unauth, NoRoute, Gone };
  struct Case {
    const char* name;
    json::Object answer;
    Kind kind;
    std::string said;  // the sentence, or the object's JSON for Ok
  };
  // A 401 or 403 counts as Unauthorised only when it brings a sentence in "error"; without one it
  // is a plain refusal that names the status. A 404 is NoSuchRoute either way, with the server's
  // sentence if there is one. An empty 200 reads as an empty object, while valid JSON that is not
  // an object is unreadable.
  const Case cases[] = {
      {"object", answer_json(R"({"a": 1})"), Ok, R"({"a":1})"},
      {"empty 200", json::Object{{"body", ""}}, Ok, "{}"},
      {"a JSON list", json::Object{{"body", "[1]"}}, Refused, std::string(account::UNREADABLE)},
      {"not JSON", json::Object{{"body", "<html>"}}, Refused, std::string(account::UNREADABLE)},
      {"refusal sentence", json::Object{{"status", 400}, {"json", obj(R"({"error": "Wrong username or password."})")}},
       Refused, "Wrong username or password."},
      {"401 with sentence", json::Object{{"status", 401}, {"json", obj(R"({"error": "Session over."})")}}, Unauth,
       "Session over."},
      {"403 with sentence", json::Object{{"status", 403}, {"json", obj(R"({"error": "No."})")}}, Unauth, "No."},
      {"401 empty", json::Object{{"status", 401}, {"body", ""}}, Refused, "the server refused that (401)"},
      {"403 no error member", json::Object{{"status", 403}, {"json", obj(R"({"e": 1})")}}, Refused,
       "the server refused that (403)"},
      {"404 bare", json::Object{{"status", 404}, {"body", ""}}, NoRoute, std::string(account::NO_ROUTE)},
      {"404 with sentence", json::Object{{"status", 404}, {"json", obj(R"({"error": "Gone."})")}}, NoRoute, "Gone."},
      {"500 not JSON", json::Object{{"status", 500}, {"body", "Internal <b>error</b>"}}, Refused,
       "the server refused that (500)"},
      {"exactly the limit", json::Object{{"size", int64_t(account::ANSWER_MOST)}}, Ok, ""},
      {"one byte more", json::Object{{"size", int64_t(account::ANSWER_MOST + 1)}}, Refused,
       std::string(account::TOO_LARGE)},
      {"dropped connection", json::Object{{"close", true}}, Gone, std::string(account::CANNOT_REACH)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().script("/v1/x", {c.answer});
    // Sets the unreachable mark first, so that finding it at zero after the call proves the answer
    // cleared it.
    account::_unreachable();
    // Handlers are tried in order. core::Refusal stands last so that it cannot take a more
    // specific kind derived from it.
    try {
      json::Value got = account::_call("/v1/x");
      ASSERT_EQ(c.kind, Ok);
      if (!c.said.empty()) EXPECT_EQ(json::dump_compact(got), c.said);
      // The body at the limit is {"pad":"..."}, whose frame takes 10 bytes, so the text inside is
      // 10 shorter than ANSWER_MOST.
      if (c.said.empty()) EXPECT_EQ(got.as_object().find("pad")->as_string().size(), account::ANSWER_MOST - 10);
    } catch (const account::Unauthorised& e) {
      EXPECT_EQ(c.kind, Unauth);
      EXPECT_EQ(e.what(), c.said);
    } catch (const account::NoSuchRoute& e) {
      EXPECT_EQ(c.kind, NoRoute);
      EXPECT_EQ(e.what(), c.said);
    } catch (const account::Offline& e) {
      EXPECT_EQ(c.kind, Gone);
      EXPECT_EQ(e.what(), c.said);
    } catch (const core::Refusal& e) {
      EXPECT_EQ(c.kind, Refused);
      EXPECT_EQ(e.what(), c.said);
    }
    // Any answer, an error status too, says the server is there; only no answer leaves the mark.
    EXPECT_EQ(account::_unreachable_at() == 0.0, c.kind != Gone);
  }
}

TEST_F(AccountTest, ANothingListeningServerIsOffline) {
  // Nothing listens on this port, so the connection itself is refused. The dropped connection in
  // the table above fails later, after it was made.
  account::_set_home("http://127.0.0.1:" + std::to_string(fakes::free_port()));
  EXPECT_THROW(account::_call("/v1/x"), account::Offline);
}

TEST_F(AccountTest, SetCookieRenewsTheSessionByItsOwnRules) {
  struct Case {
    const char* name;
    std::vector<std::string> cookies;
    std::string token;  // kept afterwards
    // True if the remembered account is still an object afterwards. A new token sets it to null,
    // since it was learnt with the old one.
    bool seen_kept;
  };
  // The cookie's name is trimmed but its value is not, and the value ends at the first semicolon.
  // An empty value or a missing equals sign changes nothing, and neither does the token already
  // held.
  const Case cases[] = {
      {"spaces and attributes", {" cv_session =new1; Path=/; HttpOnly"}, "new1", false},
      {"empty value", {"cv_session=; Path=/"}, "old", true},
      {"another cookie", {"theme=dark"}, "old", true},
      {"same token", {"cv_session=old; Secure"}, "old", true},
      {"no equals sign", {"cv_session"}, "old", true},
      {"value with spaces kept as sent", {"cv_session= v 1 ;x"}, " v 1 ", false},
      {"the last one wins", {"cv_session=a", "cv_session=b"}, "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that a token renewed by the one before does not carry over.
    hold(R"({"token": "old", "seen": {"id": 7}})");
    json::Array headers;
    // Headers are a list of pairs and not an object, because Set-Cookie has to be able to appear
    // twice.
    for (const auto& v : c.cookies) headers.push_back(json::Array{"Set-Cookie", v});
    fake().script("/v1/x", {json::Object{{"json", json::Object{}}, {"headers", headers}}});
    account::_call("/v1/x");
    json::Object h = held();
    EXPECT_EQ(h.find("token")->as_string(), c.token);
    // The lookup is dereferenced, so "seen" must still be in the file even when it was cleared to
    // null.
    EXPECT_EQ(h.find("seen")->is_object(), c.seen_kept);
  }
}

// Every redirect status, to the account server itself and to another server, over http and
// https, for a request that carries nothing, one that carries the session and one that carries a
// password: only the last two are held at home, and a session comes only from home.
TEST_F(AccountTest, RedirectsKeepPasswordsAndSessionsAtHome) {
  auto ca = fakes::make_test_ca(dir_);
  // Lets the https half of the cases reach both models, whose certificates come from this test
  // authority. The last line of the test takes the trust back.
  sources::net::_trust_extra_ca(ca.ca);
  struct Sending {
    const char* name;
    bool session;  // a token is kept and goes as the cookie
    bool body;     // a password goes in a POST
  };
  const Sending sendings[] = {{"GET", false, false}, {"GET with the session", true, false}, {"POST", true, true}};
  // 2 schemes, 5 statuses, 2 destinations and 3 kinds of request make 60 cases. The bare GET is
  // followed in its 20; the other two kinds are followed at home over https, 10 more.
  for (const bool tls : {false, true}) {
    fakes::SalesFake::Options o;
    if (tls) o = {ca.cert, ca.key, ca.ca};
    start(o);
    // Same scheme and certificate as home but another port, which is enough to make it another
    // server.
    fakes::SalesFake other(o);
    for (const int status : {301, 302, 303, 307, 308})
      for (const bool same : {true, false})
        for (const Sending& s : sendings) {
          const std::string name = std::string(tls ? "https " : "http ") + std::to_string(status) +
                                   (same ? " home " : " elsewhere ") + s.name;
          SCOPED_TRACE(name);
          // Both models start each case with no requests on record, so the count of arrivals below
          // belongs to this case alone.
          fake().fake("reset");
          other.fake("reset");
          // The session has to go as well, as the case before may have left a token that would
          // turn a bare request into one with a cookie.
          account::forget();
          if (s.session) hold(R"({"token": "kept", "seen": {"id": 7}})");
          const fakes::SalesFake& there = same ? fake() : other;
          fake().script("/v1/from", {json::Object{{"status", status}, {"redirect", there.url() + "/v1/to"}}});
          // The landing page also tries to set a session, named after where it lies, so the kept
          // token shows whose cookie was accepted.
          there.script("/v1/to", {json::Object{{"json", json::Object{{"landed", true}}},
                                               {"headers", json::Array{json::Array{"Set-Cookie", "cv_session=" + std::string(same ? "home" : "stranger")}}}}});
          // A request with a session or a password needs both the same server and https. Over
          // plain http it is refused even at home: with tls false, a GET with the session gives
          // !(true) || (true && false), which is false.
          const bool followed = !(s.session || s.body) || (same && tls);
          json::Value body = s.body ? json::Value(json::Object{{"password", "hunter2"}}) : json::Value(nullptr);
          if (followed) {
            EXPECT_TRUE(account::_call("/v1/from", body).as_object().find("landed")->as_bool());
          } else {
            try {
              account::_call("/v1/from", body);
              // Reached only when the call returned although it should have refused.
              ADD_FAILURE() << "followed";
            } catch (const core::Refusal& e) {
              EXPECT_EQ(e.what(), account::SENT_ELSEWHERE);
            }
          }
          json::Array reached;
          for (auto& r : there.received())
            if (r.as_object().find("path")->as_string() == "/v1/to") reached.push_back(r);
          // For a refused redirect the target must have seen no request at all; an error raised
          // after the password had been sent would not do.
          ASSERT_EQ(reached.size(), followed ? 1u : 0u);
          if (followed) {
            // 307 and 308 repeat the method and the body; 301, 302 and 303 turn the POST into a
            // GET without one.
            const bool resent = s.body && (status == 307 || status == 308);
            EXPECT_EQ(reached[0].as_object().find("method")->as_string(), resent ? "POST" : "GET");
            EXPECT_EQ(reached[0].as_object().find("body")->as_string(), resent ? R"({"password":"hunter2"})" : "");
            // The session cookie is not sent on to the redirect's target, even when that is home
            // itself.
            EXPECT_EQ(header(reached[0], "Cookie"), "<none>");
          }
          // What account.json holds after: home's renewal, else what was kept before.
          const json::Object h = held();
          // A bare GET that lands at home gains the token "home" though nothing was held before.
          // After a stranger's answer, or a refusal, the file holds what it held: "kept" or no
          // token.
          const std::string token = followed && same ? "home" : s.session ? "kept" : "<none>";
          EXPECT_EQ(h.contains("token") ? h.find("token")->as_string() : "<none>", token);
        }
  }
  sources::net::_trust_extra_ca("");
}

// A time limit is for the whole request: a redirect does not start it again.
TEST_F(AccountTest, OneTimeLimitCoversTheRequestAndItsRedirects) {
  // Two answers of 0.8 s each take 1.6 s together, over the limit of 1.3 s, though either one
  // alone is under it.
  fake().script("/v1/a", {json::Object{{"delay", 0.8}, {"redirect", fake().url() + "/v1/b"}}});
  fake().script("/v1/b", {json::Object{{"delay", 0.8}, {"json", json::Object{}}}});
  EXPECT_THROW(account::_call("/v1/a", nullptr, {}, false, 1.3), account::Offline);
  // Each answer alone comes well within that limit.
  fake().script("/v1/b", {json::Object{{"delay", 0.8}, {"json", json::Object{}}}});
  // The control case: one delay of 0.8 s passes, so the failure above comes from the sum and not
  // from a slow model.
  EXPECT_NO_THROW(account::_call("/v1/b", nullptr, {}, false, 1.3));
}

// ---- status --------------------------------------------------------------------------------
TEST_F(AccountTest, WithoutATokenNothingIsAsked) {
  json::Object s = account::status();
  // The address is part of the answer even with no one signed in.
  EXPECT_EQ(json::dump_compact(json::Value(s)), R"({"signed_in":false,"home":")" + fake().url() + R"("})");
  EXPECT_TRUE(fake().received().empty());
}

TEST_F(AccountTest, AServerThatIsGoneGivesTheRememberedAccountAndIsNotAskedAgainFor10Seconds) {
  hold(R"({"token": "t1", "seen": {"username": "alice"}})");
  // One dropped connection is scripted for two calls of status(). The second must answer from the
  // unreachable mark, without a request, and in the same form.
  fake().script("/v1/account/me", {json::Object{{"close", true}}});
  for (int i = 0; i < 2; ++i) {
    json::Object s = account::status();
    EXPECT_TRUE(s.find("signed_in")->as_bool());
    EXPECT_TRUE(s.find("unchecked")->as_bool());
    EXPECT_EQ(s.find("account")->as_object().find("username")->as_string(), "alice");
    EXPECT_EQ(s.find("problem")->as_string(), account::CANNOT_REACH);
  }
  EXPECT_EQ(asked("/v1/account/me").size(), 1u);
  // Moves the clock by exactly the waiting time, which shows that the mark no longer holds at that
  // very moment.
  g_wall = g_wall + account::UNREACHABLE_FOR;
  // From here the model knows the token and answers the account route itself, so the result is a
  // checked one.
  fake().account(json::Object{{"username", "alice"}, {"token", "t1"}});
  json::Object s = account::status();
  EXPECT_EQ(asked("/v1/account/me").size(), 2u);
  EXPECT_FALSE(s.contains("unchecked"));
  EXPECT_TRUE(s.find("now")->is_int());
}

TEST_F(AccountTest, StatusGivesEachVerdictItsForm) {
  struct Case {
    const char* name;
    std::string held;
    json::Object answer;
    // Compared as text, so the order of the members counts too.
    std::string form;  // the answer, without home
    bool file_kept;
  };
  const std::string remembered = R"({"token": "t", "seen": {"id": 1}})";
  // A fractional "now" is cut to 17, text holding a whole number is read despite its spaces, and
  // other values give 0. The session file goes in two cases: a 401 with a sentence, and
  // "elsewhere" as a true boolean. The number 1 or the text "true" does not count, and the token
  // stays.
  const Case cases[] = {
      {"account", R"({"token": "t"})", answer_json(R"({"account": {"id": 2}, "now": 17.9})"),
       R"({"signed_in":true,"account":{"id":2},"now":17})", true},
      {"now missing", R"({"token": "t"})", answer_json(R"({"account": {"id": 2}})"),
       R"({"signed_in":true,"account":{"id":2},"now":0})", true},
      {"now as whole text", R"({"token": "t"})", answer_json(R"({"account": {"id": 2}, "now": " 42 "})"),
       R"({"signed_in":true,"account":{"id":2},"now":42})", true},
      {"now as other text", R"({"token": "t"})", answer_json(R"({"account": {"id": 2}, "now": "soon"})"),
       R"({"signed_in":true,"account":{"id":2},"now":0})", true},
      {"now a list", R"({"token": "t"})", answer_json(R"({"account": {"id": 2}, "now": [1]})"),
       R"({"signed_in":true,"account":{"id":2},"now":0})", true},
      {"401 with sentence", remembered, json::Object{{"status", 401}, {"json", obj(R"({"error": "Over."})")}},
       R"({"signed_in":false,"problem":"Over."})", false},
      {"401 without sentence", remembered, json::Object{{"status", 401}, {"body", ""}},
       R"j({"signed_in":true,"unchecked":true,"account":{"id":1},"problem":"the server refused that (401)"})j", true},
      {"500, nothing remembered", R"({"token": "t"})", json::Object{{"status", 500}, {"body", "x"}},
       R"j({"signed_in":false,"problem":"the server refused that (500)"})j", true},
      {"elsewhere", remembered, answer_json(R"({"elsewhere": true})"),
       R"({"signed_in":false,"elsewhere":true,"problem":")" + std::string(account::ELSEWHERE) + "\"}", false},
      {"elsewhere as 1", remembered, answer_json(R"({"elsewhere": 1})"),
       R"({"signed_in":false,"problem":")" + std::string(account::NOT_RECOGNISED) + "\"}", true},
      {"elsewhere as text", remembered, answer_json(R"({"elsewhere": "true"})"),
       R"({"signed_in":false,"problem":")" + std::string(account::NOT_RECOGNISED) + "\"}", true},
      {"empty account", remembered, answer_json(R"({"account": {}})"),
       R"({"signed_in":false,"problem":")" + std::string(account::NOT_RECOGNISED) + "\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.held);
    fake().script("/v1/account/me", {c.answer});
    json::Object s = account::status();
    EXPECT_EQ(s.find("home")->as_string(), fake().url());
    // Checked above and then removed, because the model's port would otherwise have to be in every
    // expected text.
    s.erase("home");
    EXPECT_EQ(json::dump_compact(json::Value(s)), c.form);
    EXPECT_EQ(std::filesystem::exists(session_path()), c.file_kept);
    EXPECT_EQ(account::_unreachable_at(), 0.0);  // the server answered: the next status asks again
  }
  // After the server's verdict the next status is signed out without a problem.
  hold(remembered);
  // This refusal with its sentence removes the file, so the second status() finds no token and has
  // no problem to tell.
  fake().script("/v1/account/me", {json::Object{{"status", 403}, {"json", obj(R"({"error": "Over."})")}}});
  account::status();
  EXPECT_EQ(json::dump_compact(json::Value(account::status())), R"({"signed_in":false,"home":")" + fake().url() + "\"}");
}

TEST_F(AccountTest, AnAnswerWithoutAnAccountClearsTheMemoButKeepsTheToken) {
  hold(R"({"token": "t", "seen": {"id": 1}})");
  // An answer of {} neither confirms the account nor ends the session: the memo becomes null, but
  // the token stays for a later check.
  fake().script("/v1/account/me", {answer_json("{}")});
  account::status();
  EXPECT_EQ(json::dump_compact(json::Value(held())), R"({"token":"t","seen":null})");
}

TEST_F(AccountTest, EarlyFollowsTheRememberedAccountOnlyWithAToken) {
  struct Case {
    const char* held;
    bool early;
  };
  // Both a token that is not empty and a remembered account are needed. The flag is judged by
  // truth, not by type: 0 is false and the text "yes" is true.
  const Case cases[] = {
      {R"({"seen": {"early": true}})", false},        {R"({"token": "t", "seen": {"early": true}})", true},
      {R"({"token": "t", "seen": {"early": 0}})", false}, {R"({"token": "t", "seen": {"early": "yes"}})", true},
      {R"({"token": "t", "seen": null})", false},     {R"({"token": "t"})", false},
      {R"({"token": "", "seen": {"early": true}})", false},
  };
  for (const Case& c : cases) {
    hold(c.held);
    EXPECT_EQ(account::is_early(), c.early) << c.held;
  }
}

// ---- support -------------------------------------------------------------------------------
TEST_F(AccountTest, TwoSupportAsksAtOnceMakeOneRequestAndTheAnswerIsKeptAnHour) {
  // The delay keeps the first request open long enough for the second thread to ask meanwhile; it
  // must then wait for that answer instead of sending its own.
  fake().script("/v1/support", {json::Object{{"delay", 0.3}, {"json", obj(R"({"telegram": "Help_Desk"})")}}});
  json::Object a, b;
  std::thread one([&] { a = account::support(); }), two([&] { b = account::support(); });
  one.join();
  two.join();
  EXPECT_EQ(asked("/v1/support").size(), 1u);
  EXPECT_EQ(json::dump_compact(json::Value(a)), json::dump_compact(json::Value(b)));
  EXPECT_EQ(json::dump_compact(json::Value(a)),
            R"({"telegram":"Help_Desk","url":"https://t.me/Help_Desk","qr":"","reached":true})");
  EXPECT_EQ(account::support_name_now(), "Help_Desk");
  // One second short of the limit, the kept answer still serves and the count stays at one.
  g_mono = g_mono + account::SUPPORT_FRESH - 1;
  account::support();
  EXPECT_EQ(asked("/v1/support").size(), 1u);
}

TEST_F(AccountTest, AMissAfterAnAnswerKeepsTheContactUnreachedForFiveMinutes) {
  json::Object first = account::support();  // the model's own contact, with its square
  EXPECT_TRUE(first.find("reached")->as_bool());
  EXPECT_FALSE(first.find("qr")->as_string().empty());
  // At exactly SUPPORT_FRESH the answer is stale, so the next call asks again and meets the
  // dropped connection.
  g_mono = g_mono + account::SUPPORT_FRESH;
  fake().script("/v1/support", {json::Object{{"close", true}}});
  json::Object missed = account::support();
  EXPECT_FALSE(missed.find("reached")->as_bool());
  // The miss changes "reached" alone: the name and the square of the last good answer are still
  // given.
  EXPECT_EQ(missed.find("qr")->as_string(), first.find("qr")->as_string());
  EXPECT_EQ(missed.find("telegram")->as_string(), "PelorinSupport");
  // After a miss the shorter SUPPORT_RETRY applies. One second before its end no request goes out;
  // the added second below brings the third.
  g_mono = g_mono + account::SUPPORT_RETRY - 1;
  account::support();
  EXPECT_EQ(asked("/v1/support").size(), 2u);
  g_mono = g_mono + 1;
  EXPECT_TRUE(account::support().find("reached")->as_bool());
  EXPECT_EQ(asked("/v1/support").size(), 3u);
}

TEST_F(AccountTest, AMissBeforeAnyAnswerGivesTheBuiltInContact) {
  // Before any answer the name is already there, and reading it does not need the server.
  EXPECT_EQ(account::support_name_now(), account::SUPPORT_TELEGRAM());
  // An error status counts as a miss just like no connection, and without an earlier answer the
  // square stays empty.
  fake().script("/v1/support", {json::Object{{"status", 500}, {"body", ""}}});
  json::Object got = account::support();
  EXPECT_EQ(json::dump_compact(json::Value(got)), R"({"telegram":")" + account::SUPPORT_TELEGRAM() +
                                                      R"(","url":"https://t.me/)" + account::SUPPORT_TELEGRAM() +
                                                      R"(","qr":"","reached":false})");
  EXPECT_EQ(account::support_name_now(), account::SUPPORT_TELEGRAM());
}

TEST_F(AccountTest, AnAnswerWithoutANameUsesTheBuiltInOneAndStillCountsAsReached) {
  // The empty name is replaced while the link beside it is taken as sent, so the two are filled in
  // separately.
  fake().script("/v1/support", {answer_json(R"({"telegram": "", "url": "https://example.test/x"})")});
  json::Object got = account::support();
  EXPECT_EQ(got.find("telegram")->as_string(), account::SUPPORT_TELEGRAM());
  EXPECT_EQ(got.find("url")->as_string(), "https://example.test/x");
  EXPECT_TRUE(got.find("reached")->as_bool());
}

// The support contact is the sales server's own word. Asked with no one signed in, a redirect is
// followed wherever it points; an answer from another host is then a miss, never the contact
// the window shows, while one reached by a redirect within the server itself is taken.
TEST_F(AccountTest, TheSupportContactIsTakenOnlyFromTheSalesServersOwnAnswers) {
  fakes::SalesFake other;
  struct Case {
    const char* name;
    bool home;
  };
  for (const Case c : {Case{"a redirect within the sales server", true}, Case{"a redirect to another host", false}}) {
    SCOPED_TRACE(c.name);
    // Forgets the contact kept from the case before; it would still be fresh, and no request would
    // be made.
    account::_reset_for_tests();
    account::forget();
    const fakes::SalesFake& there = c.home ? fake() : other;
    fake().script("/v1/support", {json::Object{{"redirect", there.url() + "/v1/landed"}}});
    // The text is the same in both cases, so the host it came from is the one thing that can
    // decide.
    there.script("/v1/landed", {answer_json(R"({"telegram": "Not_Support", "url": "https://t.me/Not_Support"})")});
    const json::Object got = account::support();
    EXPECT_EQ(got.find("telegram")->as_string(), c.home ? "Not_Support" : account::SUPPORT_TELEGRAM());
    EXPECT_EQ(got.find("reached")->as_bool(), c.home);
    EXPECT_EQ(account::support_name_now(), c.home ? "Not_Support" : account::SUPPORT_TELEGRAM());
  }
}

// ---- trust --------------------------------------------------------------------------------
// The one trust context is made once per process, and every test runs in a process of its own:
// each of these two decides what the system trusts before anything is asked.
TEST_F(AccountTest, HttpsReachesAServerWhoseRootTheSystemTrusts) {
  auto ca = fakes::make_test_ca(dir_);
  ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
  // Replaces the plain http model of SetUp with one that speaks TLS under the test authority.
  // SSL_CERT_FILE is OpenSSL's variable for the file of trusted roots.
  start({ca.cert, ca.key, ca.ca});
  fake().script("/v1/x", {answer_json(R"({"ok": true})")});
  EXPECT_TRUE(account::_call("/v1/x").as_object().find("ok")->as_bool());
}

TEST_F(AccountTest, HttpsToAServerNobodyTrustsIsOffline) {
  auto ca = fakes::make_test_ca(dir_);
  ::setenv("SSL_CERT_FILE", (dir_ + "/nothing.pem").c_str(), 1);
  // The file named above does not exist in this folder, so the test authority is unknown to the
  // client.
  start({ca.cert, ca.key, ca.ca});
  fake().script("/v1/x", {answer_json(R"({"ok": true})")});
  EXPECT_THROW(account::_call("/v1/x"), account::Offline);
  // The handshake fails before any HTTP is sent, so the model must have no request on record.
  EXPECT_TRUE(asked("/v1/x").empty());
}

// ---- the one support name -------------------------------------------------------------------
TEST(SupportName, ThePagesCopiesAreTheBuildsOneName) {
  const std::string name = account::SUPPORT_TELEGRAM();
  // The build's constant carries the leading @, the account's function gives the name without it.
  EXPECT_EQ("@" + name, build::SUPPORT_TELEGRAM);
  EXPECT_EQ(account::ALERT_BOT(), name);
  const std::string web = std::string(PELORIN_SOURCE_DIR) + "/web/";
  struct Copy {
    const char* file;
    std::string line;
  };
  // Searched for as exact text, so a change of quotes or spacing in these lines of the pages fails
  // here as well as a different name.
  const Copy copies[] = {
      {"support.js", "export const BUILT_IN = '" + name + "';"},
      {"alerts.js", "export const BOT = '@" + name + "';"},
      {"index.html", "var BOT = '@" + name + "';"},
      {"index.html", "data-raw>@" + name + "</button>"},
  };
  for (const Copy& c : copies) EXPECT_NE(fakes::slurp(web + c.file).find(c.line), std::string::npos) << c.file << ": " << c.line;
}

TEST_F(AccountTest, TheRememberedAccountFollowsTheServerAndIsRewrittenOnlyWhenItChanges) {
  hold(R"({"token": "t", "seen": {"id": 1, "early": false}})");
  const auto written = [&] { return std::filesystem::last_write_time(session_path()); };
  // The first answer equals what is remembered, the second differs in "early" alone.
  fake().script("/v1/account/me", {answer_json(R"({"account": {"id": 1, "early": false}})"),
                                    answer_json(R"({"account": {"id": 1, "early": true}})")});
  const auto before = written();
  account::status();
  // An unchanged account must not touch the file, so its modification time stays the same.
  EXPECT_EQ(written(), before);
  EXPECT_FALSE(account::is_early());
  account::status();
  // is_early() goes by the remembered account, so this shows that the second answer was written
  // back.
  EXPECT_TRUE(account::is_early());
}
