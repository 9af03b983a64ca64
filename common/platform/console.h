// The console a command-line program runs in: the user's interrupts and the size of
// the terminal. On Linux signals (SIGINT, SIGTERM; SIGWINCH) and the terminal's ioctl;
// on Windows the console's control handler (Ctrl-C, Ctrl-Break) and its screen buffer.
//
// Thread rule: CountInterrupts and PrepareLiveTerminal once, on the main thread; the
// counter and TerminalResized are read by that thread.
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

}  // namespace kiv::platform
