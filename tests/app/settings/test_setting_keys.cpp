/*
 * Runs each setter against a sandboxed config file and checks what it returns, what the file then
 * holds and what the getters read back. Setters check their input and refuse bad values by
 * throwing, while getters must also cope with files edited by hand, which the tests imitate by
 * writing raw bytes. Setting the proxy also changes the HTTP client, and setting the theme calls
 * the registered watchers once the save is done. Watchers and fault hooks outlive a single call,
 * so tests remove them before they end. Page preferences report a refusal in their reply instead
 * of throwing.
 */
#include "core/errors.hpp"
#include "sources/net.hpp"
#include "sandbox.hpp"

using namespace pelorin;

namespace {

class Keys : public sandbox::Sandbox {};

// Turns a refusal into its message so that cases can be compared as text. Other exceptions pass
// through and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Refusal& r) {
    return r.what();
  }
  return "(accepted)";
}

}  // namespace

TEST_F(Keys, NamedValuesAreTrimmedLowerCasedAndChecked) {
  EXPECT_EQ(paths::set_language(" EN "), "en");
  EXPECT_EQ(paths::set_theme("Light"), "light");
  EXPECT_EQ(paths::set_window_mode("WebView2"), "webview2");
  EXPECT_EQ(paths::language(), "en");
  EXPECT_EQ(paths::theme(), "light");
  EXPECT_EQ(paths::window_mode(), "webview2");
}

TEST_F(Keys, RefusalsQuoteTheValueAndTouchNothing) {
  struct Case {
    std::function<void()> call;
    const char* want;
  };
  // Values are quoted in single quotes, or in double quotes when they hold a single quote and no
  // double one. With both kinds present, single quotes are used and the inner one is escaped.
  // Backslashes and unprintable characters are escaped too, and the value shown is the trimmed,
  // lower-cased one.
  const Case cases[] = {
      {[] { paths::set_language("de"); }, "unknown language 'de'"},
      {[] { paths::set_language("  "); }, "unknown language ''"},
      {[] { paths::set_theme("it's"); }, "unknown theme \"it's\""},
      {[] { paths::set_theme("a'b\"c"); }, "unknown theme 'a\\'b\"c'"},
      {[] { paths::set_theme("x\\y\x01"); }, "unknown theme 'x\\\\y\\x01'"},
      {[] { paths::set_window_mode("native"); }, "unknown window mode 'native'"},
      {[] { paths::set_language("\xD9\x81\xD8\xA7"); }, "unknown language '\xD9\x81\xD8\xA7'"},  // Persian stays printable
      {[] { paths::set_language("a\xE2\x80\x8B"); }, "unknown language 'a\\u200b'"},  // a format character
      {[] { paths::set_language("\xC3\x89N"); }, "unknown language '\xC3\xA9n'"},     // lower-cased first
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.want);
  EXPECT_FALSE(sandbox::exists(paths::config_file()));
}

TEST_F(Keys, HandTypedValuesReadBackAsStored) {
  // Language and theme come back exactly as stored, even when a setter would refuse them. The
  // window mode falls back to "auto", and a box that is not an object reads as empty.
  write_config_bytes(R"({"language": "EN", "theme": "blue", "window": "Browser", "window_box": [1]})");
  EXPECT_EQ(paths::language(), "EN");
  EXPECT_EQ(paths::theme(), "blue");
  EXPECT_EQ(paths::window_mode(), "auto");
  EXPECT_TRUE(paths::window_box().empty());
}

TEST_F(Keys, WindowBoxIsStoredUnchanged) {
  paths::set_window_box(json::parse(R"({"x": 10, "y": -5, "w": 800, "h": 600, "maximized": true})"));
  EXPECT_EQ(json::Value(paths::window_box()), json::parse(R"({"x": 10, "y": -5, "w": 800, "h": 600, "maximized": true})"));
  // The setter does not check the kind: the array reaches the file as it is, and only the getter
  // turns it into an empty box.
  paths::set_window_box(json::parse("[1, 2]"));
  EXPECT_TRUE(paths::window_box().empty());
  EXPECT_TRUE(paths::read_config().find("window_box")->is_array());
}

