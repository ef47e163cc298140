// Disk failures in words: chosen by the failure's numbers, never by the system's message text.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "core/errmap.hpp"
#include "platform/mounts.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {

// An empty filename means the failure named no file; filename2 is filled when the operation had
// two paths, as a rename does.
struct Facts {
  std::optional<int> err, winerror;
  std::string filename, filename2;
  bool permission = false;
};

// An error value counts as an errno only in these two categories. A stream failure carries value 1
// in its own category, which on Linux would otherwise read as EPERM.
bool os_category(const std::error_code& c) {
  return c.category() == std::generic_category() || c.category() == std::system_category();
}

// Gives nullopt for anything that is not an operating system failure; disk_said then stays silent
// and why_not falls back to NO_GOOD.
std::optional<Facts> facts_of(const std::exception& e) {
  Facts f;
  if (auto* os = dynamic_cast<const core::OsError*>(&e)) {
    f.err = os->err();
    f.winerror = os->winerror();
    f.filename = os->filename();
    f.filename2 = os->filename2();
    f.permission = os->permission();
    return f;
  }
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (!os_category(se->code())) return std::nullopt;
    f.err = se->code().value();
    f.winerror = core::winerror_from_errno(*f.err);
    f.permission = *f.err == EACCES || *f.err == EPERM;
    // A plain system_error leaves both names empty, so disk_said can recognise only a full disk
    // from it.
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
      f.filename = fe->path1().string();
      f.filename2 = fe->path2().string();
    }
    return f;
  }
  return std::nullopt;
}

bool is(const std::optional<int>& n, std::initializer_list<int> values) {
  // An absent number matches nothing, so callers can test err and winerror without checking first
  // that they are set.
  if (!n) return false;
  for (int v : values)
    if (*n == v) return true;
  return false;
}

// Rethrowing is how the stored exception is reached by reference. A null pointer, or a thrown
// object not derived from std::exception, yields neutral. As this is noexcept, an f that throws
// ends the program.
template <class F>
auto with_exception(std::exception_ptr p, F f, decltype(f(std::declval<const std::exception&>())) neutral) noexcept {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return f(e);
  } catch (...) {
  }
  return neutral;
}

}  // namespace

// The order of tests decides the words. An EACCES on one named file that passes the earlier tests
// gives CANNOT_SAVE when writing, but FILE_BUSY when reading.
std::optional<std::string> disk_said(const std::exception& exc, bool writing) noexcept {
  try {
    std::optional<Facts> f = facts_of(exc);
    if (!f) return std::nullopt;
    if (is(f->err, {ENOSPC}) || is(f->winerror, {112, 39})) return std::string(CANNOT_SAVE);
    // Beyond a full disk, only a failure that names a file is the disk's.
    if (f->filename.empty()) return std::nullopt;
    // The store on an unplugged disk is not told to free some space.
    if (_drive_gone(f->filename)) return std::string(NO_DRIVE);
    // Must precede the writing test, which would answer CANNOT_SAVE for a held file too.
    if (is(f->winerror, {32, 33})) return std::string(FILE_BUSY);
    // A replace whose target another program holds open.
    if (is(f->winerror, {5}) && !f->filename2.empty()) return std::string(FILE_BUSY);
    if (writing) return std::string(CANNOT_SAVE);
    // Refused while only reading: the file is held.
    if (f->permission || is(f->err, {EACCES, EPERM})) return std::string(FILE_BUSY);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> disk_said(std::exception_ptr exc, bool writing) noexcept {
  return with_exception(exc, [&](const std::exception& e) { return disk_said(e, writing); }, std::nullopt);
}

bool is_disk_trouble(const std::exception& exc, bool writing) noexcept { return disk_said(exc, writing).has_value(); }
bool is_disk_trouble(std::exception_ptr exc, bool writing) noexcept { return disk_said(exc, writing).has_value(); }

// Unlike disk_said it has an answer for every exception and needs no filename, so ENOENT alone
// gives NO_DRIVE without the drive being looked at.
std::string why_not(const std::exception& exc) noexcept {
  try {
    std::optional<Facts> f = facts_of(exc);
    if (!f) return std::string(NO_GOOD);
    if (is(f->winerror, {2, 3, 21, 53, 67}) || is(f->err, {ENOENT})) return std::string(NO_DRIVE);
    if (is(f->winerror, {5, 19}) || is(f->err, {EACCES, EPERM, EROFS})) return std::string(NOT_ALLOWED);
    if (is(f->winerror, {112}) || is(f->err, {ENOSPC})) return std::string(NO_ROOM);
    return std::string(NO_GOOD);
  } catch (...) {
    return std::string(NO_GOOD);
  }
}

std::string why_not(std::exception_ptr exc) noexcept {
  return with_exception(exc, [](const std::exception& e) { return why_not(e); }, std::string(NO_GOOD));
}

// A failed check counts as false, so disk_said goes on to its later tests.
bool _drive_gone(std::string_view filename) noexcept {
  try {
    if (filename.empty() || filename.find('\0') != std::string_view::npos) return false;
    return platform::drive_gone(_absolute(filename));
  } catch (...) {
    return false;
  }
}

}  // namespace pelorin::paths
