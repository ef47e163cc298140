// The state file, the keep rule, standing, the server orders, the update check and the manifest a
// download follows, against signed manifests on a local fake server.
#include <gtest/gtest.h>

#include <functional>

#include "settings/version.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

// Expected values are built from the running version, but many rows use literals that rely on how
// it compares: 1.1.126 and 1.2.0 must be newer than it, 1.1.3 older, and 9.0.0 above it.
const std::string ME(version::VERSION);  // 1.1.125

class Check : public UpdateWorld {};

// Turns the fixture's manifest text into an object, so the keep rule and standing can be tested
// with no signature or server.
json::Object body_obj(const std::string& v, int64_t released = 100, json::Object more = {}) {
  return json::parse(body(v, released, std::move(more))).as_object();
}

TEST_F(Check, StateIsMergedAndNeverRaises) {
  EXPECT_TRUE(update::_state().empty());
  update::_remember({{"checked", 5}, {"failure", "x"}});
  update::_remember({{"checked", 6}, {"last", json::Object{{"ok", true}}}});
  json::Object s = update::_state();
  EXPECT_EQ(s["checked"].as_int(), 6);
  EXPECT_EQ(s["failure"].as_string(), "x");  // a write never removes a field
  // Compares the whole file as text, so spacing and field order are checked along with the values.
  EXPECT_EQ(sandbox::slurp(update::_state_path()), R"({"checked": 6, "failure": "x", "last": {"ok": true}})");
  // Valid JSON that is not an object, an object cut short and bytes that are not UTF-8 must each
  // read as an empty state, not throw.
  for (std::string junk : {"[1, 2]", "{\"checked\": ", "\xff\xfe"}) {
    sandbox::spit(update::_state_path(), junk);
    EXPECT_TRUE(update::_state().empty()) << junk;
  }
  // The file still holds the last junk here. The merge starts from an empty state, so the write
  // replaces the junk and the file becomes readable again.
  update::_remember({{"checked", 7}});
  EXPECT_EQ(sandbox::slurp(update::_state_path()), R"({"checked": 7})");
  // A profile that cannot be made swallows the write.
  std::filesystem::remove_all(profile);
  // With a plain file at the profile's path, no folder can be made there. The next write must
  // return quietly, and reading must still give an empty state.
  sandbox::spit(profile, "a file where the folder should be");
  update::_remember({{"checked", 8}});
  EXPECT_TRUE(update::_state().empty());
}

TEST_F(Check, KeepRule) {
  json::Value none;
  // The rows follow the order of the comparison: version first, then released, then withdrawal of
  // this copy. Held 1.2.3 at 200 beats fresh 1.2.3 at 100; with both equal, the held one stays
  // only if it withdraws this copy and the fresh one does not.
  struct Case {
    std::string name;
    json::Value held;
    json::Object fresh;
    // True when the held manifest stays and the fresh one is dropped.
    bool keeps;
  } cases[] = {
      {"nothing held", nullptr, body_obj("1.2.0"), false},
      {"held not an object", json::Array{}, body_obj("1.2.0"), false},
      {"held without version", json::Object{{"released", 9}}, body_obj("1.2.0"), false},
      {"held newer: a lagging server", body_obj("1.1.126"), body_obj("1.1.125"), true},
      {"fresh newer", body_obj("1.2.2"), body_obj("1.2.3"), false},
      {"same version, held later", body_obj("1.2.3", 200), body_obj("1.2.3", 100), true},
      {"same version, fresh later", body_obj("1.2.3", 100), body_obj("1.2.3", 200), false},
      {"same publication, held withdraws this copy", body_obj("1.2.3", 100, {{"blocked", json::Array{ME}}}),
       body_obj("1.2.3", 100), true},
      {"same publication, both withdraw", body_obj("1.2.3", 100, {{"blocked", json::Array{ME}}}),
       body_obj("1.2.3", 100, {{"blocked_below", "9.0.0"}}), false},
      {"same publication, neither withdraws", body_obj("1.2.3", 100), body_obj("1.2.3", 100), false},
      {"released junk counts 0", body_obj("1.2.3", 0, {{"released", "abc"}}), body_obj("1.2.3", 1), false},
  };
  for (const auto& c : cases) {
    // A null row stands for no held manifest at all and is passed as a null pointer. The empty
    // array row goes in as a real value of the wrong type.
    EXPECT_EQ(update::_keeps(c.held.is_null() ? nullptr : &c.held, c.fresh), c.keeps) << c.name;
    json::Object held;
    if (!c.held.is_null()) held.set("manifest", c.held);
    json::Object fields;
    update::_remember_manifest(fields, held, c.fresh, "https://x");
    // The manifest and the address it came from are written together or not at all. Writing only
    // one would pair a manifest with another server's address, and installer links are built from
    // that pair.
    EXPECT_EQ(fields.contains("manifest"), !c.keeps) << c.name;
    EXPECT_EQ(fields.contains("manifest_from"), !c.keeps) << c.name;
  }
  // Numbers lose their fraction (12.9 gives 12) and digits in a string are read (\"40\" gives 40).
  // Other types count as 0, which ranks as the oldest publication.
  for (auto [v, n] : std::vector<std::pair<json::Value, int64_t>>{
           {nullptr, 0}, {false, 0}, {"abc", 0}, {json::Array{1}, 0}, {12.9, 12}, {"40", 40},
           // Past what a whole number of seconds holds: counts nothing rather than outranking all.
           {1e300, 0}, {-1e300, 0}, {"99999999999999999999", 0}})
    EXPECT_EQ(update::_released(json::Object{{"released", v}}), n) << json::dump_line(v);
}

