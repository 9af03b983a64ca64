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

namespace travox {
namespace {

// Thread rule: mu_ guards every member; functions run without it.
class TimerService {
 public:
  TimerService() { kiv::SetSleepObserver(&TimerService::AfterSleep); }
  ~TimerService() {
    kiv::SetSleepObserver(nullptr);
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
    const uint64_t deadline = kiv::NowMs() + periodMs;
    std::lock_guard<std::mutex> lock(mu_);
    const uint32_t id = next_;
    next_ = next_ == UINT32_MAX ? 1 : next_ + 1;
    timers_[id] = Timer{deadline, std::move(fn)};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return id;
  }

  void stop(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(id);
  }

  // Runs the functions of the timers whose deadline has passed.
  void runDue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (timers_.empty()) return;
    }
    const uint64_t now = kiv::NowMs();
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.deadline <= now) {
          due.push_back(std::move(it->second.fn));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
  }

 private:
  struct Timer {
    uint64_t deadline = 0;
    std::function<void()> fn;
  };

  static void AfterSleep() { Get().runDue(); }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      uint64_t first = UINT64_MAX;
      for (const auto& [id, t] : timers_) first = std::min(first, t.deadline);
      lock.unlock();
      const uint64_t now = kiv::NowMs();
      if (first <= now) {
        runDue();
        lock.lock();
        continue;
      }
      lock.lock();
      // A virtual clock does not move in real time: look again at least every second.
      cv_.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(first - now, 1000)));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Timer> timers_;
  uint32_t next_ = 1;
  bool stop_ = false;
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
