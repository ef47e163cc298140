// The start-up sequence, the option parser, the sinks, time and the interrupt hand-off.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "build_config.hpp"
#include "core/errors.hpp"
#include "core/named_ops.hpp"
#include "core/thread.hpp"
#include "launcher/run_internal.hpp"
#include "log/log.hpp"
#include "log/report.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles.hpp"
#include "server/server.hpp"
#include "settings/paths.hpp"
#include "update/runtime.hpp"

namespace pelorin::run {
namespace {

// ---- time and the interrupt ---------------------------------------------------------------
struct Time {
  std::mutex m;
  std::condition_variable wake;
  bool interrupted = false;
  Clock clock;
};
Time& time_state() {
  static Time& t = *new Time;
  return t;
}

void say(const std::string& text, FILE* to) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
}

// ---- the option parser --------------------------------------------------------------------
constexpr const char* PROG = "pelorin";
constexpr const char* USAGE =
    "usage: pelorin [-h] [--port PORT] [--no-window] [--language LANGUAGE]\n"
    "               [--window {,auto,webview2,browser}]\n";
constexpr const char* HELP =
    "\noptions:\n"
    "  -h, --help            show this help message and exit\n"
    "  --port PORT           pin the port; by default a free one is chosen\n"
    "  --no-window           serve only and print the address; it carries no key: open\n"
    "                        it with #k= and the first line of window.key (beside\n"
    "                        config.json, readable by you alone)\n"
    "  --language LANGUAGE   en or fa; normally passed by the installer\n"
    "  --window {,auto,webview2,browser}\n"
    "                        auto, webview2 or browser\n";

[[noreturn]] void refuse(const std::string& why) {
  say(std::string(USAGE) + PROG + ": error: " + why + "\n", stderr);
  throw Exit{2};
}

bool looks_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digit = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digit = true;
    else if (s[i] != '.')
      return false;
  }
  return digit;
}

std::optional<int> to_int(const std::string& text) {
  size_t a = text.find_first_not_of(" \t\r\n\f\v"), b = text.find_last_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return std::nullopt;
  std::string t = text.substr(a, b - a + 1);
  if (t[0] == '+') t.erase(0, 1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return int(v);
}

// ---- the guarded bring-up -----------------------------------------------------------------
void bring_up() {
  paths::APP_DIR();
  paths::config_file();
  paths::root();
  const std::string& web = server::WEB();
  // A run from the source tree serves the page from its folder; without it there is no program.
  if (!paths::FROZEN) {
    std::string index = web + "/index.html";
    if (!platform::exists(index)) throw core::FileMissing(index);
  }
}

void forget_key_at_exit() { server::forget_key(); }

}  // namespace

// ---- time ---------------------------------------------------------------------------------
void _set_clock(Clock clock) {
  std::lock_guard g(time_state().m);
  time_state().clock = std::move(clock);
}

double _now() {
  std::function<double()> now;
  {
    std::lock_guard g(time_state().m);
    now = time_state().clock.now;
  }
  // The heartbeat's monotonic twins are on this clock.
  return now ? now() : server::mono_now();
}

void _sleep(double seconds) {
  std::function<void(double)> sleep;
  {
    std::lock_guard g(time_state().m);
    sleep = time_state().clock.sleep;
  }
  if (sleep) return sleep(seconds);
  std::unique_lock lock(time_state().m);
  time_state().wake.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                             [] { return time_state().interrupted; });
}

void _interrupt() {
  {
    std::lock_guard g(time_state().m);
    time_state().interrupted = true;
  }
  time_state().wake.notify_all();
}

bool _interrupted() {
  std::lock_guard g(time_state().m);
  return time_state().interrupted;
}

void _reset_interrupt() {
  std::lock_guard g(time_state().m);
  time_state().interrupted = false;
}

