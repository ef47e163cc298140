// The market-history downloader: fetches the missing history of instruments of any source into the
// store (CORVANE_DATA, or the program's own store), one instrument after another, printing one line
// per instrument. Exit status: 0 every instrument complete, 3 partial (something is still missing),
// 1 nothing could be fetched, 2 a usage error.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "download/fetch.hpp"
#include "download/fetch_internal.hpp"
#include "log/log.hpp"
#include "saved_proxy.hpp"
#include "settings/paths.hpp"
#include "sources/binance.hpp"
#include "sources/dukascopy.hpp"
#include "sources/histdata.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace {

using namespace pelorin;
using namespace std::chrono;

// Turns the command line into a list of catalogue symbols, a date range and limits, then downloads
// the instruments one by one and sums their results into the exit status. main checks the
// arguments before it applies the proxy or fetches anything, so most mistakes cost no network
// work. Each instrument goes through one(), which runs the download on the calling thread while an
// optional watcher redraws a progress line from the shared Progress object. Results go to standard
// output and the live line to standard error, so redirected output stays free of redraws. A single
// deadline is shared by the whole run.
constexpr int EXIT_COMPLETE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_PARTIAL = 3;

const char* USAGE =
    "usage: download [options] SYMBOL... | --group GROUP | all\n"
    "\n"
    "Fetches the missing minute history of each instrument into the store and prints one line per\n"
    "instrument. What is already held is not fetched again, so a run that stopped can simply be\n"
    "started again.\n"
    "\n"
    "  SYMBOL...          catalogue symbols (any case), e.g. EURUSD US30 BTCUSD\n"
    "  --group GROUP      every instrument of a group: forex, metals, indices, energy, crypto\n"
    "  all                every instrument of the catalogue, most useful first\n"
    "  --from YYYY-MM-DD  first day (default: the instrument's first year)\n"
    "  --to YYYY-MM-DD    last day (default: today, UTC)\n"
    "  --years N          the last N years up to today (instead of --from)\n"
    "  --budget SECONDS   time budget for the whole run: no new work starts after it\n"
    "  --workers N        fetches at once per instrument (default 4, 16 for day files)\n"
    "  --help             this text\n"
    "\n"
    "Addresses of the sources, for a local copy of them:\n"
    "  --binance-root URL --dukascopy-feed URL --histdata-site URL\n"
    "Requests go through the proxy saved in the program's settings, as the program's own do.\n"
    "\n"
    "Exit status: 0 every instrument complete, 3 partial (run again to fetch the rest),\n"
    "1 nothing could be fetched, 2 a usage error.\n";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "download: %s\n\n%s", why.c_str(), USAGE);
  return EXIT_USAGE;
}

// Accepts a text only if strtoll consumes it to the end without overflow: 12 passes, 12x and an
// empty text do not. A sign is allowed, so callers check the range themselves, and out has a
// meaning only when this returns true.
bool whole(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// Changes ASCII letters only, independent of the locale.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// A comma goes in wherever the digits still to come are a multiple of three: for 1234567 that is
// before the 2 (six left) and before the 5 (three left), giving 1,234,567.
std::string thousands(int64_t n) {
  std::string s = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return (n < 0 ? "-" : "") + out;
}

// The download core speaks to a person at the page; at a terminal the way back is the command.
std::string for_a_terminal(std::string s) {
  // Replaces until the phrase is gone, so a replacement must never contain the phrase it replaces
  // or the loop would not end.
  auto swap = [&](std::string_view from, std::string_view to) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  };
  // The longer phrase goes first because the shorter one is its beginning; the other way round,
  // its tail would be left behind in the sentence.
  swap("press Download again to try again", "run the same command again to fetch what is missing");
  swap("press Download again", "run the same command again");
  return s;
}

// The outcome of one instrument; main counts these to choose the exit status.
enum class Result { Complete, Partial, Failed };

