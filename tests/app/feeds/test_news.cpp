// The calendar file: when it is fetched, from which history server, what is kept of a bad answer,
// and what held() makes of the file on disk. The history servers are a local file server.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "app/settings/sandbox.hpp"
#include "fakes/http_fake.hpp"
#include "feeds/news.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::news {
namespace {

namespace fs = std::filesystem;
using paths::MirrorEntry;

constexpr const char* DEAD = "http://127.0.0.1:1";  // nothing listens there

// Each test writes news.json somewhere under www, names the servers with servers() and calls
// refresh(). The calendar lands in the sandbox, where held() and age() read it.
class NewsTest : public sandbox::Sandbox {
 protected:
  std::string www;
  // The folder exists before the server that takes it as its root. The zero backoff keeps retries
  // against dead servers from slowing the tests.
  void SetUp() override {
    Sandbox::SetUp();
    www = top + "/www";
    fs::create_directories(www);
    server = std::make_unique<fakes::HttpFake>(fakes::HttpFake::Options{.root = www});
    sources::net::_set_backoff([](int) { return 0.0; });
    sources::net::_set_local_proxies({});
    _set_clock({});
  }
  // The baked server list and the hooks are global, so they are put back here or the next suite
  // would inherit them.
  void TearDown() override {
    _set_clock({});
    sources::net::_set_backoff({});
    paths::_reset_baked();
    server.reset();
    Sandbox::TearDown();
  }
  void servers(std::vector<MirrorEntry> list) { paths::_set_baked(std::move(list), ""); }
  std::string files() const { return server->base() + "/file"; }
  std::unique_ptr<fakes::HttpFake> server;
};

TEST_F(NewsTest, FetchedWhenFourHoursOldAndNotBefore) {
  const std::string body = R"({"events": [{"time": 1, "title": "NFP"}], "note": "kept"})";
  sandbox::spit(www + "/news.json", body);
  // The slash at the end is deliberate: the address must still lead to news.json.
  servers({{"world", "International", files() + "/"}});
  // No file counts as infinitely old, so the first refresh needs no case of its own.
  EXPECT_EQ(age(), std::numeric_limits<double>::infinity());
  json::Object r = refresh();
  EXPECT_EQ(json::dump_line(r), R"({"ok": true, "fetched": true, "events": 1, "from": "world"})");
  // The answer is stored byte for byte, so fields the reader does not know, such as note, survive.
  EXPECT_EQ(sandbox::slurp(path()), body);
  EXPECT_EQ(json::dump_line(held()), json::dump_line(json::parse(body)));

  // Age is counted from the file's modification time, so the moments below are set relative to it.
  const double written = double(platform::what_is(path()).mtime_ns) / 1e9;
  const char* recent_enough = R"({"ok": true, "fetched": false, "reason": "recent enough"})";
  // The distance counts in both directions. A file dated slightly ahead of the clock is still
  // recent, but one more than STALE_AFTER ahead is fetched again, so a wrong clock cannot freeze
  // the calendar.
  struct Case {
    double at;
    bool fetched;
  } cases[] = {{written + 3 * 3600, false}, {written + STALE_AFTER - 1, false}, {written + STALE_AFTER, true},
               {written - STALE_AFTER + 1, false}, {written - STALE_AFTER - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at - written);
    _set_clock([&] { return c.at; });
    json::Object got = refresh();
    if (c.fetched)
      EXPECT_EQ(got.find("fetched")->as_bool(), true);
    else
      EXPECT_EQ(json::dump_line(got), recent_enough);
    (void)platform::what_is(path());
  }
  // At one minute old only the true argument, which forces a fetch, can explain this one.
  _set_clock([&] { return written + 60; });
  EXPECT_EQ(refresh(true).find("fetched")->as_bool(), true);
  // No temporary file is left beside the calendar.
  int entries = 0;
  for (auto& e : platform::list_dir(fs::path(path()).parent_path().string()).entries)
    entries += e.name.find("news.json") == 0;
  EXPECT_EQ(entries, 1);
}

TEST_F(NewsTest, EveryServerIsTriedAndTheFirstProblemIsTold) {
  sandbox::spit(www + "/bad/news.json", R"({"events": {"time": 1}})");
  sandbox::spit(www + "/good/news.json", R"({"events": []})");
  // Tried in order: one unreachable, one whose events is not a list, then a good one.
  servers({{"", "Typed", DEAD}, {"ir", "Iran", files() + "/bad"}, {"world", "World", files() + "/good"}});
  json::Object r = refresh();
  EXPECT_EQ(r.find("from")->as_string(), "world");
  // An empty list of events is a valid calendar, not a failure.
  EXPECT_EQ(r.find("events")->as_int(), 0);

  // Without the file its age is infinite again, so refresh() must go to the servers.
  fs::remove(path());
  servers({{"ir", "Iran", files() + "/bad"}, {"", "Typed", DEAD}});
  r = refresh();
  EXPECT_FALSE(r.find("ok")->as_bool());
  // The problem told is that of the first server in the list, after its id; the dead one that
  // follows does not replace it.
  EXPECT_EQ(r.find("problem")->as_string(), "ir: that is not a calendar");
  EXPECT_FALSE(fs::exists(path()));

  servers({{"", "Typed", DEAD}});
  // A server with an empty id is named "mirror" in the message.
  EXPECT_EQ(refresh().find("problem")->as_string().rfind("mirror: ", 0), 0u);
  servers({});
  EXPECT_EQ(json::dump_line(refresh()), R"({"ok": false, "fetched": false, "problem": "no mirror is set"})");
}

TEST_F(NewsTest, TheLargestCalendarIsAcceptedOneByteMoreIsNot) {
  std::string body = R"({"events": [], "pad": ")";
  // The 2 leaves room for the closing quote and brace, so the body comes out at exactly
  // CALENDAR_MOST.
  body += std::string(CALENDAR_MOST - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), CALENDAR_MOST);
  sandbox::spit(www + "/a/news.json", body);
  // The added space keeps the JSON valid, so only the size can be the reason for refusal.
  sandbox::spit(www + "/b/news.json", body + " ");
  servers({{"b", "B", files() + "/b"}});
  EXPECT_FALSE(refresh(true).find("ok")->as_bool());
  servers({{"a", "A", files() + "/a"}});
  EXPECT_TRUE(refresh(true).find("ok")->as_bool());
}

