// What the Windows build's tests of its programs share (they run under Wine): paths of
// the Linux side as a Windows program names them, and the build's programs (bin/),
// run to their end or started in the background, their output in a file.
#pragma once

#include <windows.h>
#undef WritePrivateProfileString  // windows.h's macro, not our INI module's function

#include <string>
#include <vector>

#include "testing/kivsim.h"

namespace kiv::wintest {

// A path of the Linux side (/tmp/..., the build folder) as a Windows program names it:
// Wine's drive Z: is the root.
inline std::string OnZ(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return "Z:" + path;
}

// A program of the build's bin/ ("kivsim.exe") started with args, its stdout and
// stderr going to outPath. Ended (TerminateProcess) by the destructor when it still runs.
class Started {
 public:
  Started(const std::string& program, const std::vector<std::string>& args, const std::string& outPath) {
    std::string line = "\"" + OnZ(std::string(KIV_BINARY_DIR) + "/bin/" + program) + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file = ::CreateFileA(OnZ(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    ::CloseHandle(file);
  }
  ~Started() {
    terminate();
    if (process_) ::CloseHandle(process_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool ok() const { return process_ != nullptr; }
  bool running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // Its exit status once it has ended within ms (ended with TerminateProcess, status
  // 99, when it has not); -1 when it never started.
  int wait(DWORD ms) {
    if (!process_) return -1;
    if (::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) terminate();
    DWORD code = static_cast<DWORD>(-1);
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  // Ends it at once, waiting (at most 10 s) until it is gone.
  void terminate() {
    if (!running()) return;
    ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, 10000);
  }

 private:
  HANDLE process_ = nullptr;
};

// Runs a program of the build's bin/ with args to its end (at most 300 s), its output
// (stdout and stderr) in *out, kept in dir/PROGRAM.out; the exit status.
inline int RunProgram(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                      std::string* out) {
  const std::string outPath = dir + "/" + program + ".out";
  Started p(program, args, outPath);
  const int status = p.wait(300000);
  *out = testing::ReadText(outPath);
  return status;
}

}  // namespace kiv::wintest