// One instrument: the download on this thread, a live line on a terminal from a watcher thread.
Result one(const std::string& symbol, std::optional<fetch::Date> from, std::optional<fetch::Date> to,
           std::optional<int> workers, std::optional<double> deadline, std::size_t place, std::size_t of) {
  // Shared ownership, because the watcher thread holds its own reference.
  auto prog = std::make_shared<fetch::Progress>(symbol, 0);
  // The live line is written to standard error, so that is the descriptor tested, whatever
  // standard output is.
  const bool live = ::isatty(2);
  // The handshake with the watcher: over asks it to stop, gone is its answer that it will draw no
  // more. Both are read and written under mu.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false, gone = false;
  };
  auto watch = std::make_shared<Watch>();
  const std::string head = "[" + std::to_string(place) + "/" + std::to_string(of) + "] " + symbol;
  if (live) {
    // Captures copies, not references: the thread may still be unlocking the mutex when one()
    // returns, and its shared pointers keep that mutex alive until it has finished.
    core::start_thread("progress", [watch, prog, head] {
      std::unique_lock lock(watch->mu);
      while (!watch->over) {
        // Wakes twice a second, or at once when stop_watch notifies. A spurious wake merely
        // redraws early.
        watch->cv.wait_for(lock, milliseconds(500));
        if (watch->over) break;
        auto s = prog->snapshot();
        std::fprintf(stderr, "\r%s: %lld/%lld units, %s bars   ", head.c_str(),
                     (long long)s.find("done")->as_int(), (long long)s.find("total")->as_int(),
                     thousands(s.find("bars")->as_int()).c_str());
        std::fflush(stderr);
      }
      watch->gone = true;
      watch->cv.notify_all();
    });
  }
  // Waits until the watcher has left its loop before erasing the line; otherwise a late redraw
  // could land on top of the result. Without a terminal no watcher exists, and waiting for gone
  // would never end.
  auto stop_watch = [&] {
    if (!live) return;
    std::unique_lock lock(watch->mu);
    watch->over = true;
    watch->cv.notify_all();
    watch->cv.wait(lock, [&] { return watch->gone; });
    std::fprintf(stderr, "\r\033[K");
  };

  const auto t0 = steady_clock::now();
  std::string error;
  try {
    fetch::download(symbol, from, to, workers, prog.get(), deadline);
  } catch (...) {
    // Any exception ends this instrument only; it is recorded here and main goes on to the next
    // symbol.
    std::exception_ptr e = std::current_exception();
    error = fetch::why_it_stopped(e);
    // The bars reported after a failure are what the store holds. If even counting them fails, the
    // figure stays 0.
    int64_t held = 0;
    try {
      held = store::bar_count(symbol);
    } catch (...) {
    }
    // A failure the sentence names (a full disk, a refused drive) needs no raw text under it; only
    // one the sentence cannot explain keeps its own words for whoever reads the terminal.
    fetch::record_failure(*prog, e, true);
    // The watcher is still running at this point, so the change is made under the progress
    // object's lock.
    std::lock_guard hold(prog->lock);
    prog->bars = held;
  }
  stop_watch();
  const double secs = duration<double>(steady_clock::now() - t0).count();

  std::lock_guard hold(prog->lock);
  const bool ok = prog->_ok_held();
  // Failure is tested first, so an exception outranks partial progress. Otherwise a failed unit, a
  // stop message or unfinished units make it partial: 10 of 12 units done is partial even with an
  // empty failed list.
  Result r = !error.empty() || !ok                                     ? Result::Failed
             : !prog->failed.empty() || !prog->stop_said.empty() ||
                     prog->done < prog->total                           ? Result::Partial
                                                                        : Result::Complete;
  const char* word = r == Result::Complete ? "complete" : r == Result::Partial ? "partial" : "failed";
  std::printf("%s: %s, %lld/%lld units, %s bars, %lld failed, %.1f s", head.c_str(), word, (long long)prog->done,
              (long long)prog->total, thousands(prog->bars).c_str(), (long long)prog->failed.size(), secs);
  if (!prog->message.empty()) std::printf(" - %s", for_a_terminal(prog->message).c_str());
  std::printf("\n");
  for (const auto& f : prog->failed) std::printf("    %s\n", f.c_str());
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> symbols;
  std::optional<std::string> group;
  bool all = false;
  std::optional<fetch::Date> from, to;
  std::optional<long long> years, workers;
  std::optional<double> budget;

  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Takes the next word and moves i past it, so the loop does not read the value again as an
      // argument. The word is taken whatever it looks like, even with a leading dash.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw core::Refusal(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::fputs(USAGE, stdout);
        return EXIT_COMPLETE;
      } else if (a == "--from") {
        from = fetch::parse_date(value());
      } else if (a == "--to") {
        to = fetch::parse_date(value());
      } else if (a == "--years") {
        long long n;
        if (!whole(value(), n) || n < 1 || n > 100) throw core::Refusal("--years takes a whole number from 1 to 100");
        years = n;
      } else if (a == "--budget") {
        long long n;
        if (!whole(value(), n) || n < 1) throw core::Refusal("--budget takes a whole number of seconds");
        budget = double(n);
      } else if (a == "--workers") {
        long long n;
        if (!whole(value(), n) || n < 1 || n > 64) throw core::Refusal("--workers takes a whole number from 1 to 64");
        workers = n;
      } else if (a == "--group") {
        group = value();
      } else if (a == "--binance-root") {
        sources::binance::set_root(value());
      } else if (a == "--dukascopy-feed") {
        sources::dukascopy::set_feed(value());
      } else if (a == "--histdata-site") {
        sources::histdata::set_site(value());
      } else if (a == "all") {
        // Matched in lower case only, and before symbols are upper-cased; ALL would be looked up
        // as an instrument.
        all = true;
      } else if (!a.empty() && a[0] == '-') {
        throw core::Refusal("unknown option " + a);
      } else {
        symbols.push_back(upper(a));
      }
    }
  } catch (const core::Refusal& r) {
    return usage_error(r.what());
  }

  // Adds the three choices as 0 or 1: none gives 0, a symbol together with all gives 2, and both
  // are refused. It has to run before the group or catalogue fills symbols.
  if (int(all) + int(group.has_value()) + int(!symbols.empty()) != 1)
    return usage_error("name symbols, a --group or all (one of the three)");
  if (years && from) return usage_error("--years and --from cannot both be given");

  saved_proxy::apply("download");
  catalog::load_steps();  // prices of generated rows are stored in their settled steps
  if (group) {
    bool known = false;
    for (auto g : catalog::GROUPS) known = known || g == *group;
    if (!known) return usage_error("unknown group " + *group);
    for (const auto& inst : catalog::INSTRUMENTS())
      if (inst.group == *group) symbols.push_back(inst.symbol);
  } else if (all) {
    for (const auto& inst : catalog::INSTRUMENTS()) symbols.push_back(inst.symbol);
  } else {
    // Every name is checked before the first download, so a typo in the last one stops the run at
    // the start. Named symbols keep the order typed, and a repeated one is run again.
    for (const auto& s : symbols)
      if (!catalog::BY_SYMBOL().count(s)) return usage_error("unknown instrument " + s);
  }
  // Lower priority values go first, and the stable sort keeps catalogue order among equals.
  if (group || all)
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const std::string& a, const std::string& b) { return fetch::priority(a) < fetch::priority(b); });

  if (years) {
    // system_clock counts in UTC, so today is the UTC day.
    const auto today = year_month_day(floor<days>(system_clock::now()));
    // Only the year changes, so the result may not exist: 29 February 2024 less one year is 29
    // February 2023, which the next line turns into 28 February.
    year_month_day start = (today.year() - std::chrono::years(*years)) / today.month() / today.day();
    if (!start.ok()) start = start.year() / start.month() / std::chrono::last;  // 29 February
    from = start;
  }
  // An absolute time on the clock of fetch::_now(), set once, so time spent on one instrument is
  // gone for the next. Later comparisons must use the same clock.
  std::optional<double> deadline;
  if (budget) deadline = fetch::_now() + *budget;

  int complete = 0, partial = 0, failed = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Instruments not reached count as partial: with 5 symbols and time running out before the
    // fourth, 2 are added, so the run cannot end as complete.
    if (deadline && fetch::_now() >= *deadline) {
      std::printf("out of time: %zu instrument(s) not started\n", symbols.size() - i);
      partial += int(symbols.size() - i);
      break;
    }
    std::optional<int> w;
    // The cast loses nothing, as parsing limited the value to 1 to 64.
    if (workers) w = int(*workers);
    switch (one(symbols[i], from, to, w, deadline, i + 1, symbols.size())) {
      case Result::Complete: ++complete; break;
      case Result::Partial: ++partial; break;
      case Result::Failed: ++failed; break;
    }
  }
  std::printf("%d complete, %d partial, %d failed\n", complete, partial, failed);
  // Status 1 is kept for runs where every instrument failed. A mix, such as 3 complete and 1
  // failed, ends as partial.
  if (failed == 0 && partial == 0) return EXIT_COMPLETE;
  if (complete == 0 && partial == 0) return EXIT_FAILED;
  return EXIT_PARTIAL;
}