// ---- the parser ---------------------------------------------------------------------------
Options _parse(const std::vector<std::string>& args) {
  struct Opt {
    const char* name;
    bool takes_value;
  };
  static constexpr Opt opts[] = {{"--help", false}, {"--port", true}, {"--no-window", false},
                                 {"--language", true}, {"--window", true}};
  Options o;
  std::vector<std::string> unknown;
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) unknown.push_back(args[i]);
      break;
    }
    if (a == "-h") {
      help = true;
      continue;
    }
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      unknown.push_back(a);
      continue;
    }
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = a.substr(eq + 1);
    // Exact names first, then an unambiguous prefix, as the usual parsers allow.
    const Opt* hit = nullptr;
    std::vector<const Opt*> near;
    for (const Opt& op : opts) {
      if (name == op.name) {
        hit = &op;
        break;
      }
      if (std::string_view(op.name).starts_with(name)) near.push_back(&op);
    }
    if (!hit && near.size() == 1) hit = near[0];
    if (!hit && near.size() > 1) {
      std::string list;
      for (const Opt* n : near) list += std::string(list.empty() ? "" : ", ") + n->name;
      refuse("ambiguous option: " + name + " could match " + list);
    }
    if (!hit) {
      unknown.push_back(a);
      continue;
    }
    std::string opt = hit->name;
    if (!hit->takes_value) {
      if (value) refuse("argument " + opt + ": ignored explicit argument '" + *value + "'");
      if (opt == "--help") help = true;
      else
        o.no_window = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && !looks_negative_number(args[i + 1])))
        refuse("argument " + opt + ": expected one argument");
      value = args[++i];
    }
    if (opt == "--port") {
      std::optional<int> p = to_int(*value);
      if (!p) refuse("argument --port: invalid int value: '" + *value + "'");
      o.port = *p;
    } else if (opt == "--language") {
      o.language = *value;
    } else {
      bool ok = value->empty();
      for (std::string_view m : paths::WINDOW_MODES) ok = ok || *value == m;
      if (!ok)
        refuse("argument --window: invalid choice: '" + *value +
               "' (choose from '', 'auto', 'webview2', 'browser')");
      o.window = *value;
    }
  }
  if (help) {
    say(std::string(USAGE) + HELP, stdout);
    throw Exit{0};
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    refuse("unrecognized arguments: " + list);
  }
  return o;
}

// ---- sinks --------------------------------------------------------------------------------
void _sinks() noexcept { platform::fill_standard_streams(); }

// ---- start-up -----------------------------------------------------------------------------
int main(const std::vector<std::string>& args) {
  Options o = _parse(args);
  log::install();
  // The update's hand-over lets go of the single-instance name and takes it back through these,
  // without depending on the launcher.
  core::offer_operation("run.release_name", release_name);
  core::offer_operation("run.reclaim_name", reclaim_name);
  if (!o.window.empty()) {
    try {
      paths::set_window_mode(o.window);
    } catch (...) {
    }
  }
  if (!o.language.empty()) {
    try {
      if (paths::language().empty()) paths::set_language(o.language);
    } catch (...) {
    }
  }
  if (!_claim_name() && o.port == 0 && !o.no_window) {
    if (_focus_existing()) return 0;
  }
  int port = o.port != 0 ? o.port : free_port();

  std::shared_ptr<server::_Server> srv;
  try {
    srv = server::serve(port);
  } catch (...) {
    std::string trace = _trace(std::current_exception());
    fatal(_failed(LOCAL_SERVER.fa, LOCAL_SERVER.en), trace);
    return 1;
  }
  std::atexit(forget_key_at_exit);
  const std::string address = "http://127.0.0.1:" + std::to_string(srv->port()) + "/";
  say("Pelorin started successfully.\n", stdout);
  try {
    report::start();
  } catch (...) {
  }
  // The saved runs are read ahead while the page starts, so its first question, list or journal
  // finds them read; any request that comes first reads for itself and the warm-up gives way.
  core::start_background_thread("runs-warm", [] { sessionfiles::warm(); });

  _reset_interrupt();
  if (o.no_window) {
    // Interrupts are ours before the address appears: whoever reads it may press Ctrl+C at once.
    log::InterruptScope take(_interrupt);
    say(address + "\n", stdout);
    // The accept loop runs on its own thread so that an interrupt arriving at any moment, even
    // before the loop has started, simply wakes this thread.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    core::start_thread("serve", [srv, ended] {
      srv->serve_forever();
      *ended = true;
      _interrupt();
    });
    while (!_interrupted()) _sleep(1.0);
    if (!*ended) say("\nstopped\n", stdout);
    return 0;
  }

  core::start_thread("serve", [srv] { srv->serve_forever(); });
  try {
    runtime::ensure_later();
  } catch (...) {
  }
  const std::string& key = server::API_KEY();
  const std::string window_address = key.empty() ? address : address + "#k=" + key;
  // An interrupt while the native window is open ends the run through the log's own stop (its
  // goodbye and the exit hooks, window.key's removal among them): the window's loop cannot be
  // woken from the signal thread. The browser road waits on our own pauses, so it takes them.
  if (!open_native_window(window_address)) {
    log::InterruptScope take(_interrupt);
    Browser browser = open_window(window_address);
    wait_for_window_to_close(browser);
  }
  srv->shutdown();
  server::forget_key();
  return 0;
}

int entry(int argc, char** argv) noexcept {
  _sinks();
  ::signal(SIGPIPE, SIG_IGN);
  try {
    try {
      bring_up();
    } catch (...) {
      std::string trace = _trace(std::current_exception());
      _last_resort(_failed(MISSING_FILES.fa, MISSING_FILES.en), trace);
      return 1;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    try {
      return main(args);
    } catch (const Exit& e) {
      return e.code;
    } catch (...) {
      std::string trace = _trace(std::current_exception());
      _last_resort(_failed(UNEXPECTED_STOP.fa, UNEXPECTED_STOP.en), trace);
      return 1;
    }
  } catch (...) {
    return 1;
  }
}

}  // namespace pelorin::run
