// The Dukascopy data feed: ready-made minute candles, one file per UTC day and side (bid, ask),
// and the real ticks of one UTC hour.
//
// File grammar: a .bi5 file is one LZMA-alone stream (13-byte header: properties byte, dictionary
// size, uncompressed size; then raw LZMA data). Decompressed it is an array of big-endian records:
//   day candle (REC_SIZE 24):  u32 t (seconds since the file's 00:00 UTC), u32 open, u32 close,
//                              u32 low, u32 high, f32 volume        -- close before low and high
//   hour tick  (TICK_SIZE 20): u32 ms (since the hour's start), u32 ask, u32 bid, f32 ask volume,
//                              f32 bid volume                        -- ask before bid
// Prices are feed integers: price × scale_for(inst); in points they are feed × 1 / (scale × point),
// rounded half to even. Bytes after the last whole record are ignored.
//
// Addresses: <feed>/datafeed/<symbol>/<yyyy>/<mm counted from 00>/<dd>/BID_candles_min_1.bi5 (or
// ASK_...), and .../<dd>/<hh>h_ticks.bi5.
//
// Threads: every fetch_day puts its two side fetches on one process-wide pool of 32 threads named
// "duka-side-N" and waits for both. Called on one of those threads it fetches both sides itself,
// so the pool never waits on itself. Everything else keeps no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "sources/net.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::sources::dukascopy {

using Date = std::chrono::year_month_day;

// ---- addresses ---------------------------------------------------------------------------------
// The feed's address (scheme and host). A setting: tests point it at a local server.
inline constexpr std::string_view REAL_FEED = "https://datafeed.dukascopy.com";
std::string _FEED();
// Puts `url` (without a trailing slash) in force; "" goes back to REAL_FEED.
void set_feed(std::string url);
// A day file of one side ("BID" or "ASK").
std::string URL(std::string_view duka_symbol, Date day, std::string_view side);
// The tick file of the UTC hour holding `when`.
std::string TICK_URL(std::string_view duka_symbol, std::chrono::sys_seconds when);

// ---- constants ---------------------------------------------------------------------------------
inline constexpr std::size_t REC_SIZE = 24;
inline constexpr std::size_t TICK_SIZE = 20;
inline constexpr int64_t _PRICE_MOST = 2147483647;
inline constexpr std::size_t RAW_MOST = 67108864;       // the most one feed file may open to
inline constexpr uint64_t DECODER_MEMORY_MOST = 134217728;  // liblzma's own limit (dictionary etc.)
inline constexpr int RETRY_DAYS = 45;
// The most bytes one answer of the feed may hold, each many times the largest real file: a day of
// one side is at most 1,440 records (34,560 bytes before compression), a busy hour of ticks some
// hundreds of kilobytes. Up to 32 sides are in flight at once: an answer that never ends must not
// be held up to the general limit for each.
inline constexpr uint64_t DAY_FILE_MOST = 1048576;
inline constexpr uint64_t HOUR_FILE_MOST = 8388608;
inline constexpr int SIDE_THREADS = 32;

// A recent weekday whose bid file is not there yet: not an answer about the day. Still a
// NotFound, so callers that take NotFound as "nothing here" keep doing so.
class NoFile : public core::NotFound {
 public:
  explicit NoFile(const std::string& text, std::source_location where = std::source_location::current())
      : core::NotFound(text, where) {}
  const char* kind() const noexcept override { return "NoFile"; }
};

// The text of a feed file the decoder cannot read.
inline constexpr std::string_view DAMAGED = "a file arrived damaged";
// Data liblzma cannot read (corrupt, not LZMA-alone, past the decoder's memory limit): DAMAGED.
class DecodeError : public core::Failure {
 public:
  explicit DecodeError(const std::string& text, std::source_location where = std::source_location::current())
      : core::Failure(text, where) {}
  const char* kind() const noexcept override { return "LZMAError"; }
};

// ---- day candles -------------------------------------------------------------------------------
// One UTC day of minute bars with the spread measured from the ask side; empty for a day without a
// session; NoFile for a weekday at most RETRY_DAYS before `today` (the current UTC date when none)
// whose bid file is 404. A missing ask file gives the bars spread 0; any other failure of the ask
// side is raised.
std::vector<store::BAR> fetch_day(const std::string& duka_symbol, Date day, double point, int scale,
                                  std::optional<Date> today = std::nullopt);

// The power of ten the feed scales this instrument's prices by.
int scale_for(const catalog::Instrument& inst);

// Every date from start through end except Saturdays.
std::vector<Date> days_in(Date start, Date end);

// A feed file's whole contents: empty for an empty blob; Failure "a file opens to more than
// 67108864 bytes", Failure "a file arrived cut short" (the stream stopped before its end), or
// DecodeError for data the decoder cannot read.
net::Bytes _whole(std::string_view blob);

// A day file as columns of its records (read in place from the big-endian bytes).
struct DayRecords {
  std::vector<uint32_t> t, o, c, l, h;
  std::vector<float> v;
  std::size_t size() const { return t.size(); }
};
// None for an empty blob or fewer than 24 decompressed bytes.
std::optional<DayRecords> _decode(std::string_view blob);

// ---- hour ticks --------------------------------------------------------------------------------
// Every tick of the UTC hour holding `when`; NotFound for a 404.
std::vector<store::TICK> fetch_hour_ticks(const std::string& duka_symbol, std::chrono::sys_seconds when,
                                          double point, int scale);
// One hour's tick file, however it was fetched; `when` is any instant in that hour.
std::vector<store::TICK> decode_hour_ticks(std::string_view blob, std::chrono::sys_seconds when, double point,
                                           int scale);

}  // namespace pelorin::sources::dukascopy