TEST_F(Check, Standing) {
  auto blocked = body_obj("1.1.126", 1, {{"blocked", json::Array{ME}}, {"installer", json::Object{{"as", "p.run"}}}});
  EXPECT_EQ(update::standing(), json::Value(json::Object{{"state", "ok"}, {"current", ME}}));
  update::_remember({{"manifest", blocked}, {"manifest_from", "https://ir.example/h/"}});
  EXPECT_EQ(update::standing()["state"].as_string(), "ok") << "never succeeded: the manifest is not looked at";
  update::_remember({{"succeeded", 10}});
  // The url joins manifest_from and the installer's \"as\" name, with a single slash although the
  // base already ends in one.
  EXPECT_EQ(update::standing(), json::Value(json::Object{{"state", "blocked"}, {"current", ME}, {"version", "1.1.126"},
                                                         {"url", "https://ir.example/h/p.run"}}));
  // Without an installer in the manifest, the url falls back to the one in the last answer.
  blocked.erase("installer");
  update::_remember({{"manifest", blocked}, {"last", json::Object{{"url", "https://w/p.run"}}}});
  EXPECT_EQ(update::standing()["url"].as_string(), "https://w/p.run");
  // A \"last\" that is not an object gives an empty url, while the copy still counts as blocked.
  update::_remember({{"last", 5}});
  EXPECT_EQ(update::standing()["url"].as_string(), "");
  // Damaged fields must give \"ok\" and not throw, so a broken state file does not report this
  // copy as blocked.
  update::_remember({{"manifest", "not an object"}, {"succeeded", "junk"}});
  EXPECT_EQ(update::standing()["state"].as_string(), "ok");
}

