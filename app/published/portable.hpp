// History bundles, the mirror index and the fetch of an instrument's published pieces.
//
// A bundle (.cvdata) is a zip archive, every entry deflated at level 6:
//   bundle.json             BundleManifest {format: 1, instruments: [row...], created?}, indent 2
//   SYMBOL/M1.bin           packed BAR records (whole file, or the span's slice)
//   SYMBOL/manifest.json    the instrument's download manifest, unchanged
//   SYMBOL/meta.json        whole bundles only
// A span bundle (a published piece) dates every entry 1980-01-01 00:00:00 with attributes 0600 and
// holds no clock value, so the same bars give the same bytes and the same digest `sha` (the first
// 16 hex digits of the file's SHA-256). Reading holds the bundle in memory (libzip over bytes):
// every entry's declared size is tested against its cap before anything is inflated, no entry
// yields more than it declares, CRCs are verified; damage is BadArchive.
//
// A history server is a folder of static files: index.json (MirrorIndex) names every instrument
// and its pieces (PieceRow: part, file, bytes, bars, sha, last). parts.json in an instrument's
// store folder (HeldPieces) maps each held piece to the digest it was fetched at, and "@index" to
// the newest listing's `created`, so only changed pieces are fetched again.
//
// Threads: nothing here keeps state in memory. mirror_fetch runs on its caller's thread and holds
// the instrument's writer lock from reading parts.json to its last piece; the other functions take
// no lock (the import relies on the store's own writer lock, re-entrant within a thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "store/store.hpp"

