#include "link/watchdog_timer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/platform/threads.h"

namespace travox {
namespace {

// Thread rule: mu_ guards every member; functions run without it.
class TimerService {
 public:
  TimerService() { kiv::SetSleepObserver(&TimerService::AfterSleep); }
  ~TimerService() {
    kiv::SetSleepObserver(nullptr);
    // At the end of a Windows process the thread may be gone already (threads.h).
    if (kiv::platform::ReleaseEndedThread(thread_)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  uint32_t start(uint32_t periodMs, std::function<void()> fn) {
    Timer t;
    t.deadline = kiv::NowMs() + periodMs;
    t.realDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    t.owner = std::this_thread::get_id();
    t.fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mu_);
    const uint32_t id = next_;
    next_ = next_ == UINT32_MAX ? 1 : next_ + 1;
    // The timer thread is woken only when this deadline comes before the one it
    // sleeps for: a transfer's timer, stopped long before its period, costs no wake.
    const bool earlier = t.realDeadline < waitingUntil_;
    timers_[id] = std::move(t);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (earlier) cv_.notify_one();
    return id;
  }

  void stop(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(id);
  }

 private:
  // deadline is on the process clock, realDeadline in real time. They are the same
  // moment with the real clock; with a virtual clock (tests) the thread that
  // started a timer fires it when its own sleeps carry virtual time past the
  // deadline, and another thread's sleeps do not (their time is not this
  // transfer's), while the timer thread still fires it in real time.
  struct Timer {
    uint64_t deadline = 0;
    std::chrono::steady_clock::time_point realDeadline;
    std::thread::id owner;
    std::function<void()> fn;
  };

  // Takes the functions of the due timers out of the table (with mu_ held).
  template <typename Due>
  std::vector<std::function<void()>> takeDue(Due due) {
    std::vector<std::function<void()>> fns;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (due(it->second)) {
        fns.push_back(std::move(it->second.fn));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    return fns;
  }

  // After a sleep on the process clock: the calling thread's timers that are due.
  static void AfterSleep() {
    TimerService& s = Get();
    const std::thread::id me = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      if (s.timers_.empty()) return;
    }
    const uint64_t now = kiv::NowMs();
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      fns = s.takeDue([&](const Timer& t) { return t.owner == me && t.deadline <= now; });
    }
    for (auto& fn : fns) fn();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        waitingUntil_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock);
        waitingUntil_ = std::chrono::steady_clock::time_point::min();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::function<void()>> fns = takeDue([&](const Timer& t) { return t.realDeadline <= now; });
      if (!fns.empty()) {
        lock.unlock();
        for (auto& fn : fns) fn();
        lock.lock();
        continue;
      }
      auto first = std::chrono::steady_clock::time_point::max();
      for (const auto& [id, t] : timers_) first = std::min(first, t.realDeadline);
      waitingUntil_ = first;
      cv_.wait_until(lock, first);
      waitingUntil_ = std::chrono::steady_clock::time_point::min();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Timer> timers_;
  uint32_t next_ = 1;
  bool stop_ = false;
  // The real deadline the timer thread sleeps for: max() while it waits for any
  // timer, min() while it is awake (it looks at the table before it sleeps again).
  std::chrono::steady_clock::time_point waitingUntil_ = std::chrono::steady_clock::time_point::min();
  std::thread thread_;
};

}  // namespace

uint32_t StartWatchdogTimer(uint32_t periodMs, std::function<void()> fn) {
  return TimerService::Get().start(periodMs, std::move(fn));
}

void StopWatchdogTimer(uint32_t id) {
  if (id != 0) TimerService::Get().stop(id);
}

}  // namespace travox