TEST_F(Check, ServerOrders) {
  auto ir = entry("ir", "https://ir.example/h"), world = entry("world", "https://releases.example/o/r/releases/download/history"),
       typed = entry("typed", "https://mine.example");
  // Joins the ids with a comma after each, so one string shows both membership and order, and an
  // empty list gives an empty string.
  auto ids = [](const update::Servers& s) {
    std::string out;
    for (auto& e : s) out += e.id + ",";
    return out;
  };
  struct Case {
    std::string name;
    update::Servers list;
    std::string own, release;
  } cases[] = {
      {"empty", {}, "", ""},
      {"only the release", {world}, "world,", ""},
      {"mixed", {world, ir, typed}, "ir,typed,", "world,"},
  };
  for (const auto& c : cases) {
    // update_order gives the servers off the release host, in list order, and checkin_order gives
    // those on it. If the list holds only release servers, update_order returns them and
    // checkin_order is empty, so the same server is not asked twice.
    EXPECT_EQ(ids(update::update_order(c.list)), c.own) << c.name;
    EXPECT_EQ(ids(update::checkin_order(c.list)), c.release) << c.name;
  }
  // An empty host matches no address (as a substring it would match every one).
  update::_set_release_host(std::string());
  // The same world entry now counts as an ordinary server, which shows that the address decides
  // the group and not the id.
  EXPECT_EQ(ids(update::update_order(update::Servers{world, ir})), "world,ir,");
  EXPECT_EQ(ids(update::checkin_order(update::Servers{world, ir})), "");
  // The early file comes first in the list, yet it does not win a tie: a version found in both
  // files is reported as everyone's, as a scenario below checks.
  EXPECT_EQ(update::manifests_for(true), (std::vector<std::string>{"update-early.json", "update.json"}));
  EXPECT_EQ(update::manifests_for(false), (std::vector<std::string>{"update.json"}));
  json::Object m{{"installer", json::Object{{"as", "p.run"}}}};
  // Trailing slashes on the base are dropped before the name is added, however many there are.
  EXPECT_EQ(update::where_to_get_it(m, "https://a//"), "https://a/p.run");
  // A missing installer or name gives no address. Neither does a name that steps up a folder,
  // since the link could then leave the server's own folder.
  for (json::Value inst : {json::Value(nullptr), json::Value(json::Object{}), json::Value(json::Object{{"as", "../p.run"}}),
                           json::Value(json::Object{{"as", ".."}})})
    EXPECT_EQ(update::where_to_get_it(json::Object{{"installer", inst}}, "https://a"), "") << json::dump_line(inst);
}

// ---- the check's scenarios --------------------------------------------------------------------

struct Scenario {
  std::string name;
  bool early = false;
  // Publishes files and fills the list, which starts empty. It runs before the list is put to use.
  std::function<void(UpdateWorld&, std::vector<paths::MirrorEntry>&)> setup;
  // Gets the answer that check returned and the state file as read back afterwards, so a case can
  // tell what is shown from what is remembered.
  std::function<void(const json::Object& answer, const json::Object& state)> expect;
};

class CheckScenarios : public Check {
 public:
  std::string ir_url() { return server("ir"); }
  // The version is part of the installer's name, so the name and url in an answer reveal which
  // manifest was chosen. The 7 bytes come back as installer_bytes.
  void pub(const std::string& id, const std::string& file, const std::string& v, int64_t rel = 100) {
    sign_and_publish(id, file, body(v, rel, {{"installer", json::Object{{"as", "p-" + v + ".run"}, {"sha256", "aa"}, {"bytes", 7}}}}));
  }
};

