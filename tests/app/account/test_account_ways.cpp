// The ways in, recovery keys and their sheet, the authenticator, the password and signing out,
// against the sales-server model; the link check and the square's shape by tables.
#include <sys/stat.h>

#include <regex>

#include "account_fixture.hpp"
#include "settings/paths.hpp"

using namespace pelorin;
using pelorin::testing::AccountTest;

namespace {
// The text must parse to a JSON object; the scripted replies and the word table below are built
// from such literals.
json::Object obj(const char* text) { return json::parse(text).as_object(); }
// A drawing that passes plain_qr, as "the shape" in the table of squares below shows. Attribute
// order and the exact ending matter there: one space added at the end makes the same text fail.
const char* SQUARE =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges"><path fill="currentColor" d="M0 0h7v7h-7z"/></svg>)";
}  // namespace

// ---- ways in -------------------------------------------------------------------------------
TEST_F(AccountTest, APasswordStepAndACodeStepShareTheTicketOfTheFoldedName) {
  // With totp on, the right password alone does not sign in; it only earns the half step checked
  // below.
  fake().account(json::Object{{"username", "alice"}, {"password", "pass-word-1"}, {"totp", true}});
  json::Object half = account::sign_in("  Alice ", "pass-word-1");
  // Comparing the compact dump pins the whole answer, member order included, so an extra member
  // would fail here too.
  EXPECT_EQ(json::dump_compact(json::Value(half)), R"({"code_needed":true,"minutes":5})");
  ASSERT_TRUE(account::_half_held("alice"));
  EXPECT_FALSE(std::filesystem::exists(session_path()));  // no session until the code

  // An empty password together with a code selects the second step, which finds the ticket by
  // name. The code is trimmed on the way: " 123456 " is sent as "123456".
  json::Object in = account::sign_in("alice", "", " 123456 ");
  EXPECT_TRUE(in.find("signed_in")->as_bool());
  EXPECT_EQ(in.find("account")->as_object().find("username")->as_string(), "alice");
  EXPECT_FALSE(account::_half_held("alice"));
  json::Array steps = asked("/v1/account/in");
  ASSERT_EQ(steps.size(), 2u);
  // Folding applies to the name the ticket is held under, "alice". The request still carries the
  // name exactly as typed, spaces and capital included.
  EXPECT_EQ(body_of(steps[0]).find("username")->as_string(), "  Alice ");
  EXPECT_EQ(body_of(steps[0]).find("code")->as_string(), "");
  json::Object code_step = body_of(steps[1]);
  EXPECT_EQ(code_step.find("username")->as_string(), "alice");
  EXPECT_EQ(code_step.find("code")->as_string(), "123456");
  // The ticket stands in for the password in this step, and google is absent because the ticket
  // was held under a name.
  EXPECT_FALSE(code_step.contains("password"));
  EXPECT_FALSE(code_step.contains("google"));
  EXPECT_TRUE(held().find("seen")->is_object());
}

TEST_F(AccountTest, AWrongCodeKeepsTheTicketAndTheServersHalfGoneDropsIt) {
  fake().account(json::Object{{"username", "bob"}, {"password", "pass-word-1"}, {"totp", true}});
  account::sign_in("bob", "pass-word-1");
  // An ordinary refusal must leave the ticket in place, so that a mistyped code can be tried again
  // without the password.
  EXPECT_THROW(account::sign_in_code("000000", "bob"), core::Refusal);
  ASSERT_TRUE(account::_half_held("bob"));
  // The scripted reply comes before the model's own answer, so even the code 123456 meets this
  // refusal. It is the HALF_GONE sentence that makes the client drop its ticket.
  fake().script("/v1/account/in", {json::Object{{"status", 400}, {"json", json::Object{{"error", std::string(account::HALF_GONE)}}}}});
  try {
    account::sign_in_code("123456", "bob");
    // FAIL returns from the test, so a call that throws nothing cannot slip past the checks in the
    // catch.
    FAIL();
  } catch (const core::Refusal& e) {
    EXPECT_EQ(e.what(), account::HALF_GONE);
  }
  EXPECT_FALSE(account::_half_held("bob"));
  const size_t asked_before = asked("/v1/account/in").size();
  EXPECT_THROW(account::sign_in_code("123456", "bob"), core::Refusal);
  EXPECT_EQ(asked("/v1/account/in").size(), asked_before);  // refused here, nothing asked
}

