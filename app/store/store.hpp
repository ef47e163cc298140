// The bar store: each instrument's history as plain files of packed records, one folder per
// instrument under paths::data_dir().
//
// Folder grammar (an instrument folder, named by the upper-case symbol):
//   M1.bin            BAR records, the minutes: the truth
//   M5.bin .. W1.bin  BAR records rolled up from M1.bin (derived; can be thrown away)
//   meta.json         StoreMeta, indent 2, ASCII escapes
//   funding.bin       FUNDING records of a perpetual
//   writer.lock       empty; byte 0 is locked (F_OFD_SETLK) by the instrument's writer
//   <file>.tmp        a new copy on its way over <file>; present only during a write
// A bar file is nothing but records from byte 0: record i at 28 * i, sorted by `t`, each `t`
// once. A trailing piece shorter than a record is never read. A file whose first four bytes are
// zero is damaged (its contents never reached the disk) and reads as empty.
//
// Who may call what: readers (load, window, count_between, bar_count, window_any, read_meta,
// load_funding) take no lock and run on any thread; files are only ever replaced whole, so a
// reader sees the old copy or the new one. Writers of an instrument (merge_m1, refresh_meta,
// merge_funding, _write_bars) hold store::writer(symbol): a re-entrant lock per instrument in this
// process plus a byte lock on writer.lock against other processes. The hold belongs to the
// thread that took it.
//
// Every path built from a symbol goes through folder_name(), which refuses a symbol that could
// leave the store ("/", "\\", NUL, an empty, "." or ".." symbol) with a core::Refusal.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "platform/fs.hpp"

namespace pelorin::store {

static_assert(std::endian::native == std::endian::little, "records are stored as the CPU lays them out");

// ---- records -----------------------------------------------------------------------------------
#pragma pack(push, 1)
// One bar: t = opening moment (Unix seconds, UTC); prices in price steps of the instrument.
struct BAR {
  uint32_t t;
  int32_t o, h, l, c;
  uint32_t sp;  // spread in steps
  uint32_t v;   // volume
};
struct TICK {
  uint32_t t;
  int32_t bid, ask;
};
struct FUNDING {
  uint32_t t;
  double rate;  // at offset 4, unaligned
};
#pragma pack(pop)
static_assert(sizeof(BAR) == 28 && offsetof(BAR, sp) == 20 && offsetof(BAR, v) == 24);
static_assert(sizeof(TICK) == 12);
static_assert(sizeof(FUNDING) == 12 && offsetof(FUNDING, rate) == 4);

inline bool operator==(const BAR& a, const BAR& b) {
  return a.t == b.t && a.o == b.o && a.h == b.h && a.l == b.l && a.c == b.c && a.sp == b.sp && a.v == b.v;
}

// Large room (a whole file's load) in blocks of their own: on huge pages, and a block given
// back is kept for the next one (its pages released lazily, MADV_FREE), so a load into it takes
// no fresh zero-filled pages. At most a few blocks are kept. Any thread.
inline constexpr size_t BIG_ROOM = size_t(32) << 20;
void* _big_room(size_t bytes);
void _give_back_room(void* p, size_t bytes) noexcept;

// Room for records that a read fills whole: growing it leaves the new records uninitialised, so
// an answer of 200000 records is not cleared once before the file overwrites it.
template <class T>
struct Uncleared : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uncleared<U>;
  };
  Uncleared() noexcept = default;
  template <class U>
  Uncleared(const Uncleared<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) >= BIG_ROOM) return static_cast<T*>(_big_room(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) >= BIG_ROOM) return _give_back_room(p, n * sizeof(T));
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const Uncleared<U>&) const noexcept {
    return true;
  }
};
using Records = std::vector<BAR, Uncleared<BAR>>;
inline bool operator==(const Records& a, const std::vector<BAR>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- timeframes --------------------------------------------------------------------------------
inline constexpr int64_t MINUTE = 60;
struct Timeframe {
  std::string_view name;
  int64_t seconds;
};
// The eight timeframes with files of their own, in this order.
inline constexpr std::array<Timeframe, 8> TIMEFRAMES{{{"M1", 60},
                                                      {"M5", 300},
                                                      {"M15", 900},
                                                      {"M30", 1800},
                                                      {"H1", 3600},
                                                      {"H4", 14400},
                                                      {"D1", 86400},
                                                      {"W1", 604800}}};
inline constexpr std::array<std::string_view, 8> TF_ORDER{"M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1"};

// Seconds of a stored timeframe, 0 when `tf` is not one of the eight.
int64_t stored_seconds(std::string_view tf) noexcept;
// Seconds of one candle of `tf` (a stored name, M1..M1439 or H1..H23, no leading zero, exact
// case), 0 when `tf` is no timeframe. Never raises.
int64_t period_of(std::string_view tf) noexcept;
// Whether `tf` is a timeframe written its one way (M60 is written H1, so M60 is false).
bool canonical(std::string_view tf) noexcept;

// ---- store-wide constants ----------------------------------------------------------------------
inline constexpr double REPLACE_PATIENCE = 20.0;  // seconds of pauses a refused replace is retried
inline constexpr double WRITER_WAIT = 3600.0;     // seconds a writer waits for another process
inline constexpr int64_t FILLER_RUN = 60;         // shortest run of flat minutes removed as filler
inline constexpr int64_t WEEK_SHIFT_MONDAY = 259200;  // weeks from Monday 00:00 UTC
inline constexpr int64_t WEEK_SHIFT_SUNDAY = 345600;  // weeks from Sunday 00:00 UTC
inline constexpr std::array<std::string_view, 5> BASES{"H1", "M30", "M15", "M5", "M1"};
inline constexpr int64_t MOST_SOURCE = 200000;  // most base bars read for one rolled-up window

// ---- time --------------------------------------------------------------------------------------
// A calendar date-time with no zone attached; read as UTC.
struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string ymd() const;  // "YYYY-MM-DD"
  bool operator==(const DateTime&) const = default;
};
// The wall-clock reading taken as UTC (a zone the caller had in mind is ignored, not converted).
int64_t to_unix(const DateTime& dt) noexcept;
// Fractional seconds are cut toward zero.
DateTime from_unix(double t) noexcept;