TEST_F(CheckScenarios, ServersFilesAndChannels) {
  Scenario cases[] = {
      {"no servers at all", false, [](auto&, auto&) {},
       [](const json::Object& a, const json::Object& s) {
         EXPECT_FALSE(a.find("ok")->as_bool());
         EXPECT_EQ(a.find("problem")->as_string(), "no mirror is set");
         EXPECT_EQ(a.find("tried")->as_int(), 0);
         EXPECT_EQ(s.find("last")->get("problem")->as_string(), "no mirror is set");
         // A failed check is still stored under \"last\", but it must not set succeeded, because
         // standing ignores the manifest until that is set.
         EXPECT_FALSE(s.contains("succeeded"));
       }},
      {"ours offers a newer version; the early file is never asked", false,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url())};
         pub("ir", "update.json", "1.2.0");
         // Version 1.3.0 would win if this file were read, so an answer of 1.2.0 shows that it was
         // not.
         pub("ir", "update-early.json", "1.3.0");
       },
       [this](const json::Object& a, const json::Object& s) {
         EXPECT_EQ(a.find("version")->as_string(), "1.2.0");
         EXPECT_EQ(a.find("channel")->as_string(), "everyone");
         EXPECT_EQ(a.find("from")->as_string(), "ir");
         EXPECT_EQ(a.find("installer")->as_string(), "p-1.2.0.run");
         EXPECT_EQ(a.find("url")->as_string(), ir_url() + "/p-1.2.0.run");
         EXPECT_EQ(a.find("installer_bytes")->as_int(), 7);
         EXPECT_TRUE(a.find("newer")->as_bool());
         EXPECT_FALSE(a.contains("problem"));
         EXPECT_FALSE(a.find("cached")->as_bool());
         EXPECT_EQ(s.find("manifest_from")->as_string(), ir_url());
         EXPECT_EQ(s.find("manifest")->get("version")->as_string(), "1.2.0");
         EXPECT_FALSE(s.find("asked_early")->as_bool());
         // Tests that the field is absent, not that it is false: \"cached\" describes one answer
         // and is not stored.
         EXPECT_FALSE(s.find("last")->get("cached"));
       }},
      {"early: no early file is no problem", true,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url())};
         pub("ir", "update.json", "1.2.0");
       },
       [](const json::Object& a, const json::Object& s) {
         EXPECT_EQ(a.find("version")->as_string(), "1.2.0");
         EXPECT_FALSE(a.contains("problem"));
         EXPECT_TRUE(s.find("asked_early")->as_bool());
       }},
      {"early: the same version in both is everybody's", true,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url())};
         pub("ir", "update-early.json", "1.2.0");
         pub("ir", "update.json", "1.2.0");
       },
       [](const json::Object& a, const json::Object&) { EXPECT_EQ(a.find("channel")->as_string(), "everyone"); }},
      {"early: a newer early version wins", true,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url())};
         pub("ir", "update-early.json", "1.2.1");
         pub("ir", "update.json", "1.2.0");
       },
       [](const json::Object& a, const json::Object&) {
         EXPECT_EQ(a.find("version")->as_string(), "1.2.1");
         EXPECT_EQ(a.find("channel")->as_string(), "early");
       }},
      {"ours out of reach: the release answers", false,
       [this](auto&, auto& list) {
         // The release host's name in the path makes this local address count as the release,
         // because the host is matched as a substring of the address.
         list = {entry("ir", nobody()), entry("world", server("world") + "/releases.example")};
         pub("world", "releases.example/update.json", "1.2.0");
       },
       [this](const json::Object& a, const json::Object&) {
         EXPECT_EQ(a.find("from")->as_string(), "world");
         // The answer succeeds through the second server and still carries the first one's
         // problem, which is also logged as a warning.
         EXPECT_EQ(a.find("problem")->as_string(), "ir: did not answer");
         EXPECT_EQ(update_warnings().back()["msg"].as_string(), "a mirror served something wrong on the way");
       }},
      {"ours offers this very version: the release is not asked", false,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url()), entry("world", server("world") + "/releases.example")};
         pub("ir", "update.json", ME);
         // The release holds a newer version, so answering with this one shows that check stops at
         // our own server. A download goes on to the release in the same situation, as the last
         // test shows.
         pub("world", "releases.example/update.json", "1.2.0");
       },
       [](const json::Object& a, const json::Object&) {
         EXPECT_EQ(a.find("version")->as_string(), ME);
         EXPECT_FALSE(a.find("newer")->as_bool());
       }},
      {"two of ours with this version: the later publication, the first on a tie", false,
       [this](auto&, auto& list) {
         list = {entry("ir", ir_url()), entry("ir2", server("ir2"))};
         pub("ir", "update.json", ME, 100);
         // Versions are equal, so the later publication decides: 200 beats 100 although ir comes
         // first in the list.
         pub("ir2", "update.json", ME, 200);
       },
       [this](const json::Object& a, const json::Object& s) {
         EXPECT_EQ(a.find("from")->as_string(), "ir2");
         EXPECT_EQ(s.find("manifest_from")->as_string(), server("ir2"));
       }},
      {"a bad signature and a missing file are reported in their words", false,
       [this](auto&, auto& list) {
         // An entry with an empty id is called \"mirror\" in the problem text. Nothing is
         // published for ir2, which gives the \"not there\" part.
         list = {entry("ir", ir_url()), entry("", server("ir2"))};
         publish("ir", "update.json", envelope(body("1.2.0"), stranger));
       },
       [](const json::Object& a, const json::Object&) {
         EXPECT_FALSE(a.find("ok")->as_bool());
         EXPECT_EQ(a.find("problem")->as_string(),
                   "ir update.json: that update was not signed by this publisher; mirror update.json: not there");
         EXPECT_EQ(a.find("tried")->as_int(), 2);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A held manifest would leak into the next case: after the early case, 1.2.1 would be kept
    // over a fresh 1.2.0. Served files are cleared too, so a file from one case cannot answer in
    // another.
    std::filesystem::remove(update::_state_path());
    std::filesystem::remove_all(served);
    std::filesystem::create_directories(served);
    std::vector<paths::MirrorEntry> list;
    c.setup(*this, list);
    use(list);
    bool early = c.early;
    update::_set_early([early] { return early; });
    // Forced, so the answer comes from the servers and not from a remembered one.
    json::Object a = update::check(true);
    c.expect(a, update::_state());
  }
}

