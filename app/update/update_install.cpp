// The installer: its fetch with resume, second chance and checks, the tidying of what earlier
// updates left, and the hand-over in which the program starts it and ends.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "core/errors.hpp"
#include "core/named_ops.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "download/fetch.hpp"
#include "log/log.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "sources/net.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace pelorin::update {

namespace {

struct InstallSeams {
  std::mutex m;
  std::optional<Here> here;
  std::vector<std::string> dirs;
  int memory_start_refused = 0;
};
InstallSeams& seams() {
  static InstallSeams& s = *new InstallSeams;
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::int64_t size_or_zero(const std::string& path) {
  platform::PathInfo i = platform::what_is(path);
  return i.err == 0 && i.kind == platform::Kind::File ? i.size : 0;
}

std::string folder_of(const std::string& path) {
  auto at = path.rfind('/');
  if (at == std::string::npos) return "";
  return at == 0 ? "/" : path.substr(0, at);
}

std::vector<std::string> candidate_dirs() {
  {
    std::lock_guard g(seams().m);
    if (!seams().dirs.empty()) return seams().dirs;
  }
  return {paths::data_dir() + "/update", paths::_profile_root() + "/update"};
}

}  // namespace

void _set_here(std::optional<Here> here) {
  std::lock_guard g(seams().m);
  seams().here = std::move(here);
}
void _set_download_dirs(std::vector<std::string> dirs) {
  std::lock_guard g(seams().m);
  seams().dirs = std::move(dirs);
}
void _set_memory_start_refused(int err) {
  std::lock_guard g(seams().m);
  seams().memory_start_refused = err;
}

std::string _downloads_dir() {
  std::vector<std::string> dirs = candidate_dirs();
  {
    std::lock_guard g(seams().m);
    if (!seams().dirs.empty()) return dirs.front();
  }
  // A store on a drive that is unplugged must not stop an update.
  std::string store = paths::data_dir();
  return paths::_drive_gone(store) ? dirs.back() : dirs.front();
}

void _drop(const std::string& path) noexcept {
  try {
    platform::remove_file(path);
  } catch (...) {
  }
}

bool _ours(std::string_view name) noexcept {
  try {
    std::string l = lower(std::string(name));
    for (std::string_view end : {".exe", ".exe.part", ".msi", ".msi.part", ".run", ".run.part"})
      if (l.ends_with(end)) return true;
  } catch (...) {
  }
  return false;
}

bool _range_refused(std::exception_ptr failure) noexcept { return sources::net::http_status(failure) == 416; }

std::string fetch_installer(const json::Object& manifest, const std::string& base, const OnProgress& on_progress) {
  std::string name = installer_name(manifest);
  std::string want = lower(installer_sha256(manifest));
  std::int64_t size = _installer_bytes(manifest);
  if (name.empty() || want.empty()) {
    log::warn("update", "this release does not publish an installer to fetch");
    throw core::Refusal(std::string(NO_INSTALLER_SAID));
  }
  std::string url = where_to_get_it(manifest, base);
  std::string dir = _downloads_dir();
  // The folder holds a program about to be started: nobody else may write into it.
  if (int err = platform::make_dirs(dir, 0700)) {
    auto f = std::make_exception_ptr(core::OsError::from_errno(err, dir));
    log::warn("update", "the update folder could not be made", {{"error", core::utf8::first_bytes(core::what_of(f), 300)}});
    throw core::Refusal(fetch::why_it_stopped(f));
  }
  platform::set_mode(dir, 0700);
  std::string dest = dir + "/" + name, part = dest + ".part";

  if (platform::is_file(dest)) {
    std::int64_t have = size_or_zero(dest);
    if ((size == 0 || have == size) && _digest(dest) == want) {
      if (on_progress) on_progress(have, size);
      return dest;
    }
    _drop(dest);
  }
  if (size != 0 && platform::is_file(part) && size_or_zero(part) > size) _drop(part);
  bool had = size_or_zero(part) > 0;

  sources::net::DownloadOptions o;
  if (on_progress)
    o.on_progress = [&on_progress](std::uint64_t got, std::uint64_t total) {
      on_progress(static_cast<std::int64_t>(got), static_cast<std::int64_t>(total));
    };
  o.timeout = 30;
  o.attempts = 3;
  o.resume = true;
  o.most = static_cast<std::uint64_t>(size != 0 ? size : UNSIZED_MOST);
  for (int pass = 1; pass <= 2; ++pass) {
    bool second_chance = had && pass == 1;
    if (pass == 2) _drop(part);
    if (!(size != 0 && size_or_zero(part) == size)) {
      try {
        sources::net::download(url, part, o);
      } catch (...) {
        std::exception_ptr f = std::current_exception();
        if (second_chance && _range_refused(f)) {
          log::warn("update", "the kept part is past the end of the mirror's file; starting again",
                    {{"kept", size_or_zero(part)}});
          continue;
        }
        log::warn("update", "the installer download stopped", {{"error", core::utf8::first_bytes(core::what_of(f), 300)}});
        throw core::Refusal(fetch::why_it_stopped(f));
      }
    }
    std::int64_t got = size_or_zero(part);
    if (size != 0 && got != size) {
      log::warn("update", "the installer is the wrong size", {{"got", got}, {"want", size}});
      if (second_chance) continue;
      _drop(part);
      throw core::Refusal(std::string(WRONG_SIZE_SAID));
    }
    if (_digest(part) != want) {
      if (second_chance) {
        log::warn("update", "the kept part did not check out; fetching it again");
        continue;
      }
      _drop(part);
      throw core::Refusal(std::string(WRONG_FILE_SAID));
    }
    break;
  }
  if (int err = platform::rename_replace(part, dest)) throw core::OsError::from_errno(err, part, dest);
  return dest;
}

void clear_downloads(const std::string& keep) {
  for (const std::string& dir : candidate_dirs()) {
    if (!platform::is_folder(dir)) continue;
    platform::Listing l = platform::list_dir(dir);
    if (l.err) throw core::OsError::from_errno(l.err, dir);
    for (const auto& e : l.entries) {
      std::string p = dir + "/" + e.name;
      if (p != keep && _ours(e.name)) _drop(p);
    }
  }
}

// ---- the hand-over ------------------------------------------------------------------------------

std::vector<std::string> setup_arguments() {
  Here h;
  {
    std::lock_guard g(seams().m);
    if (seams().here) h = *seams().here;
    else h = Here{paths::FROZEN, paths::FROZEN ? paths::APP_DIR() : std::string()};
  }
  // A development run's folder would be the build tree's.
  if (!h.frozen) return {};
  std::string here = h.folder;
  while (here.size() > 1 && here.back() == '/') here.pop_back();
  if (here.empty() || !platform::is_folder(here)) return {};
  std::string programs = platform::local_appdata() + "/Programs";
  // An installed tree keeps the program in its bin folder; the tree's own folder carries the name.
  std::string top = here.ends_with("/bin") ? here.substr(0, here.size() - 4) : here;
  auto at = top.rfind('/');
  std::string parent = at == std::string::npos ? "" : top.substr(0, at);
  std::string last = lower(at == std::string::npos ? top : top.substr(at + 1));
  // Copies under the product's older names are the very ones the installer's default moves.
  if (parent == programs && (last == "corvane" || last == "halvery")) return {};
  return {"/DIR=" + here};
}

bool release_the_name() noexcept {
  for (const char* n : {"main.release_name", "run.release_name"})
    if (core::call_operation(n)) return true;
  return false;
}

bool claim_the_name_again() noexcept {
  for (const char* n : {"main.reclaim_name", "run.reclaim_name"})
    if (core::call_operation(n)) return true;
  return false;
}

namespace {

// Whether the bytes behind `f` are the ones published: the size (when known) and the SHA-256.
bool checks_out(const platform::File& f, std::int64_t bytes, const std::string& sha256) {
  std::int64_t have = 0;
  return !f.size(have) && !(bytes > 0 && have != bytes) && !sha256.empty() && _digest(f) == lower(sha256);
}

// A start the kernel refused for the kind of file it is: a memory file on a kernel set to run
// none (vm.memfd_noexec = 2, or a copy made without the right to run).
bool refused_to_run(const core::OsError& e) { return e.err() == EACCES || e.err() == EPERM; }

constexpr const char* PRIVATE_COPY = "its private copy";

}  // namespace

bool start_installer(const std::string& path, std::int64_t bytes, const std::string& sha256) noexcept {
  try {
    if (!platform::is_file(path)) return false;
    // What is weighed, hashed and started is a copy nobody can write: a file swapped in under the
    // name, or written into in place, after the check (a script's interpreter reads its file again
    // while it runs) changes nothing of what runs. It is a sealed copy in memory; a kernel that
    // makes or runs no memory files (vm.memfd_noexec = 2) gets a private copy on disk instead,
    // taken from the sealed copy where there is one, else from the download before its check.
    platform::File on_disk, sealed, copy;
    if (on_disk.open(path, platform::Access::Read)) return false;
    const std::string folder = folder_of(path);
    auto make_private = [&](const platform::File& from) {
      if (int err = copy.open_private_copy(from, folder)) throw core::OsError::from_errno(err, copy.path());
    };
    const char* from = "its sealed copy in memory";
    if (int err = sealed.open_sealed_copy(on_disk, "installer")) {
      log::info("update", "the installer could not be copied into memory; a private copy of it is started instead",
                {{"error", std::string(std::strerror(err))}});
      make_private(on_disk);
      from = PRIVATE_COPY;
    }
    if (!checks_out(copy.is_open() ? copy : sealed, bytes, sha256)) {
      log::warn("update", "the installer changed after its check, so it was not started");
      return false;
    }
    release_the_name();
    std::vector<std::string> argv{path};
    for (auto& a : setup_arguments()) argv.push_back(a);
    platform::SpawnOptions o;
    o.quiet = true;
    o.new_session = true;
    o.cwd = folder;
    auto start = [&](const platform::File& f) {
      o.program_fd = f.descriptor();
      if (&f == &sealed) {
        std::lock_guard g(seams().m);
        if (int err = seams().memory_start_refused) throw core::OsError::from_errno(err, argv[0]);
      }
      return platform::spawn(argv, o).pid();
    };
    try {
      pid_t pid = -1;
      if (copy.is_open()) {
        pid = start(copy);
      } else {
        try {
          pid = start(sealed);
        } catch (const core::OsError& e) {
          if (!refused_to_run(e)) throw;
          log::info("update", "the system runs no program from memory; a private copy of the installer is started instead",
                    {{"error", std::string(e.what())}});
          // The sealed copy holds the checked bytes whatever became of the download since.
          make_private(sealed);
          if (!checks_out(copy, bytes, sha256)) throw core::Failure("the installer's private copy does not check out");
          from = PRIVATE_COPY;
          pid = start(copy);
        }
      }
      core::start_thread("reap", [pid] { platform::Process(pid).wait(); });
    } catch (...) {
      log::warn("update", "the installer could not be started",
                {{"error", core::utf8::first_bytes(core::what_of(std::current_exception()), 300)}});
      // This copy keeps running, so a second launch and the installer must find it again.
      claim_the_name_again();
      return false;
    }
    log::info("update", "the installer was started", {{"from", from}});
    return true;
  } catch (...) {
    return false;
  }
}

void stand_down(double after) noexcept {
  try {
    core::start_thread("stand-down", [after] {
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      // No clean shutdown: it would wait for the window's thread, the very thing being closed.
      std::fflush(nullptr);
      ::_exit(0);
    });
  } catch (...) {
  }
}

}  // namespace pelorin::update
