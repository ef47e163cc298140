// A live server on an ephemeral loopback port, with curl as a real client and raw sockets for what
// curl will not send. Every test pins the profile, root and temporary folders to its own folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include "server/server_internal.hpp"

extern char** environ;

namespace pelorin::server::testing {

inline std::string make_temp_dir() {
  // Taken once: the sandbox itself points TMPDIR at a folder that goes with the test.
  static const std::string base = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
  }();
  std::string tmpl = base + "/pelorin-server-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* made = ::mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// Pins every folder the program looks at to a fresh temporary folder.
class Sandbox {
 public:
  Sandbox() : dir_(make_temp_dir()) {
    for (const char* v : {"CORVANE_DATA", "LOCALAPPDATA", "HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      ::setenv(v, dir_.c_str(), 1);
    ::unsetenv("CORVANE_LOG");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A server on 127.0.0.1, port chosen by the system, its accept loop on a thread of its own.
class LiveServer {
 public:
  explicit LiveServer(Timing timing = {}) {
    server_ = std::make_shared<_Server>("127.0.0.1", 0, timing);
    std::thread([s = server_] { s->serve_forever(); }).detach();
  }
  ~LiveServer() { server_->shutdown(); }
  int port() const { return server_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  _Server& server() { return *server_; }

 private:
  std::shared_ptr<_Server> server_;
};

struct Reply {
  int status = 0;                                 // 0: no answer at all
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size(); ++i) same = same && std::tolower(n[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return {};
  }
  bool has(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// Parses "HTTP/1.1 ..." answers; skips interim 1xx answers.
inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos || raw.compare(pos, 5, "HTTP/") != 0) break;
    std::string head = raw.substr(pos, end - pos);
    r.status = std::atoi(head.c_str() + head.find(' ') + 1);
    r.headers.clear();
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string l = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = l.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < l.size() && l[v] == ' ') ++v;
        r.headers.emplace_back(l.substr(0, colon), l.substr(v));
      }
      line = next;
    }
    pos = end + 4;
    if (r.status >= 200) {
      r.body = raw.substr(pos);
      break;
    }
  }
  return r;
}

// Runs a program with an argument vector and answers what it wrote on standard output.
inline std::string run_capture(const std::vector<std::string>& argv, int* exit_code = nullptr) {
  int out[2];
  // Close-on-exec, so a program that leaves a child running (xclip -i) does not hold the pipe open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return text;
}

// curl as the client: -s -i, the answer parsed. Extra arguments come before the URL.
inline Reply curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return parse_reply(run_capture(argv));
}

// A raw client connection.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // Everything until the peer closes or `seconds` pass.
  std::string read_all(double seconds = 10) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int left = int(std::chrono::duration<double, std::milli>(until - std::chrono::steady_clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // One complete answer with a Content-Length body (for kept-alive connections).
  std::string read_answer(double seconds = 10) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r = parse_reply(out);
        size_t want = size_t(std::atoll(r.header("Content-Length").c_str()));
        if (r.status >= 200 && out.size() >= end + 4 + want) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace pelorin::server::testing
