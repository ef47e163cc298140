// The launcher's test fixture: every folder the program looks at pinned to a fresh folder, no
// display, boxes caught instead of shown, the launcher's seams back to their defaults, and helpers
// for fake browsers, tiny HTTP answerers and the port lock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "launcher/run.hpp"
#include "launcher/run_internal.hpp"
#include "platform/msgbox.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"

namespace pelorin::run::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

// JSON lines of a file, parsed.
inline std::vector<json::Value> json_lines(const std::string& path) {
  std::vector<json::Value> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR as the process got it: tests make their folders under it.
    static const std::string base = [] {
      const char* t = std::getenv("TMPDIR");
      return std::string(t && *t ? t : "/tmp");
    }();
    std::string tmpl = base + "/pelorin-launcher-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    for (const char* sub : {"/local", "/run", "/tmp", "/data", "/bin"}) std::filesystem::create_directories(dir_ + sub);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ + "/local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    ::setenv("CORVANE_DATA", (dir_ + "/data").c_str(), 1);
    ::setenv("CORVANE_HOME", "http://127.0.0.1:9", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("CORVANE_LOG");
    platform::set_box_hook([this](const platform::Box& b) {
      std::lock_guard g(boxes_m_);
      boxes_.push_back(b);
    });
    _set_browsers({dir_ + "/no-such-browser"}, {});
    _set_focus_wait(0.3);
    _set_forward_grace(0);
    _set_clock({});
    _set_heartbeat_source({});
    _reset_interrupt();
    server::_reset_heartbeat();
  }
  void TearDown() override {
    platform::set_box_hook({});
    _set_browsers({}, {});
    _set_focus_wait(-1);
    _set_forward_grace(-1);
    _set_clock({});
    _set_heartbeat_source({});
    server::_set_api_hook({});
    release_name();
    _remove_forwarding_pages();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string profile() const { return dir_ + "/local/Corvane"; }
  std::string root() const { return dir_ + "/data"; }
  std::vector<platform::Box> boxes() {
    std::lock_guard g(boxes_m_);
    return boxes_;
  }

  // A browser executable at `path` (its name decides Firefox or not) that runs fake_browser.py.
  std::string fake_browser(const std::string& name = "chromium-fake") {
    std::string path = dir_ + "/bin/" + name;
    write_text(path,
               "#!/bin/sh\nexec python3 " PELORIN_SOURCE_DIR "/tests/app/launcher/fake_browser.py \"$@\"\n", 0755);
    return path;
  }
  std::string browser_log() const { return dir_ + "/browser.jsonl"; }

  std::string dir_;
  std::mutex boxes_m_;
  std::vector<platform::Box> boxes_;
};

// The ports 8781 to 8790 are the program's; tests that bind them hold this lock so that no two of
// them (in any test process) run at once.
class PortLock {
 public:
  PortLock() {
    fd_ = ::open("/tmp/pelorin-launcher-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1:port (0 chooses); -1 when the port is taken.
inline int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Answers every request on its port with one fixed answer and records the request heads.
class Answerer {
 public:
  Answerer(int port, std::string status, std::string body) : fd_(listen_on(port)) {
    if (fd_ < 0) return;
    port_ = port_of(fd_);
    thread_ = std::thread([this, status = std::move(status), body = std::move(body)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 500) != 1) break;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, size_t(n));
        }
        {
          std::lock_guard g(m_);
          heads_.push_back(head);
        }
        std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Answerer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard g(m_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> heads_;
};

// The routes the launcher and a page need until the route table answers them: alive (the page's
// beat and closing beacon) and config (what a second launch asks).
inline void page_routes() {
  server::_set_api_hook([](server::Handler& h, const std::string&, const std::string& route, const server::Query& q) {
    if (route == "alive") {
      h._json(json::Value(server::note_heartbeat(q.get("closing") == "1")));
    } else if (route == "config") {
      h._json(json::Value(json::Object{{"heartbeat", server::heartbeat().to_json()}, {"language", ""}}));
    } else {
      throw core::FileMissing(route);
    }
  });
}

}  // namespace pelorin::run::testing