TEST_F(CheckScenarios, RememberedAnswersWithinTheirWindow) {
  int64_t now = 1'000'000;
  // The clock captures now by reference, so assigning to it moves time for the code under test.
  update::_set_now([&now] { return now; });
  use({entry("ir", ir_url())});
  pub("ir", "update.json", "1.2.0");
  EXPECT_EQ(update::check()["version"].as_string(), "1.2.0");
  pub("ir", "update.json", "1.3.0");  // a fresh question would see this
  struct Step {
    std::string name;
    // Seconds since the servers were last really asked, not since the previous step.
    int64_t after;
    bool force, startup;
    std::string version;
    bool cached;
  } steps[] = {
      {"start-up 10 minutes on", 600, false, true, "1.2.0", true},
      {"timer 2 hours on", 7200, false, false, "1.2.0", true},
      {"forced", 60, true, false, "1.3.0", false},
      {"start-up 16 minutes after that", 16 * 60, false, true, "1.3.0", false},
      {"clock set back before the stamp", -100000, false, false, "1.3.0", false},
  };
  // Moves only when a step asks the servers. The first two steps run at 1,000,600 and 1,007,200
  // and reuse the answer; the forced one at 1,000,060 asks and becomes the base, so the next
  // start-up runs at 1,001,020, 960 seconds later, and asks again.
  int64_t base = now;
  for (const auto& s : steps) {
    now = base + s.after;
    json::Object a = update::check(s.force, s.startup);
    EXPECT_EQ(a["version"].as_string(), s.version) << s.name;
    EXPECT_EQ(a["cached"].as_bool(), s.cached) << s.name;
    if (!s.cached) base = now;
  }
  // Leaving the early channel asks again even inside the window.
  update::_set_early([] { return true; });
  EXPECT_FALSE(update::check()["cached"].as_bool());
  update::_set_early([] { return false; });
  EXPECT_FALSE(update::check()["cached"].as_bool());
  // After this copy was updated, the answer that announced the version now running is not shown.
  update::_remember({{"last", json::Object{{"ok", true}, {"version", ME}, {"current", "1.1.3"}}}});
  EXPECT_FALSE(update::check()["cached"].as_bool());
  // An answer stored by an older copy, saying that 1.5.0 is not newer. It is reused because
  // checked is recent and asked_early, untouched by the merge, still matches. But newer and
  // current must be worked out again for the running version, not copied.
  update::_remember({{"last", json::Object{{"ok", true}, {"version", "1.5.0"}, {"current", "1.1.3"}, {"newer", false}}},
                     {"checked", now}});
  json::Object reused = update::check();
  EXPECT_TRUE(reused["cached"].as_bool());
  EXPECT_TRUE(reused["newer"].as_bool());
  EXPECT_EQ(reused["current"].as_string(), ME);
}

TEST_F(CheckScenarios, AKnownOfferOutlastsAFailure) {
  std::string world = server("world") + "/releases.example";
  use({entry("ir", ir_url()), entry("world", world)});
  pub("ir", "update.json", "1.2.0");
  ASSERT_TRUE(update::check(true)["ok"].as_bool());
  // Same ids, but at addresses where nothing answers, so the second check can only fail.
  use({entry("ir", nobody()), entry("world", nobody() + "/releases.example")});
  json::Object a = update::check(true);
  // The failed check returns the remembered offer marked not_now, along with the new problem and
  // the number of servers tried.
  EXPECT_TRUE(a["not_now"].as_bool());
  EXPECT_EQ(a["version"].as_string(), "1.2.0");
  EXPECT_EQ(a["problem"].as_string(), "ir: did not answer; world: did not answer");
  EXPECT_EQ(a["tried"].as_int(), 2);
  json::Object s = update::_state();
  // The failure goes into fields of its own, so the stored offer stays in \"last\" for later
  // checks.
  EXPECT_EQ(s["last"].get("version")->as_string(), "1.2.0");
  EXPECT_EQ(s["failure"].as_string(), a["problem"].as_string());
  EXPECT_TRUE(s.contains("failed_at"));
  // An offer asked on the other channel is not known.
  update::_set_early([] { return true; });
  EXPECT_FALSE(update::check(true).contains("version"));
}

