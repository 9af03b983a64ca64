#include <io.h>
#include <windows.h>

#include <atomic>

#include "common/platform/console.h"

namespace kiv::platform {

namespace {
volatile std::sig_atomic_t* g_interrupts = nullptr;
std::atomic<std::size_t> g_columns{0};  // as last seen by TerminalResized

// Runs on a thread of its own that the console starts. Ctrl-C and Ctrl-Break are
// counted and taken; closing the console, logging off and shutting down go on to the
// next handler (the pending files' cleanup) and end the process.
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  *g_interrupts = *g_interrupts + 1;
  return TRUE;
}

std::size_t Columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}
}  // namespace

void CountInterrupts(volatile std::sig_atomic_t* counter) {
  g_interrupts = counter;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

bool PrepareLiveTerminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;  // not a console
  if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      !::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    return false;  // a console that takes no cursor movements
  g_columns = Columns();
  return true;
}

std::size_t TerminalColumns() {
  const std::size_t columns = Columns();
  return columns > 0 ? columns : 80;
}

// The console tells a program of a resize only through its input events, which a
// program that reads no input never sees: the width is compared instead.
bool TerminalResized() {
  const std::size_t seen = g_columns.load();
  if (seen == 0) return false;
  const std::size_t now = Columns();
  if (now == 0 || now == seen) return false;
  g_columns = now;
  return true;
}

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

namespace {
HANDLE g_stop = nullptr;  // set by a stop request; never reset

// On the console's own thread. After a close of the console Windows ends the process
// once this returns: it waits so that the program saves its state and exits first.
BOOL WINAPI OnStopRequest(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  ::SetEvent(g_stop);
  if (event == CTRL_CLOSE_EVENT) ::Sleep(4000);
  return TRUE;
}
}  // namespace

void HoldStopRequests() {
  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnStopRequest, TRUE);
}

void WaitForStopRequest() { ::WaitForSingleObject(g_stop, INFINITE); }

void EndStopWait() { ::SetEvent(g_stop); }

}  // namespace kiv::platform