// ---- failures ----------------------------------------------------------------------------------
// Another writer holds the instrument and the caller said not to wait. Text: the upper-case symbol.
class WriterBusy : public core::Failure {
 public:
  explicit WriterBusy(const std::string& symbol, std::source_location where = std::source_location::current())
      : core::Failure(symbol, where) {}
  const char* kind() const noexcept override { return "WriterBusy"; }
};

// ---- folders and paths -------------------------------------------------------------------------
// The folder name of an instrument: the symbol in upper case. Refuses (core::Refusal) a symbol that
// is empty, ".", "..", or holds "/", "\\" or NUL: a symbol from a request must not leave the store.
std::string folder_name(std::string_view symbol);
std::string sym_dir(std::string_view symbol);                       // data_dir()/<folder_name>
std::string bar_path(std::string_view symbol, std::string_view tf);  // <sym_dir>/<tf>.bin
std::string meta_path(std::string_view symbol);                     // <sym_dir>/meta.json
std::string funding_path(std::string_view symbol);                  // <sym_dir>/funding.bin
// The catalogue symbol whose folder is exactly `name` (case counts), "" for none. Never raises.
std::string symbol_for_folder(std::string_view name) noexcept;
// Start-up: renames folders named after a catalogue symbol in another case. Answers how many.
int rename_old_folders() noexcept;

// ---- reading (no locks) ------------------------------------------------------------------------
// The reader of one bar file (called _Bars in the store's design notes; a leading underscore
// before a capital is reserved in C++). Built, entered, read and left by one thread.
class BarFile {
 public:
  // Measures the file: a missing one gives count 0 and opens nothing. An open refused 15 times
  // raises the permission OsError.
  explicit BarFile(std::string path, std::string symbol = {});
  ~BarFile();
  BarFile(const BarFile&) = delete;
  BarFile& operator=(const BarFile&) = delete;