TEST_F(CheckScenarios, AWithdrawalSurvivesALaggingServer) {
  use({entry("ir", ir_url())});
  // All three manifests here carry released 100, so the version and the withdrawal decide what is
  // kept, not the date.
  sign_and_publish("ir", "update.json", body("1.1.126", 100, {{"blocked", json::Array{ME}}}));
  update::check(true);
  EXPECT_EQ(update::standing()["state"].as_string(), "blocked");
  sign_and_publish("ir", "update.json", body("1.1.126", 100));  // same publication, no withdrawal
  update::check(true);
  EXPECT_EQ(update::standing()["state"].as_string(), "blocked");
  sign_and_publish("ir", "update.json", body("1.1.127", 100));  // a newer release lifts it
  update::check(true);
  EXPECT_EQ(update::standing()["state"].as_string(), "ok");
}

// ---- the manifest a download follows ------------------------------------------------------------

TEST_F(CheckScenarios, TheDownloadFollowsTheSameChoice) {
  auto world_url = [this] { return server("world") + "/releases.example"; };
  // Reduces a choice to one line of text: the version and its base address, or the refusal's
  // words. Only core::Refusal is caught; another exception fails the test.
  auto follow = [] {
    try {
      auto [m, base] = update::_fetch_manifest();
      return m["version"].as_string() + " from " + base;
    } catch (const core::Refusal& r) {
      return std::string("refused: ") + r.what();
    }
  };
  use({});
  // Two refusals are told apart: this one when no server gave a usable manifest,
  // NOTHING_NEWER_SAID when good manifests were read but none is newer.
  EXPECT_EQ(follow(), "refused: " + std::string(update::NOT_REACHED_SAID));
  EXPECT_EQ(update_warnings().back()["d"].get("said")->as_string(), "");

  use({entry("ir", ir_url()), entry("world", world_url())});
  pub("ir", "update.json", ME);
  pub("world", "releases.example/update.json", "1.2.0");
  EXPECT_EQ(follow(), "1.2.0 from " + world_url()) << "the second road when ours offer nothing newer";
  pub("world", "releases.example/update.json", ME);
  // Being up to date is an ordinary result, so the count of warnings must not grow, unlike when no
  // server can be reached.
  size_t warned = update_warnings().size();
  EXPECT_EQ(follow(), "refused: " + std::string(update::NOTHING_NEWER_SAID));
  EXPECT_EQ(update_warnings().size(), warned) << "nothing logged";

  publish("ir", "update.json", envelope(body("1.2.0"), stranger));
  use({entry("ir", ir_url()), entry("world", nobody() + "/releases.example")});
  EXPECT_EQ(follow(), "refused: " + std::string(update::NOT_REACHED_SAID));
  // The bad signature from ir is reported although world failed after it. The text names the file
  // but not the server, unlike the problem text from check.
  EXPECT_EQ(update_warnings().back()["d"].get("said")->as_string(),
            "update.json: that update was not signed by this publisher");

  // The first problem noted stays unless something served something wrong.
  std::filesystem::remove(served + "/ir/update.json");
  // The unreachable server comes first and ir, whose file is now gone, second. A missing file does
  // not count as something wrong, so the first problem stays.
  use({entry("typed", nobody()), entry("ir", ir_url())});
  follow();
  EXPECT_EQ(update_warnings().back()["d"].get("said")->as_string(), "typed: did not answer");

  update::_set_early([] { return true; });
  pub("ir", "update-early.json", "1.2.1");
  // The good early manifest is enough: the badly signed update.json neither blocks the download
  // nor logs a warning.
  publish("ir", "update.json", envelope(body("1.2.0"), stranger));
  use({entry("ir", ir_url())});
  warned = update_warnings().size();
  EXPECT_EQ(follow(), "1.2.1 from " + ir_url());
  EXPECT_EQ(update_warnings().size(), warned);
  EXPECT_FALSE(sandbox::exists(update::_state_path())) << "the download's choice remembers nothing";
}

}  // namespace
}  // namespace pelorin::testing_update
