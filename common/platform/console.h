// The console a command-line program runs in: the user's interrupts and the size of
// the terminal. On Linux signals (SIGINT, SIGTERM; SIGWINCH) and the terminal's ioctl;
// on Windows the console's control handler (Ctrl-C, Ctrl-Break) and its screen buffer.
//
// Thread rule: CountInterrupts, PrepareLiveTerminal and HoldStopRequests once, on the
// main thread; the counter and TerminalResized are read by that thread.
#pragma once

#include <csignal>
#include <cstddef>

namespace kiv::platform {

// From now on the user's interrupts (Ctrl-C; SIGINT and SIGTERM on Linux, Ctrl-Break on
// Windows) add one to *counter instead of ending the process. counter lives as long
// as the process.
void CountInterrupts(volatile std::sig_atomic_t* counter);

// Whether stdout is a terminal that takes redraws in place (cursor movements, erasing):
// a terminal whose TERM is not "dumb"; on Windows a console that takes virtual terminal
// sequences, which this turns on. When true, resizes are watched from now on.
bool PrepareLiveTerminal();
// Columns of the terminal on stdout; 80 when it does not say.
std::size_t TerminalColumns();
// Whether the terminal's size changed since the last call (always false before
// PrepareLiveTerminal).
bool TerminalResized();

// Whether fd (0, 1, 2) is a terminal or console.
bool IsTerminal(int fd);

// For a program that serves until it is stopped (kivsim serve): from now on the user's
// interrupts (SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break and closing the console
// on Windows) no longer end the process but are held for WaitForStopRequest. On Linux
// a write to a closed pipe or socket then fails instead of ending the process
// (SIGPIPE ignored). Called on the main thread before any other thread starts (the
// threads started later inherit the blocked signals).
void HoldStopRequests();
// Blocks until an interrupt held by HoldStopRequests arrives, or EndStopWait is called.
void WaitForStopRequest();
// Ends WaitForStopRequest as a stop request would (any thread; before or during the wait).
void EndStopWait();

}  // namespace kiv::platform
