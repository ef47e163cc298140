// The indicators folder, its name rule, and the one-time sandbox tickets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/settings/sandbox.hpp"
#include "core/errors.hpp"
#include "scripts/custom.hpp"

namespace pelorin::custom {
namespace {

using sandbox::slurp;
using sandbox::spit;

std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::FileMissing&) {
    return "<missing>";
  } catch (const core::Refusal& e) {
    return e.what();
  }
  return "<none>";
}

class Custom : public sandbox::Sandbox {
 protected:
  std::string dir;  // a folder of its own, passed as `where`
  void SetUp() override {
    sandbox::Sandbox::SetUp();
    dir = top + "/mine";
    _forget_tickets();
  }
  void TearDown() override {
    _set_clock({});
    _set_opener({});
    _forget_tickets();
    sandbox::Sandbox::TearDown();
  }
};

TEST_F(Custom, AFreshFolderIsSeededOnceWithCrLfLines) {
  auto files = listing(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file, "EXAMPLE.js");
  const std::string example = slurp(dir + "/EXAMPLE.js");
  EXPECT_EQ(files[0].bytes, int64_t(example.size()));
  EXPECT_NE(example.find("import { sma, ema, stdev } from '/indicators.js';\r\n"), std::string::npos);
  EXPECT_EQ(example.find("\n"), example.find("\r\n") + 1) << "every line ends CR LF";
  EXPECT_EQ(slurp(dir + "/README.txt").substr(0, 29), "Indicators you add yourself\r\n");
  EXPECT_TRUE(unreadable(dir).empty());
  // Both texts send the person to the Indicators window's own button.
  for (const char* name : {"/EXAMPLE.js", "/README.txt"}) {
    const std::string text = slurp(dir + name);
    EXPECT_NE(text.find("\"Read the folder again\" in the Indicators window"), std::string::npos) << name;
    EXPECT_EQ(text.find("Reload"), std::string::npos) << name;
  }

  spit(dir + "/EXAMPLE.js", "mine");
  std::filesystem::remove(dir + "/README.txt");
  folder(dir);
  EXPECT_EQ(slurp(dir + "/EXAMPLE.js"), "mine") << "a folder that exists is not seeded again";
  EXPECT_FALSE(sandbox::exists(dir + "/README.txt"));

  std::filesystem::remove_all(dir);
  folder(dir);
  EXPECT_TRUE(sandbox::exists(dir + "/README.txt")) << "a removed folder is made and seeded again";
}

TEST_F(Custom, TheNameRule) {
  const std::string fa = "\xd8\xb4\xd8\xa7\xd8\xae\xd8\xb5.js";  // Persian letters
  struct Case {
    std::string name, said;
  } cases[] = {
      {"x.js", "x.js"},
      {"sub/x.js", "x.js"},
      {"C:x.js", "x.js"},
      {"..\\x.js", "x.js"},
      {"con-x.js", "con-x.js"},
      {"console.js", "console.js"},
      {"a b_c-d.1.js", "a b_c-d.1.js"},
      {std::string(197, 'a') + ".js", std::string(197, 'a') + ".js"},
      {std::string(198, 'a') + ".js", "That name is too long."},
      {"x.JS", "'x.JS' is not a plain .js filename"},
      {"x.js.txt", "'x.js.txt' is not a plain .js filename"},
      {".x.js", "'.x.js' is not a plain .js filename"},
      {"my(1).js", "'my(1).js' is not a plain .js filename"},
      {"a+b.js", "'a+b.js' is not a plain .js filename"},
      {"", "'' is not a plain .js filename"},
      {"it's.js", "\"it's.js\" is not a plain .js filename"},
      {"a\tb.js", "'a\\tb.js' is not a plain .js filename"},
      {fa, "'" + fa + "' is not a plain .js filename"},
      {"nul.js", "'nul.js' is a name Windows keeps for a device"},
      {"Com1 .js", "'Com1 .js' is a name Windows keeps for a device"},
      {"lpt9.backup.js", "'lpt9.backup.js' is a name Windows keeps for a device"},
      {"aux.old.js", "'aux.old.js' is a name Windows keeps for a device"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = _named(c.name);
    } catch (const core::Refusal& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.said) << c.name;
  }
  // A Persian letter counts two bytes: 98 of them and ".js" is 199 bytes, 99 is 201.
  std::string long_fa;
  for (int i = 0; i < 99; ++i) long_fa += "\xd8\xb4";
  EXPECT_EQ(refusal_of([&] { _named(long_fa + ".js"); }), "That name is too long.");
}

