#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace pelorin::platform {
namespace {

struct Hooks {
  std::mutex mu;
  // Set while a fault hook is installed, so the calls on the store's hot paths skip the mutex.
  std::atomic<bool> armed{false};
  FaultHook fault;
  Sleeper sleeper;
};
Hooks& hooks() {
  static Hooks& h = *new Hooks;
  return h;
}

// The largest piece one write(2) is handed; a larger one may be cut short anyway.
constexpr size_t WRITE_PIECE = size_t(1) << 20;

Kind kind_of(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Folder;
  if (S_ISLNK(m)) return Kind::Link;
  return Kind::Other;
}

int lock_op(int fd, int cmd, short type, int64_t start, int64_t len) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(start);
  fl.l_len = off_t(len);
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  std::lock_guard g(hooks().mu);
  hooks().armed.store(bool(hook));
  hooks().fault = std::move(hook);
}

int injected_fault(FsOp op, const std::string& path) {
  if (!hooks().armed.load(std::memory_order_relaxed)) return 0;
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

// ---- File --------------------------------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

int File::open(const std::string& path, Access how, unsigned mode) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  if (int e = injected_fault(FsOp::Open, path)) return e;
  int flags = O_CLOEXEC;
  switch (how) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Access::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    case Access::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case Access::Update: flags |= O_RDWR | O_CREAT; break;
    case Access::ReadNoWait: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
  }
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode_t(mode));
    if (fd >= 0) {
      fd_ = fd;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int File::open_sealed_copy(const File& from, const std::string& name) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = "memfd:" + name;
  if (from.fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Open, path_)) return e;
  int64_t len = 0;
  if (int e = from.size(len)) return e;
  // Linux 6.3 and later refuse to run a memory file made without MFD_EXEC when vm.memfd_noexec
  // says so; older kernels know no such flag and refuse the call.
  constexpr unsigned EXEC = 0x0010U;  // MFD_EXEC
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return errno;
  fd_ = fd;
  int err = copy_from(from, 0, len);
  if (!err && ::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) err = errno;
  if (err) {
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

int File::open_private_copy(const File& from, const std::string& folder) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = folder + "/private copy";
  if (from.fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Open, path_)) return e;
  int64_t len = 0;
  if (int e = from.size(len)) return e;
  // Mode 0: the owner too is refused any open of it but the one that created it.
  int rw = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0);
  if (rw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unsigned char salt[8];
    for (int tries = 0; rw < 0 && tries < 16; ++tries) {
      if (::getrandom(salt, sizeof salt, 0) != ssize_t(sizeof salt)) return errno ? errno : EIO;
      char name[32];
      std::snprintf(name, sizeof name, "/.copy-%02x%02x%02x%02x%02x%02x%02x%02x", salt[0], salt[1], salt[2],
                    salt[3], salt[4], salt[5], salt[6], salt[7]);
      const std::string at = folder + name;
      rw = ::open(at.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0);
      if (rw >= 0) ::unlink(at.c_str());
      else if (errno != EEXIST && errno != EINTR) return errno;
    }
  }
  if (rw < 0) return errno;
  fd_ = rw;
  int err = copy_from(from, 0, len);
  if (!err && ::fchmod(rw, 0500) != 0) err = errno;
  // The program is started from a descriptor that cannot write; a writable one still open would
  // also make the start fail (ETXTBSY).
  int ro = -1;
  if (!err) {
    const std::string self = "/proc/self/fd/" + std::to_string(rw);
    do ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    while (ro < 0 && errno == EINTR);
    if (ro < 0) err = errno;
  }
  ::close(rw);
  fd_ = err ? -1 : ro;
  return err;
}

int File::read_all(std::string& out) {
  out.clear();
  if (fd_ < 0) return EBADF;
  char buf[65536];
  for (;;) {
    if (int e = injected_fault(FsOp::Read, path_)) return out.clear(), e;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.clear();
      return e;
    }
    if (n == 0) return 0;
    out.append(buf, size_t(n));
  }
}

