// One pool of workers over a range of units: each worker takes the next unit's index and runs the
// body on it, until the units run out, the pool is stopped, or the plan says not to go on.
//
// Workers are threads from core::start_thread. The pool joins them when it leaves its scope, so a
// body may use whatever lives in the caller's frame. A body that raises stops the pool and its
// exception is kept (failure()); the caller decides whether to rethrow it. The pool's lock guards
// its own counters and whatever state the caller chooses to keep under it (locked(), wait()), so
// a worker's result and the caller's wait for it need no second lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelorin::core {

struct PoolPlan {
  std::string name;      // the threads are named name-1, name-2, ...
  int workers = 1;       // at most this many, and never more than there are units
  std::size_t units = 0;
  std::function<void(std::size_t unit)> body;
  // Asked under the pool's lock with the index of the next unit: false makes the worker wait for
  // room (a locked() change or wake() asks again). Without it every unit may start at once.
  std::function<bool(std::size_t next)> room{};
  // Asked under the pool's lock before each unit: false ends that worker's loop.
  std::function<bool()> go_on{};
};

class Pool {
 public:
  // The body and callbacks may use the pool itself (locked(), stop()): it is made first and its
  // workers started after.
  explicit Pool(PoolPlan plan);
  // Stops and joins.
  ~Pool();

  // Starts the workers. Raises when not even the first could be started; fewer start when the
  // system refuses more.
  void start();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // No unit starts any more; units under way run to their end.
  void stop() noexcept;
  // The same from inside locked() or a callback of the plan, which hold the pool's lock.
  void stop_locked() noexcept;
  // Waits until every worker has left its loop.
  void join() noexcept;

  // Runs `change` under the pool's lock, then wakes every waiter.
  template <class F>
  decltype(auto) locked(F&& change) {
    struct Wake {
      State& s;
      ~Wake() { s.cv.notify_all(); }
    } wake{*s_};
    std::lock_guard g(s_->mu);
    return change();
  }
  // Waits under the pool's lock until `done()` holds or no worker runs any more; answers done().
  bool wait(const std::function<bool()>& done);
  // Wakes workers waiting for room after a change made outside locked().
  void wake() noexcept;

  // Read under the pool's lock (inside locked(), wait() or the plan's callbacks).
  bool stopped_locked() const noexcept;
  int running_locked() const noexcept;
  // The first exception a body raised, if any.
  std::exception_ptr failure() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    PoolPlan plan;
    std::size_t next = 0;
    int running = 0;
    bool stop = false;
    std::exception_ptr failure;
  };
  static void work(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace pelorin::core