TEST_F(Custom, ListingAndUnreadableSplitTheFilesByName) {
  folder(dir);
  spit(dir + "/b.js", "1");
  spit(dir + "/A.js", "22");
  spit(dir + "/my(1).js", "x");
  spit(dir + "/.hidden.js", "x");
  spit(dir + "/upper.JS", "x");
  std::filesystem::create_directories(dir + "/folder.js");
  std::filesystem::create_symlink(dir + "/b.js", dir + "/link.js");
  auto files = listing(dir);
  std::vector<IndicatorFile> want{{"A.js", 2}, {"EXAMPLE.js", files[1].bytes}, {"b.js", 1}, {"link.js", 1}};
  EXPECT_EQ(files, want);
  EXPECT_EQ(unreadable(dir), (std::vector<std::string>{".hidden.js", "my(1).js"}));
}

TEST_F(Custom, ReadTakesTheLastComponentAndNamesWhatIsMissing) {
  folder(dir);
  spit(dir + "/x.js", "body");
  EXPECT_EQ(read("sub/x.js", dir), "body");
  EXPECT_EQ(read("..\\x.js", dir), "body");
  try {
    read("y.js", dir);
    FAIL();
  } catch (const core::FileMissing& e) {
    EXPECT_EQ(e.filename(), "y.js");
  }
  EXPECT_EQ(refusal_of([&] { read("x.txt", dir); }), "'x.txt' is not a plain .js filename");
}

TEST_F(Custom, SaveKeepsTextExactlyAndNeverWritesOverADifferentFile) {
  const std::string text = "export default {};\r\nx\n";
  EXPECT_EQ(save("a.js", text, dir), (IndicatorFile{"a.js", int64_t(text.size())}));
  EXPECT_EQ(slurp(dir + "/a.js"), text) << "line ends as given";
  EXPECT_EQ(save("a.js", text, dir), (IndicatorFile{"a.js", int64_t(text.size())}));
  EXPECT_EQ(refusal_of([&] { save("a.js", "other", dir); }),
            "a.js is already there, and it is not written over; remove it first to replace it");
  EXPECT_EQ(slurp(dir + "/a.js"), text);
  EXPECT_EQ(refusal_of([&] { save("b.js", " \n\t", dir); }), "there is nothing to save");
  EXPECT_EQ(refusal_of([&] { save("b.js", std::string(ONE_FILE + 1, 'x'), dir); }), std::string(TOO_LARGE));
  EXPECT_EQ(save("b.js", std::string(ONE_FILE, 'x'), dir).bytes, ONE_FILE);
}

TEST_F(Custom, TheRoomRuleCountsEveryOtherListedFileAtLeast4096) {
  folder(dir);
  std::filesystem::remove(dir + "/EXAMPLE.js");
  spit(dir + "/one.js", "0123456789");
  EXPECT_EQ(save("new.js", "small", dir, 8192).file, "new.js") << "4096 + 4096 = 8192 passes";
  std::filesystem::remove(dir + "/new.js");
  spit(dir + "/two.js", "0123456789");
  EXPECT_EQ(refusal_of([&] { save("new.js", "small", dir, 8192); }), std::string(FULL));
  EXPECT_EQ(save("one.js", "0123456789", dir, 8192).file, "one.js") << "its own old copy does not count";
  spit(dir + "/my(1).js", std::string(10000, 'x'));
  EXPECT_EQ(save("one.js", "0123456789", dir, 8192).file, "one.js") << "unlisted files do not count";
}

