/*
 * Checks how failures are named and numbered, and where an exception goes when it escapes a
 * started thread. The error tests are table driven: each row pairs an errno or an exception_ptr
 * with the number or the names expected for it. The two thread tests swap in a process-wide fault
 * hook and put nullptr back at the end, so a hook never outlasts its test. They also wait for
 * their threads' results before clearing it, since a fault may arrive at any moment after the
 * start.
 */
#include "core/errors.hpp"

#include "core/errmap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <new>
#include <stdexcept>
#include <optional>
#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "core/thread.hpp"

using namespace pelorin;

TEST(Errors, OsErrorCarriesErrnoWindowsNumberAndFile) {
  auto e = core::OsError::from_errno(ENOSPC, "/x/y.bin");
  EXPECT_EQ(e.err(), ENOSPC);
  EXPECT_EQ(e.winerror(), 112);
  EXPECT_EQ(e.filename(), "/x/y.bin");
  EXPECT_FALSE(e.permission());
  EXPECT_TRUE(core::OsError::from_errno(EACCES, "a").permission());
  EXPECT_STREQ(core::FileMissing("z").kind(), "FileNotFoundError");
}

TEST(Errors, NetworkKindsShareTheirBase) {
  try {
    throw core::Blocked("The history server refused the request.");
  } catch (const core::NetFailure& e) {
    EXPECT_STREQ(e.kind(), "Blocked");
  }
}

namespace {
// Raised by the hook and polled by the test, hence atomic. It is never reset, so an expected count
// of exactly 1 needs a single user of this counter.
std::atomic<int> g_faults{0};
void count_fault(const std::string&, std::exception_ptr) { ++g_faults; }
}  // namespace

TEST(Thread, EscapingFaultGoesToTheHookAndTheProcessGoesOn) {
  core::set_thread_fault_hook(count_fault);
  std::atomic<bool> after{false};
  core::start_thread("boom", [] { throw std::runtime_error("x"); });
  core::start_thread("fine", [&] { after = true; });
  // Polls until both threads have left their mark, for at most 6000 rounds of 5 ms, about 30
  // seconds. Both flags are needed: "fine" must run even though "boom" threw.
  for (int i = 0; i < 6000 && (g_faults.load() < 1 || !after); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_faults.load(), 1);
  EXPECT_TRUE(after.load());
  core::set_thread_fault_hook(nullptr);
}

// A background thread gives way to the others (a higher niceness of its own) and keeps the
// starter's catching; the caller's priority is left as it was.
TEST(Thread, ABackgroundThreadRunsBelowTheOthersAndItsFaultGoesToTheHook) {
  // On Linux niceness belongs to the thread, so passing a thread id reads this thread's value
  // alone.
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  std::promise<int> seen;
  core::start_background_thread("behind", [&] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
  // A larger number means a lower priority. The get() blocks until the background thread has
  // reported its own value.
  EXPECT_GT(seen.get_future().get(), mine);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
  std::promise<void> faulted;
  // Static, so the lambda below can reach it without capturing anything. It points at a fresh
  // promise on each run.
  static std::promise<void>* g_faulted = nullptr;
  g_faulted = &faulted;
  core::set_thread_fault_hook([](const std::string&, std::exception_ptr) { g_faulted->set_value(); });
  core::start_background_thread("behind boom", [] { throw std::runtime_error("x"); });
  // The hook may be cleared only after the fault has arrived; clearing it earlier would let the
  // fault miss it.
  faulted.get_future().wait();
  core::set_thread_fault_hook(nullptr);
}

TEST(Errors, ErrnoBecomesTheWindowsNumberTheRulesUse) {
  struct Case {
    int err;
    std::optional<int> win;
  };
  // Several errnos can share one number: ENOSPC and EDQUOT both give 112. EINTR has no counterpart
  // and must give nullopt rather than a default.
  const Case cases[] = {{ENOSPC, 112}, {EDQUOT, 112}, {EACCES, 5}, {EPERM, 5}, {EBUSY, 32}, {ETXTBSY, 32},
                        {ENOENT, 2},   {ENOTDIR, 3},  {ENODEV, 21}, {ENXIO, 21}, {EROFS, 19}, {EEXIST, 183},
                        {EINTR, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(core::winerror_from_errno(c.err), c.win) << c.err;
}

// One rule names a failure for fault marks, the door and the logs; our kinds keep their names.
TEST(Errors, EveryFailureIsNamedByOneRule) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::string kind, reported;
  };
  auto nested = [] {
    try {
      // Throws a library wrapper type derived from runtime_error, so naming it takes unwrapping;
      // the expected name is still "runtime_error".
      std::throw_with_nested(std::runtime_error("outer"));
    } catch (...) {
      return std::current_exception();
    }
  };
  // The two names differ only for foreign types: invalid_argument keeps its own name as kind but
  // is reported as "ValueError".
  const Case cases[] = {
      {"a refusal", std::make_exception_ptr(core::Refusal("no")), "Refusal", "Refusal"},
      {"a missing item", std::make_exception_ptr(core::MissingItem("x")), "KeyError", "KeyError"},
      {"a network kind", std::make_exception_ptr(core::Offline("down")), "Offline", "Offline"},
      {"a missing file", std::make_exception_ptr(core::FileMissing("f")), "FileNotFoundError", "FileNotFoundError"},
      {"a refused file", std::make_exception_ptr(core::OsError::from_errno(EACCES, "f")), "PermissionError",
       "PermissionError"},
      {"a full disk", std::make_exception_ptr(core::OsError::from_errno(ENOSPC, "f")), "OSError", "OSError"},
      {"a foreign error", std::make_exception_ptr(std::runtime_error("x")), "runtime_error", "Exception"},
      {"memory", std::make_exception_ptr(std::bad_alloc()), "bad_alloc", "MemoryError"},
      {"json", std::make_exception_ptr(json::ParseError("bad", 3)), "ParseError", "JSONDecodeError"},
      {"the system", std::make_exception_ptr(std::system_error(EIO, std::generic_category())), "system_error",
       "OSError"},
      {"a bad argument", std::make_exception_ptr(std::invalid_argument("x")), "invalid_argument", "ValueError"},
      {"out of range", std::make_exception_ptr(std::out_of_range("x")), "out_of_range", "IndexError"},
      {"a nested error is named as itself", nested(), "runtime_error", "Exception"},
      {"no exception", std::make_exception_ptr(42), "int", "Exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::kind_of(c.e), c.kind);
    EXPECT_EQ(core::reported_kind(c.e), c.reported);
  }
  EXPECT_EQ(core::kind_of(std::exception_ptr()), "NoException");
  // Template arguments must not confuse the name: the std wrapper gives way to what it wraps,
  // while "a::B<int, c::D>" yields "B", not "D".
  EXPECT_EQ(core::bare_kind("std::_Nested_exception<pelorin::core::Refusal>"), "Refusal");
  EXPECT_EQ(core::bare_kind("a::B<int, c::D>"), "B");
}
