#include "core/pool.hpp"

#include <algorithm>

#include "core/thread.hpp"

namespace pelorin::core {

Pool::Pool(PoolPlan plan) : s_(std::make_shared<State>()) { s_->plan = std::move(plan); }

void Pool::start() {
  const std::size_t want = std::min<std::size_t>(std::size_t(std::max(1, s_->plan.workers)), s_->plan.units);
  for (std::size_t k = 0; k < want; ++k) {
    {
      std::lock_guard g(s_->mu);
      ++s_->running;
    }
    try {
      auto s = s_;
      start_thread(s_->plan.name + "-" + std::to_string(k + 1), [s] { work(s); });
    } catch (...) {
      {
        std::lock_guard g(s_->mu);
        --s_->running;
      }
      if (k == 0) throw;
      break;
    }
  }
}

Pool::~Pool() {
  stop();
  join();
}

void Pool::work(const std::shared_ptr<State>& s) {
  for (;;) {
    std::size_t i;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] {
        return s->stop || s->next >= s->plan.units || !s->plan.room || s->plan.room(s->next);
      });
      if (s->stop || s->next >= s->plan.units || (s->plan.go_on && !s->plan.go_on())) break;
      i = s->next++;
    }
    try {
      s->plan.body(i);
    } catch (...) {
      std::lock_guard g(s->mu);
      if (!s->failure) s->failure = std::current_exception();
      s->stop = true;
    }
  }
  {
    std::lock_guard g(s->mu);
    --s->running;
  }
  s->cv.notify_all();
}

void Pool::stop() noexcept {
  {
    std::lock_guard g(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
}

void Pool::stop_locked() noexcept { s_->stop = true; }

void Pool::join() noexcept {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->running == 0; });
}

bool Pool::wait(const std::function<bool()>& done) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return done() || s_->running == 0; });
  return done();
}

void Pool::wake() noexcept {
  { std::lock_guard g(s_->mu); }
  s_->cv.notify_all();
}

bool Pool::stopped_locked() const noexcept { return s_->stop; }
int Pool::running_locked() const noexcept { return s_->running; }

std::exception_ptr Pool::failure() const {
  std::lock_guard g(s_->mu);
  return s_->failure;
}

}  // namespace pelorin::core