TEST_F(Custom, TwoSavesOfOneNameCannotBothFindItFree) {
  folder(dir);
  std::atomic<int> kept{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        save("race.js", "text " + std::to_string(i), dir);
        ++kept;
      } catch (const core::Refusal&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(refused, 7);
}

TEST_F(Custom, RemoveAnswersTheNameWhetherOrNotAFileWasThere) {
  save("a.js", "x", dir);
  EXPECT_EQ(remove("sub/a.js", dir), "sub/a.js");
  EXPECT_FALSE(sandbox::exists(dir + "/a.js"));
  EXPECT_EQ(remove("a.js", dir), "a.js");
  EXPECT_EQ(refusal_of([&] { remove("nul.js", dir); }), "'nul.js' is a name Windows keeps for a device");
}

TEST_F(Custom, AddCopiesFromThisComputerOnly) {
  const std::string configured = folder();
  const std::string src = top + "/elsewhere/Mine.js";
  spit(src, "export default {};");
  std::filesystem::last_write_time(src, std::filesystem::file_time_type{} + std::chrono::hours(400000));
  setenv("PELORIN_TEST_SOURCE", (top + "/elsewhere").c_str(), 1);
  EXPECT_EQ(add("  $PELORIN_TEST_SOURCE/Mine.js "), (IndicatorFile{"Mine.js", 18}));
  EXPECT_EQ(slurp(configured + "/Mine.js"), "export default {};");
  EXPECT_EQ(std::filesystem::last_write_time(configured + "/Mine.js"), std::filesystem::last_write_time(src));
  spit(home + "/h.js", "home");
  EXPECT_EQ(add("~/h.js").file, "h.js");
  EXPECT_EQ(add(configured + "/h.js"), (IndicatorFile{"h.js", 4})) << "already there: nothing copied";

  std::vector<std::string> touched;
  platform::set_fault_hook([&](platform::FsOp, const std::string& p) {
    touched.push_back(p);
    return 0;
  });
  for (const char* net : {"\\\\host\\share\\x.js", "//host/share/x.js"})
    EXPECT_EQ(refusal_of([&] { add(net); }), std::string(NOT_FROM_NETWORK)) << net;
  EXPECT_TRUE(touched.empty()) << "a network path is refused before the disk is looked at";
  platform::set_fault_hook(nullptr);

  spit(top + "/big.js", std::string(ONE_FILE + 1, 'x'));
  spit(top + "/edge.js", std::string(ONE_FILE, 'x'));
  spit(top + "/UP.JS", "x");
  struct Case {
    std::string source, said;
  } cases[] = {
      {"", "an indicator is a .js file"},
      {top + "/x.txt", "an indicator is a .js file"},
      {top + "/UP.JS", "'UP.JS' is not a plain .js filename"},
      {top + "/none.js", "there is no file at " + top + "/none.js"},
      {top + "/big.js", std::string(TOO_LARGE)},
      {top + "/edge.js", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of([&] { add(c.source); }), c.said) << c.source;
}

TEST_F(Custom, RevealOpensTheConfiguredFolder) {
  std::vector<std::string> opened;
  _set_opener([&](const std::string& f) { opened.push_back(f); });
  const std::string f = reveal();
  EXPECT_EQ(f, paths::indicators_dir());
  EXPECT_EQ(opened, (std::vector<std::string>{f}));
  EXPECT_TRUE(sandbox::exists(f + "/EXAMPLE.js"));
}

// ---- tickets

struct Clock {
  double now = 1000;
  void install() {
    _set_clock([this] { return now; });
  }
};

std::string tail_of(const std::string& url) { return url.substr(SANDBOXED.size()); }

TEST_F(Custom, ATicketAnswersTheBytesOfItsMomentOnceWithinItsLife) {
  Clock clock;
  clock.install();
  save("a.js", "first", dir);
  const std::string url = ticket("a.js", dir);
  ASSERT_EQ(url.size(), SANDBOXED.size() + 32 + 3);
  EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", SANDBOXED.size()),
            url.size() - 3);
  std::filesystem::remove(dir + "/a.js");
  spit(dir + "/a.js", "changed");
  clock.now += 59.9;
  EXPECT_EQ(redeem(tail_of(url)), "first");
  EXPECT_EQ(refusal_of([&] { redeem(tail_of(url)); }), "<missing>") << "spent";

  const std::string late = ticket("a.js", dir);
  clock.now += 60;
  EXPECT_EQ(refusal_of([&] { redeem(tail_of(late)); }), "<missing>") << "60 seconds is too old";
  EXPECT_TRUE(_held().empty()) << "and it is gone";

  for (std::string bad : {std::string(""), std::string(".js"), tail_of(ticket("a.js", dir)).substr(0, 32),
                          std::string(32, 'A') + ".js"})
    EXPECT_EQ(refusal_of([&] { redeem(bad); }), "<missing>") << bad;
  EXPECT_EQ(refusal_of([&] { ticket("x.txt", dir); }), "'x.txt' is not a plain .js filename");
  EXPECT_EQ(refusal_of([&] { ticket("none.js", dir); }), "<missing>");
  EXPECT_EQ(_held().size(), 1u) << "no ticket for a refused or missing name";
}

TEST_F(Custom, TheNextTicketSweepsExpiredOnesOfEveryOwner) {
  Clock clock;
  clock.install();
  save("a.js", "x", dir);
  save("a.js", "x", top + "/other");
  ticket("a.js", dir);
  ticket("a.js", top + "/other");
  clock.now += 60;
  ticket("a.js", dir);
  ASSERT_EQ(_held().size(), 1u);
}

TEST_F(Custom, TheLimitsPushOutTheOldestTickets) {
  Clock clock;
  clock.install();
  save("a.js", "x", dir);
  std::vector<std::string> urls;
  for (int i = 0; i < 65; ++i) urls.push_back(ticket("a.js", dir));
  EXPECT_EQ(_held().size(), 64u);
  EXPECT_EQ(refusal_of([&] { redeem(tail_of(urls[0])); }), "<missing>") << "the 65th pushed out the first";
  for (int i = 1; i < 65; ++i) EXPECT_EQ(redeem(tail_of(urls[i])), "x");

  const std::string mib3(3 << 20, 'm'), mib9(9 << 20, 'h');
  const std::string big = top + "/big";
  folder(big);
  spit(big + "/three.js", mib3);
  spit(big + "/huge.js", mib9);
  std::string t1 = ticket("three.js", big), t2 = ticket("three.js", big), t3 = ticket("three.js", big);
  auto held = _held();
  ASSERT_EQ(held.size(), 2u) << "6 + 3 MiB is more than 8";
  EXPECT_EQ(refusal_of([&] { redeem(tail_of(t1)); }), "<missing>");
  ticket("a.js", dir);
  std::string th = ticket("huge.js", big);
  held = _held();
  ASSERT_EQ(held.size(), 2u) << "a file over 8 MiB gets its ticket and pushes out its owner's others";
  EXPECT_EQ(held[0].owner, dir);
  EXPECT_EQ(redeem(tail_of(th)).size(), mib9.size());
}

TEST_F(Custom, TheTotalRuleTakesFromTheOwnerHoldingMost) {
  Clock clock;
  clock.install();
  const std::string mib(1 << 20, 'x');
  std::vector<std::string> owners;
  for (int o = 0; o < 17; ++o) {
    owners.push_back(top + "/o" + std::to_string(o));
    folder(owners.back());
    spit(owners.back() + "/m.js", mib);
  }
  std::vector<std::string> first;
  for (int o = 0; o < 16; ++o)
    for (int i = 0; i < 8; ++i) {
      std::string u = ticket("m.js", owners[o]);
      if (i == 0) first.push_back(u);
    }
  ASSERT_EQ(_held().size(), 128u);
  ticket("m.js", owners[16]);
  auto held = _held();
  ASSERT_EQ(held.size(), 128u) << "one removed, the new one stored";
  int64_t sum = 0;
  for (const auto& t : held) sum += t.bytes;
  EXPECT_EQ(sum, TICKET_BYTES_ALL);
  EXPECT_EQ(refusal_of([&] { redeem(tail_of(first[0])); }), "<missing>") << "the first owner's oldest";
  EXPECT_EQ(redeem(tail_of(first[1])), mib);
  EXPECT_EQ(held.back().owner, owners[16]);
}

TEST_F(Custom, ThirtyTwoThreadsRedeemingOneTokenAnswerItOnce) {
  save("a.js", "body", dir);
  for (int round = 0; round < 20; ++round) {
    const std::string tail = tail_of(ticket("a.js", dir));
    std::atomic<int> answered{0}, missing{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        try {
          if (redeem(tail) == "body") ++answered;
        } catch (const core::FileMissing&) {
          ++missing;
        }
      });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(answered, 1);
    ASSERT_EQ(missing, 31);
  }
}

}  // namespace
}  // namespace pelorin::custom
