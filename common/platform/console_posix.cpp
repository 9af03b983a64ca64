#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/platform/console.h"

namespace kiv::platform {

namespace {
volatile std::sig_atomic_t* g_interrupts = nullptr;
volatile std::sig_atomic_t g_resized = 0;

void OnInterrupt(int) { *g_interrupts = *g_interrupts + 1; }
void OnResize(int) { g_resized = 1; }

void Handle(int signal, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  ::sigaction(signal, &sa, nullptr);
}
}  // namespace

void CountInterrupts(volatile std::sig_atomic_t* counter) {
  g_interrupts = counter;
  Handle(SIGINT, OnInterrupt, 0);
  Handle(SIGTERM, OnInterrupt, 0);
}

bool PrepareLiveTerminal() {
  const char* term = std::getenv("TERM");
  if (!::isatty(STDOUT_FILENO) || (term && std::strcmp(term, "dumb") == 0)) return false;
  Handle(SIGWINCH, OnResize, SA_RESTART);
  return true;
}

std::size_t TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool TerminalResized() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void HoldStopRequests() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void WaitForStopRequest() {
  const sigset_t set = StopSignals();
  int sig = 0;
  ::sigwait(&set, &sig);
}

// Every thread blocks SIGTERM: it stays pending for the process until sigwait takes it.
void EndStopWait() { ::kill(::getpid(), SIGTERM); }

}  // namespace kiv::platform