TEST_F(AccountTest, ATicketlessCodeNeededIsRefusedLocallyAndTheGoogleTicketGoesUnderNoName) {
  // The reply asks for a code but carries no ticket. The minutes are passed on from the reply, 3
  // here against the 5 of the model's own answer.
  fake().script("/v1/account/in", {json::Object{{"json", obj(R"({"code_needed": true, "minutes": 3})")}}});
  EXPECT_EQ(json::dump_compact(json::Value(account::sign_in("carol", "pw"))), R"({"code_needed":true,"minutes":3})");
  // An entry holding an empty string is not the same as no entry: the half step is remembered, but
  // there is no ticket to send with a code.
  EXPECT_EQ(account::_half_held("carol"), std::optional<std::string>(""));
  try {
    account::sign_in("carol", "", "123456");
    FAIL();
  } catch (const core::Refusal& e) {
    EXPECT_EQ(e.what(), account::HALF_GONE);
  }
  // The one request is the password step; the code was turned away before anything was sent.
  EXPECT_EQ(asked("/v1/account/in").size(), 1u);

  // Two tickets are held at once, one under a name and one under the empty name, to show that a
  // code step picks the right one and leaves the other alone.
  account::_hold_half("carol", "password-ticket");
  account::_hold_half("", "google-ticket");
  fake().script("/v1/account/in", {json::Object{{"json", obj(R"({"account": {"id": 9}})")}}});
  // With no name given, the ticket under the empty name is used, and the request says google
  // instead of a username.
  account::sign_in_code("123456");
  json::Object sent = body_of(asked("/v1/account/in").back());
  EXPECT_EQ(sent.find("ticket")->as_string(), "google-ticket");
  EXPECT_TRUE(sent.find("google")->as_bool());
  EXPECT_FALSE(sent.contains("username"));
  EXPECT_EQ(account::_half_held("carol"), std::optional<std::string>("password-ticket"));
}

