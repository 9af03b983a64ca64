// A kivsim bus for the device manager's tests: starts `kivsim serve` on a socket
// of its own, points the link at it and plugs or unplugs devices by name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "travox.h"

extern char** environ;

namespace kiv::testing {

class SimBus {
 public:
  static std::string Kivsim() { return std::string(KIV_BINARY_DIR) + "/sim/kivsim"; }
  static std::string Family() { return std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini"; }

  // Starts kivsim with devices plugged in; false when it does not come up.
  bool start(const std::filesystem::path& dir, unsigned devices) {
    socket_ = (dir / "bus.sock").string();
    pid_ = Spawn({Kivsim(), "serve", "--socket", socket_, "--family", Family(), "--devices",
                  std::to_string(devices)});
    if (pid_ <= 0) return false;
    // kivsim is up once its socket accepts a connection.
    for (int i = 0; i < 1000; ++i) {
      if (Connectable()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Connectable()) return false;
    return Load_IniFile(Family().c_str()) == TRAVOX_OK && Sys_SetTransport(("sim:" + socket_).c_str()) == 0;
  }

  ~SimBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool plug(const std::string& name) { return Admin({"plug", "--name", name}); }
  bool unplug(const std::string& name) { return Admin({"unplug", name}); }
  const std::string& socket() const { return socket_; }

  // Runs a program and waits for it; its exit status, or -1.
  static int Run(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    pid_t pid = Spawn(argv, "/dev/null", cwd);
    if (pid <= 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Starts a program with its stdout going to outPath (default: discarded), in
  // the folder cwd when one is given.
  static pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null",
                     const std::string& cwd = {}) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

 private:
  bool Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {Kivsim(), "--socket", socket_});
    return Run(args) == 0;
  }

  bool Connectable() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kiv::testing