  // Opens the file (when count > 0) and measures it again if it changed since it was measured.
  void enter();
  void leave() noexcept;
  // Bytes of `records` records from record `index` (shorter at the end of the file; empty when
  // records <= 0 or the reader is not entered).
  std::string read(int64_t index, int64_t records) const;
  // The same into `out` (room for `records`); answers how many whole records arrived.
  int64_t read_into(int64_t index, int64_t records, BAR* out) const;
  // The time of record `index`, 0 past the end or when not entered.
  uint32_t stamp(int64_t index) const;
  bool is_open() const noexcept { return f_.is_open(); }
  const platform::File& file() const noexcept { return f_; }  // open while entered

  std::string path, symbol;
  int64_t count = 0;
  bool damaged = false;

 private:
  void look_(const platform::File& f);
  platform::File f_;
  bool seen_ = false;
  uint32_t seen_head_ = 0;
  int64_t seen_size_ = 0;
};

// Opens `path` for reading, retrying a permission refusal 15 times 0.02 s apart. Raises
// core::OsError (FileMissing for ENOENT).
platform::File _open_to_read(const std::string& path);
// Index of the first of the n records with time >= target; n when none.
int64_t _seek_index(const BarFile& bars, int64_t n, int64_t target);

// The whole file as a copy (W1 first checked for its week start), read straight into room that
// is not cleared first. Empty when missing or damaged.
Records load(std::string_view symbol, std::string_view tf = "M1");
// Bars with t0 <= t < t1; limit > 0 keeps the last `limit`, then head > 0 the first `head`.
// A negative limit or head answers nothing.
std::vector<BAR> window(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, int64_t limit = 0,
                        int64_t head = 0);
int64_t count_between(std::string_view symbol, int64_t t0, int64_t t1, std::string_view tf = "M1");
int64_t bar_count(std::string_view symbol, std::string_view tf = "M1");

// ---- writing -----------------------------------------------------------------------------------
// Moves tmp over dest; a permission refusal is retried with pauses 0.05 s x refusals (at most
// 0.5 s) until the pauses reach `patience` (REPLACE_PATIENCE when none), then raises OsError
// EACCES, winerror 32, "another program holds this file", dest. Other failures raise at once.
void _replace(const std::string& tmp, const std::string& dest, std::optional<double> patience = std::nullopt);
// Creates or empties tmp, writes `data`, fsyncs, closes. Raises OsError.
void _on_disk(const std::string& tmp, std::string_view data);
void _write_bars_to(const std::string& tmp, const std::string& path, std::span<const BAR> arr,
                    std::string_view symbol);
// Replaces the bar file whole as the instrument's writer; on failure removes path.tmp.
void _write_bars(const std::string& path, std::span<const BAR> arr, std::string_view symbol);

// ---- the writer hold ---------------------------------------------------------------------------
// One byte lock at offset 0 of an open file, never waiting. False on any refusal or OS failure.
bool _lock_file(platform::File& f) noexcept;
void _unlock_file(platform::File& f) noexcept;

// Scoped hold of one instrument against every other writer. Take it with
//   auto hold = store::writer(symbol);
// Entering: WriterBusy when wait is false and another thread or process holds it; after
// WRITER_WAIT seconds of 0.05 s pauses for another process, core::Failure
// "<SYMBOL>: another writer has held it for an hour"; OsError when the folder or the lock file
// cannot be made. The same thread re-enters at no cost. Leave it on the thread that took it.
class WriterHold {
 public:
  WriterHold(std::string_view symbol, bool wait);
  ~WriterHold();
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
  void* mu_ = nullptr;  // the instrument's recursive mutex
  bool outermost_ = false;
};
[[nodiscard]] WriterHold writer(std::string_view symbol, bool wait = true);

