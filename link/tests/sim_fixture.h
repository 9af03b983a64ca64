// Test fixture: a real kivsim process serving a family's devices, reached through the
// exported functions of libtravox with the sim transport; protocol waits go to a
// virtual clock installed with Sys_SetClock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "travox.h"

namespace kivtest {

inline std::string SampleFamily() { return std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini"; }

// Writes a copy of the sample family with some of its keys changed (value "" removes the key).
inline std::string WriteFamily(const std::string& dir, const std::map<std::string, std::string>& keys) {
  std::ifstream in(SampleFamily());
  std::ostringstream out;
  std::map<std::string, std::string> left = keys;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    auto it = keys.find(key);
    if (it != keys.end()) {
      left.erase(key);
      if (!it->second.empty()) out << key << "=" << it->second << "\n";
      continue;
    }
    out << line << "\n";
  }
  for (const auto& [key, value] : left) ADD_FAILURE() << "the sample family has no key " << key;
  const std::string path = dir + "/TRAVOX.ini";
  std::ofstream(path) << out.str();
  return path;
}

class Kivsim {
 public:
  Kivsim(const std::string& dir, const std::string& family, int devices) : socket_(dir + "/kivsim.sock") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string n = std::to_string(devices);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(KIVSIM_PATH, "kivsim", "serve", "--socket", socket_.c_str(), "--family", family.c_str(),
              "--devices", n.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it answers (start-up only; no test result depends on how long).
    for (int i = 0; i < 500 && !answers(); ++i) ::usleep(10000);
  }
  ~Kivsim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& socket() const { return socket_; }

  // Runs "kivsim --socket S ARGS"; its exit status, output in *out.
  int run(const std::string& args, std::string* out = nullptr) const {
    const std::string cmd = std::string(KIVSIM_PATH) + " --socket " + socket_ + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    const int st = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  bool answers() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string socket_;
  pid_t pid_ = -1;
};

// What the library told the operator.
struct Operator {
  std::mutex mu;
  std::vector<std::string> messages;  // "caption|text"
  std::vector<std::string> progress;
};

class SimTest : public ::testing::Test {
 protected:
  // Starts kivsim with `devices` devices of a family with `keys` changed, selects the
  // sim transport, loads the family and installs the virtual clock and the hooks.
  void start(int devices, const std::map<std::string, std::string>& keys = {}) {
    char tmpl[] = "/tmp/kivlinkXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    family_ = WriteFamily(dir_, keys);
    sim_ = std::make_unique<Kivsim>(dir_, family_, devices);
    ASSERT_EQ(Sys_SetTransport(("sim:" + sim_->socket()).c_str()), 0);
    ASSERT_EQ(Load_IniFile(family_.c_str()), 0);
    Sys_SetClock(
        [](uint32_t ms, void* c) { static_cast<kiv::testing::FakeClock*>(c)->sleepMs(ms); },
        [](void* c) { return static_cast<kiv::testing::FakeClock*>(c)->nowMs(); }, &clock_);
    Sys_SetMessageHook(
        [](const char* text, const char* caption, void* ctx) {
          auto* op = static_cast<Operator*>(ctx);
          std::lock_guard<std::mutex> lock(op->mu);
          op->messages.push_back(std::string(caption) + "|" + text);
          return 1;
        },
        &op_);
    Sys_SetProgressTextHook(
        [](void*, const char* text, void* ctx) {
          auto* op = static_cast<Operator*>(ctx);
          std::lock_guard<std::mutex> lock(op->mu);
          op->progress.push_back(text);
        },
        &op_);
  }
  void TearDown() override {
    Sys_SetClock(nullptr, nullptr, nullptr);
    Sys_SetMessageHook(nullptr, nullptr);
    Sys_SetProgressTextHook(nullptr, nullptr);
    Sys_SetDeviceChangeHook(nullptr, nullptr);
    Sys_SetTransport("sim:/nonexistent/kivsim.sock");  // ends the transport's threads
    sim_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // kivsim admin command that must succeed.
  void admin(const std::string& args) {
    std::string out;
    ASSERT_EQ(sim_->run(args, &out), 0) << args << ": " << out;
  }
  uint64_t sleptMs() const {
    auto s = clock_.sleeps();
    return std::accumulate(s.begin(), s.end(), uint64_t{0});
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(op_.mu);
    return op_.messages;
  }
  std::vector<std::string> progress() {
    std::lock_guard<std::mutex> lock(op_.mu);
    return op_.progress;
  }

  std::string dir_, family_;
  std::unique_ptr<Kivsim> sim_;
  kiv::testing::FakeClock clock_;
  Operator op_;
};

// Reads a device register through the library (request 0 is the register access).
inline int ReadRegister(uint16_t addr, uint32_t device, uint8_t* value) {
  uint8_t b[1] = {0};
  const int rc = VendorCommandBulkRead(0, addr, 0, 1, b, device);
  *value = b[0];
  return rc;
}
inline int WriteRegister(uint16_t addr, uint8_t value, uint32_t device) {
  return VendorCommandBulkWrite(0, addr, value, 0, device);
}

}  // namespace kivtest
