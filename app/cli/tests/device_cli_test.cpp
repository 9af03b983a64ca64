// kivpro-cli device against kivsim, as an operator or a script uses it: files fetched
// from a device replace the old ones only when complete, files that are not regular
// are refused before they are read, and a device serves one process at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/kivsim.h"

namespace {

using namespace kiv::testing;  // NOLINT
namespace fs = std::filesystem;

const std::string kCli = KIVPRO_CLI_PATH;
const std::string kCore = SourcePath("data/program/kv100_isp.bin");
const std::string kFamily = SampleFamily();

struct Outcome {
  int status = -1;  // exit status; -1 when it did not end by itself within the bound
  std::string err;
};

std::vector<uint8_t> Pattern(std::size_t n, uint32_t salt) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>((salt = salt * 1103515245u + 12345u) >> 16);
  return b;
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DeviceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Kivsim>(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
    ASSERT_TRUE(sim_->ok());
    work_ = dir_ / "work";
    fs::create_directory(work_);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"isp", kCore}, {"erase"}, {"alloc", "4194304", "2097152"}, {"format"}, {"mount"}}) {
      ASSERT_EQ(device(step).status, 0) << step[0];
    }
  }

  // Starts kivpro-cli device OPERATION ARGS on device 0; stderr goes to a file.
  pid_t spawn(const std::vector<std::string>& op, const std::string& errFile) {
    std::vector<std::string> args = {kCli, "--sim", socket(), "device", "--family", kFamily};
    args.insert(args.end(), op.begin(), op.end());
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* e = std::fopen(errFile.c_str(), "w");
      if (e) dup2(fileno(e), 2);
      FILE* o = std::fopen("/dev/null", "w");
      if (o) dup2(fileno(o), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for a command, killing it when it has not ended after 30 s (a hang).
  static int finish(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 3000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }

  Outcome device(const std::vector<std::string>& op) {
    const std::string err = dir_.path() + "/err" + std::to_string(++runs_);
    Outcome o;
    o.status = finish(spawn(op, err));
    o.err = ReadText(err);
    return o;
  }

  std::string listing(const std::string& folder) {
    const std::string out = dir_.path() + "/ls";
    std::vector<std::string> args = {kCli, "--sim", socket(), "device", "--family", kFamily, "ls", folder};
    const pid_t pid = Spawn(args, out);
    EXPECT_EQ(finish(pid), 0);
    return ReadText(out);
  }

  std::string socket() const { return sim_->socket(); }

  TempDir dir_{"kivcli"};
  std::unique_ptr<Kivsim> sim_;
  std::string work_;
  int runs_ = 0;
};

// A fetch of a file the device does not hold, or one that fails on the way, exits
// non-zero and leaves the PC file as it was, with no temporary beside it.
TEST_F(DeviceCommand, AFailedGetLeavesThePcFileAsItWas) {
  const std::string src = work_ + "/song.bin", kept = work_ + "/k.txt";
  WriteBytes(src, Pattern(5000, 1));
  ASSERT_EQ(device({"put", src, "A:\\SONG.BIN"}).status, 0);
  ASSERT_EQ(device({"mkdir", "A:\\FOLDER"}).status, 0);
  fs::remove(src);
  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p', '\n'};

  for (const std::string& path : {std::string("A:\\NOPE.TXT"), std::string("A:\\FOLDER\\"), std::string("A:\\"),
                                  std::string(), std::string("A:\\") + std::string(300, 'x')}) {
    SCOPED_TRACE(path.substr(0, 16));
    WriteBytes(kept, old);
    const Outcome o = device({"get", path, kept});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("result 278"), std::string::npos) << o.err;
    EXPECT_EQ(ReadBytes(kept), old);
    EXPECT_EQ(FolderNames(work_), std::vector<std::string>{"k.txt"});
  }
  const std::vector<std::string> faults[] = {{"fail-bulk", "2"}, {"short", "3"}, {"fail-control", "4"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0]);
    WriteBytes(kept, old);
    ASSERT_TRUE(sim_->fault("0", fault[0] + " " + fault[1]));
    EXPECT_EQ(device({"get", "A:\\SONG.BIN", kept}).status, 1);
    ASSERT_TRUE(sim_->fault("0", "clear"));
    EXPECT_EQ(ReadBytes(kept), old);
    EXPECT_EQ(FolderNames(work_), std::vector<std::string>{"k.txt"});
  }
  WriteBytes(kept, old);
  EXPECT_EQ(device({"get", "A:\\FOLDER", kept}).status, 1) << "a folder is no file";
  EXPECT_EQ(ReadBytes(kept), old);
  ASSERT_EQ(device({"unmount"}).status, 0);
  WriteBytes(kept, old);
  EXPECT_EQ(device({"get", "A:\\SONG.BIN", kept}).status, 1) << "the drive is not mounted";
  EXPECT_EQ(ReadBytes(kept), old);
  ASSERT_EQ(device({"mount"}).status, 0);
  ASSERT_EQ(device({"get", "A:\\SONG.BIN", kept}).status, 0);
  EXPECT_EQ(ReadBytes(kept), Pattern(5000, 1));
  EXPECT_EQ(FolderNames(work_), std::vector<std::string>{"k.txt"});
}