// ---- merging minutes ---------------------------------------------------------------------------
// Prices divided by `point`, rounded half to even. Refuses (core::Refusal) a result outside the
// signed 32-bit range, and a non-zero price that rounds to 0.
std::vector<int64_t> scale(std::span<const double> prices, double point);
// Rows a bar file may hold: t and every price non-zero; h and l put right to bound o, h, l, c.
std::vector<BAR> sane(std::vector<BAR> bars);
// Removes runs of FILLER_RUN or more flat minutes (o=h=l=c, v=0, one price, 60 s apart).
std::vector<BAR> drop_filler(std::vector<BAR> bars);
// Folds `fresh` (any order) into M1.bin as the instrument's writer; bars already held win.
// Answers how many bars M1.bin holds afterwards.
int64_t merge_m1(std::string_view symbol, std::span<const BAR> fresh);
int64_t _merge_m1(std::string_view symbol, std::span<const BAR> fresh);
// The same, taking the caller's minutes over (a download's batch is not copied once more).
int64_t merge_m1(std::string_view symbol, std::vector<BAR>&& fresh);
int64_t _merge_m1(std::string_view symbol, std::vector<BAR>&& fresh);
// load() with room for `room` more records reserved, so a merge can grow the held run in place.
std::vector<BAR> _load_with_room(std::string_view symbol, std::string_view tf, size_t room);

// ---- chart clock -------------------------------------------------------------------------------
struct ChartClock {
  int64_t std = 0;  // standard offset, seconds ahead of UTC
  std::string dst;  // "eu", "us", "usc", "ir", "au" or empty
  bool operator==(const ChartClock&) const = default;
};
using Cut = std::optional<ChartClock>;  // none: plain UTC
// "(-?[0-9]{1,4})(?::(eu|us|usc|ir|au))?", a multiple of 30 within 840 either way; "usc", "ir"
// and "au" only at -360, 210 and 600; "0" alone is UTC. Anything else is UTC. Never raises.
Cut parse_cut(std::string_view rule) noexcept;
// 00:00 UTC of the nth Sunday of month (1..12) of year; nth 0 is the last Sunday.
int64_t _sunday(int year, int month, int nth) noexcept;
// Seconds ahead of UTC at each moment.
std::vector<int64_t> cut_offsets(std::span<const int64_t> t, const ChartClock& cut);
std::vector<int64_t> cut_offsets(std::span<const BAR> bars, const ChartClock& cut);
// Whether candles of tf are cut in the clock rather than in UTC.
bool cuts(std::string_view tf, const Cut& cut) noexcept;

// ---- roll-up -----------------------------------------------------------------------------------
// Maps UTC moments to the clock's offsets at them (cut_offsets bound to a clock).
using OffsetAt = std::function<std::vector<int64_t>(std::span<const int64_t>)>;
// One record per run of bars sharing a period (W1 weeks start at `shift`; a length that does not
// divide the day restarts at each clock day). `offsets` (one per bar) moves the periods onto the
// clock; with `offset_at` too, a period is stamped in the offset in force when it began.
std::vector<BAR> aggregate(std::span<const BAR> bars, int64_t period, int64_t shift = WEEK_SHIFT_MONDAY,
                           std::span<const int64_t> offsets = {}, const OffsetAt& offset_at = {});
// WEEK_SHIFT_MONDAY for a direct (crypto) instrument, else WEEK_SHIFT_SUNDAY. Never raises.
int64_t week_shift(std::string_view symbol) noexcept;
// Rebuilds W1.bin once when meta.json says it was cut on the other weekday (writer not waited for).
void _w1_current(std::string_view symbol);

