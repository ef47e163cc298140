// /api/update through the real door: the check's answer with the download's state, the one
// installer download job, and the hand-over, the last one in a child process that really ends.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/named_ops.hpp"
#include "fakes/http_fake.hpp"
#include "launcher/run.hpp"
#include "platform/instance.hpp"
#include "routes_fixture.hpp"
#include "server/routes/update_routes.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace pelorin::routes_test {
namespace {

// The key of the update download in the job table, which it shares with other downloads such as
// "EURUSD" below.
const std::string JOB(server::UPDATE_JOB);

// Uses the program's own digest, so the expected value has the form the download check compares
// with.
std::string sha_of(const std::string& path) { return update::_digest(path); }

// Waits until the update job has finished (the download runs on its own thread).
json::Object finished_job() {
  // With no job in the table the route answers "finished": true, so this returns at once; a
  // missing field counts as not finished yet.
  for (;;) {
    json::Object s = object_of(get("/api/update?job=1"));
    if (s["finished"].bool_or(false)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Replaces the outside calls of the update route with local ones: the manifest points at a small
// file served by the HTTP fake, and the installer start and the stand-down are only counted. The
// download itself and its checks stay real.
class UpdateRoute : public ::testing::Test {
 protected:
  // Must stay above "served", whose initial value uses it, because members are initialised in the
  // order they are declared.
  Sandbox box;
  std::string served = box.dir() + "/served";
  std::unique_ptr<fakes::HttpFake> fake;
  // Guards the counters, since the replaced calls can run on several threads at once.
  std::mutex m;
  int started = 0, stood_down = 0, asked = 0;
  // Read by both the check and the manifest at each call, so a test can publish a newer version
  // simply by changing it.
  std::string offered = "1.2.0";
  std::string installer_bytes = "the installer's bytes";

  void SetUp() override {
    update::_set_download_dirs({box.dir() + "/dl"});
    fakes::spit(served + "/p.run", installer_bytes);
    // A second copy of the same bytes, from which the manifest's digest is taken without touching
    // the served file.
    fakes::spit(box.dir() + "/copy", installer_bytes);
    // Has to exist before a manifest is asked for, because the manifest call takes its address
    // from it.
    fake = std::make_unique<fakes::HttpFake>(fakes::HttpFake::Options{.root = served});
    server::_set_update_calls({
        .check = [this](bool, bool) {
          return json::Object{{"ok", true}, {"version", offered}, {"newer", true}};
        },
        .fetch_manifest = [this]() -> std::pair<json::Object, std::string> {
          std::lock_guard g(m);
          ++asked;
          return {json::Object{{"version", offered},
                               {"installer", json::Object{{"as", "p.run"}, {"sha256", sha_of(box.dir() + "/copy")},
                                                          {"bytes", int64_t(installer_bytes.size())}}}},
                  fake->url("/file")};
        },
        .start_installer = [this](const std::string&, int64_t, const std::string&) {
          std::lock_guard g(m);
          ++started;
          return true;
        },
        .stand_down = [this] {
          std::lock_guard g(m);
          ++stood_down;
        },
    });
    // The job table outlives each test, so a job left from an earlier one would be taken for this
    // test's download. The table's lock is held for every change.
    std::lock_guard table(server::_jobs_lock());
    server::_jobs()._forget(JOB);
  }
  void TearDown() override {
    // The replaced calls hold a pointer to this fixture, so they must be gone before it is
    // destroyed.
    server::_set_update_calls({});
    update::_set_download_dirs({});
    std::lock_guard table(server::_jobs_lock());
    server::_jobs()._forget(JOB);
    server::_jobs()._forget("EURUSD");
  }
};

TEST_F(UpdateRoute, WithoutAJob) {
  // Asking about a job that does not exist gives a finished one that never started, so a caller
  // that polls comes to an end.
  json::Object stub = object_of(get("/api/update?job=1&force=1"));
  EXPECT_EQ(json::Value(stub), json::Value(json::Object({{"finished", true}, {"started", false},
                                {"failed", json::Array{"no update download is running"}},
                                {"message", std::string(fetch::STOPPED_SAID)}})));
  json::Object a = object_of(get("/api/update"));
  EXPECT_EQ(a["version"].as_string(), "1.2.0");
  EXPECT_FALSE(a.contains("job"));
  EXPECT_EQ(json::Value(object_of(post("/api/update", R"({"do": "run"})"))),
            json::Value(json::Object({{"started", false}, {"problem", "there is nothing checked to run"}})));
}

TEST_F(UpdateRoute, ADownloadThenOneHandOver) {
  json::Object first = object_of(post("/api/update", R"({"do": "fetch"})"));
  // The job goes under the installer's file name, the "as" field of the manifest.
  EXPECT_EQ(first["symbol"].as_string(), "p.run");
  json::Object done = finished_job();
  EXPECT_EQ(done["message"].as_string(), "checked");
  EXPECT_TRUE(done["ok"].as_bool());
  json::Object a = object_of(get("/api/update"));
  EXPECT_FALSE(a["downloading"].as_bool());
  // Ready needs a finished, checked download whose version is not behind the check's: here both
  // say 1.2.0.
  EXPECT_TRUE(a["ready"].as_bool());
  // A start while the checked download still holds: the same job, no second question.
  object_of(post("/api/update", "{}"));
  // The manifest was asked for once, though two starts were posted.
  EXPECT_EQ(asked, 1);
  // Two presses: one installer.
  json::Object run1, run2;
  // The presses run on two threads so that they can really meet inside the route.
  std::thread t1([&] { run1 = object_of(post("/api/update", R"({"do": "run"})")); });
  std::thread t2([&] { run2 = object_of(post("/api/update", R"({"do": "run"})")); });
  t1.join();
  t2.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stood_down, 1);
  EXPECT_TRUE(run1["started"].as_bool());
  EXPECT_TRUE(run2["started"].as_bool());
  // Exactly one answer carries "again". Which press comes first is left to chance, so the test
  // must not name it.
  EXPECT_TRUE(run1.contains("again") != run2.contains("again"));
  // A newer version named by the check makes the kept download stale.
  offered = "1.3.0";
  // The kept file is 1.2.0 and the check now says 1.3.0, so it is no longer offered to run.
  EXPECT_FALSE(object_of(get("/api/update"))["ready"].as_bool());
}

TEST_F(UpdateRoute, RefusalsEndTheJobNotStarted) {
  server::_set_update_calls({.check = {},
                             .fetch_manifest = []() -> std::pair<json::Object, std::string> {
                               // The words of a Refusal reach the user unchanged, both in the 400
                               // answer and as the job's message.
                               throw core::Refusal(std::string(update::NOTHING_NEWER_SAID));
                             },
                             .start_installer = {},
                             .stand_down = {}});
  Reply r = post("/api/update");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), update::NOTHING_NEWER_SAID);
  json::Object j = finished_job();
  EXPECT_EQ(j["message"].as_string(), update::NOTHING_NEWER_SAID);

  server::_set_update_calls({.check = {},
                             .fetch_manifest = []() -> std::pair<json::Object, std::string> {
                               // With any other exception the user gets a general sentence, and
                               // the exception's own text is kept in the job's "failed" list.
                               throw std::runtime_error("something odd");
                             },
                             .start_installer = {},
                             .stand_down = {}});
  // A "do" that is not a string is treated like a missing one and starts a download. The failed
  // job before it does not block the new start.
  r = post("/api/update", R"({"do": 5})");
  EXPECT_EQ(error_of(r), update::NOT_REACHED_SAID);
  EXPECT_EQ(finished_job()["failed"], json::Value(json::Array{"something odd"}));

  server::_set_update_calls({.check = {},
                             .fetch_manifest = []() -> std::pair<json::Object, std::string> {
                               // A manifest with a version but no "installer" part ends the job
                               // before any download, and the answer says so in "problem".
                               return {json::Object{{"version", "1.2.0"}}, "http://x"};
                             },
                             .start_installer = {},
                             .stand_down = {}});
  json::Object n = object_of(post("/api/update"));
  EXPECT_FALSE(n["started"].as_bool());
  EXPECT_EQ(n["problem"].as_string(), update::NO_INSTALLER_SAID);
  EXPECT_EQ(n["failed"], json::Value(json::Array{"this release publishes no installer"}));
}

TEST_F(UpdateRoute, ABusyProgramDoesNotHandOver) {
  post("/api/update");
  // The update's own download must be over first, or the busy answer below could come from it and
  // not from the other job.
  finished_job();
  auto other = std::make_shared<fetch::Progress>("EURUSD", 3);
  {
    std::lock_guard table(server::_jobs_lock());
    server::_jobs().put("EURUSD", other);
  }
  EXPECT_EQ(json::Value(object_of(post("/api/update", R"({"do": "run"})"))),
            json::Value(json::Object({{"started", false}, {"problem", "busy"}})));
  {
    // The job's own lock guards its fields, while the table's lock guards only which jobs are
    // listed. The table shares this object, so the change is seen by the next request.
    std::lock_guard hold(other->lock);
    other->finished = true;
  }
  EXPECT_TRUE(object_of(post("/api/update", R"({"do": "run"})"))["started"].as_bool());
}

TEST_F(UpdateRoute, BehindTest) {
  auto job = std::make_shared<fetch::Progress>("update", 0);
  EXPECT_TRUE(server::_update_job_behind(job, json::Value("0.0.1"))) << "no version counts as 0.0.0";
  job->extra.set("version", "1.2.0");
  EXPECT_TRUE(server::_update_job_behind(job, json::Value("1.3.0")));
  // Only a strictly newer version makes the job stale; an equal, empty or non-text one leaves it
  // valid.
  EXPECT_FALSE(server::_update_job_behind(job, json::Value("1.2.0")));
  EXPECT_FALSE(server::_update_job_behind(job, json::Value("")));
  EXPECT_FALSE(server::_update_job_behind(job, json::Value(5)));
  EXPECT_FALSE(server::_update_job_behind(job)) << "no last answer remembered";
}

// ---- the hand-over in a child process -----------------------------------------------------------

// Runs only inside the child the next test starts: hands over to the stub installer for real and
// must be ended by the hand-over itself.
TEST(UpdateHandOverChild, InTheChild) {
  const char* dir = std::getenv("PELORIN_HANDOVER_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of HandOver";
  std::string d = dir;
  // The child holds the single-instance name like a running program, so that the stub can see
  // whether the hand-over gives it up.
  ASSERT_TRUE(run::_claim_name());
  // The hand-over reaches these functions by name, so they have to be registered before the
  // request.
  core::offer_operation("run.release_name", run::release_name);
  core::offer_operation("run.reclaim_name", run::reclaim_name);
  // The space in this folder and in "my app" shows that paths are passed on whole.
  std::string stub = d + "/inst dir/setup.run";
  auto job = std::make_shared<fetch::Progress>("update", 0);
  // Builds by hand the state a checked download leaves behind, with digest and size taken from the
  // stub itself, so no server is needed.
  job->finished = true;
  job->bars = 1;
  job->extra.set("installer", stub);
  job->extra.set("sha256", sha_of(stub));
  job->extra.set("bytes", int64_t(std::filesystem::file_size(stub)));
  {
    std::lock_guard table(server::_jobs_lock());
    server::_jobs().put(JOB, job);
  }
  // Sets the install folder the program believes it runs from; it comes back as the stub's /DIR
  // argument.
  update::_set_here(update::Here{true, d + "/my app"});
  std::string answer = post("/api/update", R"({"do": "run"})").body;
  fakes::spit(d + "/answer.tmp", answer);
  // The rename makes the answer appear complete or not at all, even if the process ends during the
  // write.
  std::filesystem::rename(d + "/answer.tmp", d + "/answer");
  std::this_thread::sleep_for(std::chrono::seconds(120));
  // A code of its own, so the parent can tell this from the expected exit with 0.
  std::_Exit(3);  // the hand-over did not end the process
}

TEST(UpdateHandOver, TheProgramEndsAfterTheInstallerStarted) {
  Sandbox box;
  std::string d = box.dir();
  std::filesystem::create_directories(d + "/inst dir");
  std::filesystem::create_directories(d + "/my app");
  std::string lock = platform::instance_path(run::RUNNING_NAME);
  // The stub records its arguments, its folder, and whether the single-instance name is free.
  fakes::spit(d + "/inst dir/setup.run",
              "#!/bin/sh\n"
              "{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"cwd:$(pwd)\";\n"
              "  if flock -n '" + lock + "' true; then echo name:free; else echo name:held; fi; } > '" + d + "/rec.tmp'\n"
              "mv '" + d + "/rec.tmp' '" + d + "/rec'\n");
  ::setenv("PELORIN_HANDOVER_DIR", d.c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  // Starts this same test program again, limited to the one child test; the variable set above
  // tells it not to skip.
  fakes::Child child({"/proc/self/exe", "--gtest_filter=UpdateHandOverChild.InTheChild"}, false, true);
  ::unsetenv("PELORIN_HANDOVER_DIR");
  int code = child.wait();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 0);
  // The program stays up for at least half a second, and the answer checked next was received in
  // that time.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_EQ(slurp(d + "/answer"), R"({"started": true})");
  // The stub outlives the child, so its record may come later: up to 6000 waits of 10 ms, or one
  // minute.
  for (int i = 0; i < 6000 && !std::filesystem::exists(d + "/rec"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One whole argument, the installer's own folder as the working folder, and a free name: the old
  // program had let go before the stub looked.
  EXPECT_EQ(slurp(d + "/rec"), "arg:/DIR=" + d + "/my app\ncwd:" + d + "/inst dir\nname:free\n");
}

}  // namespace
}  // namespace pelorin::routes_test
