// Chat programs: Telegram's rules for names and start parameters, the scheme handler as xdg-mime
// reports it, and the addresses handed to a fake xdg-open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/server/server_fixture.hpp"
#include "desktop/apps.hpp"

namespace pelorin::apps_test {
namespace {
namespace fs = std::filesystem;

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = sandbox_.dir() + "/bin";
    fs::create_directories(bin_);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
    ::setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
    // xdg-mime answers the handler named in the file "<scheme>", nothing when there is none.
    tool("xdg-mime", "f=\"$(dirname \"$0\")/${3#x-scheme-handler/}\"; [ -e \"$f\" ] && cat \"$f\"; exit 0\n");
    // Each opening is one file, so the order and number of openings are read back.
    tool("xdg-open", "d=$(dirname \"$0\"); n=$(ls \"$d\" | grep -c '^opened'); printf '%s' \"$1\" > \"$d/tmp$$\"; mv \"$d/tmp$$\" \"$d/opened$n\"\n");
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable; Linux refuses to run a file still open for writing.
    std::ofstream(bin_ + "/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(bin_ + "/" + name, fs::perms::owner_all);
  }
  void handler(const std::string& scheme, const std::string& desktop) { std::ofstream(bin_ + "/" + scheme) << desktop; }
  // The address of the n-th opening, once the opener has written it.
  std::string opening(int n) {
    const std::string f = bin_ + "/opened" + std::to_string(n);
    // Waits up to 30 seconds (3000 times 10 ms), since the opener may still be running when the
    // call returns. The script moves a finished file into place, so a file that exists is whole.
    // After a timeout the result is an empty string, which fails the comparison.
    for (int i = 0; i < 3000 && !fs::exists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  server::testing::Sandbox sandbox_;
  std::string bin_, path_;
};

TEST_F(AppsTest, TelegramNamesAndStartParameters) {
  // Five to 32 ASCII letters, digits or underscores, starting with a letter, with no underscore at
  // the end and no two in a row.
  const std::pair<std::string, bool> names[] = {
      {"abcd", false},  {"abcde", true},          {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
      {"1abcde", false}, {"abcde_", false},       {"ab__cde", false},           {"ab_cde", true},
      {"ab-cde", false}, {"abcdé", false},        {"a1_2_3", true},             {"", false},
  };
  for (const auto& [n, ok] : names) EXPECT_EQ(apps::_tg_name(n), ok) << n;
  // Start parameters run from 1 to 64 characters, and unlike names may hold a hyphen.
  const std::pair<std::string, bool> starts[] = {
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"x-y_z", true}, {"a b", false}, {"a+b", false}, {"", false},
  };
  for (const auto& [s, ok] : starts) EXPECT_EQ(apps::_tg_start(s), ok) << s;
}

TEST_F(AppsTest, RefusedNamesOpenNothing) {
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat("ab")),
            R"({"ok": false, "error": "not a Telegram username", "how": ""})");
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat("abcde", "a b")),
            R"({"ok": false, "error": "not a Telegram start parameter", "how": ""})");
  // "tg" is the scheme, not the program's name, so it is refused like an unknown word.
  EXPECT_EQ(json::dump_line(apps::open_app("tg")), R"({"ok": false, "error": "not a program this offers"})");
  EXPECT_EQ(json::dump_line(apps::open_app("")), R"({"ok": false, "error": "not a program this offers"})");
  EXPECT_FALSE(fs::exists(bin_ + "/opened0"));
}

TEST_F(AppsTest, PresentFollowsTheSchemeHandlers) {
  EXPECT_EQ(json::dump_line(apps::present()), R"({"telegram": false, "whatsapp": false})");
  // The name is recognised in any letter case; what is missing here is a handler for its scheme.
  EXPECT_EQ(json::dump_line(apps::open_app("Telegram")), R"({"ok": false, "error": "that program is not on this computer"})");
  handler("tg", "telegramdesktop.desktop\n");
  // The same call now answers differently, so the handler has to be looked up afresh and not
  // remembered from the first answer.
  EXPECT_EQ(json::dump_line(apps::present()), R"({"telegram": true, "whatsapp": false})");
  handler("whatsapp", "\n");  // an empty answer is no handler
  EXPECT_FALSE(apps::_registered("whatsapp"));
  EXPECT_EQ(json::dump_line(apps::open_app("  TELEGRAM ")), R"({"ok": true})");
  EXPECT_EQ(opening(0), "tg://");
}

TEST_F(AppsTest, TheChatOpensInTelegramOrElseInTheBrowser) {
  // Blanks around both values and the leading @ signs are dropped before the rules are applied.
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat(" @@abcde ", " x-y_z ")), R"({"ok": true, "how": "browser", "error": ""})");
  // Reading each opening before the next call also keeps the numbering right, because the script
  // counts the files already there.
  EXPECT_EQ(opening(0), "https://t.me/abcde?start=x-y_z");
  handler("tg", "telegramdesktop.desktop\n");
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat("abcde", "x-y_z")), R"({"ok": true, "how": "telegram"})");
  EXPECT_EQ(opening(1), "tg://resolve?domain=abcde&start=x-y_z");
  // A start parameter of blanks counts as none: it is left out of the address, not refused.
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat("abcde", "  ")), R"({"ok": true, "how": "telegram"})");
  EXPECT_EQ(opening(2), "tg://resolve?domain=abcde");
}

TEST_F(AppsTest, TheRealXdgMimeFindsAHandlerDeclaredByADesktopFile) {
  if (!fs::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "no xdg-mime";
  fs::remove(bin_ + "/xdg-mime");
  // The folder named by none is never created, so desktop files installed on the machine cannot
  // add a handler to the answer.
  const std::string data = sandbox_.dir() + "/data", none = sandbox_.dir() + "/none";
  fs::create_directories(data + "/applications");
  std::ofstream(data + "/applications/tgfake.desktop")
      << "[Desktop Entry]\nType=Application\nName=TG\nExec=true %u\nMimeType=x-scheme-handler/tg;\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (sandbox_.dir() + "/config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", none.c_str(), 1);
  const std::string got = json::dump_line(apps::present());
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(got, R"({"telegram": true, "whatsapp": false})");
}

TEST_F(AppsTest, NoOpenerAndNoXdgMime) {
  fs::remove(bin_ + "/xdg-open");
  fs::remove(bin_ + "/xdg-mime");
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_EQ(json::dump_line(apps::present()), R"({"telegram": false, "whatsapp": false})");
  EXPECT_EQ(json::dump_line(apps::open_telegram_chat("abcde")), R"({"ok": false, "how": "", "error": "no browser could be opened"})");
  handler("tg", "x.desktop");
  // PATH now holds nothing but bin_, so this script keeps to echo, which the shell has built in;
  // the one from SetUp needs dirname and cat.
  tool("xdg-mime", "echo x.desktop\n");
  // A handler is found this time, so the call gets past the check for the program and fails at the
  // missing opener.
  EXPECT_EQ(json::dump_line(apps::open_app("telegram")), R"({"ok": false, "error": "no way to open a program on this system"})");
}

}  // namespace
}  // namespace pelorin::apps_test