namespace pelorin::portable {

// ---- constants ---------------------------------------------------------------------------------
inline constexpr std::string_view MANIFEST = "bundle.json";
inline constexpr std::string_view SUFFIX = ".cvdata";
inline constexpr std::string_view SENDABLE[] = {"M1.bin", "manifest.json", "meta.json"};
inline constexpr int64_t M1_MOST = 1073741824;
inline constexpr int64_t MANIFEST_MOST = 8388608;
inline constexpr std::string_view INDEX = "index.json";
inline constexpr int64_t INDEX_MOST = 33554432;
inline constexpr int64_t PIECE_MOST = 1073741824;
inline constexpr std::string_view INDEX_NUMBERS[] = {"bars", "bytes", "first", "last"};
inline constexpr std::string_view NEWEST_INDEX = "@index";
inline constexpr double HELD_SHARE = 0.9;
inline constexpr std::string_view COARSE[] = {"archive", "last-year", "this-year"};
inline constexpr int MONTHLY = 7;
inline constexpr int64_t OPEN_END = 2147483647;
inline constexpr int64_t MANIFEST_RECENT = 259200;  // a span ending this close to now carries the manifest

inline constexpr std::string_view DAMAGED_SAID =
    "Part of this history arrived damaged and was not added. What arrived is ready; press Download again for the rest.";
inline constexpr std::string_view BAD_INDEX_SAID =
    "The history server sent something this copy cannot read. Try again later.";
inline constexpr std::string_view NO_SERVER_SAID = "There is no history server address set.";
inline constexpr std::string_view NOT_ON_SERVER = "That instrument is not on the history server.";
inline constexpr std::string_view NONE_DOWNLOADED_SAID = "none of those instruments are downloaded";
inline constexpr std::string_view NOTHING_PUBLISHED_SAID =
    "Nothing published at that address yet. Either the address is wrong, or the publisher's first update has not "
    "finished \u2014 that one takes a while. Try again in an hour.";
inline constexpr std::string_view NOT_A_BUNDLE_SAID = "this is not a Pelorin history file";
inline constexpr std::string_view ESCAPES_SAID = "refusing a path that escapes the store: ";

// ---- failure kinds -----------------------------------------------------------------------------
#define PELORIN_PORTABLE_REFUSAL(Name, said)                                                       \
  class Name : public core::Refusal {                                                              \
   public:                                                                                         \
    explicit Name(std::source_location where = std::source_location::current())                    \
        : core::Refusal(std::string(said), {}, where) {}                                           \
    const char* kind() const noexcept override { return #Name; }                                   \
  };
PELORIN_PORTABLE_REFUSAL(Damaged, DAMAGED_SAID)
PELORIN_PORTABLE_REFUSAL(DiskFull, "The disk is full. Free some space and press Download again; everything fetched so far is kept.")
PELORIN_PORTABLE_REFUSAL(NothingPublished, NOTHING_PUBLISHED_SAID)
#undef PELORIN_PORTABLE_REFUSAL

// What BadArchive says of bytes that are no archive at all.
inline constexpr std::string_view EMPTY_FILE_SAID = "this file is empty: it is not a Pelorin history file";
inline constexpr std::string_view NOT_ZIP_SAID = "this file is not a zip archive, so it is not a Pelorin history file";

// Bytes that are no readable archive, or an entry over its cap. Not a refusal.
class BadArchive : public core::Failure {
 public:
  using core::Failure::Failure;
  const char* kind() const noexcept override { return "BadArchive"; }
};
// A name the archive does not hold.
class MissingEntry : public core::Failure {
 public:
  using core::Failure::Failure;
  const char* kind() const noexcept override { return "KeyError"; }
};
// A description of the wrong shape: a value not of the type it must be, or a field missing.
class ShapeFault : public core::Failure {
 public:
  ShapeFault(const std::string& text, const char* kind, std::source_location where = std::source_location::current())
      : core::Failure(text, where), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// ---- the piece calendar ------------------------------------------------------------------------
struct Span {
  int64_t start = 0, end = 0;  // [start, end), Unix seconds
  bool operator==(const Span&) const = default;
};
using Bounds = std::vector<std::pair<std::string, Span>>;  // in calendar order
int64_t _at(int year, int month = 1);
std::vector<std::string> month_labels(std::optional<double> now = std::nullopt);
int64_t day_start(std::optional<double> now = std::nullopt);
// archive, last-year, this-year, then the seven months oldest first; the newest ends at 00:00 UTC
// of the day of `now`.
Bounds part_bounds(std::optional<double> now = std::nullopt);

// ---- names from a listing ----------------------------------------------------------------------
// 1 to 128 characters, not dots alone, no "..", only ASCII letters, digits, ".", "_", "-".
bool plain_name(std::string_view name) noexcept;
bool plain_name(const json::Value& name) noexcept;
inline bool plain_name(const std::string& name) noexcept { return plain_name(std::string_view(name)); }
inline bool plain_name(const char* name) noexcept { return plain_name(std::string_view(name)); }
// The files an IndexEntry refers to: parts, else years, else its own file. A row without `file`
// raises ShapeFault.
std::vector<std::string> files_in(const json::Object& entry);

// ---- reading bundles ---------------------------------------------------------------------------
// A bundle given by its path (read whole) or by its bytes.
struct InMemory {
  std::shared_ptr<const std::string> bytes;
};
using Source = std::variant<std::string, InMemory>;
inline Source in_memory(std::string bytes) { return InMemory{std::make_shared<const std::string>(std::move(bytes))}; }

// An open archive over bytes in memory; used by one thread.
class Archive {
 public:
  explicit Archive(std::shared_ptr<const std::string> bytes);  // BadArchive when no zip
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  const std::vector<std::string>& names() const noexcept { return names_; }
  bool has(std::string_view name) const noexcept;
  // Declared uncompressed size; MissingEntry when absent.
  int64_t declared(std::string_view name) const;
  // The whole entry, refused (BadArchive) before reading when it declares more than `most`.
  std::string read(std::string_view name, int64_t most) const;
  // The same entry inflated straight into the memory `room` gives for the number of bytes it is
  // asked (one more than the entry declares); answers the entry's size. Nothing is copied after.
  using Room = std::function<char*(size_t bytes)>;
  int64_t read_to(std::string_view name, int64_t most, const Room& room) const;

