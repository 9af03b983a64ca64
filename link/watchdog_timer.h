// Watchdog timers of the transfer primitives: each fires once, its period after it
// was started, unless it is stopped first. A timer's function runs on the timer
// thread when the period has passed in real time, or on the thread that started
// it when that thread's sleeps on the process clock (common/clock.h) carry time
// past the deadline (a virtual clock in tests). A transfer blocked in the USB
// stack is watched as well as one waited out in steps.
//
// Thread rule: any thread may start and stop timers. A function runs at most once
// and never starts after StopWatchdogTimer has returned; one that has begun is not
// waited for, so it must touch only what it owns (shared state it captured), never
// the caller's stack or channel.
#pragma once

#include <cstdint>
#include <functional>

namespace travox {

// Starts a timer; its id (never 0).
uint32_t StartWatchdogTimer(uint32_t periodMs, std::function<void()> fn);
// Stops a timer that has not fired; harmless for one that has, or for 0.
void StopWatchdogTimer(uint32_t id);

}  // namespace travox
