// The kept-file replace.
#include <unistd.h>

#include <string>

#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {

// Strict UTF-8: the surrogate halves a JSON text may carry cannot be stored as UTF-8.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned long cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The refusals another program causes by holding one of the two files (a scanner, an indexer):
// worth waiting out. Anything else will not change by waiting.
bool held(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

constexpr int MOVE_TRIES = 8;  // pauses of 0.05 s x try number between them: 1.4 s in all

}  // namespace

void write_aside(const std::string& path, const std::string& text, unsigned mode) {
  if (!valid_utf8(text)) throw core::Failure("the text for " + path + " holds characters UTF-8 cannot store");
  // A name of its own for every write: two writers of one file, in one process or two, never
  // meet on a shared temporary name. 48 random bits.
  const std::string tmp = path + "." + std::to_string(::getpid()) + "-" + platform::random_hex(12) + ".tmp";
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  if (int err = platform::write_file_synced(tmp, bytes, mode)) {
    platform::remove_file(tmp);
    throw core::OsError::from_errno(err, tmp);
  }
  for (int attempt = 0;; ++attempt) {
    int err = platform::rename_replace(tmp, path);
    if (err == 0) break;
    if (held(err) && attempt < MOVE_TRIES - 1) {
      platform::pause(0.05 * (attempt + 1));
      continue;
    }
    platform::remove_file(tmp);
    throw core::OsError::from_errno(err, tmp, path);
  }
  // The rename is in the folder's entries: sync them, or a power cut could bring the old file back
  // beside newer files that depend on this one.
  const size_t slash = path.rfind('/');
  platform::sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace pelorin::paths
