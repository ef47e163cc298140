// Test helpers: the fake HTTP(S) server (http_server.py) as an object, a throw-away certificate
// authority made with the openssl program, and Debian's tinyproxy and microsocks as local proxies.
// Everything listens on 127.0.0.1 only and is stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelorin::fakes {

// A child process started with an argument vector; killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  // With `read_stdout`, the child's standard output is a pipe read by line().
  // With `quiet`, its standard output and error go to /dev/null.
  explicit Child(const std::vector<std::string>& argv, bool read_stdout = false, bool quiet = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = {-1, -1};
    if (read_stdout) {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, &at, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (read_stdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    out_ = o.out_;
    o.pid_ = -1;
    o.out_ = -1;
    return *this;
  }
  ~Child() { stop(); }

  // One line of the child's standard output, without its newline ("" at its end).
  std::string line() {
    std::string s;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // its own process group: nothing it started stays behind
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
    pid_ = -1;
    out_ = -1;
  }
  pid_t pid() const { return pid_; }
  // Waits for the child to end; its exit status (-1 when killed).
  int wait() {
    int st = 0;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// `argv` started so that the child dies with the test process, even when that aborts
// (setpriv from util-linux sets the parent-death signal, then runs it).
inline std::vector<std::string> dies_with_us(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return argv;
}

// Runs a program to its end; its exit status.
inline int run(const std::vector<std::string>& argv) {
  Child c(argv, false, true);
  return c.wait();
}

// A port nobody listens on right now (bound and released).
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Waits (up to 5 s) until something accepts connections on 127.0.0.1:port.
inline bool wait_listening(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A certificate authority and a server certificate for 127.0.0.1 and localhost, made in `dir`.
struct TestCa {
  std::string ca, cert, key;  // PEM files
};
inline TestCa make_test_ca(const std::string& dir, const std::string& name = "test") {
  TestCa t{dir + "/" + name + "-ca.pem", dir + "/" + name + "-server.pem", dir + "/" + name + "-server.key"};
  std::string ca_key = dir + "/" + name + "-ca.key", csr = dir + "/" + name + "-server.csr",
              ext = dir + "/" + name + "-ext.cnf";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  auto must = [](const std::vector<std::string>& argv) {
    if (run(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
  };
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", t.ca, "-days", "2", "-subj", "/CN=Pelorin test CA " + name, "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        t.key, "-out", csr, "-subj", "/CN=127.0.0.1"});
  must({"openssl", "x509", "-req", "-in", csr, "-CA", t.ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
        t.cert, "-days", "2", "-extfile", ext});
  return t;
}

// The fake HTTP(S) server of tests/fakes/http_server.py.
class HttpFake {
 public:
  struct Options {
    std::string cert{}, key{};  // TLS when given
    std::string root{};     // files served under /file/
  };
  HttpFake() : HttpFake(Options{}) {}
  explicit HttpFake(const Options& o) {
    std::vector<std::string> argv = {"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/http_server.py"};
    if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    if (!o.root.empty()) argv.insert(argv.end(), {"--root", o.root});
    tls_ = !o.cert.empty();
    child_ = Child(dies_with_us(argv), true);
    std::string l = child_.line();
    if (l.rfind("PORT ", 0) != 0) throw std::runtime_error("the fake server did not start: " + l);
    port_ = std::stoi(l.substr(5));
  }
  int port() const { return port_; }
  std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  Child child_;
  int port_ = 0;
  bool tls_ = false;
};

// Debian's tinyproxy as an HTTP proxy on 127.0.0.1; it adds "Via: 1.1 tinyproxy (...)" to what it
// passes on, which is how a test sees that a request went through it.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) {
    port_ = free_port();
    std::string conf = dir + "/tinyproxy-" + std::to_string(port_) + ".conf";
    std::ofstream(conf) << "Port " << port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "MaxClients 32\n"
                        << "Allow 127.0.0.1\n"
                        << "ViaProxyName \"tinyproxy\"\n"
                        << "LogLevel Critical\n";
    child_ = Child(dies_with_us({"tinyproxy", "-d", "-c", conf}));
    if (!wait_listening(port_)) throw std::runtime_error("tinyproxy did not start");
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Child child_;
  int port_ = 0;
};

// The HTTP proxy of tests/fakes/recording_proxy.py: it writes down every request it carries
// ("<METHOD> <absolute address>", or "CONNECT host:port" for https), so a test sees which
// requests went through it whatever the server behind makes of them.
class RecordingProxy {
 public:
  explicit RecordingProxy(const std::string& dir) {
    static int made = 0;
    record_ = dir + "/proxy-record-" + std::to_string(++made) + ".txt";
    std::ofstream(record_, std::ios::trunc).flush();
    child_ = Child(dies_with_us({"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/recording_proxy.py",
                                 "--record", record_}),
                   true);
    std::string l = child_.line();
    if (l.rfind("PORT ", 0) != 0) throw std::runtime_error("the recording proxy did not start: " + l);
    port_ = std::stoi(l.substr(5));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every request carried so far, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // Whether a request whose line holds `part` was carried.
  bool carried(const std::string& part) const {
    for (const auto& l : seen())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() const { std::ofstream(record_, std::ios::trunc).flush(); }

 private:
  Child child_;
  std::string record_;
  int port_ = 0;
};

// Debian's microsocks as a SOCKS5 proxy on 127.0.0.1. Its outgoing connections leave from
// `bind_from` (another loopback address), so the server's record of its peer shows that a request
// came through it.
class Microsocks {
 public:
  explicit Microsocks(const std::string& bind_from = "127.0.0.2") {
    port_ = free_port();
    child_ = Child(dies_with_us({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-b", bind_from}));
    if (!wait_listening(port_)) throw std::runtime_error("microsocks did not start");
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Child child_;
  int port_ = 0;
};

}  // namespace pelorin::fakes