TEST_F(Keys, ProxyIsSavedTrimmedAndEmptyIsAllowed) {
  EXPECT_EQ(paths::apply_saved_proxy(), "");
  EXPECT_EQ(paths::set_proxy("  socks5://127.0.0.1:1080 \n"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(paths::proxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(paths::apply_saved_proxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(paths::set_proxy(""), "");
  EXPECT_EQ(paths::read_config().find("proxy")->as_string(), "");
}

TEST_F(Keys, TheSavedProxyIsPutInForceForTheHttpClient) {
  paths::set_proxy(" 127.0.0.1:3128 ");
  EXPECT_EQ(paths::proxy(), "127.0.0.1:3128");  // saved as typed, trimmed
  EXPECT_EQ(sources::net::get_proxy(), "http://127.0.0.1:3128");
  paths::set_proxy("");
  EXPECT_EQ(sources::net::get_proxy(), "");
  // Changing the file alone does not reach the client; apply_saved_proxy has to carry the value
  // over.
  write_config_bytes(R"({"proxy": "socks5h://127.0.0.1:1080"})");
  paths::apply_saved_proxy();
  EXPECT_EQ(sources::net::get_proxy(), "socks5h://127.0.0.1:1080");
}

TEST_F(Keys, AProxyTheClientCannotParseStaysSavedAndItsFailureReachesTheCaller) {
  // The save comes before the client parses the address, so the call throws and the bad text is
  // still in the file.
  EXPECT_THROW(paths::set_proxy("http://[::1:8080"), core::Refusal);
  EXPECT_EQ(paths::proxy(), "http://[::1:8080");
  EXPECT_THROW(paths::apply_saved_proxy(), core::Refusal);
  // Clears the client's proxy as well, so later tests do not start with one.
  paths::set_proxy("");
}

TEST_F(Keys, AProxyStoredAsANumberIsAppliedAsEmpty) {
  write_config_bytes(R"({"proxy": 8080})");
  EXPECT_EQ(paths::apply_saved_proxy(), "");
  // The wrong kind is not an error for the caller, but it leaves one warning.
  EXPECT_EQ(warned().size(), 1u);
}

TEST_F(Keys, ThemeWatchersAreCalledAfterTheSaveInOrderAndFailuresAreSkipped) {
  std::vector<std::string> calls;
  auto a = paths::on_theme_change([&](const std::string& t) {
    EXPECT_EQ(paths::theme(), t);  // the file already holds it, and the lock is free
    calls.push_back("a:" + t);
  });
  auto b = paths::on_theme_change([&](const std::string&) {
    calls.push_back("b");
    // The exception must stop neither the round nor the setter: c is still called and set_theme
    // returns normally.
    throw std::runtime_error("watcher broke");
  });
  auto c = paths::on_theme_change([&](const std::string& t) { calls.push_back("c:" + t); });
  EXPECT_EQ(paths::set_theme("Light"), "light");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:light", "b", "c:light"}));
  // The watchers hold references to locals of this test, so they must be gone before it returns.
  for (auto id : {a, b, c}) paths::off_theme_change(id);
}

TEST_F(Keys, AWatcherThatLeavesDuringTheCallDoesNotDisturbTheRound) {
  std::vector<std::string> calls;
  // Declared ahead of the callback, which captures it by reference and reads the id only when it
  // runs, after the assignment.
  paths::WatcherId self = 0;
  self = paths::on_theme_change([&](const std::string&) {
    calls.push_back("self");
    paths::off_theme_change(self);
  });
  auto after = paths::on_theme_change([&](const std::string&) { calls.push_back("after"); });
  paths::set_theme("dark");
  paths::set_theme("light");
  // The first round calls both, though "self" removes itself in the middle of it. The second round
  // finds only "after".
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "after", "after"}));
  paths::off_theme_change(after);
  paths::off_theme_change(987654);  // never registered: nothing happens
}

TEST_F(Keys, TheSameCallbackRegisteredTwiceIsCalledTwice) {
  int n = 0;
  auto cb = [&](const std::string&) { ++n; };
  // Each registration gets its own id, so removing a leaves b in place.
  auto a = paths::on_theme_change(cb), b = paths::on_theme_change(cb);
  paths::set_theme("dark");
  EXPECT_EQ(n, 2);
  paths::off_theme_change(a);
  // The theme is already dark, yet the watcher is called again: n goes from 2 to 3. A round
  // follows each save, not each change of value.
  paths::set_theme("dark");
  EXPECT_EQ(n, 3);
  paths::off_theme_change(b);
}

TEST_F(Keys, ARefusedOrUnsavedThemeCallsNoWatcher) {
  int n = 0;
  auto id = paths::on_theme_change([&](const std::string&) { ++n; });
  EXPECT_THROW(paths::set_theme("blue"), core::Refusal);
  // Failing the rename makes the save itself fail after the value was accepted, so the watchers
  // must not hear of a theme the file does not hold.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Rename ? EIO : 0; });
  EXPECT_THROW(paths::set_theme("light"), core::OsError);
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(n, 0);
  paths::off_theme_change(id);
}

// ---- mirrored page preferences

TEST_F(Keys, PrefsKeepOnlyTextEntriesInOrder) {
  // The number and the null are dropped without a refusal, so "kept" is 2, and b stays ahead of a
  // as given.
  auto r = paths::set_prefs(json::parse(R"({"b": "1", "n": 2, "z": null, "a": "x"})"));
  EXPECT_EQ(json::Value(r), json::parse(R"({"ok": true, "kept": 2})"));
  EXPECT_EQ(json::Value(paths::prefs()), json::parse(R"({"b": "1", "a": "x"})"));
  r = paths::set_prefs(json::Object{});
  EXPECT_EQ(json::Value(r), json::parse(R"({"ok": true, "kept": 0})"));
  EXPECT_TRUE(paths::prefs().empty());
}

TEST_F(Keys, PrefsRefusalsSaveNothing) {
  paths::set_prefs(json::parse(R"({"keep": "me"})"));
  const std::string before = config_text();
  // 120 characters is the longest name accepted; 121 is the first refused.
  const std::string n120(120, 'n'), n121(121, 'n');
  struct Case {
    const char* name;
    json::Value values;
    const char* why;
  };
  // The long name is refused wherever it stands, so a good entry before it must not be saved
  // either. The last case measures 65536 + 9, over the limit.
  const Case cases[] = {
      {"array", json::parse("[]"), "not a set of settings"},
      {"text", json::Value("x"), "not a set of settings"},
      {"null", json::Value(), "not a set of settings"},
      {"long name last", json::Object{{"a", "1"}, {n121, "v"}}, "a setting's name is too long to mirror"},
      {"long name first", json::Object{{n121, "v"}, {"a", "1"}}, "a setting's name is too long to mirror"},
      {"too big", json::Object{{"a", std::string(65536, 'x')}}, "too big to mirror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = paths::set_prefs(c.values);
    EXPECT_EQ(json::Value(r), json::Value(json::Object{{"ok", false}, {"why", c.why}}));
    EXPECT_EQ(config_text(), before);
  }
  // The kind test comes first: a long name with a number is skipped, not refused.
  EXPECT_TRUE(paths::set_prefs(json::Object{{n121, 5}, {n120, "ok"}}).find("ok")->as_bool());
}

TEST_F(Keys, PrefsLimitIsCountedOnTheMeasuredJson) {
  // {"a": "<v>"} measures 9 + len(v).
  auto with = [](size_t n) { return json::Value(json::Object{{"a", std::string(n, 'x')}}); };
  // The braces take 2, the name with its quotes 3, the colon and space 2 and the value's quotes 2,
  // which makes 9. This value brings the total to exactly 65536, still allowed; the next line is
  // one over.
  EXPECT_TRUE(paths::set_prefs(with(65536 - 9)).find("ok")->as_bool());
  EXPECT_FALSE(paths::set_prefs(with(65536 - 8)).find("ok")->as_bool());
  // Two entries: ", " between them counts.
  json::Object two{{"a", std::string(65536 - 9 - 2 - 8, 'x')}, {"b", "c"}};  // the second measures 8 + 2
  // Each one-letter text measures 3 with its quotes, and the colon and space add 2.
  EXPECT_EQ(paths::_measured("b") + 2 + paths::_measured("c"), 8u);
  EXPECT_TRUE(paths::set_prefs(two).find("ok")->as_bool());
  // 10,000 Persian letters count six characters each.
  std::string persian;
  for (int i = 0; i < 10000; ++i) persian += "\xD9\x81";
  // 10000 letters at 6 each, plus the 2 quotes.
  EXPECT_EQ(paths::_measured(persian), 60002u);
  // In order: the outer quotes, three two-character escapes, 6 for the delete character and 12 for
  // the emoji, which JSON escapes as a surrogate pair.
  EXPECT_EQ(paths::_measured("\"\\\n\x7f\xF0\x9F\x98\x80"), 2u + 2 + 2 + 2 + 6 + 12);
}

TEST_F(Keys, AHandEditedNumberInThePrefsIsHandedBackAndTheNextSetReplacesTheSet) {
  // Only the setter drops entries that are not text; the getter hands back what the file holds.
  write_config_bytes(R"({"prefs": {"a": 1, "b": "x"}})");
  EXPECT_EQ(json::Value(paths::prefs()), json::parse(R"({"a": 1, "b": "x"})"));
  paths::set_prefs(json::parse(R"({"c": "y"})"));
  EXPECT_EQ(json::Value(paths::prefs()), json::parse(R"({"c": "y"})"));
}
