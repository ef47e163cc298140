// The run's request key, window.key and the listening socket.
#include <fcntl.h>
#include <sys/stat.h>

#include "core/errors.hpp"
#include "server_fixture.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing key file shows up as a
// failed comparison and not as an exception.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class KeyTest : public ::testing::Test {
 protected:
  // The key belongs to the whole process, not to the fixture. It is set before and after each test
  // so that a key issued in one does not carry over into the next.
  void SetUp() override { _set_api_key(""); }
  void TearDown() override { _set_api_key(""); }
  Sandbox sandbox_;
};

TEST_F(KeyTest, EveryRunHasAKeyOfThirtyTwoUrlSafeCharacters) {
  EXPECT_TRUE(key_required());
  std::string a = _new_key(), b = _new_key();
  EXPECT_NE(a, b);
  for (const auto& k : {a, b}) {
    ASSERT_EQ(k.size(), 32u);
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char c : k) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << k;
  }
}

TEST_F(KeyTest, TheKeyFileHoldsKeyAndPortReadableByTheOwnerOnly) {
  // The profile folder does not exist yet: it is made on the way.
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(paths::config_file()).parent_path()));
  std::string key = _issue_key(8783);
  EXPECT_EQ(API_KEY(), key);
  EXPECT_EQ(_key_path(), std::filesystem::path(paths::config_file()).parent_path().string() + "/window.key");
  EXPECT_EQ(read(_key_path()), key + "\n8783\n");
  struct stat st {};
  ASSERT_EQ(::stat(_key_path().c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves just the permission bits, here read and
  // write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyTest, AnOlderKeyFileIsReplacedAndLosesAWiderMode) {
  // The old file is longer than the new one on purpose: a writer that did not truncate or replace
  // it would leave "more" behind.
  write_file(_key_path(), "old-key\n8781\nmore\n");
  ::chmod(_key_path().c_str(), 0644);
  std::string key = _issue_key(8781);
  EXPECT_EQ(read(_key_path()), key + "\n8781\n");
  struct stat st {};
  ::stat(_key_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyTest, ServeWritesThePortTheSystemChose) {
  // With port 0 the system picks a free port at bind time, so the key file can only be written
  // once the socket is bound.
  auto server = serve(0);
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(read(_key_path()), API_KEY() + "\n" + std::to_string(server->port()) + "\n");
  server->server_close();
}

TEST_F(KeyTest, ForgetKeyRemovesOnlyThisRunsFile) {
  // No key in force: nothing is touched.
  write_file(_key_path(), "someone-else\n8781\n");
  // forget_key deletes the file only if its first line is the key of this run, so a process that
  // ends late cannot remove the file of one that started after it.
  forget_key();
  EXPECT_TRUE(std::filesystem::exists(_key_path()));

  std::string key = _issue_key(8781);
  write_file(_key_path(), "a-later-run\r\n8781\r\n");
  forget_key();
  EXPECT_TRUE(std::filesystem::exists(_key_path())) << "another run's file stays";

  // The carriage return at the end of the line is not counted as part of the key.
  write_file(_key_path(), key + "\r\n8781\r\n");
  forget_key();
  EXPECT_FALSE(std::filesystem::exists(_key_path()));
  forget_key();  // twice, and with the file gone: harmless
}

TEST(Listening, ASecondServerOnTheSamePortFailsToBind) {
  auto first = std::make_shared<_Server>("127.0.0.1", 0);
  EXPECT_THROW(_Server("127.0.0.1", first->port()), core::OsError);
  int port = first->port();
  first->server_close();
  // Rebinding the port of a closed server works at once.
  EXPECT_NO_THROW(_Server("127.0.0.1", port));
}

TEST(Listening, ShutdownStopsTheAcceptLoop) {
  auto s = std::make_shared<_Server>("127.0.0.1", 0);
  std::atomic<bool> ended{false};
  std::thread t([&] {
    s->serve_forever();
    ended = true;
  });
  // Gives the thread time to enter the loop, so that shutdown meets a running server. If the loop
  // did not end, the join below would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->shutdown();
  t.join();
  EXPECT_TRUE(ended);
  s->shutdown();  // again, not running: returns at once
}

TEST(Listening, DescriptorsAreCloseOnExec) {
  Sandbox sandbox;
  LiveServer srv;
  Raw c(srv.port());
  // A full exchange comes first so that the listening socket and the handling of a connection are
  // both exercised before the descriptors are counted.
  c.send("GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  c.read_answer();
  int open_without_cloexec = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd <= 2) continue;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Linux shows a socket's link as "socket:" followed by its inode number; files and pipes are
    // passed over.
    if (target.rfind("socket:", 0) != 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    // The test's own client socket is exempt. Any other socket without the flag would be inherited
    // by every program the process starts, which could keep the port busy after the server has
    // closed.
    if (flags >= 0 && !(flags & FD_CLOEXEC) && fd != c.fd()) ++open_without_cloexec;
  }
  EXPECT_EQ(open_without_cloexec, 0);
}

}  // namespace
}  // namespace pelorin::server::testing
