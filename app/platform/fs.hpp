// The one way the program touches files: an owning handle, byte-range locks, folder listing,
// "what is at this path", and the whole-file and rename steps the kept-file replace stands on.
//
// Every call answers 0 or the errno of the step that failed (never raises), retries on EINTR, and
// first asks the fault hook, which tests set to make one operation on one path fail with a chosen
// errno; a test can so fail any file step of any module. pause() goes through a sleeper tests
// replace, so retries cost no real time. Both hooks are process-wide; set them only from a test's
// own thread before the code under test runs, and clear them after. Every descriptor is opened
// close-on-exec, so a program we start inherits no file or lock. Every call is safe from any
// thread; one File is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

enum class FsOp { Open, Read, Write, Sync, Rename, Remove, Mkdir, Stat, List, Lock };

// Answers 0 to let the operation run, or an errno to fail it with.
using FaultHook = std::function<int(FsOp op, const std::string& path)>;
void set_fault_hook(FaultHook hook);
// The errno the hook asks for, 0 without a hook.
int injected_fault(FsOp op, const std::string& path);

// Sleeps `seconds` (steady clock), or hands them to the sleeper tests installed.
using Sleeper = std::function<void(double seconds)>;
void set_sleeper(Sleeper sleeper);
void pause(double seconds);

// ---- the owning handle -------------------------------------------------------------------------

enum class Access {
  Read,       // an existing file, for reading
  Write,      // created or emptied, for writing
  Append,     // created when missing; every write goes to the end
  CreateNew,  // created, refused with EEXIST when the name exists (a final link is not followed)
  Update,     // created when missing, contents kept, reading and writing (lock files, sinks)
  // An existing file for reading, as read_regular opens it: a final link is refused (ELOOP) and
  // the open never waits (a FIFO or a device at the name opens at once, for the caller to refuse).
  ReadNoWait,
};

class File {
 public:
  File() noexcept = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; `mode` is the permission of a file this creates. Closes what was open before.
  int open(const std::string& path, Access how, unsigned mode = 0644);
  // Opens a new file in memory holding the bytes of `from` (read from its start, as long as it was
  // when this began), then sealed: from then on nobody, this process included, can write, grow or
  // shrink it, so what is read or started from it is what it held when this answered. It can be
  // started as a program (SpawnOptions::program_fd). `name` only names it in /proc. Closes what was
  // open before. Asks the hook for an Open of "memfd:<name>", then as copy_from does.
  int open_sealed_copy(const File& from, const std::string& name);
  // Opens a copy of the bytes of `from` in `folder` that no other process can write, for starting
  // as a program where the system runs none from memory: a file without a name (a name made and
  // removed at once where the file system has no such files), created with no permission at all so
  // nobody else can open it while it is filled, then left readable and runnable by its owner alone,
  // with no descriptor open for writing. Closes what was open before. Asks the hook for an Open of
  // "<folder>/private copy", then as copy_from does.
  int open_private_copy(const File& from, const std::string& folder);
  bool is_open() const noexcept { return fd_ >= 0; }
  const std::string& path() const noexcept { return path_; }
  // The descriptor, for starting the program it holds (SpawnOptions::program_fd); -1 when closed.
  int descriptor() const noexcept { return fd_; }

  // From the current position to the end (the whole file for a fresh handle).
  int read_all(std::string& out);
  // Up to `len` bytes at `off`, looping over short reads: `got` < `len` only at the end of the file.
  int read_at(void* buf, size_t len, int64_t off, size_t& got) const;
  int write_all(std::string_view bytes);
  // Writes `len` bytes of `from`, read from offset `off`, at this file's position, inside the
  // kernel where the file system allows (copy_file_range), else through a small buffer. Asks the
  // hook for a Read of `from` and a Write of this file. EIO when `from` ends before `len` bytes.
  int copy_from(const File& from, int64_t off, int64_t len);
  // fsync, or fdatasync when only the data must be on the device.
  int sync(bool data_only = false);
  int size(int64_t& out) const;
  // Cuts or extends the file to `len` bytes and moves the position there.
  int resize_to(int64_t len);
  // Sets the permission bits even when the file existed before with others.
  int set_mode(unsigned mode);

  // Open-file-description byte-range locks (F_OFD_SETLK): held by this handle alone, so closing
  // another descriptor of the same file in this process does not drop them, and two handles in one
  // process exclude each other as two processes do. try_lock answers EAGAIN when the range is held.
  int try_lock(int64_t start, int64_t len);
  int wait_lock(int64_t start, int64_t len);
  void unlock(int64_t start, int64_t len) noexcept;

  // Closes now, answering the close's errno (a write error some file systems report only here).
  int close();

