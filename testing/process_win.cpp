// Programs of the Windows build's tests, which run under Wine and drive Linux's kivsim
// (KIV_KIVSIM; see kivsim.h). Wine starts a Unix program when asked to start one that
// is not a Windows program, but then can neither wait for it nor end it. So each
// program runs under /bin/sh, which writes the program's pid and, once it has ended,
// its exit status into a control folder of this test process: Wait reads the status
// when it appears, StopProgram signals the pid through kill. Paths are the same text
// on both sides ("/tmp/kivtest.x/...", drive Z: being / under Wine).
#include <direct.h>
#include <fcntl.h>
#include <process.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "testing/kivsim.h"
#include "testing/process.h"

namespace kiv::testing {
namespace {

// Files the tests open themselves (open() without O_BINARY, fopen without "b") are
// binary, as on Linux: the C library's default mode, set before any test runs.
const int g_binaryFiles = (_fmode = _O_BINARY, 0);

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Temp() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One word of a Windows command line, as the C runtime's (and Wine's) parser reads it.
std::string WindowsWord(const std::string& word) {
  std::string q = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, '\\');
  return q + "\"";
}

// The folder of the programs' pid and status files, removed at exit.
struct ControlFolder {
  std::string path = MakeTempFolder("kivprocs");
  ~ControlFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& Control() {
  static ControlFolder folder;
  return folder.path;
}

std::string File(pid_t id, const char* ext) { return Control() + "/" + std::to_string(id) + ext; }

// Starts /bin/sh -c script; false when Wine could not.
bool StartShell(const std::string& script) {
  std::string line = "Z:\\bin\\sh -c " + WindowsWord(script);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  return true;
}

// Runs `command` (sh words, its redirections already in) in the background under sh,
// which records its pid, then its status.
pid_t Start(const std::string& command, const std::string& cwd) {
  static std::atomic<pid_t> next{1};
  const pid_t id = next++;
  const std::string pid = Quote(File(id, ".pid")), status = Quote(File(id, ".status"));
  std::string script;
  if (!cwd.empty()) script += "cd " + Quote(cwd) + " || exit; ";
  script += command + " & echo $! >" + pid + ".tmp; mv " + pid + ".tmp " + pid + "; wait $!; echo $? >" + status +
            ".tmp; mv " + status + ".tmp " + status;
  return StartShell(script) ? id : -1;
}

bool Ended(pid_t id) { return std::filesystem::exists(File(id, ".status")); }

void Signal(pid_t id, const char* signal) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(File(id, ".pid")); ++i) Pause(10);
  StartShell(std::string("kill -") + signal + " $(cat " + Quote(File(id, ".pid")) + ") 2>/dev/null");
}

}  // namespace

std::string MakeTempFolder(const std::string& prefix) {
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::_getpid())};
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    const std::string path = Temp() + "/" + prefix + "." + tail;
    if (::_mkdir(path.c_str()) == 0) return path;
  }
  ADD_FAILURE() << "no temporary folder under " << Temp();
  return Temp() + "/" + prefix + ".none";
}

std::string KivsimDefaultListen(const std::string&) { return "tcp:127.0.0.1:0"; }

void StopProgram(pid_t& pid) {
  if (pid <= 0) return;
  if (!Ended(pid)) Signal(pid, "TERM");
  int i = 0;
  for (; i < 1000 && !Ended(pid); ++i) Pause(10);
  if (!Ended(pid)) {
    ADD_FAILURE() << "program " << pid << " did not end on SIGTERM within 10 s; killed";
    Signal(pid, "KILL");
    for (i = 0; i < 1000 && !Ended(pid); ++i) Pause(10);
  }
  pid = -1;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& cwd) {
  std::string command;
  for (const std::string& a : argv) command += Quote(a) + " ";
  static std::atomic<unsigned> outputs{0};
  const std::string out = outPath.empty() ? Control() + "/out." + std::to_string(outputs++) : outPath;
  // Emptied now, as the program's start does on Linux: what is read from it from here
  // on is the program's.
  if (out != "/dev/null") std::ofstream(out, std::ios::binary | std::ios::trunc);
  command += "</dev/null >" + Quote(out);
  return Start(command, cwd);
}

int Wait(pid_t pid) {
  if (pid <= 0) return -1;
  while (!Ended(pid)) Pause(5);
  const int status = std::atoi(Slurp(File(pid, ".status")).c_str());
  return status >= 128 ? -1 : status;  // 128 + n: ended by signal n
}

Child::~Child() {
  if (pid_ <= 0) return;
  if (!Ended(pid_)) Signal(pid_, "KILL");
  Wait(pid_);
}

int Child::wait() {
  const int status = Wait(pid_);
  pid_ = -1;
  return status;
}

int Run(const std::vector<std::string>& argv, const std::string& cwd) { return Wait(Spawn(argv, "/dev/null", cwd)); }

std::string Shell(const std::string& command, int* status) {
  static std::atomic<unsigned> outputs{0};
  const std::string out = Control() + "/shell." + std::to_string(outputs++);
  const int st = Wait(Start("{ " + command + "\n} </dev/null >" + Quote(out) + " 2>&1", {}));
  if (status) *status = st;
  std::string text = Slurp(out);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return text;
}

}  // namespace kiv::testing