// ---- derived timeframes and the meta record ------------------------------------------------------
using Counts = std::vector<std::pair<std::string, int64_t>>;  // M1 first, then TF_ORDER
// Rewrites M5.bin..W1.bin from the minutes (read from M1.bin when none). Inside the writer hold.
Counts rebuild_timeframes(std::string_view symbol, const std::vector<BAR>* m1 = nullptr);
// As the instrument's writer: rebuilds the timeframes and rewrites meta.json. Answers the record.
json::Object refresh_meta(std::string_view symbol);
json::Object _refresh_meta(std::string_view symbol);
// As the next writer after one that may have been killed: removes the *.tmp files it left and,
// when meta.json's counts disagree with M1.bin or with a derived file (a writer stopped between
// the minutes' replace and the rebuild), rebuilds the timeframes and meta.json. One read of meta
// and a look at each file when all agree. Answers whether it rebuilt.
bool repair_derived(std::string_view symbol);
// As a reader (the meta record, the bars, the instrument list): when the derived files or meta.json
// are behind M1.bin and no writer holds the instrument, repair_derived. A live writer, in this
// process or another, is left to refresh what it changed. Two looks at the disk when neither
// M1.bin nor meta.json changed since the last call. Answers whether it rebuilt. Never raises.
bool repair_on_read(std::string_view symbol) noexcept;
// Start-up: repair_on_read for every instrument folder whose meta.json carries the changed mark,
// or whose minutes have no meta.json yet. Answers how many were rebuilt. Never raises.
int repair_marked() noexcept;
// meta.json parsed; an empty object when missing, unreadable, not JSON or not an object, and for a
// symbol folder_name refuses. Never raises.
json::Object read_meta(std::string_view symbol) noexcept;
void write_meta(std::string_view symbol, const json::Object& meta);
// Size in bytes of the eight timeframe files that exist.
int64_t bar_bytes(std::string_view symbol);

// ---- windows of any timeframe ------------------------------------------------------------------
// The base file whose candles tile candles of `period` under `cut`.
std::string_view _base_for(int64_t period, const Cut& cut) noexcept;
// Candles of any canonical tf in [t0, t1), cut in `cut` where it cuts that tf (a direct instrument
// is always cut in UTC). `spent`, when given, receives how many stored bars were read.
std::vector<BAR> window_any(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                            int64_t limit = 0, int64_t head = 0, bool direct = false, int64_t* spent = nullptr);
std::vector<BAR> window_cut(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                            int64_t limit = 0, int64_t head = 0, int64_t* spent = nullptr);
// The same answers without a copy of their own: a rolled window kept for repeats is shared by
// every caller holding it (the bars answers in flight), never copied per caller.
std::shared_ptr<const std::vector<BAR>> window_cut_shared(std::string_view symbol, std::string_view tf, int64_t t0,
                                                          int64_t t1, const Cut& cut, int64_t limit = 0,
                                                          int64_t head = 0, int64_t* spent = nullptr);
std::shared_ptr<const std::vector<BAR>> window_any_shared(std::string_view symbol, std::string_view tf, int64_t t0,
                                                          int64_t t1, const Cut& cut, int64_t limit = 0,
                                                          int64_t head = 0, bool direct = false);

// window_any's answer when it is a stretch of one stored file (a stored tf the clock does not
// cut): read from the file straight into `out`, which it replaces, and true. False, with `out`
// emptied, when the candles must be rolled up: then window_any makes them.
bool window_stored_into(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, const Cut& cut,
                        int64_t limit, int64_t head, bool direct, Records& out);

// The same stretch left in its file: records [lo, hi) of `bars`, which is entered (and stays so
// until the stretch goes), so an answer can be sent from the file a piece at a time without the
// records ever being in memory whole. The open handle keeps reading the copy it opened, whatever
// replaces the name meanwhile. `bars` is null when the stretch is empty.
struct Stretch {
  std::unique_ptr<BarFile> bars;
  int64_t lo = 0, hi = 0;
  int64_t count() const noexcept { return hi - lo; }
};
// window_stored_into's stretch, not read; nullopt when the candles must be rolled up.
std::optional<Stretch> window_stored_stretch(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1,
                                             const Cut& cut, int64_t limit, int64_t head, bool direct);

// ---- funding stamps ----------------------------------------------------------------------------
// Every stamp held, oldest first; empty when missing or unreadable. Never raises.
std::vector<FUNDING> load_funding(std::string_view symbol) noexcept;
// Folds `fresh` into funding.bin (an incoming stamp wins over a held one of the same moment) as
// the instrument's writer. Call it on the thread that holds the instrument, or one that holds
// nothing: a worker of a job whose thread holds the instrument would wait for ever. A held file
// that exists but cannot be read stops the merge (it would otherwise be rewritten with `fresh`
// alone). Answers how many stamps are held afterwards.
int64_t merge_funding(std::string_view symbol, std::span<const FUNDING> fresh);

}  // namespace pelorin::store
