/*
 * Provides virtual time for tests. Each sleepMs advances a shared counter at once and logs its
 * length and the calling thread, optionally pausing a few real milliseconds. InstallProcessClock
 * routes both KivPro's and libtravox's clocks to one VirtualClock, or back to the real ones.
 */
#include "testing/virtual_clock.h"
#include <algorithm>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "travox.h"

namespace kiv::testing {

void VirtualClock::sleepMs(uint32_t ms) {
  uint32_t pause = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(ms);
    sleepers_.push_back(std::this_thread::get_id());
    now_ += ms;
    // The real pause is the smaller of the request and realPauseMs_: with 5, a 100 ms sleep waits
    // 5 ms and a 2 ms sleep waits 2 ms. It runs after the lock is released so other threads are
    // not held up.
    pause = std::min(ms, realPauseMs_);
  }
  if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

uint64_t VirtualClock::nowMs() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void VirtualClock::setRealPauseMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  realPauseMs_ = ms;
}

std::vector<uint32_t> VirtualClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

uint64_t VirtualClock::sleptMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A 64-bit accumulator keeps the sum from wrapping at 32 bits.
  return std::accumulate(sleeps_.begin(), sleeps_.end(), uint64_t{0});
}

void VirtualClock::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.clear();
  // now_ is left unchanged, so virtual time never goes backwards.
  sleepers_.clear();
}

void InstallProcessClock(VirtualClock* clock) {
  if (clock == nullptr) {
    Sys_SetClock(nullptr, nullptr, nullptr);
    SetClock(nullptr);
    return;
  }
  Sys_SetClock([](uint32_t ms, void* c) { static_cast<VirtualClock*>(c)->sleepMs(ms); },
               [](void* c) { return static_cast<VirtualClock*>(c)->nowMs(); }, clock);
  SetClock(clock);
}

}  // namespace kiv::testing

namespace kiv::testing {

std::size_t VirtualClock::sleepsOn(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mu_);
  // sleepers_ runs parallel to sleeps_, with one thread id per sleep.
  return static_cast<std::size_t>(std::count(sleepers_.begin(), sleepers_.end(), thread));
}

}  // namespace kiv::testing
