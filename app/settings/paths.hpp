// Where everything lives, the settings file, kept-file replacement, disk failures in words.
//
// Three base folders: the profile folder (_profile_root: settings and per-user files, always in
// the person's local application data), the root folder (root: the store by default, sessions,
// logs, window profiles) and the store folder (data_dir). CORVANE_DATA, when set and not empty,
// is both root and store, unchanged.
//
// The settings file config.json is one JSON object in the profile folder, read by every getter
// (a hand edit counts at the next read: the parsed object is kept only while the file's identity,
// change time and size stay the same) and written whole through write_aside under the
// one re-entrant lock _config_lock(). Setters hold that lock from their read to the end of their
// write and call nothing outside (theme watchers, the proxy) until they have released it.
//
// Every function here may be called from any thread. Functions documented "never raises" catch
// everything and answer their neutral value; the rest raise core::Refusal (a sentence for the
// person) or core::OsError (the file system said no; put it into words with disk_said/why_not).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/json.hpp"

namespace pelorin::paths {

// ---- base folders ---------------------------------------------------------------------------
inline constexpr const char* ENV_VAR = "CORVANE_DATA";  // names the root and store folder
inline constexpr const char* STORE_DIR = "cache";       // the store's name under the root
inline constexpr const char* _OLD_STORE_DIR = "data";   // the store's name in earlier versions
inline constexpr const char* PROFILE_NAME = "Corvane";  // the profile folder under local app data
// True for the installed program (configured with -DPELORIN_FROZEN=ON), false for a run from
// the source tree.
inline constexpr bool FROZEN = build::FROZEN;
// The application folder: the executable's folder when packaged, the top of the source tree
// otherwise. It holds the `web` folder of the page.
const std::string& APP_DIR();

std::string _profile_root();  // <local app data>/Corvane; creates nothing, never raises
// The profile folder, made 0700 when missing and narrowed to 0700 when found wider: it holds the
// settings, the run's key and sessions. Every creator of the profile or a folder in it comes
// through here (or make_folder). Answers the folder; raises OsError.
std::string ensure_profile();
// Makes `dir` and its missing parents with `mode`; when `dir` is the profile or lies inside it,
// the profile is made by ensure_profile first. 0 or the errno. Never raises.
int make_folder(const std::string& dir, unsigned mode) noexcept;
std::string root() noexcept;  // creates nothing, never raises
std::string sessions_dir();   // <root>/sessions
std::string data_dir();       // the store folder; never raises (may move a former store)
// Points the store at `path` (normalised, created) and saves it; answers the normalised folder.
std::string set_data_dir(const std::string& path);

// ---- kept-file replace ----------------------------------------------------------------------
// Replaces `path` whole with `text` (UTF-8, each line feed written as CR LF): a temporary file of
// its own beside the target (an Aside name), fsync, rename retried while refused
// (8 tries, 1.4 s of pauses), fsync of the folder. The folder must exist. On failure the
// target is as it was, the temporary file is gone and the OsError that stopped it is raised.
// Files are created with `mode` (owner-only by default: most kept files hold the person's data).
void write_aside(const std::string& path, const std::string& text, unsigned mode = 0600);
// The same replace of `bytes` exactly as given, for files whose bytes others compare or digest.
void write_aside_bytes(const std::string& path, const std::string& bytes, unsigned mode = 0600);

// The temporary name of one replace of `target`, in flight while the object lives:
// <target>.<pid>-<12 hex>.tmp in the target's folder, the target's own name cut (at a whole UTF-8
// character) where the whole name would pass the file system's 255-byte limit. The 48 random bits
// keep two writers of one file, in one process or two, off each other's name.
class Aside {
 public:
  explicit Aside(const std::string& target);
  ~Aside();
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};
// Which temporaries of a folder a sweep may take: `target` is the name the temporary was to
// replace (as much of it as the name limit left when `cut`), true when a writer of ours writes
// such a file in that folder. Anything else there may be the person's, whatever its shape.
using OursBeside = std::function<bool(std::string_view target, bool cut)>;
// Removes from `dir` the Aside temporaries no writer will finish: those of a process that has
// ended (killed between its write and its move; a zombie has ended), and this process's own that
// no Aside holds now (left by an earlier process of the same id). Only names our writers make are
// taken: a writer's id that can be a process id, of a target `ours` accepts. Another live
// process's are left alone, and so is every file of another shape. Answers how many went. Never
// raises.
int sweep_asides(const std::string& dir, const OursBeside& ours) noexcept;
// `ours` for a folder where we write only the files named in `names`.
OursBeside only_names(std::vector<std::string> names);
// Whether a file name (no folder) has an Aside temporary's shape: its writer's id in `pid`, the
// name it was to replace in `target`, and whether that name may have been cut in `cut`.
bool _is_aside(std::string_view name, int64_t* pid = nullptr, std::string_view* target = nullptr,
               bool* cut = nullptr) noexcept;

// ---- the settings file ----------------------------------------------------------------------
using Config = json::Object;

std::string config_file();            // <profile>/config.json; creates nothing
// A settings file larger than this is no settings file of ours: it is read as unreadable (and so
// set aside by the next write) rather than read and parsed on every getter.
inline constexpr int64_t MAX_CONFIG_BYTES = 4 * 1024 * 1024;
std::recursive_mutex& _config_lock();  // the one lock of the settings file
// The whole object, a fresh copy; empty when the file is absent, unreadable or broken.
// Never raises.
Config read_config() noexcept;
// Writes `config` as the whole new file (indent 2, ASCII), first moving a broken file aside to
// config.json.bad (or .bad-<unix seconds>). Raises the OsError that stopped it, and refuses with
// FILE_BUSY when this thread's last read_config could not read a file that is there (the object
// would be empty for want of reading and would write over every other setting).
void write_config(const Config& config);
// The text setting `name`, untrimmed; `dflt` when absent, null or not text (then warned once
// per key per run). Never raises.
std::string _text(std::string_view name, std::string_view dflt = "") noexcept;
// The settings for a read-change-write: like read_config, except that a settings file that is
// there but cannot be opened or read right now (another program holds it, an I/O error) is read
// once more and then refused with FILE_BUSY rather than answered as empty, so the change does
// not write over every other setting. Call it holding _config_lock().
Config read_config_for_change();
// The setters' shape: under the lock, read for change, let `change` edit, write back.
void change_config(const std::function<void(Config&)>& change);

// ---- window, language, theme and proxy ------------------------------------------------------
inline constexpr std::array<std::string_view, 3> WINDOW_MODES{"auto", "webview2", "browser"};

std::string language() noexcept;     // as stored, or ""
std::string theme() noexcept;        // as stored, or "dark"
std::string window_mode() noexcept;  // one of WINDOW_MODES, else "auto"
json::Object window_box() noexcept;  // the stored object, else {}
std::string proxy() noexcept;        // as stored, or ""

// Trim, lower-case, accept or refuse ("unknown language 'de'"), save; answer what was saved.
std::string set_language(const std::string& code);
std::string set_theme(const std::string& mode);  // then calls the theme watchers, outside the lock
std::string set_window_mode(const std::string& mode);
void set_window_box(const json::Value& box);  // stored unchanged
// Saves the trimmed address, then puts it in force (sources::net::set_proxy); answers it.
std::string set_proxy(const std::string& url);
// Puts the saved proxy in force; answers it.
std::string apply_saved_proxy();

// Theme watchers: called with the new theme after set_theme saved it, on the setter's thread,
// in registration order; a watcher's failure is swallowed. A registration is named by its id.
using ThemeWatcher = std::function<void(const std::string& theme)>;
using WatcherId = std::uint64_t;
WatcherId on_theme_change(ThemeWatcher callback);
void off_theme_change(WatcherId id);  // an id not registered is ignored

// ---- mirrored page preferences --------------------------------------------------------------
inline constexpr size_t PREFS_NAME = 120;     // longest name, in code points
inline constexpr size_t PREFS_LIMIT = 65536;  // most characters of the set's measured JSON
json::Object prefs() noexcept;                // the stored set, values as stored
// Replaces the mirrored set with the text entries of `values`. Answers {"ok": true, "kept": n}
// or {"ok": false, "why": sentence}; raises only when the settings cannot be written.
json::Object set_prefs(const json::Value& values);

// ---- user folders ---------------------------------------------------------------------------
// "documents", "pictures" or "profile" as the system reports them; "" otherwise. Never raises.
std::string known_folder(const std::string& which);
// The person's Documents or Pictures: the known folder while the home folder is the account's
// own, else <home>/<name>.
std::string user_folder(const std::string& which, const std::string& name);
std::string default_shot_dir();
std::string default_indicators_dir();
std::string default_export_dir();
std::string shot_dir();
std::string indicators_dir();
std::string export_dir();
// Move a folder: normalise (an empty path takes the default), prove with usable(), save.
// Answer the folder now in use. Raise and save nothing on failure.
std::string set_shot_dir(const std::string& path);
std::string set_indicators_dir(const std::string& path, bool bring = false);
std::string set_export_dir(const std::string& path);
std::string share_dir();  // <profile>/share
std::string web_dir();    // <APP_DIR>/web

// ---- folder checks --------------------------------------------------------------------------
// Somewhere on another machine: a \\host\share or //host/share text, a URL of a network scheme,
// or a path under a network mount. Reads only the text and the mount table; never the path.
bool is_network(const std::string& path);
std::vector<std::string> _autorun_dirs();  // the Startup folders: the person's, then everybody's
bool is_autorun(const std::string& path);  // is, or lies inside, a Startup folder
// Refuses a network or Startup folder (OsError EACCES, no Windows number), creates the folder,
// writes and removes a probe file; answers `path` unchanged. Raises what stopped it.
std::string usable(const std::string& path);
bool _saved_folder(const std::string& saved);  // not empty, not network, not Startup; cached

// ---- history servers --------------------------------------------------------------------------
// Every known history server, the explicit choice and the order to try them: a hand-typed address
// (`mirror`), the held signed list (endpoints::cached) and the compiled-in servers (_key), each
// address once, the first source winning. Nothing is cached: every call reads the settings and
// the held list afresh. Readers never raise for the settings; the setters raise what the
// settings writer raises and refuse with the sentences below.
struct MirrorEntry {
  std::string id, name, url;  // url without a trailing "/"
  bool operator==(const MirrorEntry&) const = default;
  json::Object to_json() const;
};
std::vector<MirrorEntry> mirrors();
std::vector<MirrorEntry> baked_mirrors();
std::string mirror_choice();                                // the chosen id, or "auto"
std::string set_mirror_choice(const std::string& entry_id);  // "no history server called '<id>'"
std::vector<MirrorEntry> mirror_order();
std::string mirror();                            // the first server's url, or ""
void remember_mirror(const std::string& entry_id);  // writes only when it changed
std::string set_mirror(const std::string& url);  // "a mirror is a web address, starting http:// or https://"
json::Array mirrors_json(const std::vector<MirrorEntry>& list);

// ---- disk failures in words -----------------------------------------------------------------
inline constexpr std::string_view CANNOT_SAVE =
    "Pelorin cannot save anything on this computer's disk right now, so this change will not be kept. "
    "Check that the disk has free space, then try again.";
inline constexpr std::string_view FILE_BUSY =
    "Another program is holding one of Pelorin's files open right now, often an antivirus scanning it. "
    "Wait a moment and try again; if it keeps happening, tell your antivirus to leave the Pelorin folder alone.";
inline constexpr std::string_view NO_DRIVE =
    "That folder is on a drive this computer cannot see right now. Plug it in, or choose a folder on this "
    "computer.";
inline constexpr std::string_view NOT_ALLOWED =
    "Windows will not let this program write in that folder. Choose one inside your own Documents, Pictures "
    "or Desktop.";
inline constexpr std::string_view NO_ROOM = "There is no room left on that drive.";
inline constexpr std::string_view NO_GOOD = "That folder cannot be used. Choose another one.";

// The sentence for a failure of the file system, or nullopt when it is not one. Reads
// core::OsError, std::filesystem::filesystem_error and std::system_error. Never raises.
std::optional<std::string> disk_said(const std::exception& exc, bool writing = true) noexcept;
std::optional<std::string> disk_said(std::exception_ptr exc, bool writing = true) noexcept;
bool is_disk_trouble(const std::exception& exc, bool writing = true) noexcept;
bool is_disk_trouble(std::exception_ptr exc, bool writing = true) noexcept;
// Why a chosen folder cannot be used: NO_DRIVE, NOT_ALLOWED, NO_ROOM or NO_GOOD. Never raises.
std::string why_not(const std::exception& exc) noexcept;
std::string why_not(std::exception_ptr exc) noexcept;
// The path lies on a removable disk that is not there now. False for anything it cannot read.
bool _drive_gone(std::string_view filename) noexcept;

}  // namespace pelorin::paths