 private:
  int fd_ = -1;
  std::string path_;
};

// ---- paths -------------------------------------------------------------------------------------

enum class Kind { None, File, Folder, Link, Other };

struct PathInfo {
  int err = 0;             // 0 when something is there; ENOENT (kind None) when nothing is
  Kind kind = Kind::None;
  int64_t size = 0;
  int64_t mtime = 0;       // wall-clock seconds
  int64_t mtime_ns = 0;    // the same in nanoseconds
  unsigned mode = 0;       // permission bits
  uint64_t device = 0, inode = 0;
};
// What is at `path`; a link is followed unless `follow` is false (then kind is Link).
PathInfo what_is(const std::string& path, bool follow = true);
bool is_file(const std::string& path);
bool is_folder(const std::string& path);
bool exists(const std::string& path);
// True when both paths name one file (or folder) that exists.
bool same_file(const std::string& a, const std::string& b);

// Bytes free to this user on the file system holding `path`; 0 or errno.
int free_space(const std::string& path, int64_t& bytes);

struct Entry {
  std::string name;
  Kind kind = Kind::None;  // of the entry itself: a link is Link
};
struct Listing {
  int err = 0;
  std::vector<Entry> entries;  // without "." and "..", in the folder's own order
};
Listing list_dir(const std::string& dir);

// The target a symbolic link holds, as written in the link (readlink(2)); 0 or errno (EINVAL when
// `path` is no link). The Stat hook is asked with `path`.
int read_link(const std::string& path, std::string& target);
// True when `path` is a regular file this process may execute (a link is followed).
bool can_run(const std::string& path);

// The absolute form of `path` with links resolved as far as the path exists and "." and ".."
// removed from the rest; empty when that cannot be worked out.
std::string resolved(const std::string& path);

// The file: URL of an absolute path: every byte but letters, digits, "-._~" and "/" as %XX.
std::string file_url(const std::string& path);

// ---- whole files and names ---------------------------------------------------------------------

// The whole file, or the errno of the failed open/read.
struct ReadResult {
  int err = 0;  // 0 when read
  std::string bytes;
};
ReadResult read_file(const std::string& path);
// A file read as what it is, for files a person or another program may swap: opened without
// following a final link and without waiting, then the descriptor itself checked, so what is read
// is what was checked. Refused: a link (ELOOP), anything but a regular file, such as a FIFO or a
// device (EINVAL), a file over `most` bytes (EFBIG). At most the size checked is read: a file that
// grows meanwhile is cut there. `stamp`, when given, gets the descriptor's modification time (ns)
// and size.
struct Stamped {
  int64_t mtime_ns = 0;
  int64_t size = 0;
};
ReadResult read_regular(const std::string& path, uint64_t most, Stamped* stamp = nullptr);

// Creates (or empties) `path` with `mode`, writes `bytes`, fsyncs and closes it.
// Answers 0 or the errno of the step that failed (the file may then hold part of the bytes).
int write_file_synced(const std::string& path, std::string_view bytes, unsigned mode);
// The same without the fsync, for files a power cut may lose (a log, a page handed to a browser).
int write_file(const std::string& path, std::string_view bytes, unsigned mode);

// rename(2), replacing `to`. Answers 0 or errno. The Rename hook is asked with `to`.
int rename_replace(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (EEXIST otherwise). The Rename hook is asked with `to`.
int rename_noreplace(const std::string& from, const std::string& to);
// unlink(2); 0 or errno.
int remove_file(const std::string& path);
// rmdir(2) of an empty folder; 0 or errno.
int remove_dir(const std::string& path);
// Removes `path` and, when it is a folder, everything under it; a link is removed, never followed.
// Nothing there counts as done (0). Goes on past an entry it cannot remove and answers the first
// errno met, so as much as can go is gone. Asks the Remove hook for every entry.
int remove_tree(const std::string& path);
// fsync of a folder, so a rename inside it survives a power cut. Failures are ignored.
void sync_dir(const std::string& dir) noexcept;
// mkdir -p with `mode` for the folders it makes; 0 or errno.
int make_dirs(const std::string& path, unsigned mode);
// chmod(2); 0 or errno.
int set_mode(const std::string& path, unsigned mode);
// Copies a regular file to a name that must not exist, with its permission bits and time.
int copy_file(const std::string& from, const std::string& to);

// Standard input, output or error that the starter left closed is opened on /dev/null, so a file
// the program opens later cannot take descriptor 0, 1 or 2. These stay inheritable: they are the
// one thing a child is meant to share.
void fill_standard_streams() noexcept;

// `n` lower-case hexadecimal digits from the system's random source.
std::string random_hex(int n);

}  // namespace pelorin::platform
