// The kept-file replace.
#include <unistd.h>

#include <string>

#include "core/utf8.hpp"
#include "core/errors.hpp"
#include "platform/fs.hpp"
#include "settings/paths_internal.hpp"

namespace pelorin::paths {
namespace {


// The refusals another program causes by holding one of the two files (a scanner, an indexer):
// worth waiting out. Anything else will not change by waiting.
bool held(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

constexpr int MOVE_TRIES = 8;  // pauses of 0.05 s x try number between them: 1.4 s in all

}  // namespace

void write_aside(const std::string& path, const std::string& text, unsigned mode) {
  if (!core::utf8::valid(text)) throw core::Failure("the text for " + path + " holds characters UTF-8 cannot store");
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  write_aside_bytes(path, bytes, mode);
}

void write_aside_bytes(const std::string& path, const std::string& bytes, unsigned mode) {
  // A name of its own for every write: two writers of one file, in one process or two, never
  // meet on a shared temporary name. 48 random bits.
  const std::string tmp = path + "." + std::to_string(::getpid()) + "-" + platform::random_hex(12) + ".tmp";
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
