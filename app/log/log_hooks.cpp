// The crash hooks, the stop signals and the start and end of a run's liveness note.
//
// Stop signals: SIGTERM and SIGINT are blocked in the main thread by install() (every thread
// started later inherits the mask, and core::start_thread blocks them too) and taken by one
// thread waiting in sigwait, so no program code ever runs inside a signal handler.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>

#include "build_config.hpp"
#include "core/thread.hpp"
#include "log/log_internal.hpp"
#include "settings/paths.hpp"

namespace pelorin::log {
namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_signals{false};
std::atomic<int> g_terminating{0};

struct Interrupts {
  std::mutex lock;
  std::function<void()> handler;
};
Interrupts& interrupts() {
  static Interrupts& i = *new Interrupts;
  return i;
}

bool on_main_thread() { return ::getpid() == pid_t(::syscall(SYS_gettid)); }

std::string this_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "?";
  return name;
}

// The last resort for a fault nothing caught. C++ ends here through std::terminate, whose default
// aborts without running the exit hooks; so after writing the fault down this prints what the
// default handler would and ends through the ordinary exit with code 1, which lets mark_closed
// write the stop row and remove the note.
[[noreturn]] void on_terminate() {
  std::exception_ptr fault = std::current_exception();
  if (!fault || g_terminating.fetch_add(1) > 0) {
    // No fault to write down, or a second fault while ending: the previous handler decides.
    if (g_previous && g_previous != on_terminate) g_previous();
    std::abort();
  }
  try {
    if (on_main_thread()) blew_up("uncaught", fault);
    else
      blew_up("thread", fault, {{"thread", this_thread_name()}});
  } catch (...) {
  }
  try {
    const std::type_info* t = fault.__cxa_exception_type();
    int status = 0;
    char* name = t ? abi::__cxa_demangle(t->name(), nullptr, nullptr, &status) : nullptr;
    std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n",
                 name ? name : t ? t->name() : "?");
    std::free(name);
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  what():  %s\n", e.what());
    } catch (...) {
    }
    std::fflush(stderr);
  } catch (...) {
  }
  std::exit(1);
}

std::atomic<bool> g_exiting{false};

void bye() {
  // A stop signal while the process is already leaving: exit must not run twice at once.
  if (g_exiting.load()) return;
  mark_closed();
  std::exit(0);
}

void signal_loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT) {
      std::function<void()> h;
      {
        std::lock_guard g(interrupts().lock);
        h = interrupts().handler;
      }
      if (h) {
        try {
          h();
        } catch (...) {
          blew_up("thread", std::current_exception(), {{"thread", "signals"}});
        }
        continue;
      }
    }
    bye();
  }
}

void on_exit_hook() {
  g_exiting = true;
  mark_closed();
}

}  // namespace

void _on_thread(const std::string& thread_name, std::exception_ptr fault) {
  if (!fault) return;
  try {
    blew_up("thread", fault, {{"thread", thread_name.empty() ? std::string("?") : thread_name}});
  } catch (...) {
  }
}

bool _signals_hooked() noexcept { return g_signals.load(); }

void take_interrupts(std::function<void()> on_interrupt) noexcept {
  try {
    std::lock_guard g(interrupts().lock);
    interrupts().handler = std::move(on_interrupt);
  } catch (...) {
  }
}

std::optional<json::Object> _last_run() {
  try {
    std::optional<std::string> read = _read_file(_running_path());
    if (!read) return std::nullopt;
    std::string text = std::move(*read);
    if (_valid_utf8(text) != text) return std::nullopt;
    json::Value v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    return v.as_object();
  } catch (...) {
    return std::nullopt;
  }
}

void install() noexcept {
  try {
    g_previous = std::set_terminate(on_terminate);
    core::set_thread_fault_hook(_on_thread);
    if (on_main_thread() && !g_signals.load()) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) {
        try {
          core::start_thread("signals", [set] { signal_loop(set); });
          g_signals = true;
        } catch (...) {
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        }
      }
    }
    std::optional<json::Object> was = _last_run();
    // From here the writer keeps this run's note current.
    _own_note(true);
    info("start", "the application started",
         {{"pid", json::Value(int64_t(::getpid()))}, {"frozen", paths::FROZEN}});
    if (was && !was->empty()) {
      auto member = [&](std::string_view k) {
        const json::Value* v = was->find(k);
        return v ? *v : json::Value();
      };
      warn("start", "the run before this one did not close; it was killed, frozen or the machine went off",
           {{"was_pid", member("pid")}, {"ran_for", member("up")}, {"last_seen", member("seen")},
            {"mark", "DidNotClose@run:0"}});
    }
    _mark_running();
    std::atexit(on_exit_hook);
  } catch (...) {
  }
}

}  // namespace pelorin::log
