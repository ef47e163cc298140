#include "core/errors.hpp"

#include "core/errmap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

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
std::atomic<int> g_faults{0};
void count_fault(const std::string&, std::exception_ptr) { ++g_faults; }
}  // namespace

TEST(Thread, EscapingFaultGoesToTheHookAndTheProcessGoesOn) {
  core::set_thread_fault_hook(count_fault);
  std::atomic<bool> after{false};
  core::start_thread("boom", [] { throw std::runtime_error("x"); });
  core::start_thread("fine", [&] { after = true; });
  for (int i = 0; i < 200 && (g_faults.load() < 1 || !after); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_faults.load(), 1);
  EXPECT_TRUE(after.load());
  core::set_thread_fault_hook(nullptr);
}

TEST(Errors, ErrnoBecomesTheWindowsNumberTheRulesUse) {
  struct Case {
    int err;
    std::optional<int> win;
  };
  const Case cases[] = {{ENOSPC, 112}, {EDQUOT, 112}, {EACCES, 5}, {EPERM, 5}, {EBUSY, 32}, {ETXTBSY, 32},
                        {ENOENT, 2},   {ENOTDIR, 3},  {ENODEV, 21}, {ENXIO, 21}, {EROFS, 19}, {EEXIST, 183},
                        {EINTR, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(core::winerror_from_errno(c.err), c.win) << c.err;
}