TEST_F(AccountTest, EveryOtherWayInKeepsTheAccountAndAnswersTheStatus) {
  json::Value made = fake().account(json::Object{{"username", "dora"}, {"password", "pass-word-1"}, {"keys", 1}, {"totp", true}});
  // The key's text is read back from the model because the second case below has to present it.
  const std::string key = made.as_object().find("keys")->as_array()[0].as_string();
  struct Case {
    const char* name;
    std::function<json::Object()> way;
  };
  // The order of the rows matters: the key sets new-pass-1, the code then sets new-pass-2, and the
  // last row signs in with new-pass-2. Moving that row up would make its password wrong.
  const Case cases[] = {
      {"sign up", [] { return account::sign_up("erin", "pass-word-2"); }},
      {"back with a key", [&] { return account::back_with_key("dora", key, "new-pass-1"); }},
      {"back with a code", [] { return account::back_with_code("dora", "123456", "new-pass-2"); }},
      {"one-step sign-in with password and code", [] { return account::sign_in("dora", "new-pass-2", " 123456 "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting first means the token checked below was earned by this way in and not left by the
    // row before.
    account::forget();
    json::Object s = c.way();
    EXPECT_TRUE(s.find("signed_in")->as_bool());
    EXPECT_FALSE(s.contains("unchecked"));
    EXPECT_FALSE(held().find("token")->as_string().empty());
  }
  // The key case runs before the code case, so the first request to this path is the key's.
  json::Object back = body_of(asked("/v1/account/back")[0]);
  EXPECT_EQ(json::dump_compact(json::Value(back)), R"({"way":"key","username":"dora","key":")" + key + R"(","password":"new-pass-1"})");
}

TEST_F(AccountTest, AWayInWhoseAnswerHasNoAccountObjectKeepsNoMemoAndStillAnswersTheStatus) {
  // The account is a string, not an object, so there is nothing to remember as seen, while the
  // cookie still comes with the reply.
  fake().script("/v1/account/new", {json::Object{{"json", obj(R"({"account": "frank"})")},
                                                 {"headers", json::Array{json::Array{"Set-Cookie", "cv_session=s1"}}}}});
  // The status is asked for after the sign-up, and here the connection closes on it. Sign-up
  // therefore returns a status with a problem in it and does not throw.
  fake().script("/v1/account/me", {json::Object{{"close", true}}});
  json::Object s = account::sign_up("frank", "pass-word-1");
  EXPECT_FALSE(s.find("signed_in")->as_bool());
  EXPECT_EQ(s.find("problem")->as_string(), account::CANNOT_REACH);
  EXPECT_TRUE(held().find("seen")->is_null());
}

TEST_F(AccountTest, ARefusalIsPassedOnInTheServersWords) {
  fake().account(json::Object{{"username", "gil"}, {"password", "pass-word-1"}});
  try {
    account::sign_in("gil", "wrong");
    FAIL();
  } catch (const core::Refusal& e) {
    // Wrapping what() in std::string makes this a comparison of text.
    EXPECT_EQ(std::string(e.what()), "Wrong username or password.");
  }
}

// ---- keys, authenticator, password, signing out ---------------------------------------------
TEST_F(AccountTest, KeysAndTheAuthenticatorComeAndGoThroughTheSession) {
  fake().account(json::Object{{"username", "hana"}, {"password", "pass-word-1"}, {"token", "tok-h"}});
  // The held token is the one the model was given, so the test starts signed in without a sign-in
  // request.
  hold(R"({"token": "tok-h"})");
  json::Object ways = account::ways_back().as_object();
  // The account was set up with neither a key nor an authenticator, and is reported as stranded.
  EXPECT_TRUE(ways.find("ways")->as_object().find("stranded")->as_bool());
  json::Object key = account::make_key("Recovery key", "pass-word-1").as_object();
  EXPECT_EQ(key.find("whole")->as_string().size(), 12u);
  // This ties the square the model sends to the shape check: a drawing that failed it would come
  // back empty.
  EXPECT_FALSE(account::plain_qr(key.find("qr")->as_string()).empty());
  EXPECT_THROW(account::make_key("Recovery key", "wrong"), core::Refusal);
  json::Object after = account::ways_back().as_object();
  const int64_t id = after.find("keys")->as_array()[0].as_object().find("id")->as_int();
  json::Object dropped = account::drop_key(id, "pass-word-1").as_object();
  // One key made and one dropped leaves 0, which also shows that the refused call with the wrong
  // password made none.
  EXPECT_EQ(dropped.find("ways")->as_object().find("keys")->as_int(), 0);
  EXPECT_EQ(body_of(asked("/v1/account/keys/drop")[0]).find("id")->as_int(), id);

  json::Object start = account::start_authenticator().as_object();
  const std::string secret = start.find("secret")->as_string();
  EXPECT_EQ(asked("/v1/account/totp/start")[0].as_object().find("body")->as_string(), "{}");
  // The secret handed out by the start step goes back with the code and the password; the
  // authenticator is on only after this call.
  json::Object on = account::confirm_authenticator(secret, "123456", "pass-word-1").as_object();
  EXPECT_TRUE(on.find("ways")->as_object().find("totp")->as_bool());
  json::Object off = account::drop_authenticator("pass-word-1").as_object();
  EXPECT_FALSE(off.find("ways")->as_object().find("totp")->as_bool());

  json::Object changed = account::change_password("pass-word-1", "pass-word-9");
  EXPECT_TRUE(changed.find("signed_in")->as_bool());
  // Changing the password leaves this session's token as it was.
  EXPECT_EQ(held().find("token")->as_string(), "tok-h");
}

TEST_F(AccountTest, SigningOutNeedsTheServerUnlessItSaysTheSessionIsOver) {
  fake().account(json::Object{{"username", "ivy"}, {"password", "pass-word-1"}, {"token", "tok-i"}});
  hold(R"({"token": "tok-i"})");
  // The two replies are used up in order: the first sign-out meets a closed connection, the second
  // a 500, and the third reaches the model itself. The session file must outlive both failures.
  fake().script("/v1/account/out", {json::Object{{"close", true}},
                                    json::Object{{"status", 500}, {"json", obj(R"({"error": "Busy."})")}}});
  EXPECT_THROW(account::sign_out(), account::Offline);
  EXPECT_TRUE(std::filesystem::exists(session_path()));
  EXPECT_THROW(account::sign_out(), core::Refusal);
  EXPECT_TRUE(std::filesystem::exists(session_path()));
  EXPECT_EQ(json::dump_compact(json::Value(account::sign_out())), R"({"signed_in":false,"home":")" + fake().url() + "\"}");
  EXPECT_FALSE(std::filesystem::exists(session_path()));

  hold(R"({"token": "tok-i"})");  // the server ended it already: 401 with a sentence
  account::sign_out_everywhere();
  // The session being over already counts as signed out, so the call does not throw and the local
  // file still goes.
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

// ---- the sheet -----------------------------------------------------------------------------
TEST_F(AccountTest, TheSheetIsNamedFromTheUsersLettersAndWrittenForTheOwnerOnly) {
  std::filesystem::create_directories(dir_ + "/Documents");
  struct Case {
    const char* name;
    std::string username, file, shown;
  };
  // The file name keeps letters of any script, dots, dashes and underscores, and drops the rest:
  // "a.b-c_d/e" becomes "a.b-c_de", so a slash cannot lead into another folder. With nothing left
  // it falls back to "account". The page shows the trimmed name itself, HTML-escaped, and falls
  // back only when the name is blank, which is why "!!<>" differs in the two columns.
  const Case cases[] = {
      {"plain", " alice ", "Pelorin recovery - alice.html", ">alice<"},
      {"only spaces", "   ", "Pelorin recovery - account.html", ">account<"},
      {"no letters", "!!<>", "Pelorin recovery - account.html", ">!!&lt;&gt;<"},
      {"Persian letters", "علی رضا!", "Pelorin recovery - علیرضا.html", ">علی رضا!<"},
      {"dots and dashes", "a.b-c_d/e", "Pelorin recovery - a.b-c_de.html", ">a.b-c_d/e<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object r = account::save_key(c.username, "ABCD-EFGH-JKLM", SQUARE);
    const std::string where = dir_ + "/Documents/" + c.file;
    EXPECT_EQ(json::dump_compact(json::Value(r)), json::dump_compact(json::Object{{"saved", true}, {"where", where}}));
    const std::string page = fakes::slurp(where);
    EXPECT_NE(page.find(c.shown), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  account::save_key("alice", "SECOND-KEY-00", SQUARE);  // a second save replaces the first
  EXPECT_NE(fakes::slurp(dir_ + "/Documents/Pelorin recovery - alice.html").find("SECOND-KEY-00"), std::string::npos);
}

TEST_F(AccountTest, AKeyThatCannotBeWrittenIsRefusedAndLogged) {
  // With a plain file holding this name, no sheet can be created beneath it.
  fakes::spit(dir_ + "/Documents", "a file where the folder should be");
  ::setenv("USERPROFILE", (dir_ + "/nowhere").c_str(), 1);  // no such folder: writing fails
  try {
    account::save_key("alice", "ABCD", SQUARE);
    FAIL();
  } catch (const core::Refusal& e) {
    EXPECT_EQ(e.what(), account::KEY_NOT_SAVED);
  }
  const std::string log = fakes::slurp(dir_ + "/logs/app.log");
  EXPECT_NE(log.find("the recovery key could not be written"), std::string::npos);
  // The log may say that saving failed, but must not contain the key.
  EXPECT_EQ(log.find("ABCD"), std::string::npos);
}

TEST_F(AccountTest, TheSheetMatchesItsGoldenFormInEachLanguage) {
  // The table mixes a real translation, a blank one and one with markup characters, and the name
  // below contains "{key}", so the golden pages pin how each of these comes out.
  const json::Object words = obj(R"({"Username": "نام کاربری", "Recovery key": "   ", "Forgot the password": "<Lost & found>"})");
  for (const char* lang : {"en", "fa"}) {
    SCOPED_TRACE(lang);
    paths::set_language(lang);
    const std::string got = account::key_sheet("al{key}ice", "K&Y<1>", SQUARE, json::Value(words));
    const std::string golden = std::string(PELORIN_SOURCE_DIR) + "/tests/app/account/sheet_" + lang + ".html";
    // With the variable set, the golden file is overwritten with the present output and then
    // compared with itself, so such a run cannot fail here. Read the changed files before keeping
    // them.
    if (std::getenv("PELORIN_WRITE_GOLDEN")) fakes::spit(golden, got);
    EXPECT_EQ(got, fakes::slurp(golden));
  }
  // Words of the wrong kind give the English sheet; a square of another shape gives an empty box.
  for (const json::Value& odd : {json::Value(json::Array{}), json::Value("text"), json::Value(nullptr)}) {
    const std::string page = account::key_sheet("a", "k", "<svg onload=x>", odd);
    // The language is still fa from the loop above, so the English label comes from the fallback
    // for unusable words and not from the language setting.
    EXPECT_NE(page.find("<div class=\"lab\">Username</div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"qr\"></div>"), std::string::npos);
  }
}

TEST_F(AccountTest, OnlyTheServersOwnSquareShapePasses) {
  // Rows that vary only the path share this opening tag; rows that vary the tag itself spell it
  // out.
  const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">)";
  struct Case {
    const char* name;
    std::string text;
    bool plain;
  };
  // The match is on exact text, not on equivalent SVG: reordered attributes or a space before the
  // close are refused though they would draw the same. Limits are probed too, such as a box side
  // of 2100 and a colour of nine hex digits.
  const Case cases[] = {
      {"the shape", SQUARE, true},
      {"hex fill", head + R"(<path fill="#0a0B0c" d="M0 0h1v-1z"/></svg>)", true},
      {"empty drawing", head + R"(<path fill="#abc" d=""/></svg>)", true},
      {"an extra attribute", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges" onload="x"><path fill="currentColor" d="M0 0z"/></svg>)", false},
      {"attributes reordered", R"(<svg viewBox="0 0 21 21" xmlns="http://www.w3.org/2000/svg" shape-rendering="crispEdges"><path fill="currentColor" d="M0 0z"/></svg>)", false},
      {"path attributes reordered", head + R"(<path d="M0 0z" fill="currentColor"/></svg>)", false},
      {"four-digit box", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2100 21" shape-rendering="crispEdges"><path fill="currentColor" d="M0z"/></svg>)", false},
      {"nine hex digits", head + R"(<path fill="#123456789" d="M0z"/></svg>)", false},
      {"other letters in the drawing", head + R"(<path fill="currentColor" d="M0 0L1 1z"/></svg>)", false},
      {"space before the close", head + R"(<path fill="currentColor" d="M0z" /></svg>)", false},
      {"trailing text", std::string(SQUARE) + " ", false},
      {"a second path", head + R"(<path fill="currentColor" d="M0z"/><path fill="currentColor" d="M0z"/></svg>)", false},
      {"oversize", head + R"(<path fill="currentColor" d=")" + std::string(200000, '0') + R"("/></svg>)", false},
  };
  const std::regex shape{std::string(account::_QR_SHAPE)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // plain_qr answers with an empty string for a refused square, so emptiness is the verdict.
    EXPECT_EQ(!account::plain_qr(c.text).empty(), c.plain);
    // Only the oversize row is skipped: std::regex_match can recurse with the length of its input
    // and run out of stack on 200000 characters.
    if (c.text.size() < 1000) EXPECT_EQ(std::regex_match(c.text, shape), c.plain);  // the hand reader agrees with the pattern
  }
}

TEST_F(AccountTest, OnlyASignInLinkOnTheServersHostsAtItsPathMayBeOpened) {
  // at() throws if the list has no second entry, so a shortened list fails the test plainly.
  const std::string google = account::GOOGLE_HOSTS().at(1);
  struct Case {
    std::string home, url;
    bool ok;
  };
  // A link passes on the home's own host, compared without regard to case, or on a listed one. The
  // path is matched as a prefix, so "googlemore" passes and "other" does not. Plain http passes
  // only for the row whose home is itself http, and there localhost does not stand for 127.0.0.1.
  // A user name, a backslash or an empty home refuses the link even when the host is right.
  const Case cases[] = {
      {"https://sales.test", "https://" + google + "/v1/account/google/start?x=1", true},
      {"https://sales.test", "https://SALES.test/v1/account/google", true},
      {"https://sales.test", "https://sales.test/v1/account/googlemore", true},
      {"https://sales.test", "http://" + google + "/v1/account/google", false},
      {"http://127.0.0.1:9", "http://127.0.0.1:9/v1/account/google", true},
      {"http://127.0.0.1:9", "http://localhost:9/v1/account/google", false},
      {"https://sales.test", "https://user@sales.test/v1/account/google", false},
      {"https://sales.test", "https://user:pw@sales.test/v1/account/google", false},
      {"https://sales.test", "https://sales.test/v1/account/google\\..\\x", false},
      {"https://sales.test", "https://evil.test/v1/account/google", false},
      {"https://sales.test", "https://sales.test/v1/account/other", false},
      {"https://sales.test", "file:///v1/account/google", false},
      {"https://sales.test", "not an address", false},
      {"", "https://sales.test/v1/account/google", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The verdict depends on the home address kept by the account code, so it has to be set before
    // each check.
    account::_set_home(c.home);
    EXPECT_EQ(account::_google_address(c.url), c.ok);
  }
}
