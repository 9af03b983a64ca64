// The platform's part of kivsim.h's programs and folders: process_posix.cpp, and
// process_win.cpp for the Windows build's tests under Wine.
#pragma once

#include <sys/types.h>

#include <string>

namespace kiv::testing {

// A new folder $TMPDIR/prefix.XXXXXX (or under /tmp); its path.
std::string MakeTempFolder(const std::string& prefix);

// Where a Kivsim serves when the test names nothing: dir/kivsim.sock on Linux, a free
// loopback TCP port on Windows (which has no Unix sockets for it).
std::string KivsimDefaultListen(const std::string& dir);

// Asks a spawned program to end (SIGTERM), kills it when it has not ended 10 s later
// (a test never waits without bound for a program it stops), and reaps it; pid
// becomes -1.
void StopProgram(pid_t& pid);

}  // namespace kiv::testing
