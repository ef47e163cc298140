// The port: one preferred port, waited for while it is busy, then a neighbour, then any. A page's
// local storage belongs to its origin, so a different port looks like a program that forgot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/run_internal.hpp"

namespace pelorin::run {
namespace {

// The port bound on 127.0.0.1, or -1. SO_REUSEADDR as the server sets it: without it a port that
// served requests a moment ago is still in TIME_WAIT for this probe (though not for the server),
// and a restart would drift to the next port and lose the page's storage.
int try_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int got = -1;
  if (port >= 0 && port <= 65535 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int free_port(int preferred, double wait) {
  const double deadline = _now() + std::max(0.0, wait);
  while (true) {
    int got = try_bind(preferred);
    if (got > 0) return got;
    if (_now() >= deadline) break;
    _sleep(0.25);
  }
  const std::string p = std::to_string(preferred);
  for (int port = preferred + 1; port <= preferred + 9; ++port) {
    int got = try_bind(port);
    if (got > 0) {
      const std::string c = std::to_string(got);
      print("port " + p + " is held by something else; using " + c +
            ". The window's settings are kept per port, so they may look reset once - but " + c +
            " is where it will look next time too.");
      return got;
    }
  }
  int got = try_bind(0);
  if (got <= 0) return preferred;
  print("ports " + p + " to " + std::to_string(preferred + 9) + " are all held; using " + std::to_string(got) +
        ". Settings the window remembers are kept per port, so they will look reset until " + p + " is free again.");
  return got;
}

}  // namespace pelorin::run
