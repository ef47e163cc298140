// Module-private parts of portable, shared by its source files and reached by its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "published/portable.hpp"
#include "store/store.hpp"

namespace pelorin::portable {

// The clock (Unix seconds) the calendar, the manifest rule and `created` read; empty: the system's.
void _set_clock(std::function<double()> now);
double _now();
// fetch::free_space as the piece fetch asks it; empty: the real one.
void _set_free_space(std::function<int64_t(const std::optional<std::string>& at)> f);
int64_t _free_space(const std::optional<std::string>& at);

// export_ over a minute file the caller holds open (one symbol, with a span): publishing an
// instrument opens it once however many pieces it cuts, and each piece's minutes are read from it
// as they are packed, never held whole.
ExportResult _export(const std::vector<std::string>& symbols, const std::string& dest, const Progress& progress,
                     std::optional<Span> span, const store::BarFile* held);

// A zip archive built in memory, entries deflated at level 6 (raw deflate, as zipfile does).
class ZipWriter {
 public:
  // dos_date/dos_time: the MS-DOS stamp; attributes: the external attributes word.
  void add(std::string_view name, std::string_view data, uint16_t dos_date, uint16_t dos_time, uint32_t attributes);
  // Fills `out` with the `len` bytes of the entry at `offset`, or throws.
  using Reader = std::function<void(uint64_t offset, char* out, size_t len)>;
  // The same entry of `size` bytes read as it is packed, a few pieces at a time, never held whole;
  // the archive's bytes are those of add() with the same data.
  void add_read(std::string_view name, uint64_t size, const Reader& read, uint16_t dos_date, uint16_t dos_time,
                uint32_t attributes);
  // The finished archive (central directory written). The writer is spent afterwards.
  std::string finish();

 private:
  // The local header (its CRC and compressed size patched by end_), and the entry's close.
  size_t begin_(std::string_view name, uint64_t size, uint32_t crc, uint16_t dos_date, uint16_t dos_time, uint16_t flags);
  void end_(std::string_view name, size_t at, uint64_t size, uint32_t crc, uint16_t dos_date, uint16_t dos_time,
            uint16_t flags, uint32_t attributes);
  std::string out_, central_;
  uint32_t count_ = 0;
};
inline constexpr uint16_t DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1;
inline constexpr uint32_t ATTR_0600 = 0600u << 16;
// The MS-DOS stamp of a Unix moment in this machine's local time.
void _dos_stamp(int64_t unix_seconds, uint16_t& date, uint16_t& time);

// The store folder joined with `name` ("/" and "\\" both separators), "." and ".." resolved; an
// absolute name stands for itself.
std::string _confined(const std::string& store, std::string_view name);
// Sorted keys, indent 2, ASCII escapes.
std::string _sorted_pretty(const json::Value& v);
// The part name of a piece row as text: "" for a missing or null `part`.
std::string _part_name(const json::Object& row);
// ASCII letters in upper case, every other byte as it is.
std::string _upper(std::string_view s);
// A base address without its surrounding white space and trailing slashes.
std::string _trimmed(std::string_view s);
// The index of the first bar at or after `t`.
size_t _first_at_least(std::span<const store::BAR> bars, int64_t t);
// The meta value under `key`, or `absent` when it is missing or null.
json::Value _meta_or(const json::Object& meta, std::string_view key, json::Value absent);

}  // namespace pelorin::portable
