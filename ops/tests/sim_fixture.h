// A running kivsim with the sample family, reached through libtravox's sim transport,
// with its transfer trace and a virtual clock installed through Sys_SetClock.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "travox.h"

namespace kivtest {

namespace fs = std::filesystem;

inline const std::string kFamily = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";
inline const std::string kProgramDir = std::string(KIV_SOURCE_DIR) + "/data/program/";
inline const std::string kKivsim = std::string(KIV_BINARY_DIR) + "/sim/kivsim";

// Sleeps asked for by the library, recorded and answered after at most 5 ms of
// real time: virtual time runs ahead, yet the simulator, a process of its own,
// still gets a moment to do what a wait is for (a device coming back after a reset).
struct VirtualClock {
  std::mutex mu;
  std::vector<uint32_t> sleeps;
  uint64_t now = 1000000;
  static void Sleep(uint32_t ms, void* ctx) {
    auto* c = static_cast<VirtualClock*>(ctx);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->sleeps.push_back(ms);
      c->now += ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 5)));
  }
  static uint64_t Now(void* ctx) {
    auto* c = static_cast<VirtualClock*>(ctx);
    std::lock_guard<std::mutex> lock(c->mu);
    return c->now;
  }
  std::vector<uint32_t> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return sleeps;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    sleeps.clear();
  }
};

// Messages raised through the message hook.
struct Messages {
  std::mutex mu;
  std::vector<std::string> texts;
  static int Hook(const char* text, const char*, void* ctx) {
    auto* m = static_cast<Messages*>(ctx);
    std::lock_guard<std::mutex> lock(m->mu);
    m->texts.emplace_back(text);
    return 0;
  }
};

inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!out.empty()) {
      FILE* f = std::fopen(out.c_str(), "w");
      if (f) dup2(fileno(f), 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline int Run(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args, "/dev/null");
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadText(path);
  return {s.begin(), s.end()};
}

class Sim {
 public:
  Sim() {
    char tmpl[] = "/tmp/kivfw.XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/sim.sock";
  }
  ~Sim() {
    stop();
    Sys_SetClock(nullptr, nullptr, nullptr);
    Sys_SetMessageHook(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

  // Starts kivsim with devices and options; installs the transport, the table and the clock.
  void start(int devices, const std::vector<std::string>& options = {}, bool withState = false) {
    std::vector<std::string> args = {kKivsim, "serve", "--socket", socket_, "--family", family,
                                     "--reset-delay", "0"};
    if (devices >= 0) args.insert(args.end(), {"--devices", std::to_string(devices)});
    if (withState) args.insert(args.end(), {"--state", dir_ + "/state"});
    args.insert(args.end(), options.begin(), options.end());
    server_ = Spawn(args, dir_ + "/server.out");
    for (int i = 0; i < 500 && !reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Sys_SetTransport(("sim:" + socket_).c_str());
    Load_IniFile(family.c_str());
    Sys_SetClock(&VirtualClock::Sleep, &VirtualClock::Now, &clock);
    Sys_SetMessageHook(&Messages::Hook, &messages);
    Sys_EnumDevice();
  }
  void stop() {
    if (trace_ > 0) {
      kill(trace_, SIGTERM);
      waitpid(trace_, nullptr, 0);
      trace_ = 0;
    }
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = 0;
    }
  }
  int admin(const std::vector<std::string>& words) {
    std::vector<std::string> args = {kKivsim, "--socket", socket_};
    args.insert(args.end(), words.begin(), words.end());
    return Run(args);
  }
  // Starts following the transfer trace (device 0 answers idle checks until it shows).
  void traceOn() {
    traceFile_ = dir_ + "/trace.jsonl";
    trace_ = Spawn({kKivsim, "--socket", socket_, "trace"}, traceFile_);
    for (int i = 0; i < 500 && ReadText(traceFile_).empty(); ++i) {
      Check_FW_Idle(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mark_ = ReadText(traceFile_).size();
  }
  // Trace lines since the last mark, once one of them contains `until`.
  std::vector<std::string> traceSince(const std::string& until) {
    std::string t;
    for (int i = 0; i < 300; ++i) {
      t = ReadText(traceFile_).substr(mark_);
      if (t.find(until) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0, j; i < t.size(); i = j + 1) {
      j = t.find('\n', i);
      if (j == std::string::npos) j = t.size();
      if (j > i) lines.push_back(t.substr(i, j - i));
    }
    return lines;
  }
  void markTrace() { mark_ = ReadText(traceFile_).size(); }

  VirtualClock clock;
  Messages messages;
  std::string family = kFamily;  // the TRAVOX.ini of both sides

  // A copy of the sample family with some keys set to other values.
  std::string familyWith(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = ReadText(kFamily);
    for (const auto& [key, value] : keys) {
      const std::size_t at = text.find("\n" + key + "=");
      if (at == std::string::npos) return {};
      const std::size_t end = text.find('\n', at + 1);
      text.replace(at + 1, end - at - 1, key + "=" + value);
    }
    const std::string path = dir_ + "/TRAVOX.ini";
    std::ofstream(path) << text;
    return path;
  }

 private:
  bool reachable() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_, socket_, traceFile_;
  pid_t server_ = 0, trace_ = 0;
  std::size_t mark_ = 0;
};

// The field "key":value (number or string) of a trace line.
inline std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  std::size_t i = line.find(k);
  if (i == std::string::npos) return {};
  i += k.size();
  if (line[i] == '"') return line.substr(i + 1, line.find('"', i + 1) - i - 1);
  return line.substr(i, line.find_first_of(",}", i) - i);
}

inline std::vector<std::string> Commands(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (Field(l, "command") == name) out.push_back(l);
  return out;
}

}  // namespace kivtest
