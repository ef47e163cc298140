// The kept documents: the journal's diary, the drawings of every market, the screenshot index and
// the trade reviews, each one JSON object of entries kept whole in its own file beside the
// settings file, and merged entry by entry with what the page sends.
//
// File format (<folder>/<kind>.json, mode 0600): one JSON object on one line, UTF-8 without a
// byte-order mark, ", " and ": " as separators, characters outside ASCII written as themselves.
// An absent file is an empty document. A file that opens but never parses is moved aside under
// "<path>.bad-%Y%m%d-%H%M%S-<6 hex>" and the document starts again empty.
//
// An entry is any JSON value; this module reads only its stamp `at` (milliseconds since 1970 UTC)
// and, from the page, the mark `ed` (edited there, not yet taken here). An edited entry is taken
// whatever its stamp and stamped here one step past the kept one; an unmarked entry is a copy,
// taken when its stamp is at least the kept one. Drawings are laid over the kept entry line by
// line by their lasting names. Before a write, each kind is brought within its byte limit: the
// screenshot index and the reviews give up their oldest entries, the diary puts back the write's
// own entries that grew most, the drawings are refused whole.
//
// Threads: any request thread may call read and write. One plain lock per file (a table never
// emptied) keeps a read and a write, or two writes, of one document from overlapping; documents
// of different kinds never wait for each other.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace pelorin::documents {

// Kind name to the byte limit of the document's text.
inline constexpr std::array<std::pair<std::string_view, size_t>, 4> KINDS{{
    {"diary", 2097152},
    {"drawings", 4194304},
    {"shots", 2097152},
    {"reviews", 524288},
}};
// The kinds merged entry by entry (all of them; another kind would be stored as sent).
inline constexpr std::array<std::string_view, 4> MERGED{"diary", "drawings", "shots", "reviews"};
// The longest entry names (code points) of the kinds that do not keep the default of 40.
inline constexpr size_t NAME_DEFAULT = 40;
inline constexpr std::array<std::pair<std::string_view, size_t>, 1> _NAME{{{"shots", 120}}};
// The kinds whose oldest entries give way when the document is over its limit.
inline constexpr std::array<std::string_view, 2> _OLDEST_GO{"shots", "reviews"};
// The deepest nesting of objects and lists a written value may have.
inline constexpr size_t DEEPEST = 64;
// How long a removal mark stays in the screenshot index after its stamp.
inline constexpr int64_t _GONE_FOR = 2592000000;  // ms, 30 days
// Tries, and the pause after a failed one, for reading a document and for replacing its file.
inline constexpr int _TRIES = 20;
inline constexpr double _PAUSE = 0.025;  // seconds

inline constexpr std::string_view NOT_KEPT_HERE = "That is not something kept here.";
inline constexpr std::string_view NOT_READABLE = "That was not readable.";
inline constexpr std::string_view TOO_MUCH = "That is too much to keep. Remove some old entries.";
inline constexpr std::string_view UNREADABLE = "That could not be read just now. Try again.";

// The document is there and cannot be read just now (held by another program, a read error).
class Unreadable : public core::Refusal {
 public:
  explicit Unreadable(std::source_location where = std::source_location::current())
      : core::Refusal(std::string(UNREADABLE), {}, where) {}
};

// The document of `kind`, an empty object when there is none. `folder` replaces the profile folder.
// Refusals: NOT_KEPT_HERE, Unreadable. A folder that cannot be made passes its core::OsError on.
json::Object read(const std::string& kind, const std::optional<std::string>& folder = std::nullopt);

// Lays `value` (the page's entries) over the kept document and writes it whole. Answers
// {kept: the number of entries, at?: key to stamp of the entries stamped here and not refused,
// refused?: the keys put back or left out for room}. Refusals: NOT_KEPT_HERE, NOT_READABLE,
// Unreadable, TOO_MUCH. Disk failures pass on as core::OsError, leaving the document as it was.
json::Object write(const std::string& kind, const json::Value& value,
                   const std::optional<std::string>& folder = std::nullopt);

// ---- the helpers the merge and its tests stand on ------------------------------------------

// The file of `kind` (its folder made when missing); refuses NOT_KEPT_HERE for another kind.
std::string _path(const std::string& kind, const std::optional<std::string>& folder = std::nullopt);
// The one lock of the file at `path`, keyed by its absolute path as it is (file names here are
// case-sensitive, so no folding).
std::mutex& _lock(const std::string& path);
// The document in the file; the caller holds its lock.
json::Object _load(const std::string& path);
// Puts `tmp` in the place of `path`, retrying while access is refused.
void _replace(const std::string& tmp, const std::string& path);
// An entry's stamp: its finite numeric `at` (not a boolean), else 0.
double _at(const json::Value& entry) noexcept;
// The bytes `v` takes in a document's text.
size_t _size(const json::Value& v);
// Whether an entry is marked edited: an object whose `ed` is truthy.
bool _edited(const json::Value& entry) noexcept;
// The value with every lone surrogate in keys and texts made U+FFFD (a split pair joined).
json::Value _whole(const json::Value& v);
// Whether objects and lists nest past `most` (the top level is depth 1). Never recurses.
bool _too_deep(const json::Value& v, size_t most = DEEPEST);

// Drawings: the entry to store for one market, `had` the stored one (null for none), `v` the page's.
json::Value _lay_lines(const json::Value& had, const json::Value& v);
// An entry's lines by name (a whole-number id in decimal), or nullopt when it is not lines or a
// line has no usable name. A later line of one name replaces the earlier in the earlier's place.
std::optional<json::Object> _lines(const json::Value& entry);
double _line_at(const json::Value& line) noexcept;

// Drops the screenshot index's removal marks older than _GONE_FOR.
void _prune(const std::string& kind, json::Object& kept);
// The document's text within the kind's limit; may drop entries of `kept`, put back entries of
// `before` (the diary) and name keys in `refused`. Refusals NOT_READABLE, TOO_MUCH.
std::string _fit(const std::string& kind, json::Object& kept, const json::Object& given,
                 const json::Object* before = nullptr, std::vector<std::string>* refused = nullptr);

// The clock writes and prunes read (ms since 1970 UTC); tests replace it, nullptr restores it.
void _set_clock(std::function<int64_t()> clock);

}  // namespace pelorin::documents
