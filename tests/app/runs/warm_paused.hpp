// The saved runs' read-ahead run on a thread of its own and held before its `at`-th file (counted
// from 1), so that a test can ask and save while it stands between files. The destructor lets it
// go on, waits for its end and takes the hold away.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "runs/sessionfiles.hpp"
#include "runs/sessionfiles_internal.hpp"

class PausedWarmUp {
 public:
  explicit PausedWarmUp(int at) {
    pelorin::sessionfiles::_set_warm_hook([this, at](const std::string&) {
      if (++seen_ != at) return;
      std::unique_lock g(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return go_; });
    });
    thread_ = std::thread([this] {
      pelorin::sessionfiles::warm();
      std::lock_guard g(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  PausedWarmUp(const PausedWarmUp&) = delete;
  PausedWarmUp& operator=(const PausedWarmUp&) = delete;
  ~PausedWarmUp() { finish(); }

  // Waits until it stands at its hold (true), or ended without coming to it (false).
  bool held() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return held_ || ended_; });
    return held_;
  }
  // Lets it read on to its end.
  void finish() {
    {
      std::lock_guard g(mu_);
      go_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    pelorin::sessionfiles::_set_warm_hook({});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, go_ = false, ended_ = false;
  int seen_ = 0;  // the read-ahead's thread alone counts
  std::thread thread_;
};
