// The Binance public data archive: static zip files of one-minute candles ("klines") of spot pairs
// and perpetuals, one per month and, for the recent past, one per day, plus the perpetuals'
// monthly funding-rate files. Nothing else of the exchange is used.
//
// Archive grammar (the CSV member of every file; spot and perpetual files share it):
//   line   = field *("," field) LF         ; a CR before the LF is allowed
//   klines = open time, open, high, low, close, volume, ...   (further fields ignored)
//   funding= funding time, (ignored), rate, ...
// Times are milliseconds since 1970 in some files and microseconds in others (nothing in the file
// says which; above 1e14 is microseconds). Newer files and the perpetual files begin with a header
// row, older spot files do not: any line whose first byte is not a digit is skipped.
//
// A reader returns a whole unit or raises: only core::NotFound means the archive holds nothing for
// the period. Bars come back in file order (sorting and removing repeated times is the store's
// merge). Every function may be called from many threads at once; the module keeps nothing but
// its address setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/catalog.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"

namespace pelorin::sources::binance {

using Date = std::chrono::year_month_day;

// ---- addresses ---------------------------------------------------------------------------------
// The archive's address followed by "/data". A setting: tests point it at a local server.
inline constexpr std::string_view REAL_ROOT = "https://data.binance.vision/data";
std::string _ROOT();
// Puts `url` (without a trailing slash) in force; "" goes back to REAL_ROOT.
void set_root(std::string url);

// Path templates appended to the root: {sym} the archive symbol as given, {y} four digits, {m}
// and {d} two digits.
struct Book {
  std::string_view month;
  std::string_view day;
};
struct Markets {
  Book spot{"/spot/monthly/klines/{sym}/1m/{sym}-1m-{y}-{m}.zip",
            "/spot/daily/klines/{sym}/1m/{sym}-1m-{y}-{m}-{d}.zip"};
  Book perp{"/futures/um/monthly/klines/{sym}/1m/{sym}-1m-{y}-{m}.zip",
            "/futures/um/daily/klines/{sym}/1m/{sym}-1m-{y}-{m}-{d}.zip"};
  // The book of "spot" or "perp"; any other market is a fault (std::invalid_argument).
  const Book& of(std::string_view market) const;
};
inline constexpr Markets MARKETS{};
inline constexpr std::string_view FUNDING_URL =
    "/futures/um/monthly/fundingRate/{sym}/{sym}-fundingRate-{y}-{m}.zip";
// The most bytes one archive answer may hold, each several times the largest real one: a month
// of minutes is about 6 MB of text before it is zipped, a day about 200 KB, a month of funding
// stamps a few KB. Several are in flight at once: an answer that never ends must not be held up
// to the general limit for each.
inline constexpr uint64_t MONTH_FILE_MOST = 33554432;
inline constexpr uint64_t DAY_FILE_MOST = 2097152;
inline constexpr uint64_t FUNDING_FILE_MOST = 1048576;
// The root followed by `tmpl` filled in (d = 0 leaves {d} unused).
std::string _address(std::string_view tmpl, std::string_view sym, int y, int m, int d = 0);

// ---- klines ------------------------------------------------------------------------------------
// One calendar month of one pair: the monthly archive, else (only when it answers 404) the day
// files. NotFound means no monthly file and no day file up to today with a row in it.
std::vector<store::BAR> fetch_month(const std::string& code, int year, int month, double point,
                                    std::string_view market = "spot");

// Every (year, month) from the month of `start` through the month of `end`; none when start's
// month comes after end's.
std::vector<std::pair<int, int>> months_in(Date start, Date end);

// A span of Unix seconds, start included, end excluded.
struct Span {
  int64_t start = 0, end = 0;
  bool operator==(const Span&) const = default;
};
// 00:00 UTC of `first` and `days` days on; more than one day means "to the end of first's month".
Span _span(Date first, int days);

// The month from its day files, fetched four at a time on a pool of the call's own.
std::vector<store::BAR> _fetch_days(const std::string& code, int year, int month, double point,
                                    std::string_view market = "spot");

// One CSV text as bars (columns reserved per line, prices scaled a column at a time).
std::vector<store::BAR> _parse_csv(std::string_view raw, double point, std::optional<Span> within = std::nullopt);

// The CSV member of an archive answer: the first member, in the archive's order, whose lowered
// name ends in ".csv". WrongAnswer "<what>: the answer is not an archive" / ": the archive holds no
// csv" / ": the archive is damaged" (the zip reader's error nested) / net::unzip_one's too large.
net::Bytes _unzip(const net::Bytes& blob, const std::string& what);

// ---- funding -----------------------------------------------------------------------------------
// One month of one perpetual's funding stamps, sorted by time; empty when the month's file is 404.
std::vector<store::FUNDING> fetch_funding(const std::string& code, int year, int month);

// ---- price step --------------------------------------------------------------------------------
inline constexpr double _HEADROOM = 100000000.0;
// The finest decimal place the month's open/high/low/close use (at most 8), coarsened by tens
// while the highest high is more than _HEADROOM steps. `month` is "YYYY-MM".
double detect_point(const std::string& code, const std::string& month, std::string_view market = "spot");
// The instrument's step for good: its own, else the one settled earlier, else measured from its
// last published month (its first when none) and settled through the catalog. Answers the step in
// force afterwards (a step settled meanwhile by someone else wins).
double settle_point(const catalog::Instrument& inst);

// ---- test seams --------------------------------------------------------------------------------
// Today's date on the machine's local calendar (the day walk's last day); empty restores it.
void _set_today(std::function<Date()> today);
Date _today();

}  // namespace pelorin::sources::binance
