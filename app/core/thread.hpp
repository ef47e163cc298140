// The one thread starter. Every thread the program starts goes through start_thread, so an
// exception escaping a thread's body is caught and handed to the fault hook (the log installs
// it) instead of ending the process. Threads are detached: they die with the process.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace pelorin::core {

using ThreadFaultHook = void (*)(const std::string& thread_name, std::exception_ptr fault);

// Installed by the log when it is installed; until then escaping faults go to standard error.
void set_thread_fault_hook(ThreadFaultHook hook) noexcept;

// Starts `body` on a detached thread named `name` (the first 15 bytes become the OS thread name).
// Stop signals stay blocked in the new thread (they are handled by one signal thread).
void start_thread(std::string name, std::function<void()> body);

// The same for work nobody waits on yet (reading ahead what a later request will want): the
// thread runs at a lower scheduling priority, so requests and the page keep the processors first.
void start_background_thread(std::string name, std::function<void()> body);

// Runs `body` on this thread with the same catching, for callers that own the thread.
void run_guarded(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace pelorin::core
