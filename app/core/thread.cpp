#include "core/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace pelorin::core {
namespace {
std::atomic<ThreadFaultHook> g_hook{nullptr};
}

void set_thread_fault_hook(ThreadFaultHook hook) noexcept { g_hook.store(hook); }

void run_guarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    auto hook = g_hook.load();
    if (hook) {
      try {
        hook(name, std::current_exception());
      } catch (...) {
      }
    } else {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %s: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "thread %s: unknown fault\n", name.c_str());
      }
    }
  }
}

namespace {
// Niceness of a background thread: low enough to give way to every request thread, not so low
// that a busy machine starves it for seconds.
constexpr int BACKGROUND_NICE = 10;

void start(std::string name, std::function<void()> body, bool background) {
  // Block the stop signals in the new thread: the signal thread alone takes them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread t([name = std::move(name), body = std::move(body), background]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // On Linux a thread's niceness is its own (PRIO_PROCESS with a thread id): only this one drops.
    if (background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
    run_guarded(name, body);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  t.detach();
}
}  // namespace

void start_thread(std::string name, std::function<void()> body) { start(std::move(name), std::move(body), false); }
void start_background_thread(std::string name, std::function<void()> body) {
  start(std::move(name), std::move(body), true);
}

}  // namespace pelorin::core
