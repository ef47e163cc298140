// The web-view runtime errand with the machine faked: whether it is wanted and due, the verified
// fetch from two local mirrors with its resume and room check, the silent install with a stub, and
// one whole try as the record tells it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "settings/paths.hpp"
#include "update/runtime.hpp"
#include "update/runtime_internal.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

// Drives the runtime errand against a faked machine: a registry answer, a .NET answer, free space
// and a clock held in the fixture's fields, plus a pinned size and digest. SetUp publishes a known
// byte pattern on one local mirror and pins its digest, so a fetch can succeed without the real
// installer. The tests then cover deciding, fetching, installing and the record, and finish with
// whole tries through ensure(). Tries and reasons pass from one call to the next through the
// record file, so the order of steps within a test matters.
class Runtime : public UpdateWorld {
 protected:
  std::string root, installer, sha;
  std::string present;  // what the registry stand-in answers
  bool dotnet = true;
  int64_t free_bytes = int64_t(1) << 50;
  double clock = 1e9;
  static constexpr int64_t N = 200000;

  void SetUp() override {
    UpdateWorld::SetUp();
    root = paths::root();
    std::string pattern;
    // The pattern repeats every 251 bytes. The halfway offset, 100000, is not a multiple of that,
    // so a second half fetched from the start of the file would not match the digest.
    for (int64_t i = 0; i < N; ++i) pattern.push_back(char(i % 251));
    publish("m2", std::string(runtime::NAME), pattern);
    fakes::spit(top + "/pattern", pattern);
    sha = update::_digest(top + "/pattern");
    installer = root + "/" + std::string(runtime::NAME);
    machine({});
  }
  void TearDown() override {
    // The installed functions hold a pointer to this test object, so they must be gone before it
    // is.
    runtime::_set_machine({});
    UpdateWorld::TearDown();
  }
  // The functions read the fixture's fields when called, so a test can change `present`, `dotnet`,
  // `free_bytes` or `clock` at once. The sources, the digest and the limit are copied, and
  // changing them takes another call. No list, as in machine({}), means one address where nothing
  // listens.
  void machine(std::optional<std::vector<std::string>> sources, double limit = 900) {
    runtime::Machine m;
    m.runtime_version = [this] { return present; };
    m.has_dotnet = [this] { return dotnet; };
    m.free_space = [this](const std::string&, int64_t& b) { return b = free_bytes, true; };
    m.now = [this] { return clock; };
    m.size = N;
    m.sha256 = sha;
    m.sources = sources ? *sources : std::vector<std::string>{nobody()};
    m.install_limit = limit;
    runtime::_set_machine(m);
  }
  std::string whole() { return server("m2") + "/" + std::string(runtime::NAME); }
  std::string cut_short() { return fake().url("/short/" + std::to_string(N) + "/" + std::to_string(N / 2)); }
};

TEST_F(Runtime, WantedAndDue) {
  // Only the boolean false switches the errand off; the text "false" and the number 0 do not.
  struct Want {
    std::string name;
    json::Value setting;
    std::string runtime;
    bool dotnet, wanted;
  } wants[] = {
      {"switched off", false, "", true, false},
      {"the text false leaves it on", "false", "", true, true},
      {"0 leaves it on", 0, "", true, true},
      {"a runtime is there", nullptr, "1.0", true, false},
      {"no .NET", nullptr, "", false, false},
  };
  for (const auto& w : wants) {
    // Each row writes the setting, the registry answer and the .NET answer, so nothing carries
    // over from the row before.
    paths::change_config([&](paths::Config& c) { c.set("runtime_fetch", w.setting); });
    present = w.runtime;
    dotnet = w.dotnet;
    EXPECT_EQ(runtime::wanted(), w.wanted) << w.name;
  }
  // The wait must be longer than 86400 seconds: exactly a day is not yet due, half a second more
  // is. The row with 8 tries has a very old `last`, so its count is what stops it. A `last` in the
  // future counts as due, since a clock set back would otherwise hold the errand up.
  struct Due {
    std::string name;
    json::Object record;
    bool due;
  } dues[] = {
      {"no record", {}, true},
      {"done", {{"done", true}}, false},
      {"given up", {{"tries", 8}, {"last", 1.0}}, false},
      {"exactly a day after", {{"tries", 1}, {"last", clock - 86400}}, false},
      {"a moment later", {{"tries", 1}, {"last", clock - 86400.5}}, true},
      {"the clock set back", {{"tries", 1}, {"last", clock + 10}}, true},
      {"an unreadable count reads as none", {{"tries", "x"}, {"last", "y"}}, true},
  };
  for (const auto& d : dues) {
    sandbox::spit(runtime::_record_path(), json::dump_pretty(d.record));
    EXPECT_EQ(runtime::due(), d.due) << d.name;
  }
}

