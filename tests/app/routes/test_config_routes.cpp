// The configuration payload and its changes, the mirrored preferences, the screenshots folder.
#include "download/fetch.hpp"
#include "routes_fixture.hpp"
#include "sources/net.hpp"

namespace pelorin::routes_test {
namespace {

using ConfigRoutesTest = RoutesTest;

// Nothing has been saved yet, so these are the defaults: no config file, and empty proxy, mirror
// and language. Keys are compared as a vector, so a reordered payload fails as well as a missing
// key.
TEST_F(ConfigRoutesTest, ThePayloadHasItsTwelveKeysInOrderBeforeAnythingIsSaved) {
  Reply r = get("/api/config");
  ASSERT_EQ(r.status, 200);
  json::Object o = object_of(r);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"standing", "sessions_dir", "free", "history_unplugged", "frozen",
                                                  "heartbeat", "config_file", "config_exists", "proxy", "mirror",
                                                  "version", "language"}));
  // The standing is compared as dumped text, which pins its key order and spacing along with its
  // values.
  EXPECT_EQ(json::dump_line(*o.find("standing")),
            R"({"state": "ok", "current": ")" + std::string(version::VERSION) + R"("})");
  EXPECT_EQ(o.find("sessions_dir")->as_string(), paths::sessions_dir());
  EXPECT_GT(o.find("free")->as_int(), 0);
  EXPECT_FALSE(o.find("history_unplugged")->as_bool());
  EXPECT_EQ(o.find("frozen")->as_bool(), paths::FROZEN);
  EXPECT_EQ(keys_of(o.find("heartbeat")->as_object()),
            (std::vector<std::string>{"last", "seen", "closed", "inflight", "closing_at"}));
  EXPECT_EQ(o.find("config_file")->as_string(), paths::config_file());
  EXPECT_FALSE(o.find("config_exists")->as_bool());
  EXPECT_EQ(o.find("proxy")->as_string(), "");
  EXPECT_EQ(o.find("mirror")->as_string(), "");
  EXPECT_EQ(o.find("language")->as_string(), "");
  // Other programs write to the same disk meanwhile: the same drive, give or take.
  EXPECT_NEAR(double(o.find("free")->as_int()), double(fetch::free_space()), 1e9);
}

