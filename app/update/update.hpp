// Self-update: the update state file, the signed manifest and its reader, the servers a new
// version comes from, the update check, the manifest a download follows, the installer's fetch
// and the hand-over to it.
//
// Trust rests on the publisher's signature alone: a manifest is verified over its bytes exactly as
// they arrived (publisher_signed under the build's key) and parsed only then, and the installer is
// weighed and hashed against that signed body before it is started, and again right before the
// hand-over. No text this module hands the page names a server's address.
//
// The state file: `update.json` in the profile folder, one JSON object on one line (", " and ": ",
// ASCII escapes), merged key by key on every write and never cached in memory. Its members:
// checked, succeeded (Unix seconds), last (an answer of check), asked_early, manifest and
// manifest_from (written together), failed_at, failure; members it does not know survive.
//
// Threads: every function may run on any thread. The state file is guarded by one re-entrant lock
// (_state_lock), held for one read or one read-merge-write, never across a network question. Each
// manifest question runs on a daemon thread of its own ("update-manifest") that shares its box with
// the asker by joint ownership, so an abandoned question never writes into freed memory.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::update {

inline constexpr std::string_view MANIFEST = "update.json";
inline constexpr std::string_view EARLY_MANIFEST = "update-early.json";
inline constexpr int LOOK_TIMEOUT = 6;                // seconds for the whole answer of one question
inline constexpr std::uint64_t MANIFEST_MOST = 262144;
inline constexpr int STARTUP_MINUTES = 15;
inline constexpr int CHECK_HOURS = 3;
// A download with no stated size is still bounded.
inline constexpr std::int64_t UNSIZED_MOST = 1073741824;
inline constexpr std::string_view NOT_REACHED_SAID =
    "The update server could not be reached just now. Try again in a few minutes.";
inline constexpr std::string_view NO_INSTALLER_SAID = "This release has no installer to fetch just now. Try again later.";
inline constexpr std::string_view NOTHING_NEWER_SAID = "nothing newer than this copy is offered just now";
inline constexpr std::string_view WRONG_SIZE_SAID =
    "The file that arrived is not the size of the published release, so it was not started.";
inline constexpr std::string_view WRONG_FILE_SAID =
    "The file that arrived is not the one that was published, so it was not started.";

// ---- the state file ---------------------------------------------------------------------------
std::string _state_path();             // <profile>/update.json; creates nothing
std::recursive_mutex& _state_lock();
// The object in the file; {} for a missing, unreadable or malformed file. Never raises.
json::Object _state() noexcept;
// Lays `fields` over the file's object and replaces the file whole; every failure is swallowed.
void _remember(const json::Object& fields) noexcept;

// ---- the signed manifest ------------------------------------------------------------------------
std::string verifying_key();  // the publisher's main key as bytes, "" when the build has none
// The checked body of one manifest file, or a core::Refusal with one of the reader's sentences.
json::Object open_manifest(std::string_view raw);
// The first field this copy cannot read ("" when none).
std::string _odd(const json::Object& manifest);
// SHA-256 of the file as 64 lower-case hex digits, read in 1 MiB blocks; core::OsError on failure.
std::string _digest(const std::string& path);
// The same of a file already open: what is checked is what this descriptor reads.
std::string _digest(const platform::File& f);
// Whether a text, trimmed, is three runs of decimal digits joined by single dots.
bool _version_shaped(std::string_view text) noexcept;
// The installer's stated size: a whole number or digit text, saturating at the largest int64;
// 0 when absent or unreadable. Never raises.
std::int64_t _installer_bytes(const json::Object& manifest) noexcept;
struct Withdrawn {
  std::vector<std::string> blocked;
  std::string blocked_below;
};
// The publisher's builder of a body; the program never calls it. Raises the file system's errors.
json::Object build_manifest(const std::string& root, const std::string& new_version,
                            const std::vector<std::string>& files, const std::string& base_url = "",
                            const std::string& notes = "", const std::string& notes_fa = "",
                            const std::string& installer = "", bool needs_installer = false,
                            const std::optional<Withdrawn>& withdrawn = std::nullopt);

