/*
 * Holds the process clock: a real one built on steady_clock and sleep_for, an atomic pointer to
 * the current clock that starts at it, and an atomic sleep observer, stored with release and
 * loaded with acquire.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kiv {
namespace {

class RealClock final : public Clock {
 public:
  void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  uint64_t nowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
};

RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};
std::atomic<SleepObserver> g_observer{nullptr};

}  // namespace

Clock& SystemClock() { return g_real; }
// Null falls back to the real clock, so CurrentClock always has a clock to dereference.
void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_real, std::memory_order_release); }
Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }
void SetSleepObserver(SleepObserver fn) { g_observer.store(fn, std::memory_order_release); }
SleepObserver CurrentSleepObserver() { return g_observer.load(std::memory_order_acquire); }

}  // namespace kiv
