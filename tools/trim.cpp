// The trim tool: keeps the recent years of chosen instruments' history and frees the rest.
//   trim [SYMBOL... | all] [--years N] [--list]
// Exit status 0 done, 1 an error ended the run (its text on standard error), 2 a usage error.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "cli_args.hpp"
#include "core/json.hpp"
#include "published/whole.hpp"
#include "publisher/trim.hpp"
#include "store/store.hpp"
#include "tool_lines.hpp"

using namespace pelorin;

namespace {

using tool_lines::date_of;
using tool_lines::grouped;
using tool_lines::megabytes;

// Fills the name with spaces on the right up to n characters: six characters with n = 9 gain three
// spaces. A longer name is kept whole, so it shifts its row's columns instead of being cut.
std::string padded(std::string s, size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Args args("trim", "Keep only the recent part of an instrument's history, and free the rest.");
  args.positional("symbols", "symbols, or 'all'", cli::Args::Count::Any);
  args.option("--years", "how many years of history to keep", "2", false, true);
  args.flag("--list", "list the downloaded instruments instead of trimming");
  args.parse(argc, argv);
  try {
    const std::vector<std::string> have = trim::downloaded();
    const std::vector<std::string>& words = args.list("symbols");
    // A run with no symbols only lists, so trimming everything takes an explicit "all".
    if (args.on("--list") || words.empty()) {
      int64_t total = 0;
      for (const auto& name : have) {
        const int64_t size = trim::_size(name);
        const json::Object meta = store::read_meta(name);
        // The total is summed in bytes, so it can differ slightly from the sum of the rounded
        // megabytes in the rows.
        total += size;
        std::printf("  %s %7lld MB  %11s bars  %s .. %s\n", padded(name, 9).c_str(), megabytes(size),
                    grouped(published::whole_or(meta.find("bars"))).c_str(), date_of(meta.find("first")).c_str(),
                    date_of(meta.find("last")).c_str());
        std::fflush(stdout);
      }
      std::printf("\n  %zu instruments, %.2f GB\n", have.size(), double(total) / 1e9);
      return 0;
    }
    // "all" has its special meaning only as the sole word; beside other words it goes to
    // trim::trim as a symbol.
    std::vector<std::string> chosen = words.size() == 1 && words[0] == "all" ? have : words;
    const double years = args.real("--years");
    int64_t freed = 0;
    for (const auto& sym : chosen) {
      const json::Object r = trim::trim(sym, years);
      const int64_t before = published::whole_or(r.find("before")), after = published::whole_or(r.find("after"));
      // Sizes are in bytes: 300,000,000 before and 120,000,000 after add 180,000,000, shown as
      // 0.18 GB at the end.
      freed += before - after;
      // The presence of the "unchanged" key decides the note, whatever its value.
      const std::string note = r.find("unchanged") ? "unchanged"
                                                   : "dropped " + grouped(published::whole_or(r.find("dropped"))) + " bars";
      std::printf("  %s %7lld -> %6lld MB  %s\n", padded(r.find("symbol")->as_string(), 9).c_str(), megabytes(before),
                  megabytes(after), note.c_str());
      std::fflush(stdout);
    }
    std::printf("\n  freed %.2f GB\n", double(freed) / 1e9);
    return 0;
  } catch (const std::exception& e) {
    // An exception ends the whole loop, so later symbols are not tried and no total is printed.
    // Flushing first puts the finished rows ahead of the error text.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