// ---- withdrawal and standing --------------------------------------------------------------------
std::pair<std::set<std::string>, std::string> _blocks(const json::Object& manifest) noexcept;
bool _is_blocked(const json::Object& manifest, std::string_view mine = "") noexcept;
// {"state": "ok", "current"} or {"state": "blocked", "current", "version", "url"}, from the state
// file alone. Never asks the network, never raises.
json::Object standing() noexcept;

// ---- servers and files --------------------------------------------------------------------------
using Servers = std::vector<paths::MirrorEntry>;
std::string release_host();  // the build's code-hosting host, or the tests' stand-in
std::vector<paths::MirrorEntry> update_order(const std::optional<Servers>& order = std::nullopt);
std::vector<paths::MirrorEntry> checkin_order(const std::optional<Servers>& order = std::nullopt);
std::vector<std::string> manifests_for(bool early);
std::string where_to_get_it(const json::Object& manifest, std::string_view base);

// ---- failures in words --------------------------------------------------------------------------
bool _unreachable(std::exception_ptr e) noexcept;
bool _missing(std::exception_ptr e) noexcept;
std::string _said(std::exception_ptr e, std::string_view base, std::string_view name) noexcept;

// ---- asking and choosing ------------------------------------------------------------------------
// The bytes of one manifest file, fetched on a daemon thread within LOOK_TIMEOUT seconds in all.
std::string _ask(const std::string& url);
std::int64_t _released(const json::Object& manifest) noexcept;
bool _better(const json::Object& manifest, std::string_view name,
             const std::optional<std::pair<json::Object, std::string>>& best) noexcept;
bool _keeps(const json::Value* held, const json::Object& fresh) noexcept;
json::Object& _remember_manifest(json::Object& fields, const json::Object& held, const json::Object& manifest,
                                 const std::string& base);
json::Object _known_offer(const json::Object& held, bool early);
bool on_early_channel() noexcept;

// Is a newer version offered: from memory within its window, else by asking. Never raises.
json::Object check(bool force = false, bool at_startup = false) noexcept;
// The manifest a download follows and the address of its server, or a core::Refusal with
// NOT_REACHED_SAID or NOTHING_NEWER_SAID.
std::pair<json::Object, std::string> _fetch_manifest();

// ---- the installer ------------------------------------------------------------------------------
// The installer's file name ("" when it names none, or a name that is not a plain file name).
std::string installer_name(const json::Object& manifest);
// The installer's stated SHA-256 as the manifest writes it ("" when it states none).
std::string installer_sha256(const json::Object& manifest);
using OnProgress = std::function<void(std::int64_t got, std::int64_t total)>;
// Brings the installer down into the update folder, checks its size and SHA-256 against the
// manifest and answers its path; refuses with one sentence, or raises a file-system failure.
std::string fetch_installer(const json::Object& manifest, const std::string& base, const OnProgress& on_progress = {});
// Deletes what earlier updates brought down in both update folders, except `keep`.
void clear_downloads(const std::string& keep = "");
std::string _downloads_dir();
void _drop(const std::string& path) noexcept;
bool _ours(std::string_view name) noexcept;
bool _range_refused(std::exception_ptr failure) noexcept;

// ---- the hand-over ------------------------------------------------------------------------------
// Starts the installer at `path` detached, once its size (when `bytes` > 0) and SHA-256 still
// match; what starts is what those were read from: a sealed copy in memory, or, where the system
// runs no program from memory, the file itself through the descriptor it was hashed from again
// just before (the log says which). Lets go of the single-instance name first and takes it back
// when the start fails.
bool start_installer(const std::string& path, std::int64_t bytes, const std::string& sha256) noexcept;
std::vector<std::string> setup_arguments();
bool release_the_name() noexcept;
bool claim_the_name_again() noexcept;
// Ends the process with exit code 0 `after` seconds from now, on a daemon thread; returns at once.
void stand_down(double after = 0.5) noexcept;

}  // namespace pelorin::update
