// A virtual clock for tests: a sleep advances virtual time at once and is recorded.
//
// Thread rule: install and remove it while no other thread uses the clock; sleepMs,
// nowMs and the readers may then be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace kiv::testing {

class VirtualClock final : public Clock {
 public:
  void sleepMs(uint32_t ms) override;
  uint64_t nowMs() override;

  // Each sleep also lets up to this many real milliseconds pass (default 0), so that
  // another process (kivsim) can do what the wait is for, such as bringing a device
  // back after a reset, while virtual time still runs ahead.
  void setRealPauseMs(uint32_t ms);

  std::vector<uint32_t> sleeps() const;  // in the order asked for
  uint64_t sleptMs() const;              // their sum
  void clear();                          // forgets the sleeps (not the time)
  // How many of the sleeps were asked for on the given thread.
  std::size_t sleepsOn(std::thread::id thread) const;

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> sleeps_;
  std::vector<std::thread::id> sleepers_;
  uint64_t now_ = 1'000'000;
  uint32_t realPauseMs_ = 0;
};

// Makes `clock` the clock of the whole process: KivPro's (kiv::SetClock) and
// libtravox's (Sys_SetClock), one copy each (see common/clock.h); nullptr restores
// the real clock in both.
void InstallProcessClock(VirtualClock* clock);

// Installs a virtual clock as the process clock for the lifetime of the object.
class ScopedVirtualClock {
 public:
  ScopedVirtualClock() { InstallProcessClock(&clock_); }
  ~ScopedVirtualClock() { InstallProcessClock(nullptr); }
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
  VirtualClock& operator*() { return clock_; }
  VirtualClock* operator->() { return &clock_; }

 private:
  VirtualClock clock_;
};

}  // namespace kiv::testing