TEST_F(Runtime, NotWantedTidiesOnTheCallersThreadAndStartsNothing) {
  dotnet = false;
  sandbox::spit(installer, "x");
  sandbox::spit(installer + ".part", "x");
  runtime::ensure_later(0);
  EXPECT_TRUE(sandbox::exists(installer)) << "no .NET is not reason enough to drop earlier files";
  paths::change_config([](paths::Config& c) { c.set("runtime_fetch", false); });
  runtime::ensure_later(0);
  // Checked without waiting, because the removal is done before ensure_later returns.
  EXPECT_FALSE(sandbox::exists(installer));
  EXPECT_FALSE(sandbox::exists(installer + ".part"));
  EXPECT_FALSE(runtime::_thread_started());
  // With no record written, a call that was not wanted does not use up a try.
  EXPECT_FALSE(sandbox::exists(runtime::_record_path()));
}

TEST_F(Runtime, FetchContinuesAcrossMirrorsAndChecksTheBytes) {
  machine(std::vector<std::string>{cut_short(), whole()});
  EXPECT_EQ(runtime::fetch(), installer);
  EXPECT_EQ(fakes::slurp(installer), fakes::slurp(top + "/pattern"));
  EXPECT_FALSE(sandbox::exists(installer + ".part"));
  // A verified installer already there is answered without a download.
  machine(std::nullopt);
  EXPECT_EQ(runtime::fetch(), installer);
  // One of the wrong bytes goes, and so does a part of the right length but wrong bytes.
  sandbox::spit(installer, std::string(N, 'x'));
  // The one source is a dead address, so the bad file cannot be replaced and the fetch reports
  // failure with empty text. The bad file is still removed.
  EXPECT_EQ(runtime::fetch(), "");
  EXPECT_FALSE(sandbox::exists(installer));
  // The part already has its full length, so there is nothing to resume. The digest has to reject
  // it, and the fetch has to start again from the mirror.
  sandbox::spit(installer + ".part", std::string(N, 'x'));
  machine(std::vector<std::string>{whole()});
  EXPECT_EQ(runtime::fetch(), installer);
  // A part of exactly the right bytes is moved into place with no network.
  std::filesystem::rename(installer, installer + ".part");
  machine(std::nullopt);
  EXPECT_EQ(runtime::fetch(), installer);
}

TEST_F(Runtime, RoomIsCheckedBeforeAnyByte) {
  sandbox::spit(installer + ".part", fakes::slurp(top + "/pattern").substr(0, 1000));
  machine(std::vector<std::string>{whole()});
  // Room is counted for the bytes still to come: 200000 less the 1000 already in the part, plus
  // the spare. This is one byte too few, and the single byte added below is enough.
  free_bytes = N - 1000 + runtime::ROOM_TO_SPARE - 1;
  EXPECT_EQ(runtime::fetch(), "");
  EXPECT_EQ(runtime::_record()["why"].as_string(), runtime::NO_ROOM_SAID);
  free_bytes += 1;
  EXPECT_EQ(runtime::fetch(), installer);
}

TEST_F(Runtime, ABuildWithoutThePinnedInstallerNeverFetches) {
  runtime::Machine m;
  // This mirror serves the file in the other tests, so the empty answer comes from the missing pin
  // and not from the network.
  m.sources = std::vector<std::string>{whole()};
  m.size = 0;
  m.sha256 = "";
  runtime::_set_machine(m);
  EXPECT_EQ(runtime::fetch(), "");
  EXPECT_FALSE(sandbox::exists(installer + ".part"));
}