// The order of application belongs to the route, not to the body. The body lists theme, language,
// proxy, yet the proxy is kept and the theme is not, so the route goes proxy, language, theme.
TEST_F(ConfigRoutesTest, FieldsApplyInOrderAndARefusalStopsAtItsField) {
  // A null language is read as an empty string, and that is what gets refused, hence the empty
  // quotes in the error.
  Reply r = post("/api/config", R"({"theme": "light", "language": null, "proxy": "http://u:p@127.0.0.1:9"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "unknown language ''");
  EXPECT_EQ(paths::proxy(), "http://u:p@127.0.0.1:9");  // before the refused field: kept
  EXPECT_EQ(paths::theme(), "dark");                    // after it: never applied
  // The proxy in force keeps its credentials in the payload: the page shows and edits it.
  EXPECT_EQ(object_of(get("/api/config")).find("proxy")->as_string(), "http://u:p@127.0.0.1:9");

  // The language is trimmed and lowercased, so " FA " is stored as "fa". A null proxy is accepted
  // and clears the one left by the refused request above.
  Reply ok = post("/api/config", R"({"language": " FA ", "theme": "light", "proxy": null})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Object o = object_of(ok);
  EXPECT_EQ(o.find("language")->as_string(), "fa");
  EXPECT_EQ(o.find("proxy")->as_string(), "");
  EXPECT_TRUE(o.find("config_exists")->as_bool());
  EXPECT_EQ(paths::theme(), "light");
}

// Two kinds of refusal are kept apart here: a value of the wrong JSON type gets the general
// sentence, while a string that is not a known theme is named in the error.
TEST_F(ConfigRoutesTest, FieldsOfTheWrongKindAreNotReadable) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"proxy": 5})", "That was not readable."},
      {R"({"language": ["en"]})", "That was not readable."},
      {R"({"theme": true})", "That was not readable."},
      {R"({"theme": "blue"})", "unknown theme 'blue'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post("/api/config", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  // An empty object is a valid request that changes nothing. The config file still does not exist
  // afterwards, which also shows that the four refused bodies before it saved nothing.
  Reply empty = post("/api/config", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_FALSE(object_of(empty).find("config_exists")->as_bool());
}

// The addresses fail for two reasons, an unmatched bracket and an empty host, and each has its own
// sentence.
TEST_F(ConfigRoutesTest, AProxyAddressThatCannotBeReadIsRefusedInItsOwnWords) {
  struct Case {
    const char* proxy;
    const char* error;
  };
  const Case cases[] = {
      {"http://[::1:8080", "The proxy address cannot be read: it has an unbalanced [ or ]."},
      {"socks5://u:secret@::1]:1080", "The proxy address cannot be read: it has an unbalanced [ or ]."},
      {"http:///x", "The proxy address cannot be read: it names no host."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Reply r = post("/api/config", std::string(R"({"proxy": ")") + c.proxy + R"("})");
    EXPECT_EQ(r.status, 400);
    // The whole body is compared, not just the error text, so any part of the address echoed back
    // would fail. That matters for the second case, whose address holds a password.
    EXPECT_EQ(r.body, std::string(R"({"error": ")") + c.error + R"("})");
  }
  // An empty address is not parsed as a broken one: it means no proxy and is accepted.
  ASSERT_EQ(post("/api/config", R"({"proxy": ""})").status, 200);
}

// The two prefs saved first are the baseline. They have to survive every refused body below and
// then vanish when an empty set is posted.
TEST_F(ConfigRoutesTest, PrefsAreReplacedWholeOrNotAtAll) {
  ASSERT_EQ(post("/api/prefs", R"({"prefs": {"chart.tf": "H1", "ui.zoom": "2"}})").body, R"({"ok": true, "kept": 2})");
  EXPECT_EQ(get("/api/prefs").body, R"({"prefs": {"chart.tf": "H1", "ui.zoom": "2"}})");
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The third case mixes a good pair with a bad one. If pairs were stored as they were read, "a"
  // would be kept before "b" was refused, and the read after the loop would show it.
  const Case refused[] = {
      {"no prefs", R"({})", "That was not readable."},
      {"prefs a list", R"({"prefs": ["a"]})", "That was not readable."},
      {"a value that is a number", R"({"prefs": {"a": "x", "b": 1}})", "That was not readable."},
      {"a name of 121 characters", R"({"prefs": {")" + std::string(121, 'n') + R"(": "v"}})",
       "a setting's name is too long to mirror"},
      {"too big", R"({"prefs": {"a": ")" + std::string(70000, 'v') + R"("}})", "too big to mirror"},
  };
  // The trace uses the case's name and not its body, because one body is over 70000 characters
  // long.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = post("/api/prefs", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(get("/api/prefs").body, R"({"prefs": {"chart.tf": "H1", "ui.zoom": "2"}})");
  // An empty set is a valid replacement, not a request to leave things alone. A merge would have
  // kept the two earlier prefs.
  EXPECT_EQ(post("/api/prefs", R"({"prefs": {}})").body, R"({"ok": true, "kept": 0})");
  EXPECT_EQ(get("/api/prefs").body, R"({"prefs": {}})");
}

// The answer carries both the folder in force and the default, so being back at the default can be
// checked by comparing the two without knowing the path.
TEST_F(ConfigRoutesTest, TheScreenshotsFolderMovesAndComesBack) {
  Reply first = get("/api/shotdir");
  json::Object o = object_of(first);
  EXPECT_EQ(o.find("dir")->as_string(), o.find("default")->as_string());

  // The folder does not exist yet and has a space in its name. The directory check below therefore
  // shows that the post creates it.
  const std::string elsewhere = dir() + "/pictures elsewhere";
  Reply moved = post("/api/shotdir", R"({"dir": ")" + elsewhere + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(object_of(moved).find("dir")->as_string(), elsewhere);
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
  EXPECT_EQ(paths::shot_dir(), elsewhere);

  // Blank, missing and null all mean the default folder. The first pass moves back from the folder
  // set above; the other two start from the default and have to stay there.
  for (const char* body : {R"({"dir": "   "})", R"({})", R"({"dir": null})"}) {
    SCOPED_TRACE(body);
    Reply back = post("/api/shotdir", body);
    ASSERT_EQ(back.status, 200);
    json::Object b = object_of(back);
    EXPECT_EQ(b.find("dir")->as_string(), b.find("default")->as_string());
  }
}

// Three refusals with three different sentences: a path that cannot exist, a path that is not
// allowed, and a value that is not text.
TEST_F(ConfigRoutesTest, AFolderThatCannotBeUsedIsAnsweredInWordsAndNothingMoves) {
  const std::string file = dir() + "/a file";
  // A plain file stands where a folder is needed, so "a file/shots" cannot be created below it.
  spit(file, "x");
  Reply r = post("/api/shotdir", R"({"dir": ")" + file + R"(/shots"})");
  EXPECT_EQ(r.status, 400);
  // Not a folder on the way: the system's "path not found", a drive it cannot see.
  EXPECT_EQ(error_of(r), std::string(paths::NO_DRIVE));
  Reply net = post("/api/shotdir", R"({"dir": "//server/share/shots"})");
  EXPECT_EQ(net.status, 400);
  EXPECT_EQ(error_of(net), std::string(paths::NOT_ALLOWED));
  // Checked after both refused paths, so neither may have been stored before it was found
  // unusable.
  EXPECT_EQ(paths::shot_dir(), paths::default_shot_dir());
  Reply bad = post("/api/shotdir", R"({"dir": 5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "That was not readable.");
}

}  // namespace
}  // namespace pelorin::routes_test
