// The history-bundle tool: moves downloaded history between machines. One sub-command a run:
//   export SYMBOL... --to FILE     pack instruments of the store into one bundle ("all": every one)
//   import PATH                    fold a bundle into the store
//   info PATH                      what a bundle holds
//   publish SYMBOL... --to FOLDER  build a folder of pieces for the history servers
// One line per instrument and a summary on standard output. Exit status 0 done, 1 the operation
// failed (its sentence on standard error), 2 a usage error.
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "published/portable.hpp"
#include "published/whole.hpp"
#include "publisher/trim.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"
#include "tool_lines.hpp"

namespace {

using namespace pelorin;

constexpr int EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2;

const char* USAGE = "usage: bundle {export,import,info,publish} ...\n";
const char* HELP =
    "usage: bundle {export,import,info,publish} ...\n"
    "\n"
    "Move downloaded history between machines.\n"
    "\n"
    "sub-commands:\n"
    "  export SYMBOLS... --to FILE     symbols, or 'all'\n"
    "  import PATH\n"
    "  info PATH\n"
    "  publish SYMBOLS... --to FOLDER  build a folder of bundles to upload (symbols, or 'all')\n";

int usage(const std::string& error) {
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "bundle: error: %s\n", error.c_str());
  return EXIT_USAGE;
}

void progress_line(int64_t done, int64_t total, const std::string& symbol) {
  std::printf("  %lld/%lld  %s\n", (long long)done, (long long)total, symbol.c_str());
  std::fflush(stdout);
}

using tool_lines::date_of;
using tool_lines::grouped;
using tool_lines::megabytes;

std::vector<std::string> expand(std::vector<std::string> symbols) {
  if (symbols.size() == 1 && symbols[0] == "all") return trim::downloaded();
  return symbols;
}

int run(const std::string& command, const std::vector<std::string>& args, const std::string& to) {
  if (command == "export") {
    const auto r = portable::export_(expand(args), to, progress_line);
    std::printf("\n  wrote %s  (%lld MB, %zu instruments)\n", r.path.c_str(), megabytes(r.bytes),
                r.instruments.size());
  } else if (command == "import") {
    const auto r = portable::import_bundle(args[0], progress_line);
    int64_t bars = 0;
    for (const auto& row : r.instruments) bars += row.bars;
    std::printf("\n  imported %zu instruments, %s bars\n", r.instruments.size(), grouped(bars).c_str());
  } else if (command == "info") {
    const json::Value d = portable::info(args[0]);
    if (!d.is_object()) throw std::runtime_error("this bundle's description is not an object");
    const json::Value* created = d.get("created");
    // A published piece carries no creation time.
    std::printf("  created %s\n", created && created->is_string() ? created->as_string().c_str() : "-");
    const json::Value* rows = d.get("instruments");
    if (rows && rows->is_array())
      for (const auto& row : rows->as_array()) {
        const json::Value* s = row.get("symbol");
        std::string sym = s ? (s->is_string() ? s->as_string() : json::dump_line(*s)) : "";
        if (sym.size() < 9) sym.resize(9, ' ');
        const json::Value* spread = row.get("has_spread");
        std::printf("  %s %11s bars  %s .. %s%s\n", sym.c_str(), grouped(published::whole_or(row.get("bars"))).c_str(),
                    date_of(row.get("first")).c_str(), date_of(row.get("last")).c_str(),
                    spread && spread->bool_or(false) ? "  spread" : "");
      }
  } else {  // publish
    const auto r = portable::publish(expand(args), to, progress_line);
    const json::Value* listed = r.index.find("instruments");
    std::printf("\n  wrote %zu bundles to %s\n", listed && listed->is_array() ? listed->as_array().size() : size_t(0),
                r.dir.c_str());
    std::printf("  %lld MB in total \u2014 upload the whole folder\n", megabytes(r.bytes));
  }
  return EXIT_OK;
}

// What the person reads when the operation fails: the store's sentence for the disk's refusals,
// never the system's own message; the failure's text otherwise. `named` is the bundle the person
// named: failing to read it is no failure to save.
std::string said(const std::exception& e, const std::string& command, const std::string& named) {
  const auto* os = dynamic_cast<const core::OsError*>(&e);
  const bool reading = command == "info" || (os && !named.empty() && os->filename() == named && os->err() != ENOSPC);
  if (os && reading && os->err() == ENOENT) return "there is no file at " + named;
  if (os && reading && os->err() == EISDIR) return named + " is a folder, not a history file";
  if (auto sentence = paths::disk_said(e, !reading)) return *sentence;
  return e.what();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (const auto& x : a)
    if (x == "-h" || x == "--help") {
      std::fputs(HELP, stdout);
      return EXIT_OK;
    }
  if (a.empty()) return usage("the following arguments are required: command");
  const std::string command = a[0];
  if (command != "export" && command != "import" && command != "info" && command != "publish")
    return usage("argument command: invalid choice: '" + command + "'");
  const bool takes_to = command == "export" || command == "publish";
  std::vector<std::string> positional;
  std::string to;
  bool have_to = false;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& x = a[i];
    if (takes_to && (x == "--to" || x.rfind("--to=", 0) == 0)) {
      if (x == "--to") {
        if (i + 1 >= a.size()) return usage("argument --to: expected one argument");
        to = a[++i];
      } else {
        to = x.substr(5);
      }
      have_to = true;
    } else if (x.size() > 1 && x[0] == '-') {
      return usage("unrecognized arguments: " + x);
    } else {
      positional.push_back(x);
    }
  }
  if (takes_to) {
    if (positional.empty() && !have_to) return usage("the following arguments are required: symbols, --to");
    if (positional.empty()) return usage("the following arguments are required: symbols");
    if (!have_to) return usage("the following arguments are required: --to");
  } else {
    if (positional.empty()) return usage("the following arguments are required: path");
    if (positional.size() > 1) return usage("unrecognized arguments: " + positional[1]);
  }
  try {
    return run(command, positional, to);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", said(e, command, command == "info" || command == "import" ? positional[0] : "").c_str());
    return EXIT_FAILED;
  }
}
