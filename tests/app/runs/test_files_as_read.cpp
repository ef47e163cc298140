// Run files are read as what they are: a FIFO, a device, a link or an oversized file put at a run's
// name, before the call or between its look at the file and its opening, is refused without
// waiting and without reading it, by every reader of saved runs.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "runs_fixture.hpp"

namespace pelorin::runs_test {
namespace {

using RunFiles = RunsTest;

constexpr std::string_view RUN = R"({"symbol": "EURUSD", "account": {"symbol": "EURUSD", "closed": [{"ticket": 1, "side": 1, "lots": 0.1, "openTime": 40, "closeTime": 100}]}})";
constexpr std::string_view KEY = "40|100||0.1|1|1|";

// What each reader of saved runs makes of the folder's run "x" and of the good run "a".
struct Seen {
  std::vector<std::string> listed, skipped;
  int64_t sessions = -1, unreadable = -1;
  std::string opened;  // the refusal, "missing", or "opened"
  bool held = false;
};

enum class Reader { List, Journal, Open, Question };
constexpr std::pair<Reader, const char*> READERS[] = {
    {Reader::List, "the list"}, {Reader::Journal, "the journal"}, {Reader::Open, "opening"}, {Reader::Question, "the question"}};

Seen ask(Reader r) {
  Seen s;
  switch (r) {
    case Reader::List:
      for (const json::Value& row : sf::list_sessions(std::nullopt, &s.skipped)) s.listed.push_back(row.get("name")->as_string());
      break;
    case Reader::Journal: {
      json::Object j = sf::journal();
      s.sessions = j["sessions"].as_int();
      s.unreadable = j["unreadable"].as_int();
      break;
    }
    case Reader::Open:
      try {
        sf::load_session("x");
        s.opened = "opened";
      } catch (const core::Refusal& e) {
        s.opened = e.what();
      } catch (const core::FileMissing&) {
        s.opened = "missing";
      }
      break;
    case Reader::Question: s.held = sf::journal_holds({std::string(KEY)})[0]; break;
  }
  return s;
}

// How a name is made what it must not be read as.
enum class Thing { Fifo, LinkToZero, ZeroDevice, LinkToRun, LinkToLarge, Large };

void make(Thing t, const std::string& at, const std::string& aside) {
  std::filesystem::remove(at);
  switch (t) {
    case Thing::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
    case Thing::LinkToZero: std::filesystem::create_symlink("/dev/zero", at); break;
    case Thing::ZeroDevice: ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0); break;
    case Thing::LinkToRun: std::filesystem::create_symlink(aside + "/run.json", at); break;
    case Thing::LinkToLarge: std::filesystem::create_symlink(aside + "/large.json", at); break;
    case Thing::Large: std::filesystem::copy_file(aside + "/large.json", at); break;
  }
}

struct Case {
  const char* what;
  Thing thing;
  bool swapped;  // put there between the look at the file and its opening, else before the call
};
constexpr Case CASES[] = {
    {"a FIFO", Thing::Fifo, false},
    {"a FIFO swapped in", Thing::Fifo, true},
    {"a link to /dev/zero swapped in", Thing::LinkToZero, true},
    {"/dev/zero itself swapped in", Thing::ZeroDevice, true},
    {"a link to a run", Thing::LinkToRun, false},
    {"a link to a file over the limit", Thing::LinkToLarge, false},
    {"a file over the limit swapped in", Thing::Large, true},
};

class Swapped : public RunFiles {
 protected:
  void SetUp() override {
    RunFiles::SetUp();
    aside_ = server::testing::make_temp_dir();
    spit(aside_ + "/run.json", RUN);
    // One byte over the limit: a run's text of spaces after the object is still a run.
    std::string large(RUN);
    large.resize(sf::READ_MOST + 1, ' ');
    spit(aside_ + "/large.json", large);
  }
  void TearDown() override {
    RunFiles::TearDown();
    std::filesystem::remove_all(aside_);
  }
  std::string aside_;
};

TEST_F(Swapped, EveryReaderRefusesWhatIsNoRegularFileWithinTheLimitAndNeverWaitsOnIt) {
  for (const Case& c : CASES) {
    for (const auto& [reader, reader_name] : READERS) {
      SCOPED_TRACE(std::string(c.what) + ", " + reader_name);
      std::filesystem::remove_all(runs());
      std::filesystem::create_directories(runs());
      sf::_forget_caches();
      put("a.json", RUN);
      const std::string x = file("x.json");
      if (c.swapped) put("x.json", RUN);
      else make(c.thing, x, aside_);
      std::atomic<int> reads{0};
      std::atomic<bool> swapped{false};
      platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
        if (p != x) return 0;
        if (op == platform::FsOp::Open && c.swapped && !swapped.exchange(true)) make(c.thing, x, aside_);
        // A reader that reads on past the limit is stopped here, so that it fails rather than
        // fills the memory.
        if (op == platform::FsOp::Read && ++reads > 1100) return EIO;
        return 0;
      });
      const size_t warned = warnings();
      std::future<Seen> call = std::async(std::launch::async, [&] { return ask(reader); });
      if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits on what is at the name";
        // Lets the waiting open through, so that the test ends.
        int fd = ::open(x.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      const Seen s = call.get();
      platform::set_fault_hook({});
      EXPECT_EQ(reads.load(), 0) << "not a byte of it is read";
      switch (reader) {
        case Reader::List:
          EXPECT_EQ(s.listed, std::vector<std::string>{"a"});
          EXPECT_EQ(s.skipped, std::vector<std::string>{"x"});
          break;
        case Reader::Journal:
          EXPECT_EQ(s.sessions, 1);
          EXPECT_EQ(s.unreadable, 1);
          break;
        case Reader::Open: EXPECT_TRUE(s.opened == "missing" || s.opened == sf::UNREADABLE_RUN) << s.opened; break;
        case Reader::Question: EXPECT_TRUE(s.held) << "the good run still answers"; break;
      }
      // Logged as an unreadable run is; what the name held before the swap was not looked at.
      if (reader != Reader::Question && s.opened != "missing") EXPECT_EQ(warnings(), warned + 1);
    }
  }
}

// The question alone: a run "x" that is refused holds none of the keys.
TEST_F(Swapped, TheQuestionHoldsNoKeyOfARefusedFile) {
  std::filesystem::create_directories(runs());
  make(Thing::LinkToRun, file("x.json"), aside_);
  EXPECT_EQ(sf::journal_holds({std::string(KEY)}), std::vector<bool>{false});
  std::filesystem::remove(file("x.json"));
  put("x.json", RUN);
  EXPECT_EQ(sf::journal_holds({std::string(KEY)}), std::vector<bool>{true}) << "the same run as a file of its own";
}

}  // namespace
}  // namespace pelorin::runs_test
