// Files on the clipboard: the byte layouts, the refusals before the clipboard is touched, and a
// card put on the clipboard under Xvfb read back by xclip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/server/server_fixture.hpp"
#include "desktop/clipfile.hpp"
#include "desktop/shots.hpp"
#include "settings/paths.hpp"

namespace pelorin::clipfile_test {
namespace {
namespace fs = std::filesystem;
using server::testing::run_capture;

TEST(ClipfileBytes, TheFileDropBlock) {
  const std::string one = clipfile::_hdrop_bytes({"C:\\a.png"});
  const std::string want("\x14\0\0\0" "\0\0\0\0\0\0\0\0\0\0\0\0" "\x01\0\0\0"
                         "C\0:\0\\\0a\0.\0p\0n\0g\0" "\0\0\0\0", 40);
  EXPECT_EQ(one, want);
  const std::string two = clipfile::_hdrop_bytes({"A", "B", "A"});
  EXPECT_EQ(two.substr(20), std::string("A\0\0\0B\0\0\0A\0\0\0\0\0", 14));
  // Outside the Basic Multilingual Plane: a surrogate pair.
  EXPECT_EQ(clipfile::_hdrop_bytes({"\xF0\x9F\x98\x80"}).substr(20), std::string("\x3D\xD8\x00\xDE\0\0\0\0", 8));
}

TEST(ClipfileBytes, UriListsArePercentEncodedWithCrlf) {
  const std::vector<std::string> p{"/tmp/dir ü/a b.png", "/x/y_~-.png"};
  EXPECT_EQ(clipfile::_uri_list_bytes(p), "file:///tmp/dir%20%C3%BC/a%20b.png\r\nfile:///x/y_~-.png\r\n");
  EXPECT_EQ(clipfile::_gnome_copied_bytes(p), "copy\nfile:///tmp/dir%20%C3%BC/a%20b.png\nfile:///x/y_~-.png");
}

class ClipfileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    clipfile::_set_holder("");
    clipfile::_set_answer_wait(0);
  }
  server::testing::Sandbox sandbox_;
};

TEST_F(ClipfileTest, RefusalsBeforeTheClipboardIsTouched) {
  EXPECT_EQ(json::dump_line(clipfile::copy_files({})), R"({"ok": false, "error": "nothing to copy"})");
  EXPECT_EQ(json::dump_line(clipfile::copy_files({"", ""})), R"({"ok": false, "error": "nothing to copy"})");
  std::ofstream(sandbox_.dir() + "/a.png") << "x";
  EXPECT_EQ(json::dump_line(clipfile::copy_files({sandbox_.dir() + "/a.png", sandbox_.dir() + "/gone.png"})),
            R"({"ok": false, "error": "that file is not there any more"})");
  clipfile::_set_holder(sandbox_.dir() + "/no-holder");
  ::setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(json::dump_line(clipfile::copy_files({sandbox_.dir() + "/a.png"})),
            R"({"ok": false, "error": "the clipboard is only done this way on Windows"})");
}

bool ended(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}
// A process killed with its group dies on its own time: watched until it has, for up to a minute.
bool gone(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Holders that misbehave: each try ends by its deadline, with the whole group of the holder gone
// (a child left holding its output included), and nothing waits on a pipe another process keeps.
TEST_F(ClipfileTest, AHolderThatNeverAnswersIsEndedInTime) {
  std::ofstream(sandbox_.dir() + "/a.png") << "x";
  ::setenv("DISPLAY", ":0", 1);
  clipfile::_set_answer_wait(0.5);
  struct Case {
    const char* name;
    const char* body;  // $1 is where the pids go
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"silent, a child holding its output", "sleep 600 & echo $! > \"$1\"; echo $$ >> \"$1\"; sleep 600", false,
       "the clipboard is only done this way on Windows"},
      {"a wrong answer, then silent", "echo $$ > \"$1\"; echo no; sleep 600", false,
       "the clipboard is only done this way on Windows"},
      {"another program holds it", "echo $$ > \"$1\"; exit 3", false, "another program is holding the clipboard"},
      {"holds it, a child keeping its output open", "sleep 600 & echo $! > \"$1\"; echo ok", true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pids = sandbox_.dir() + "/pids" + std::to_string(n);
    const std::string holder = sandbox_.dir() + "/holder" + std::to_string(n++);
    std::ofstream(holder) << "#!/bin/sh\nexec 2>/dev/null\nset -- \"" << pids << "\"\n" << c.body << "\n";
    fs::permissions(holder, fs::perms::owner_all);
    clipfile::_set_holder(holder);
    json::Object o = clipfile::copy_files({sandbox_.dir() + "/a.png"}, 2);
    EXPECT_EQ(o.find("ok")->as_bool(), c.ok) << json::dump_line(o);
    if (c.error) {
      EXPECT_EQ(o.find("error")->as_string(), c.error);
    }
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) {
      if (c.ok) ::kill(pid, SIGKILL);
      else EXPECT_TRUE(gone(pid)) << pid;
    }
  }
}

// An X server of our own for one test, on a display number it chose itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string n;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') n.push_back(c);
    ::close(fds[0]);
    if (!n.empty()) display_ = ":" + n;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST_F(ClipfileTest, ACardOnTheClipboardReadsBackUnderXvfb) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  clipfile::_set_holder(std::string(PELORIN_BINARY_DIR) + "/clipholder");
  clipfile::_set_answer_wait(120);  // a loaded machine may take its time to start the toolkit
  std::string png(3 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : png) c = char(rng());
  const std::string file = sandbox_.dir() + "/dir ü/a b.png";
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file, std::ios::binary) << png;
  json::Object o = clipfile::copy_files({file}, 6, png);
  ASSERT_TRUE(o.find("ok")->as_bool()) << json::dump_line(o);
  ASSERT_EQ(o.find("files")->as_array().size(), 1u);
  EXPECT_EQ(o.find("files")->as_array()[0].as_string(), file);
  EXPECT_TRUE(o.find("picture")->as_bool());
  const std::string targets = run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  for (const char* t : {"text/uri-list", "x-special/gnome-copied-files", "image/png"})
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  EXPECT_EQ(run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}), clipfile::_uri_list_bytes({file}));
  EXPECT_EQ(run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "x-special/gnome-copied-files"}),
            "copy\nfile://" + sandbox_.dir() + "/dir%20%C3%BC/a%20b.png");
  EXPECT_TRUE(run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "image/png"}) == png);
  // A second copy takes the selection from the first holder, which then ends.
  shots::_set_clock({});
  json::Object card = shots::to_clipboard("journal", "en", "data:image/png;base64,AAEC/w==");
  EXPECT_TRUE(card.find("ok")->as_bool()) << json::dump_line(card);
  EXPECT_EQ(card.find("name")->as_string(), "Pelorin_journal_en.png");
  EXPECT_EQ(card.find("path")->as_string(), paths::share_dir() + "/Pelorin_journal_en.png");
  EXPECT_EQ(run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard", "-t", "image/png"}), std::string("\x00\x01\x02\xff", 4));
  // The picture's hand-over file is gone; only the copy stays in the share folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(paths::share_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Pelorin_journal_en.png"});
  // Taken away by another program: our holder lets go.
  run_capture({"timeout", "120", "sh", "-c", "echo other | xclip -selection clipboard -i >/dev/null 2>&1"});
  EXPECT_EQ(run_capture({"timeout", "120", "xclip", "-o", "-selection", "clipboard"}), "other\n");
}

}  // namespace
}  // namespace pelorin::clipfile_test
