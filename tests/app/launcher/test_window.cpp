// Opening the window: finding a browser, its command line, the forwarding page that keeps the key
// off command lines, the default-browser road, the profile's preferences, and the lifetime wait on
// a simulated clock.
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <optional>

#include "launcher_fixture.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::run::testing {
namespace {

class WindowTest : public LauncherTest {
 protected:
  // The one run the fake browser recorded, after waiting for it to end.
  json::Value recorded(Browser& b) {
    // A missing browser or an empty log is reported here and gives a null value, so the test goes
    // on to its other checks.
    EXPECT_TRUE(b.has_value());
    if (b) b->wait();
    auto rows = json_lines(browser_log());
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? json::Value() : rows[0];
  }
  // The recorded arguments leave out the program itself, so index 0 is the first real argument.
  std::vector<std::string> argv_of(const json::Value& row) {
    std::vector<std::string> out;
    if (const json::Value* a = row.get("argv"))
      for (const auto& v : a->as_array()) out.push_back(v.as_string());
    return out;
  }
  // The variables are set in this process and reach the fake browser by inheritance. The "record"
  // mode differs from the "page" mode of the whole-program tests.
  void SetUp() override {
    LauncherTest::SetUp();
    ::setenv("FAKE_BROWSER_LOG", browser_log().c_str(), 1);
    ::setenv("FAKE_BROWSER_MODE", "record", 1);
  }
};

TEST_F(WindowTest, FindsTheFirstListedBrowserThenChromeLikeNamesOnPath) {
  const std::string chrome = fake_browser("google-chrome"), edge = fake_browser("microsoft-edge");
  // The missing path is passed over and list order decides: chrome stands before edge, so it is
  // the answer although both exist.
  _set_browsers({dir_ + "/missing", chrome, edge}, {});
  EXPECT_EQ(find_browser(), chrome);
  _set_browsers({dir_ + "/bin"}, {});  // a folder is not a browser
  EXPECT_EQ(find_browser(), std::nullopt);

  // PATH belongs to the whole test process and is put back at the end. The checks in between are
  // EXPECTs, which don't return early and so can't skip that.
  const std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::vector<std::string> names(BROWSER_NAMES.begin(), BROWSER_NAMES.end());
  ::unlink(chrome.c_str());
  ::unlink(edge.c_str());
  // Both Chrome-like files are gone by now and PATH is about to hold just this folder, so Firefox
  // is the sole candidate; a browser installed on the machine can't be found either.
  const std::string firefox = fake_browser("firefox");
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  _set_browsers({dir_ + "/missing"}, names);
  EXPECT_EQ(find_browser(), std::nullopt) << "Firefox is not looked up on PATH";
  const std::string brave = fake_browser("brave-browser");
  EXPECT_EQ(find_browser(), brave);
  ::setenv("PATH", path_was.c_str(), 1);
}

TEST_F(WindowTest, AnApplicationWindowGetsTheKeyThroughAForwardingPage) {
  const std::string exe = fake_browser();
  _set_browsers({exe}, {});
  Answerer door(0, "200 OK", "<!doctype html>");
  const std::string url = "http://127.0.0.1:" + std::to_string(door.port()) + "/#k=SeCrEtKeY_-123";
  Browser b = open_window(url);
  ASSERT_EQ(door.heads().size(), 1u) << "the door was asked whether it opens a forwarded navigation";
  EXPECT_NE(door.heads()[0].find("\r\nSec-Fetch-Site: cross-site\r\n"), std::string::npos);
  // The key sits in the fragment, after the "#", and must not show up in the probing request.
  EXPECT_EQ(door.heads()[0].find("SeCrEtKeY"), std::string::npos);
  json::Value row = recorded(b);
  std::vector<std::string> argv = argv_of(row);
  const std::string profile_dir = root() + "/window";
  const size_t root_extra = ::geteuid() == 0 ? 1 : 0;  // --no-sandbox, for root only
  ASSERT_EQ(argv.size(), 20u + root_extra) << "21 items with the program itself";
  EXPECT_TRUE(argv[0].starts_with("--app=file://" + profile_dir + "/open-")) << argv[0];
  EXPECT_EQ(argv[1], "--user-data-dir=" + profile_dir);
  EXPECT_EQ(argv[2], "--force-dark-mode") << "dark unless the theme is light";
  EXPECT_EQ(argv[6], std::string("--disable-features=") + QUIET_FEATURES);
  // Index 19 is the last one without the extra item, so for root --no-sandbox has to come after
  // it; putting it earlier would shift this position.
  EXPECT_EQ(argv[19], "--disable-breakpad");
  for (const auto& a : argv) EXPECT_EQ(a.find("SeCrEtKeY"), std::string::npos) << "the key is on no argument: " << a;
  EXPECT_EQ(row.get("url")->as_string(), url) << "the page forwards to the window address with its key";
  // The page holds the key in its text, so just the owner may read it, and the folder around it is
  // closed to others as well.
  EXPECT_EQ(row.get("page")->get("mode")->as_string(), "0o600");
  struct stat st {};
  ASSERT_EQ(::stat(profile_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string page = row.get("page")->get("path")->as_string();
  // The page outlives the browser process, which has already ended here; it goes when
  // _remove_forwarding_pages is called.
  EXPECT_TRUE(std::filesystem::exists(page));
  _remove_forwarding_pages();
  EXPECT_FALSE(std::filesystem::exists(page)) << "removed at exit";
}

TEST_F(WindowTest, ADoorThatRefusesForwardedNavigationsGetsTheAddressItself) {
  const std::string exe = fake_browser();
  _set_browsers({exe}, {});
  Answerer door(0, "403 Forbidden", R"({"error": "x"})");
  const std::string url = "http://127.0.0.1:" + std::to_string(door.port()) + "/#k=abc";
  Browser b = open_window(url);
  json::Value row = recorded(b);
  EXPECT_EQ(argv_of(row)[0], "--app=" + url);
  EXPECT_TRUE(row.get("page")->is_null());
  // The profile folder itself is still made on this road; just the page is absent.
  for (const auto& e : std::filesystem::directory_iterator(root() + "/window"))
    EXPECT_FALSE(e.path().filename().string().starts_with("open-")) << "no forwarding page was written";
}

TEST_F(WindowTest, TheCommandLineFollowsTheThemeAndAKeylessAddressGoesAsItIs) {
  paths::set_theme("light");
  const std::string exe = fake_browser();
  _set_browsers({exe}, {});
  Browser b = open_window("http://127.0.0.1:8790/");
  std::vector<std::string> argv = argv_of(recorded(b));
  // One fewer than in the dark case, because --force-dark-mode is dropped, and --start-maximized
  // moves up to its index 2.
  ASSERT_EQ(argv.size(), ::geteuid() == 0 ? 20u : 19u);
  EXPECT_EQ(argv[0], "--app=http://127.0.0.1:8790/");
  EXPECT_EQ(argv[2], "--start-maximized");
  // Called directly, _command_line counts the program as well: 21 items with the dark switch and
  // 20 without, plus one for root.
  EXPECT_EQ(_command_line(exe, "x", "p", true).size(), ::geteuid() == 0 ? 22u : 21u);
  EXPECT_EQ(_command_line(exe, "x", "p", false).size(), ::geteuid() == 0 ? 21u : 20u);
}

TEST_F(WindowTest, FirefoxGetsANewWindowAndTheProfileAllTheSame) {
  // The capitals matter: Firefox has to be recognised by file name whatever its case.
  const std::string exe = fake_browser("Firefox-ESR");
  _set_browsers({exe}, {});
  Answerer door(0, "200 OK", "<!doctype html>");
  const std::string url = "http://127.0.0.1:" + std::to_string(door.port()) + "/#k=abc";
  Browser b = open_window(url);
  json::Value row = recorded(b);
  std::vector<std::string> argv = argv_of(row);
  // None of the Chrome switches are passed, and no extra item for root either, so the count is the
  // same for each user.
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], "-new-window");
  EXPECT_TRUE(argv[1].starts_with("file://")) << argv[1];
  EXPECT_EQ(row.get("url")->as_string(), url);
  EXPECT_TRUE(std::filesystem::exists(root() + "/window/Default/Preferences"));
}

TEST_F(WindowTest, WhereThePageCannotBeWrittenTheAddressGoesAsItIs) {
  const std::string exe = fake_browser();
  _set_browsers({exe}, {});
  // An unwritable page is no error: the empty text tells the caller that there is none. A profile
  // folder that can't be made does raise, as the next check shows.
  EXPECT_EQ(_forwarding_page(dir_ + "/no/such/folder", "http://127.0.0.1:1/#k=x"), "");
  // A page is written into the profile folder; a profile folder that is a file cannot be made.
  write_text(root() + "/window", "not a folder");
  EXPECT_THROW(open_window("http://127.0.0.1:8781/#k=abc"), core::OsError);
  EXPECT_EQ(_port_of("http://127.0.0.1:8785/#k=x"), 8785);
  EXPECT_EQ(_port_of("http://localhost:8785/"), 0);
}

TEST_F(WindowTest, WithoutABrowserTheDefaultBrowserIsAskedWithTheAddress) {
  const std::string path_was = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Writes each argument it gets on a line of its own, so the single line expected below also
  // proves that it got a single argument. The shell is named by its full path, as PATH is narrowed
  // to this folder.
  write_text(dir_ + "/bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/opened\n", 0755);
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  Browser b = open_window("http://127.0.0.1:8781/#k=abc");
  ::setenv("PATH", path_was.c_str(), 1);
  // There is no process of ours to watch on this road, hence the empty result.
  EXPECT_FALSE(b.has_value());
  // The opener is left to run: wait until its whole line is there (the file is made before it is written).
  for (int i = 0; i < 3000 && !read_text(dir_ + "/opened").ends_with('\n'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_text(dir_ + "/opened"), "http://127.0.0.1:8781/#k=abc\n");
  EXPECT_FALSE(std::filesystem::exists(root() + "/window")) << "no folder is made on this road";
}

TEST_F(WindowTest, QuietPreferencesAreMergedIntoTheProfile) {
  const std::string prof = dir_ + "/prof", prefs = prof + "/Default/Preferences";
  // The comparisons are on the file's text, so the order of keys counts too. The last case uses
  // this: `quiet.substr(1)` drops the opening brace so that the held key can be put in front.
  const std::string quiet = json::dump_line(json::Value(QUIET_PREFS()));
  _quieten(prof);
  EXPECT_EQ(read_text(prefs), quiet) << "created holding exactly the quiet preferences";
  // `held` is the file before the call and `want` the file after it. Valid JSON that isn't an
  // object is replaced whole, while text that can't be parsed stays untouched. Objects are merged
  // level by level: "exit_type" turns from "Crashed" to "Normal" in its place, "name" and
  // "window_placement" stay, and missing keys are added after the held ones.
  struct Case {
    const char* name;
    std::string held, want;
  } cases[] = {
      {"an array", "[1, 2]", quiet},
      {"a number", "7", quiet},
      {"does not parse", "{\"a\": ", "{\"a\": "},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {"kept keys stay, quiet leaves win",
       R"({"browser": {"window_placement": {"top": 1}}, "profile": {"exit_type": "Crashed", "name": "Me"}})",
       R"({"browser": {"window_placement": {"top": 1}}, "profile": {"exit_type": "Normal", "name": "Me", )"
       R"("password_manager_enabled": false, "password_manager_leak_detection": false, )"
       R"("default_content_setting_values": {"notifications": 2}}, "credentials_enable_service": false, )"
       R"("credentials_enable_autosignin": false, "autofill": {"enabled": false, "profile_enabled": false, )"
       R"("credit_card_enabled": false}, "translate": {"enabled": false}, "session": {"restore_on_startup": 5}, )"
       R"("exited_cleanly": true})"},
      {"a text where an object goes",
       R"({"autofill": "x"})",
       R"({"autofill": {"enabled": false, "profile_enabled": false, "credit_card_enabled": false}, )"
       R"("credentials_enable_service": false, "credentials_enable_autosignin": false, "profile": )"
       R"({"password_manager_enabled": false, "password_manager_leak_detection": false, )"
       R"("default_content_setting_values": {"notifications": 2}, "exit_type": "Normal"}, "translate": )"
       R"({"enabled": false}, "session": {"restore_on_startup": 5}, "exited_cleanly": true})"},
      {"non-ASCII is escaped", R"({"name": "پ"})", R"({"name": "\u067e", )" + quiet.substr(1)},
  };
  for (const auto& c : cases) {
    write_text(prefs, c.held);
    _quieten(prof);
    EXPECT_EQ(read_text(prefs), c.want) << c.name;
  }
  // A folder can't be made beneath a plain file, not even by root, so this failure doesn't depend
  // on who runs the tests.
  write_text(dir_ + "/blocker", "x");
  _quieten(dir_ + "/blocker/prof");  // cannot be made: nothing happens, nothing raised
}

// Each file step of the two page files can fail. The forwarding page is then not offered and none
// is left behind; the profile's preferences stay as they were. Nothing raises.
TEST_F(WindowTest, EachFailingFileStepOfThePageFilesLeavesNothingHalfWritten) {
  const std::string folder = dir_ + "/pages", prof = dir_ + "/prof", prefs = prof + "/Default/Preferences";
  std::filesystem::create_directories(folder);
  // `op` and `path_has` together pick the step that fails. "/pages/" matches a file inside the
  // folder, while "/pages" without the last slash also matches the folder itself, which is what
  // gets listed.
  struct Case {
    const char* name;
    platform::FsOp op;
    const char* path_has;
    bool page_offered;
  };
  const Case cases[] = {
      {"the page cannot be created", platform::FsOp::Open, "/pages/", false},
      {"the disk fills under the page", platform::FsOp::Write, "/pages/", false},
      {"the folder of old pages cannot be listed", platform::FsOp::List, "/pages", true},
      {"the preferences cannot be read", platform::FsOp::Read, "Preferences", true},
      {"the preferences cannot be written", platform::FsOp::Write, "Preferences", true},
      {"the preferences cannot be moved in", platform::FsOp::Rename, "Preferences", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the page left by the round before, so the count further down starts from zero.
    _remove_forwarding_pages();
    write_text(prefs, R"({"mine": 1})");
    // The hook answers the errno to fail with, or 0 to let the step through. Steps that don't
    // match run for real, so each round tests one kind of failure.
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      return op == c.op && p.find(c.path_has) != std::string::npos ? ENOSPC : 0;
    });
    std::string page;
    EXPECT_NO_THROW(page = _forwarding_page(folder, "http://127.0.0.1:1/#k=x"));
    EXPECT_NO_THROW(_quieten(prof));
    // The hook refers to this round's `c` and has to be gone before the round ends; the checks
    // below also run without faults.
    platform::set_fault_hook(nullptr);
    EXPECT_EQ(!page.empty(), c.page_offered);
    size_t pages_left = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++pages_left;
    // Not being able to list the old pages costs nothing but the tidying up: the new page is still
    // written and is the one file counted.
    EXPECT_EQ(pages_left, c.page_offered ? 1u : 0u);
    // In the other rounds _quieten succeeds and changes the file, so its text is compared just
    // where one of its own steps fails.
    if (std::string_view(c.path_has) == "Preferences") {
      EXPECT_EQ(read_text(prefs), R"({"mine": 1})");
    }
    for (const auto& e : std::filesystem::directory_iterator(prof + "/Default"))
      EXPECT_EQ(e.path().filename(), "Preferences") << "no temporary file is left";
  }
  _remove_forwarding_pages();
}

// ---- the lifetime on a simulated clock ------------------------------------------------------

struct Sim {
  // Simulated time in seconds. It starts at 1000, so the tests subtract 1000 to get the time since
  // the start.
  double t = 1000.0;
  std::function<server::Heartbeat(double)> page;      // the record at time t
  // Counted in seconds from the start, unlike the argument of `page`, which is the absolute clock.
  std::optional<double> browser_exits;               // when our browser ends
  std::function<void(Sim&)> on_sleep;                // after each step
  double polls = 0;
};

class LifetimeTest : public LauncherTest {
 protected:
  // Runs the wait from t = 1000; answers when it returned (seconds after the start).
  double run(Sim& sim, bool with_browser) {
    // Time moves when the wait sleeps and at no other moment, so minutes pass at once. `on_sleep`
    // runs after the step and may throw or interrupt. The limit of 100000 turns a wait without end
    // into a failing test.
    _set_clock({[&sim] { return sim.t; }, [&sim](double s) {
                  sim.t += s;
                  if (sim.on_sleep) sim.on_sleep(sim);
                  if (sim.t > 100000) throw std::runtime_error("the wait never ended");
                }});
    _set_heartbeat_source([&sim] { return sim.page(sim.t); });
    // Answers true from the moment the browser has ended, and false throughout when no end is set.
    BrowserProbe probe{[&sim] {
      sim.polls++;
      return sim.browser_exits && sim.t - 1000.0 >= *sim.browser_exits;
    }};
    // A null probe stands for a run without a browser process of its own.
    _wait(with_browser ? &probe : nullptr);
    return sim.t - 1000.0;
  }
};

// A page that beats every 2 s from `from` until `until` (inclusive), and sends its closing beacon
// at `closing` when given; `reload` is a request right after the beacon.
std::function<server::Heartbeat(double)> page(double from, double until, std::optional<double> closing = {},
                                             std::optional<double> reload = {}) {
  return [=](double t) {
    server::Heartbeat h;
    double rel = t - 1000.0;
    // Before its first request the page leaves the record at its defaults, with nothing seen.
    if (rel < from) return h;
    h.seen = true;
    double last = std::min(rel, until);
    // Rounds down to the latest beat. With from = 1 and until = 10, at 12 s: `last` is 10, (10 -
    // 1) / 2 = 4.5 becomes 4, and the beat is 1 + 2 × 4 = 9.
    last = from + 2.0 * std::floor((last - from) / 2.0);
    if (closing && rel >= *closing) {
      h.closed = true;
      h.closing_at_mono = 1000.0 + *closing;
      // The beacon is a request as well, so it moves the last contact on, from 9 to 10 in that
      // example.
      last = std::max(last, *closing);
    }
    if (reload && rel >= *reload) {
      // The reload takes the closing back. From then on the last contact is the present moment, so
      // no silence can build up.
      h.closed = false;
      h.closing_at_mono = 0;
      last = std::max(last, rel);  // the reloaded page beats on
    }
    h.last_mono = 1000.0 + last;
    return h;
  };
}

TEST_F(LifetimeTest, TheClosingBeaconEndsTheRunAfterTheGrace) {
  Sim sim;
  sim.page = page(1.0, 10.0, 10.0);
  double ended = run(sim, false);
  // Beacon at 10 s plus 3 s of grace gives 13; the comparison is strict, so the run ends at the
  // first poll past it.
  EXPECT_GT(ended, 13.0);
  EXPECT_LE(ended, 13.5) << "at the first half-second poll after the grace";
}

TEST_F(LifetimeTest, AReloadWithinTheGraceKeepsItRunning) {
  Sim sim;
  // The reload at 11.5 s falls inside the grace, which would run out at 13 s.
  sim.page = page(1.0, 10.0, 10.0, 11.5);
  sim.on_sleep = [](Sim& s) {
    // Throwing is how this test succeeds: the wait was still going long after the grace and the 90
    // s of silence could have ended it.
    if (s.t - 1000.0 > 200) throw std::runtime_error("still running at 200 s");
  };
  EXPECT_THROW(run(sim, false), std::runtime_error) << "the reloaded page keeps beating";
}

TEST_F(LifetimeTest, NinetySecondsOfSilenceEndTheRun) {
  Sim sim;
  sim.page = page(1.0, 21.0);  // the last beat at 21 s
  double ended = run(sim, false);
  // The last beat falls exactly on 21 s, as (21 - 1) / 2 is whole, and 21 + 90 = 111.
  EXPECT_GT(ended, 111.0);
  EXPECT_LE(ended, 111.5);
}

TEST_F(LifetimeTest, ARequestInFlightIsNeverSilence) {
  Sim sim;
  auto base = page(1.0, 20.0);
  sim.page = [base](double t) {
    server::Heartbeat h = base(t);
    // The last beat of `base` is at 19 s, so silence alone would end the run soon after 109 s. The
    // open request holds that off, and its end at 140 s becomes the new last contact: 140 + 90 =
    // 230.
    if (t - 1000.0 >= 20.0 && t - 1000.0 < 140.0) h.inflight = 1;  // a request of 120 s
    if (t - 1000.0 >= 140.0) h.last_mono = 1140.0;
    return h;
  };
  double ended = run(sim, false);
  EXPECT_GT(ended, 230.0) << "the 90 s count from the request's end";
  EXPECT_LE(ended, 230.5);
}

TEST_F(LifetimeTest, OurBrowserGoneAndFiveQuietSecondsEndTheRun) {
  Sim sim;
  sim.page = page(1.0, 31.0);
  sim.browser_exits = 31.5;  // crashed, no beacon
  double ended = run(sim, true);
  // The last beat is at 31 s and 31 + 5 = 36. With the browser gone, five quiet seconds are enough
  // in place of ninety.
  EXPECT_GT(ended, 36.0);
  EXPECT_LE(ended, 36.5);
}

TEST_F(LifetimeTest, ABrowserThatHandedItsWindowOverIsNotWatched) {
  Sim sim;
  sim.page = page(3.0, 61.0);
  // The process is gone before the page's first request at 3 s, so its end says nothing about the
  // window. Were it held against the page, five quiet seconds would end the run at about 66 s and
  // not after 61 + 90 = 151.
  sim.browser_exits = 0.5;  // handed the window to a browser already running
  double ended = run(sim, true);
  EXPECT_GT(ended, 151.0) << "only the 90 s of silence end it";
  EXPECT_LE(ended, 151.5);
}

TEST_F(LifetimeTest, NoRequestAndABrowserThatExitsEndsTheRun) {
  Sim sim;
  // A first request at 100000 s is never reached, so the record stays unseen for the whole run.
  sim.page = page(100000.0, 100000.0);
  sim.browser_exits = 70.0;
  double ended = run(sim, true);
  EXPECT_GE(ended, 70.0);
  // The end is noticed within a quarter of a second, and with no page to wait for there are no
  // quiet seconds to add.
  EXPECT_LE(ended, 70.25);
}

TEST_F(LifetimeTest, APageThatComesLateIsWatchedNotTheProcess) {
  Sim sim;
  sim.page = page(50.0, 120.0);  // the first request after the 45 s, the last beat at 120 s
  sim.browser_exits = 52.0;      // the process ends while the page lives on in another one
  double ended = run(sim, true);
  // The last beat is at 120 s and 120 + 5 = 125. The process ending at 52 s doesn't stop a page
  // that still beats, but it does shorten the silence allowed from 90 s to 5 s.
  EXPECT_GT(ended, 125.0) << "the page's own silence ends it, not the process";
  EXPECT_LE(ended, 125.5);
}

TEST_F(LifetimeTest, NoRequestAndNoBrowserServesUntilInterrupted) {
  Sim sim;
  sim.page = page(100000.0, 100000.0);
  sim.on_sleep = [](Sim& s) {
    // With neither a page nor a browser, no time limit applies, so the test has to interrupt the
    // wait itself after 600 s.
    if (s.t - 1000.0 >= 600.0) _interrupt();
  };
  double ended = run(sim, false);
  EXPECT_GE(ended, 600.0);
  EXPECT_LE(ended, 601.0);
}

}  // namespace
}  // namespace pelorin::run::testing