 private:
  int64_t index_of(std::string_view name) const;
  std::shared_ptr<const std::string> bytes_;
  void* zip_ = nullptr;
  std::vector<std::string> names_;
};
std::unique_ptr<Archive> _open(const Source& source);
std::string _entry(const Archive& z, std::string_view name, int64_t most);
// What a bundle says it holds, as parsed. Refuses NOT_A_BUNDLE_SAID without bundle.json.
json::Value info(const Source& source);

// ---- writing bundles ---------------------------------------------------------------------------
struct ExportResult {
  std::string path;
  int64_t bytes = 0;
  std::string sha;
  json::Array instruments;
};
using Progress = std::function<void(int64_t done, int64_t total, const std::string& symbol)>;
ExportResult export_(const std::vector<std::string>& symbols, const std::string& dest, const Progress& progress = {},
                     std::optional<Span> span = std::nullopt);
bool _worth_sending(std::string_view name) noexcept;
// The first 16 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha16(std::string_view bytes);

// ---- publishing --------------------------------------------------------------------------------
// A published folder: SYMBOL-PIECE.cvdata for every non-empty piece of the calendar, and the
// listing index.json (MirrorIndex {format: 2, created, instruments: [IndexEntry...]}), written
// after the pieces it names and replaced whole.
struct PublishResult {
  std::string dir;     // absolute
  json::Object index;  // as written
  int64_t bytes = 0;   // the entries' bytes
};
// The pieces of one instrument at the calendar of `now` (the clock when absent); its IndexEntry.
// Refuses "<SYMBOL> has no bars to publish".
json::Object publish_one(const std::string& symbol, const std::string& out_dir,
                         std::optional<double> now = std::nullopt);
json::Object write_index(const json::Array& entries, const std::string& out_dir);
// Every listed instrument whose record counts bars (upper-cased), then the listing.
PublishResult publish(const std::vector<std::string>& symbols, const std::string& out_dir,
                      const Progress& progress = {});

// ---- import ------------------------------------------------------------------------------------
struct ImportRow {
  std::string symbol;
  int64_t bars = 0, added = 0;
  json::Object to_json() const;
};
struct ImportResult {
  std::vector<ImportRow> instruments;
  json::Object to_json() const;
};
// What several pieces of one instrument hold, gathered to go into the store in one merge: the
// minutes, and the fetch manifests to merge once those minutes are in (never before them).
struct Gathered {
  std::vector<store::BAR> bars;
  std::vector<json::Value> manifests;
};
// With `into`, nothing is written: the bundle's minutes and manifest are added to it, the meta
// record and the higher timeframes are left for the caller to rebuild once (store::refresh_meta)
// after several pieces, and `bars` is the minute count.
ImportResult import_bundle(const Source& source, const Progress& progress = {}, const std::string& symbol = "",
                           bool only = false, Gathered* into = nullptr);
void _merge_manifest(const std::string& symbol, const json::Value& incoming);

// ---- the mirror index --------------------------------------------------------------------------
json::Object mirror_index(const std::string& base_url, double timeout = 30, int attempts = 2);
bool _index_readable(const json::Value& index) noexcept;

// ---- held pieces, caps and room ----------------------------------------------------------------
std::string _parts_path(const std::string& symbol);
json::Object _parts_held(const std::string& symbol) noexcept;
void _remember_part(const std::string& symbol, const std::string& part, const std::string& sha,
                    const std::string& created = "");
int64_t _cap(const json::Value* stated);
json::Object piece_entry(const json::Object& entry, std::string_view name);
int64_t piece_most(const json::Object& entry, std::string_view name);
bool piece_matches(std::string_view blob, const json::Object& row, std::string_view symbol);
int64_t _room_for(const json::Object& piece);

// ---- fetching from a mirror --------------------------------------------------------------------
struct MirrorFetchResult {
  std::string symbol;
  int64_t bytes = 0;
  std::vector<ImportRow> instruments;
  bool already = false, behind = false;
  json::Object to_json() const;
};
using OnBytes = std::function<void(int64_t got, int64_t total)>;
using OnStage = std::function<void(const std::string& text)>;
MirrorFetchResult mirror_fetch(const std::string& base_url, const std::string& symbol, const Progress& progress = {},
                               const OnBytes& on_bytes = {}, const OnStage& on_stage = {});
json::Object _still_held(const std::string& symbol, const json::Object& have, const json::Object& entry);

}  // namespace pelorin::portable
