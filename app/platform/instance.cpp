#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.hpp"

namespace pelorin::platform {

std::string instance_path(const std::string& name) {
  std::string runtime = env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + "/" + name;
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return tmp + "/" + name + "-" + std::to_string(::getuid());
}

Claim claim_instance(const std::string& name) noexcept {
  Claim c;
  try {
    std::string path = instance_path(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      c.err = errno;
      return c;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) c.taken = true;
      else
        c.err = e;
      return c;
    }
    c.fd = fd;
  } catch (...) {
    c.err = ENOMEM;
  }
  return c;
}

bool release_instance(int fd) noexcept { return fd >= 0 && ::close(fd) == 0; }

}  // namespace pelorin::platform
