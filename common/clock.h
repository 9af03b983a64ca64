// The process clock. Every wait of the device protocol (busy polls, settle times,
// watchdog periods) goes through it, so that tests can replace it with a virtual
// clock that returns at once and records what was asked for.
//
// One copy per deliverable: libtravox holds its own, hidden behind its C interface
// (it exports nothing else, by visibility and version script, and KivPro uses nothing
// of it but that interface), and KivPro's program holds the other. So a KivPro process
// has two copies of this code, and whoever replaces the clock there replaces both:
// SetClock for KivPro and Sys_SetClock for libtravox (the tests' VirtualClock does
// both). Any other process (kivsim, a test of the link's internals) holds one copy.
//
// Thread rule: SetClock is called before the threads that use the clock start
// (tests, start-up); SleepMs and NowMs may be called from any thread.
#pragma once

#include <cstdint>

namespace kiv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleepMs(uint32_t ms) = 0;
  virtual uint64_t nowMs() = 0;  // monotonic milliseconds
};

// The real clock (steady_clock and this_thread::sleep_for).
Clock& SystemClock();

// Installs a clock for the whole process; nullptr restores the real one.
void SetClock(Clock* clock);
Clock& CurrentClock();

// A function called after every SleepMs, on the sleeping thread, so that timers
// that follow the process clock see time pass on a virtual clock too (nullptr:
// none). Any thread may set it.
using SleepObserver = void (*)();
void SetSleepObserver(SleepObserver fn);
SleepObserver CurrentSleepObserver();

inline void SleepMs(uint32_t ms) {
  CurrentClock().sleepMs(ms);
  if (SleepObserver fn = CurrentSleepObserver()) fn();
}
inline uint64_t NowMs() { return CurrentClock().nowMs(); }

}  // namespace kiv
