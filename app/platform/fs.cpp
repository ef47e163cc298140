#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace pelorin::platform {
namespace {

struct Hooks {
  std::mutex mu;
  FaultHook fault;
  Sleeper sleeper;
};
Hooks& hooks() {
  static Hooks& h = *new Hooks;
  return h;
}

int write_all(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (int e = injected_fault(FsOp::Write, path)) return e;
    size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard g(hooks().mu);
  hooks().fault = std::move(hook);
}

int injected_fault(FsOp op, const std::string& path) {
  FaultHook h;
  {
    std::lock_guard g(hooks().mu);
    if (!hooks().fault) return 0;
    h = hooks().fault;
  }
  return h(op, path);
}

void set_sleeper(Sleeper sleeper) {
  std::lock_guard g(hooks().mu);
  hooks().sleeper = std::move(sleeper);
}

void pause(double seconds) {
  Sleeper s;
  {
    std::lock_guard g(hooks().mu);
    s = hooks().sleeper;
  }
  if (s) return s(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

ReadResult read_file(const std::string& path) {
  ReadResult r;
  if ((r.err = injected_fault(FsOp::Open, path))) return r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  char buf[65536];
  for (;;) {
    if ((r.err = injected_fault(FsOp::Read, path))) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, size_t(n));
  }
  ::close(fd);
  if (r.err) r.bytes.clear();
  return r;
}

int write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) {
  if (int e = injected_fault(FsOp::Open, path)) return e;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int e = write_all(fd, bytes, path);
  if (!e) e = injected_fault(FsOp::Sync, path);
  if (!e && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && !e && errno != EINTR) e = errno;
  return e;
}

int rename_replace(const std::string& from, const std::string& to) {
  if (int e = injected_fault(FsOp::Rename, to)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_noreplace(const std::string& from, const std::string& to) {
  if (int e = injected_fault(FsOp::Rename, to)) return e;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int remove_file(const std::string& path) {
  if (int e = injected_fault(FsOp::Remove, path)) return e;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

void sync_dir(const std::string& dir) noexcept {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  if (int e = injected_fault(FsOp::Mkdir, path)) return e;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // Make each missing ancestor, outermost first.
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string random_hex(int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size_t(n));
  unsigned char buf[64];
  while (int(out.size()) < n) {
    size_t want = std::min<size_t>(sizeof buf, size_t((n - int(out.size()) + 1) / 2));
    ssize_t got = ::getrandom(buf, want, 0);
    if (got <= 0) {
      // getrandom only fails before the pool is ready or on EINTR; fall back to the library.
      std::random_device rd;
      for (size_t i = 0; i < want; ++i) buf[i] = static_cast<unsigned char>(rd());
      got = ssize_t(want);
    }
    for (ssize_t i = 0; i < got && int(out.size()) < n; ++i) {
      out += digits[buf[i] >> 4];
      if (int(out.size()) < n) out += digits[buf[i] & 15];
    }
  }
  return out;
}

}  // namespace pelorin::platform