TEST_F(NewsTest, HeldAnswersOnlyACalendar) {
  // Covers broken JSON, a wrong top level, a wrong type of events, bytes that are not UTF-8 and an
  // empty file. Each gives the same empty calendar as a missing file.
  const char* bad[] = {"not json", "[1]", R"({"events": 3})", "{\"events\": [\"\xff\"]}", ""};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    sandbox::spit(path(), text);
    EXPECT_EQ(json::dump_line(held()), R"({"events": []})");
  }
  fs::remove(path());
  EXPECT_EQ(json::dump_line(held()), R"({"events": []})");
}

TEST_F(NewsTest, AWriteThatFailsKeepsTheHeldFile) {
  sandbox::spit(path(), R"({"events": [1]})");
  sandbox::spit(www + "/news.json", R"({"events": [1, 2]})");
  servers({{"world", "World", files()}});
  // Only the rename fails, so the new text may be written but never takes the place of the old
  // file.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Rename ? EACCES : 0; });
  json::Object r = refresh(true);
  // Cleared before the checks, so that the fault touches nothing but the refresh.
  platform::set_fault_hook({});
  EXPECT_FALSE(r.find("ok")->as_bool());
  EXPECT_EQ(r.find("problem")->as_string().rfind("world: ", 0), 0u);
  EXPECT_EQ(sandbox::slurp(path()), R"({"events": [1]})");
}

}  // namespace
}  // namespace pelorin::news
