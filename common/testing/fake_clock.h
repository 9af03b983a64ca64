// A virtual clock for tests: sleeping advances virtual time at once and is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace kiv::testing {

class FakeClock final : public Clock {
 public:
  void sleepMs(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(ms);
    now_ += ms;
  }
  uint64_t nowMs() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::vector<uint32_t> sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> sleeps_;
  uint64_t now_ = 1'000'000;
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { SetClock(&clock_); }
  ~ScopedFakeClock() { SetClock(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace kiv::testing