int File::read_at(void* buf, size_t len, int64_t off, size_t& got) const {
  got = 0;
  if (fd_ < 0) return EBADF;
  while (got < len) {
    if (int e = injected_fault(FsOp::Read, path_)) return e;
    ssize_t n = ::pread(fd_, static_cast<char*>(buf) + got, len - got, off_t(off + int64_t(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return 0;
}

int File::write_all(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  size_t done = 0;
  while (done < bytes.size()) {
    if (int e = injected_fault(FsOp::Write, path_)) return e;
    size_t chunk = std::min(bytes.size() - done, WRITE_PIECE);
    ssize_t n = ::write(fd_, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

int File::copy_from(const File& from, int64_t off, int64_t len) {
  if (fd_ < 0 || from.fd_ < 0) return EBADF;
  loff_t at = off;
  const loff_t end = off + len;
  bool kernel = true;
  std::vector<char> room;
  while (at < end) {
    if (int e = injected_fault(FsOp::Read, from.path_)) return e;
    if (int e = injected_fault(FsOp::Write, path_)) return e;
    const size_t chunk = size_t(std::min<int64_t>(end - at, int64_t(64) << 20));
    ssize_t n;
    if (kernel) {
      // The bytes never pass through this process's memory.
      n = ::copy_file_range(from.fd_, &at, fd_, nullptr, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel = false;  // a file system or kernel without it
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
    } else {
      room.resize(std::min<size_t>(chunk, size_t(1) << 20));
      n = ::pread(from.fd_, room.data(), room.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd_, room.data() + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        done += w;
      }
      at += n;
    }
    if (n == 0) return EIO;
  }
  return 0;
}

int File::sync(bool data_only) {
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Sync, path_)) return e;
  for (;;) {
    if ((data_only ? ::fdatasync(fd_) : ::fsync(fd_)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int File::size(int64_t& out) const {
  out = 0;
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Stat, path_)) return e;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  out = int64_t(st.st_size);
  return 0;
}

int File::resize_to(int64_t len) {
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Write, path_)) return e;
  for (;;) {
    if (::ftruncate(fd_, off_t(len)) == 0) break;
    if (errno != EINTR) return errno;
  }
  return ::lseek(fd_, off_t(len), SEEK_SET) < 0 ? errno : 0;
}

int File::set_mode(unsigned mode) {
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Write, path_)) return e;
  return ::fchmod(fd_, mode_t(mode)) == 0 ? 0 : errno;
}

int File::try_lock(int64_t start, int64_t len) {
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Lock, path_)) return e;
  return lock_op(fd_, F_OFD_SETLK, F_WRLCK, start, len);
}

int File::wait_lock(int64_t start, int64_t len) {
  if (fd_ < 0) return EBADF;
  if (int e = injected_fault(FsOp::Lock, path_)) return e;
  return lock_op(fd_, F_OFD_SETLKW, F_WRLCK, start, len);
}

void File::unlock(int64_t start, int64_t len) noexcept {
  if (fd_ >= 0) (void)lock_op(fd_, F_OFD_SETLK, F_UNLCK, start, len);
}

int File::close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR: it must not be closed again.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// ---- paths -------------------------------------------------------------------------------------

PathInfo what_is(const std::string& path, bool follow) {
  PathInfo info;
  if ((info.err = injected_fault(FsOp::Stat, path))) return info;
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    info.err = errno;
    return info;
  }
  info.kind = kind_of(st.st_mode);
  info.size = int64_t(st.st_size);
  info.mtime = int64_t(st.st_mtim.tv_sec);
  info.mtime_ns = info.mtime * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  info.mode = unsigned(st.st_mode & 07777);
  info.device = uint64_t(st.st_dev);
  info.inode = uint64_t(st.st_ino);
  return info;
}

bool is_file(const std::string& path) { return what_is(path).kind == Kind::File; }
bool is_folder(const std::string& path) { return what_is(path).kind == Kind::Folder; }
bool exists(const std::string& path) { return what_is(path).kind != Kind::None; }

int read_link(const std::string& path, std::string& target) {
  target.clear();
  if (int e = injected_fault(FsOp::Stat, path)) return e;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A target that filled the buffer may have been cut: ask again with more room.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

bool can_run(const std::string& path) {
  if (!is_file(path)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
  PathInfo x = what_is(a), y = what_is(b);
  return x.kind != Kind::None && y.kind != Kind::None && x.device == y.device && x.inode == y.inode;
}

int free_space(const std::string& path, int64_t& bytes) {
  bytes = 0;
  if (int e = injected_fault(FsOp::Stat, path)) return e;
  struct statvfs st{};
  for (;;) {
    if (::statvfs(path.c_str(), &st) == 0) break;
    if (errno != EINTR) return errno;
  }
  unsigned __int128 n = (unsigned __int128)st.f_bavail * (st.f_frsize ? st.f_frsize : st.f_bsize);
  bytes = n > (unsigned __int128)INT64_MAX ? INT64_MAX : int64_t(n);
  return 0;
}

Listing list_dir(const std::string& dir) {
  Listing out;
  if ((out.err = injected_fault(FsOp::List, dir))) return out;
  DIR* d = nullptr;
  for (;;) {
    d = ::opendir(dir.c_str());
    if (d || errno != EINTR) break;
  }
  if (!d) {
    out.err = errno;
    return out;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno) out.err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), Kind::None};
    switch (e->d_type) {
      case DT_REG: entry.kind = Kind::File; break;
      case DT_DIR: entry.kind = Kind::Folder; break;
      case DT_LNK: entry.kind = Kind::Link; break;
      case DT_UNKNOWN: {
        // Some file systems do not fill in the type; ask the entry itself.
        struct stat st;
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of(st.st_mode);
        break;
      }
      default: entry.kind = Kind::Other; break;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (out.err) out.entries.clear();
  return out;
}

std::string file_url(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string resolved(const std::string& path) {
  if (injected_fault(FsOp::Stat, path)) return {};
  std::error_code ec;
  std::filesystem::path r = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? std::string() : r.string();
}

// ---- whole files and names ---------------------------------------------------------------------

ReadResult read_file(const std::string& path) {
  ReadResult r;
  File f;
  if ((r.err = f.open(path, Access::Read))) return r;
  r.err = f.read_all(r.bytes);
  return r;
}

ReadResult read_regular(const std::string& path, uint64_t most, Stamped* stamp) {
  ReadResult r;
  File f;
  if ((r.err = f.open(path, Access::ReadNoWait))) return r;
  if ((r.err = injected_fault(FsOp::Stat, path))) return r;
  struct stat st;
  if (::fstat(f.descriptor(), &st) != 0) return r.err = errno, r;
  if (!S_ISREG(st.st_mode)) return r.err = EINVAL, r;
  if (uint64_t(st.st_size) > most) return r.err = EFBIG, r;
  if (stamp) *stamp = {int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec), int64_t(st.st_size)};
  r.bytes.resize(size_t(st.st_size));
  size_t got = 0;
  if ((r.err = f.read_at(r.bytes.data(), r.bytes.size(), 0, got))) return r.bytes.clear(), r;
  r.bytes.resize(got);  // shrunk meanwhile: what was there
  return r;
}

namespace {
int write_whole(const std::string& path, std::string_view bytes, unsigned mode, bool synced) {
  File f;
  if (int e = f.open(path, Access::Write, mode)) return e;
  int e = f.write_all(bytes);
  if (!e && synced) e = f.sync();
  int c = f.close();
  return e ? e : c;
}
}  // namespace

int write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, bytes, mode, true);
}

