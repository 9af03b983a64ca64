/*
 * Gives tests their POSIX process helpers: temporary folders, the default kivsim listen address,
 * and ways to start, wait for, stop and capture programs. Spawn starts a program directly with
 * posix_spawn, while Wait and Child reap it. StopProgram escalates from SIGTERM to SIGKILL, and
 * Shell runs a command through popen and collects its output. Failures are recorded with gtest
 * rather than thrown.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing/kivsim.h"
#include "testing/process.h"

// Passed to posix_spawn so that each child gets the test process's environment.
extern char** environ;

namespace kiv::testing {

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string MakeTempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, and mkdtemp then replaces the six X's in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "no temporary folder " << tmpl;
  return tmpl;
}

std::string KivsimDefaultListen(const std::string& dir) { return dir + "/kivsim.sock"; }

// SIGTERM, then SIGKILL for a program that has not ended 10 s later: a test never
// waits without bound for a program it stops.
void StopProgram(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t got = 0;
  // 1000 polls of 10 ms make the 10 s limit, and got stays 0 while the child is still running.
  for (int i = 0; i < 1000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) Pause(10);
  if (got == 0) {
    ADD_FAILURE() << "pid " << pid << " did not end on SIGTERM within 10 s; killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& cwd) {
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to outPath, truncated first; an empty outPath leaves the test's own
  // stdout.
  if (!outPath.empty()) posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Descriptors from 3 up are closed in the child, so it keeps only stdin, stdout and stderr.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // raw[0] is used as a path and is not searched for in PATH; raw's pointers stay valid only as
  // long as argv.
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  // -1 covers a bad pid, a failed waitpid and a program ended by a signal; otherwise the result is
  // the exit code.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Wait(pid_);
}

int Child::wait() {
  const int status = Wait(pid_);
  // pid_ is reset so the destructor neither kills nor reaps a child that has already been waited
  // for.
  pid_ = -1;
  return status;
}

int Run(const std::vector<std::string>& argv, const std::string& cwd) { return Wait(Spawn(argv, "/dev/null", cwd)); }

std::string Shell(const std::string& command, int* status) {
  // stderr is merged into the captured text; *status gets the exit code, or -1 when popen failed
  // or the command did not exit normally.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace kiv::testing
