// The HistData site's free one-minute archives: a completed year is one zip archive, the year in
// progress is offered month by month. A file is not a plain GET: the download page hides a
// one-shot token that is posted back, with a Referer, to a separate endpoint, which answers a zip
// archive holding one CSV file.
//
// CSV grammar (the archive's member):
//   line  = stamp ";" open ";" high ";" low ";" close ";" volume LF     ; volume never read
//   stamp = YYYYMMDD " " HHMMSS                                        ; read by position
// Stamps are on the site's own clock: UTC - 5 h, and UTC - 4 h from 02:00 on the last Sunday of
// March to 02:00 on the last Sunday of October (the European dates on a New York offset). Both
// changes fall in the weekend gap, so no stamp is ambiguous.
//
// Pages are read by a small scanner of our own (no regular expression runs over an outside page).
// No state but the address setting; each call runs its requests one after another on the
// caller's thread, and any number of calls may run at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "sources/net.hpp"
#include "store/store.hpp"

namespace pelorin::sources::histdata {

using Date = std::chrono::year_month_day;

// ---- addresses ---------------------------------------------------------------------------------
// The site's address (scheme and host). A setting: tests point it at a local server.
inline constexpr std::string_view REAL_SITE = "https://www.histdata.com";
std::string _SITE();
// Puts `url` (without a trailing slash) in force; "" goes back to REAL_SITE.
void set_site(std::string url);
// <site>/download-free-forex-historical-data/?/ascii/1-minute-bar-quotes/<code>/<year>
std::string PAGE(std::string_view code, int year);
// PAGE + "/" + month (1 to 12, no leading zero)
std::string PAGE_MONTH(std::string_view code, int year, int month);
// <site>/get.php
std::string POST();

// The most bytes of the year's page and of its archive: the page is some tens of kilobytes, a
// year of minutes about 20 MB of text before it is zipped. Four years are fetched at once: an
// answer that never ends must not be held up to the general limit for each.
inline constexpr uint64_t PAGE_MOST = 4194304;
inline constexpr uint64_t ARCHIVE_MOST = 67108864;

// The posted form fields, in this order.
inline constexpr std::array<std::string_view, 6> _FIELDS{"tk", "date", "datemonth", "platform", "timeframe", "fxpair"};
using Form = std::vector<std::pair<std::string, std::string>>;

// The page has a token input whose value is empty (the year in progress does this). It is what
// sends fetch_year to the month pages and makes a month page skip; a runtime error, not a
// WrongAnswer. Text: "histdata: download token not found on the page".
class NoToken : public core::Failure {
 public:
  explicit NoToken(std::source_location where = std::source_location::current())
      : core::Failure("histdata: download token not found on the page", where) {}
  const char* kind() const noexcept override { return "NoToken"; }
};

// ---- archives ----------------------------------------------------------------------------------
// Every minute bar of the pair in `year`, in UTC, in file order (month order when built month by
// month). NotFound "<code> <year>: nothing published yet" when the year in progress has no month.
std::vector<store::BAR> fetch_year(const std::string& code, int year, double point);
// One month of the year in progress.
std::vector<store::BAR> fetch_month(const std::string& code, int year, int month, double point);
// Page, token, post, archive, rows.
std::vector<store::BAR> _download(const std::string& page_url, const std::string& code, int year, double point);

// The page's inputs: an <input tag carrying, in this order, an id (letters only) and a value, both
// quoted; the id lowered; the later of two inputs with one id wins.
std::vector<std::pair<std::string, std::string>> _inputs(std::string_view html);
// The six fields of _FIELDS with the defaults filled in. WrongAnswer "histdata: the answer is not
// the download page" without a "tk" input; NoToken for an empty one.
Form _form_fields(std::string_view html, std::string_view pair, int year);
// The usual form encoding: names and values percent-encoded (a blank as "+"), "&" between pairs.
std::string _encode(const Form& form);

// ---- rows and the clock ------------------------------------------------------------------------
inline constexpr int64_t EST = 18000;  // seconds added outside the daylight window
inline constexpr int64_t EDT = 14400;  // seconds added inside it
inline constexpr std::array<int, 13> _MONTH_DAYS{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr std::array<int, 12> _MONTH_LENGTH{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The CSV member as bars (spread 0, volume 0); rows of another year dropped when `year` is given.
std::vector<store::BAR> _parse_csv(std::string_view raw, double point, std::optional<int> year = std::nullopt);
// Local seconds (a stamp read as if UTC) to UTC seconds.
std::vector<int64_t> _to_utc(std::vector<int64_t> t_local);
// The daylight window of `year` in local seconds, start included, end excluded.
std::pair<int64_t, int64_t> dst_window(int year);
// The day of the month of the last `weekday` (Monday 0 .. Sunday 6) of month m of year y.
int _last_weekday(int y, int m, int weekday);

// ---- test seams --------------------------------------------------------------------------------
// The current UTC date for the month walk; empty restores the clock.
void _set_today(std::function<Date()> today);

}  // namespace pelorin::sources::histdata