int write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, bytes, mode, false);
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

int remove_dir(const std::string& path) {
  if (int e = injected_fault(FsOp::Remove, path)) return e;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int remove_tree(const std::string& path) {
  const PathInfo here = what_is(path, false);
  if (here.err == ENOENT) return 0;
  if (here.err) return here.err;
  if (here.kind != Kind::Folder) {
    const int e = remove_file(path);
    return e == ENOENT ? 0 : e;
  }
  int first = 0;
  const Listing inside = list_dir(path);
  if (inside.err && inside.err != ENOENT) first = inside.err;
  for (const Entry& e : inside.entries) {
    const int err = remove_tree(path + "/" + e.name);
    if (err && !first) first = err;
  }
  const int e = remove_dir(path);
  if (e && e != ENOENT && !first) first = e;
  return first;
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

int set_mode(const std::string& path, unsigned mode) {
  if (int e = injected_fault(FsOp::Write, path)) return e;
  return ::chmod(path.c_str(), mode_t(mode)) == 0 ? 0 : errno;
}

int copy_file(const std::string& from, const std::string& to) {
  if (int e = injected_fault(FsOp::Stat, from)) return e;
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const unsigned mode = unsigned(st.st_mode & 07777);
  ReadResult r = read_file(from);
  if (r.err) return r.err;
  File out;
  if (int e = out.open(to, Access::CreateNew, mode)) return e;
  int e = out.write_all(r.bytes);
  if (!e) e = out.set_mode(mode);
  int c = out.close();
  if (!e) e = c;
  if (e) {
    ::unlink(to.c_str());
    return e;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  return 0;
}

void fill_standard_streams() noexcept {
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul < 0) continue;
    if (nul != fd) {
      ::dup2(nul, fd);
      ::close(nul);
    }
  }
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
