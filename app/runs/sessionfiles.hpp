// Saved practice runs: one JSON file per run in one folder (the root's `sessions` unless a caller
// names another), the list of them newest first, and the journal of every closed trade of every run.
//
// Run file: <stem>.json directly in the folder, the stem being the cleaned name (letters and numbers
// of any script, blanks, "_" and "-"; trimmed; at most 80 code points and 245 UTF-8 bytes; no
// Windows device name). It holds the run object and nothing else, written on one line with ", " and
// ": " and every character outside ASCII as a \u escape, so its length in characters is its size
// in bytes. Names compare as Windows compares them (simple upper case of each character whose full
// capital is one character), so saving "RUN" beside "run.json" replaces that file.
//
// Which closed rows count, and how a figure written as text reads, follow the page's own restore
// (the table of web/savedrules.js, compiled in): the list's trade counts and the journal's rows
// are exactly what the reopened run holds.
//
// Threads: every function may be called from any request thread. Saves into one folder run one
// after the other (the folder's lock, then the run file's lock, never the other way round); opens,
// deletes, listings and the journal take none of these. At most one run file is parsed at a time
// in the process. The list, the journal and the question which trades a run holds keep caches
// keyed by path and (mtime ns, size), in memory only; a file that one thread is reading into them,
// another waits for rather than reads. Run files are read only as regular files within READ_MOST.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelorin::sessionfiles {

inline constexpr size_t NAME_MOST = 80;  // code points
inline constexpr std::string_view TOO_LONG = "That name is too long. Keep it under 80 letters.";
inline constexpr size_t MOST_SESSIONS = 500;          // with a room limit in a named folder
inline constexpr size_t MOST_DESKTOP_SESSIONS = 2000;  // every other case
inline constexpr std::string_view DEVICE_NAME = "Windows keeps that name for itself. Give the run another name.";
inline constexpr std::string_view BUSY =
    "That run could not be saved just now because its file was busy. Try again in a moment.";
inline constexpr uint64_t READ_MOST = 67108864;  // bytes of run text saved, and of a run file read
inline constexpr std::string_view NO_NAME = "a session needs a name";
inline constexpr std::string_view NOT_READABLE = "That was not readable.";
inline constexpr std::string_view TOO_LARGE = "That session is too large to save.";
inline constexpr std::string_view FULL = "Your saved sessions are full. Remove some old ones to keep new ones.";
inline constexpr std::string_view UNREADABLE_RUN = "That saved session could not be read.";

inline constexpr size_t JOURNAL_MOST = 200000;    // journal rows answered
inline constexpr size_t JOURNALED_ROWS = 400000;  // rows the journal's cache holds in all
inline constexpr size_t LISTED_MOST = 20000;      // files each cache holds
inline constexpr size_t KEYED_ROWS = 2000000;     // rows whose keys the question's cache holds

using Folder = std::optional<std::string>;

// {"ok": true, "name": stem}. body: {name, data}. Refuses (core::Refusal) NO_NAME, TOO_LONG,
// DEVICE_NAME, NOT_READABLE, TOO_LARGE, FULL, BUSY; disk trouble passes as core::OsError.
json::Object save_session(const json::Object& body, const Folder& folder = std::nullopt,
                          std::optional<uint64_t> room = std::nullopt);
// The run as stored. core::FileMissing when there is no such run; UNREADABLE_RUN when the file
// is not a run; the name refusals as saving.
json::Value load_session(const std::string& name, const Folder& folder = std::nullopt);
// The size in bytes of the file load_session would read, 0 when there is none; the name refusals
// as opening. What a run's answer will about hold, known before it is read.
uint64_t run_bytes(const std::string& name, const Folder& folder = std::nullopt);
// {"ok": true} when removed, {"ok": false} for any failure of the file system. Name refusals raise.
json::Object delete_session(const std::string& name, const Folder& folder = std::nullopt);

// One row per run, newest saved first: {name, symbol, time, trades, saved, bytes}. The name of
// every ".json" file that is no run goes to `skipped` when given. Never raises for a bad file.
json::Array list_sessions(const Folder& folder = std::nullopt, std::vector<std::string>* skipped = nullptr);

// {trades, sessions, unreadable, left}: every closed trade of every run, oldest close first, at
// most JOURNAL_MOST; without a folder only {trades: [], sessions: 0, unreadable: 0}.
json::Object journal(const Folder& folder = std::nullopt);
// The same answer as its one-line JSON text (what the route sends), without building the value.
std::string journal_text(const Folder& folder = std::nullopt);
// For each of `keys` (closed rows' keys as the page makes them: open time, close time, open, lots,
// side, ticket and run joined by "|"), whether a row of the journal's answer has that key: what
// the page asks to count the trades no saved run holds, without the journal's rows.
std::vector<bool> journal_holds(const std::vector<std::string>& keys, const Folder& folder = std::nullopt);
// The same text, shared by every answer sending it while no run file changed. A new text is
// made only once `room(bytes, wait)` answers true for its size: asked first without waiting, with
// the runs' rows held; when it answers false they are let go and it is asked again waiting (it may
// raise to give up, and nothing is made), then the runs are gathered afresh. No `room`: made at once.
using RoomFor = std::function<bool(uint64_t bytes, bool wait)>;
std::shared_ptr<const std::string> journal_shared(const Folder& folder = std::nullopt, const RoomFor& room = {});

// Reads every run of the folder ahead into the caches the list, the journal and the question
// share, newest saved first, one file at a time like every reading, each only once no list or
// journal request is under way: what the first of those after a start would otherwise wait for.
// Past the journal cache's row bound it reads on for the question's keys and the list's lines
// alone, since keeping rows there would empty that cache; it stops where the keys' cache is full,
// giving up none it holds. The launcher runs it on a background thread at start. Never raises.
void warm(const Folder& folder = std::nullopt) noexcept;

}  // namespace pelorin::sessionfiles
