// The real kivpro-cli binary lists emulated USB devices: the child process runs
// under the same preload library and testbed ($UMOCKDEV_DIR), and its usbfs
// calls are answered by the device models of this process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "link/tests/usb_bench.h"
#include "sim/sim_device.h"

extern char** environ;

namespace {

using kivtest::UsbBench;

const std::string kFamilyIni = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";

struct CliRun {
  int status = -1;
  std::string out;
};

CliRun RunCli(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = KIVPRO_CLI_PATH;
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  CliRun r;
  // The environment carries LD_PRELOAD and the testbed's $UMOCKDEV_DIR; a child
  // built with ASan needs the link-order check off under the preload library.
  std::string asan = "ASAN_OPTIONS=";
  if (const char* a = std::getenv("ASAN_OPTIONS")) asan += std::string(a) + ":";
  asan += "verify_asan_link_order=0";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  env.push_back(asan.data());
  env.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

std::shared_ptr<kivsim::Device> NewDevice(const std::string& name) {
  auto d = kivsim::MakeDevice(kFamilyIni, name);
  EXPECT_NE(d, nullptr);
  return std::shared_ptr<kivsim::Device>(std::move(d));
}

TEST(UsbCli, DevicesListsTheEmulatedFamilyDevicesByPort) {
  UsbBench bench;
  unsetenv("TRAVOX_TRANSPORT");  // the default: USB
  bench.plug(UsbBench::Port(1, {1, 4}), NewDevice("DEV00001"));
  kivtest::EmulatedDevice& second = bench.plug(UsbBench::Port(1, {2}), NewDevice("DEV00002"));
  bench.plug(UsbBench::Port(1, {3}), NewDevice("OTHER001"), 0x1209, 0x0002);

  CliRun r = RunCli({"devices", "--family", kFamilyIni});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "0 1-1.4___ \\\\?\\usb#vid_1209&pid_0001#usbport#1-1.4___#1-1.4\n"
            "1 1-2_____ \\\\?\\usb#vid_1209&pid_0001#usbport#1-2_____#1-2\n");

  bench.unplug(second);
  r = RunCli({"devices", "--family", kFamilyIni});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 1-1.4___ \\\\?\\usb#vid_1209&pid_0001#usbport#1-1.4___#1-1.4\n");

  // The identity comes from section "USB" of the family file, and only from it.
  const std::string other = testing::TempDir() + "/OTHER.ini";
  {
    std::ifstream in(kFamilyIni);
    std::ofstream out(other);
    for (std::string line; std::getline(in, line);) out << (line.rfind("PID=0x0001", 0) == 0 ? std::string("PID=0x0002") : line) << "\n";
  }
  r = RunCli({"devices", "--family", other});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0 1-3_____ \\\\?\\usb#vid_1209&pid_0002#usbport#1-3_____#1-3\n");
  r = RunCli({"devices"});
  EXPECT_EQ(r.status, 3) << "no family file loaded: no device is the family's";
  EXPECT_EQ(r.out, "");
}

}  // namespace
