// The watchdog's thread: deadlines under one lock, the earliest waited for; a guard's end takes its deadline away under the same lock.
#include "run/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrask {

namespace {

struct watched {
  uint64_t id;
  cpu* processor;
  std::atomic<bool>* expired;
  std::chrono::steady_clock::time_point deadline;
};

class watchdog {
public:
  // Never destroyed: its thread may still wait while the process exits.
  static watchdog& shared() {
    static watchdog* w = new watchdog;
    return *w;
  }

  uint64_t add(cpu& c, std::atomic<bool>& expired, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard g(lock_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = ++next_id_;
    watched_.push_back({id, &c, &expired, deadline});
    // The thread is woken only when it would wake too late: a run of a
    // tenth of a millisecond costs two uncontended locks, no system call.
    if (deadline < waking_at_) {
      waking_at_ = deadline;
      wake_.notify_one();
    }
    return id;
  }

  // After this returns the thread no longer touches the engine.
  void remove(uint64_t id) {
    std::lock_guard g(lock_);
    std::erase_if(watched_, [id](const watched& w) { return w.id == id; });
  }

private:
  // A removed deadline is not taken out of the wait: the thread wakes then,
  // finds nothing due, and waits for the next.
  void loop() {
    std::unique_lock g(lock_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      std::erase_if(watched_, [&](const watched& w) {
        if (w.deadline > now) {
          next = std::min(next, w.deadline);
          return false;
        }
        w.expired->store(true);
        w.processor->interrupt();
        return true;
      });
      waking_at_ = next;
      if (next == std::chrono::steady_clock::time_point::max()) wake_.wait(g);
      else wake_.wait_until(g, next);
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<watched> watched_;
  uint64_t next_id_ = 0;
  std::chrono::steady_clock::time_point waking_at_ = std::chrono::steady_clock::time_point::max();
  bool started_ = false;
};

} // namespace

watchdog_guard::watchdog_guard(cpu& processor, std::atomic<bool>& expired, std::chrono::steady_clock::time_point deadline)
    : id_(watchdog::shared().add(processor, expired, deadline)) {}

watchdog_guard::~watchdog_guard() { watchdog::shared().remove(id_); }

} // namespace tovrask
