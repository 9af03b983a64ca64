// Threads at the end of the process.
//
// Thread rule: called by the thread that owns t.
#pragma once

#include <thread>

namespace kiv::platform {

// Whether t has already ended, in which case it is let go (detached): on Windows the
// statics of a DLL are destroyed after the process has ended all its other threads,
// wherever they were (waiting on a condition, holding a mutex), and neither joining
// such a thread nor waking it can work. Always false on Linux, where a thread runs
// until it is joined or the process is gone.
bool ReleaseEndedThread(std::thread& t);

}  // namespace kiv::platform