// Ctrl-C while the firmware is read back leaves the old file and nothing beside it.
TEST_F(DeviceCommand, AnInterruptedFirmwareReadLeavesTheOldFile) {
  const std::string fw = dir_.path() + "/fw.bin", back = work_ + "/back.bin";
  WriteBytes(fw, Pattern(4u << 20, 2));
  ASSERT_EQ(device({"fw-program", fw}).status, 0);
  ASSERT_TRUE(sim_->fault("0", "link 4 0"));  // about a second on the wire
  const std::vector<uint8_t> old = Pattern(1000, 3);
  WriteBytes(back, old);
  const pid_t pid = spawn({"fw-read", back}, dir_.path() + "/err.read");
  // Interrupt once the command has its new file open in the folder.
  bool filling = false;
  for (int i = 0; i < 1000 && !filling; ++i) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec).string().starts_with(work_ + "/")) filling = true;
    }
    if (!filling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(filling);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  EXPECT_EQ(ReadBytes(back), old);
  EXPECT_EQ(FolderNames(work_), std::vector<std::string>{"back.bin"});
  ASSERT_TRUE(sim_->fault("0", "clear"));
  ASSERT_EQ(device({"fw-read", back}).status, 0);
  EXPECT_EQ(ReadBytes(back), Pattern(4u << 20, 2));
}

// What is not a regular file is refused before it is read, by name, and the device
// is left as it was.
TEST_F(DeviceCommand, InputsThatAreNotRegularFilesAreRefused) {
  const std::string fifo = work_ + "/fifo", folder = work_ + "/folder";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const std::string inputs[] = {fifo, folder, "/dev/zero", "/proc/self/status"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    for (const auto& op : std::vector<std::vector<std::string>>{
             {"put", in, "A:\\Z"}, {"fw-program", in}, {"img-put", "A", in}, {"isp", in}}) {
      const Outcome o = device(op);
      EXPECT_EQ(o.status, 1) << op[0];
      EXPECT_NE(o.err.find("'" + in + "' is not a regular file"), std::string::npos) << op[0] << ": " << o.err;
    }
  }
  EXPECT_EQ(listing("A:\\"), "");
  // The vendor-command file too, for every command that loads it.
  for (const std::string& in : {fifo, folder}) {
    std::vector<std::string> args = {kCli, "travox-ini", in};
    const std::string err = dir_.path() + "/err.ini";
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* e = std::fopen(err.c_str(), "w");
      if (e) dup2(fileno(e), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_EQ(finish(pid), 2) << in;
    EXPECT_NE(ReadText(err).find("'" + in + "': is not a regular file"), std::string::npos) << ReadText(err);
  }
}

// Four processes putting files on one device at once: the device serves one of them
// at a time, the others are told it is in use and change nothing. Every put that
// reports success left its file whole; no other file is there.
TEST_F(DeviceCommand, OneProcessAtATimeWorksOnADevice) {
  std::vector<std::vector<uint8_t>> contents;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(Pattern(200000 + 70000 * static_cast<std::size_t>(i), 10 + static_cast<uint32_t>(i)));
    WriteBytes(work_ + "/f" + std::to_string(i), contents.back());
  }
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    pids.push_back(spawn({"put", work_ + "/f" + n, "A:\\F" + n + ".BIN"}, dir_ / ("err.put" + n)));
  }
  std::vector<std::string> expected;
  int succeeded = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    const int status = finish(pids[static_cast<std::size_t>(i)]);
    const std::string err = ReadText(dir_ / ("err.put" + n));
    if (status == 0) {
      ++succeeded;
      expected.push_back("file\tF" + n + ".BIN\t" + std::to_string(contents[static_cast<std::size_t>(i)].size()));
    } else {
      EXPECT_EQ(status, 1) << i;
      EXPECT_EQ(err, "kivpro-cli: device 0 is in use by another process\n") << i;
    }
  }
  EXPECT_GE(succeeded, 1);
  std::vector<std::string> listed = Lines(listing("A:\\"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i), back = work_ + "/back" + n;
    if (ReadText(dir_ / ("err.put" + n)).find("in use") != std::string::npos) continue;
    ASSERT_EQ(device({"get", "A:\\F" + n + ".BIN", back}).status, 0);
    EXPECT_EQ(ReadBytes(back), contents[static_cast<std::size_t>(i)]) << i;
  }
}

}  // namespace