TEST_F(Runtime, InstallJudgesByTheRegistryNotTheExitCode) {
  std::string stub = top + "/stub.sh";
  // The stub writes down its arguments and exits with 3 on both runs. Between them only `present`
  // changes, so that is what turns failure into success.
  sandbox::spit(stub, "#!/bin/sh\necho \"$@\" > '" + top + "/args'\nexit 3\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  EXPECT_FALSE(runtime::install(stub));
  EXPECT_TRUE(sandbox::exists(stub)) << "kept for the next try";
  EXPECT_EQ(fakes::slurp(top + "/args"), "/silent /install\n");
  present = "120.0";
  EXPECT_TRUE(runtime::install(stub));
  EXPECT_FALSE(sandbox::exists(stub));
  // One that outlasts its limit is stopped.
  sandbox::spit(stub, "#!/bin/sh\nsleep 30\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  machine(std::nullopt, 0.3);
  // `present` still holds "120.0" here, so the false comes from the limit and not from the
  // registry.
  EXPECT_FALSE(runtime::install(stub));
}

TEST_F(Runtime, TheRecordTakesAwayWhatAKilledWriteOfItLeft) {
  pid_t child = ::fork();  // an ended process: a record write killed before its move
  // _exit ends the child without running the exit handlers it inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::create_directories(root);
  // The temporary name carries the writer's process id. The child has been waited for, so the id
  // belongs to no running writer and the file counts as left over.
  const std::string left = runtime::_record_path() + "." + std::to_string(child) + "-0123456789ab.tmp";
  sandbox::spit(left, "{");
  runtime::_remember(json::Object{{"tries", 1}});
  EXPECT_FALSE(sandbox::exists(left));
  EXPECT_TRUE(sandbox::exists(runtime::_record_path()));
}

TEST_F(Runtime, OneTryAsTheRecordTellsIt) {
  // Valid JSON that is not an object reads as an empty record, and the next try starts counting
  // from 1.
  sandbox::spit(runtime::_record_path(), "[1, 2]");
  EXPECT_TRUE(runtime::_record().empty());
  machine(std::vector<std::string>{nobody()});
  EXPECT_FALSE(runtime::ensure());
  json::Object r = runtime::_record();
  EXPECT_EQ(r["tries"].as_int(), 1);
  EXPECT_EQ(r["last"].as_double(), clock);
  // An error inside a try is kept, the end of its description, and the try stays counted.
  clock += 90000;
  // A folder with something in it stands where the installer file belongs, so this try cannot put
  // the file in place.
  std::filesystem::create_directories(installer + "/held");
  machine(std::vector<std::string>{whole()});
  EXPECT_FALSE(runtime::ensure());
  r = runtime::_record();
  EXPECT_EQ(r["tries"].as_int(), 2);
  EXPECT_FALSE(r["why"].as_string().empty());
  EXPECT_LE(r["why"].as_string().size(), 800u);
  std::filesystem::remove_all(installer);
  // A try that installs: done, with the version the registry then shows.
  clock += 90000;
  std::string stub = "#!/bin/sh\ntouch '" + top + "/ran'\n";
  publish("m2", "stub", stub);
  // The pinned bytes are the stub's now.
  sandbox::spit(top + "/stub", stub);
  runtime::Machine m;
  // The stub's only effect is to create `ran`, and that file stands for the registry entry a real
  // install would leave.
  m.runtime_version = [this] { return sandbox::exists(top + "/ran") ? std::string("120.0") : std::string(); };
  m.has_dotnet = [] { return true; };
  m.free_space = [](const std::string&, int64_t& b) { return b = int64_t(1) << 50, true; };
  m.now = [this] { return clock; };
  m.size = int64_t(stub.size());
  m.sha256 = update::_digest(top + "/stub");
  m.sources = std::vector<std::string>{server("m2") + "/stub"};
  runtime::_set_machine(m);
  EXPECT_TRUE(runtime::ensure());
  r = runtime::_record();
  EXPECT_TRUE(r["done"].as_bool());
  EXPECT_EQ(r["version"].as_string(), "120.0");
  // The try that succeeds is counted as well, after the two that failed.
  EXPECT_EQ(r["tries"].as_int(), 3);
  EXPECT_FALSE(runtime::ensure()) << "the runtime is there: not wanted";
}

}  // namespace
}  // namespace pelorin::testing_update
