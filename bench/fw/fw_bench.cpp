// Firmware programming and read-back of a 16 MiB file through kivsim, with a link of
// 30 MB/s per device, as a ratio to the floor: bytes / link rate, plus the waits the
// protocol mandates (2000 ms before the end of programming). Target: <= 1.10.
//   bench_fw [MBPS] [MIB] [DEVICE_CHUNK]   (defaults 30, 16 and the device's own buffer)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "travox.h"

namespace {

using Clock = std::chrono::steady_clock;
// The 2000 ms wait the protocol asks for before programming ends; it counts only in the program
// floor.
constexpr double kFinishWaitS = 2.0;
// Each transfer is timed in 3 trials and the best time is kept.
constexpr int kTrials = 3;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs args[0], which must be a full path because execv does not search PATH, and waits for it; it
// returns the exit code, 127 if the exec failed, or -1 if a signal ended the child.
int Run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True once a server is listening on the socket path; the main program polls this until kivsim is
// up.
bool Reachable(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long mbps = argc > 1 ? std::atol(argv[1]) : 30;
  const long mib = argc > 2 ? std::atol(argv[2]) : 16;
  char tmpl[] = "/tmp/kivbenchfw.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string socket = dir + "/sim.sock", family = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";
  // The child becomes a kivsim server for one device on a socket inside the temporary folder.
  const pid_t server = ::fork();
  if (server == 0) {
    ::execl(KIVSIM_PATH, KIVSIM_PATH, "serve", "--socket", socket.c_str(), "--family", family.c_str(), "--devices",
            "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls for up to 500 × 10 ms, about 5 s; if the server never comes up, the first library call
  // below fails.
  for (int i = 0; i < 500 && !Reachable(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int rc = 1;
  // Each failure breaks out to the shared clean-up that stops the server and removes the folder;
  // rc stays 1 unless the end of the block is reached.
  do {
    if (Sys_SetTransport(("sim:" + socket).c_str()) != 0 || Load_IniFile(family.c_str()) != 0 || Sys_EnumDevice() != 0)
      break;
    uint32_t method = 0;
    const std::string core = std::string(KIV_SOURCE_DIR) + "/data/program/kv100_isp.bin";
    if (KivChcekIspCon(core.c_str(), nullptr, 0, &method, 0) != 0 || KivNandTotalErase(0, 0) != 0 ||
        KivRsvAllocate(0x400000, 0x200000, 0, 0) != 0) {
      std::fprintf(stderr, "bench_fw: device set-up failed\n");
      break;
    }
    const std::string in = dir + "/fw.bin", out = dir + "/fw_back.bin";
    std::vector<char> bytes(static_cast<std::size_t>(mib) << 20);
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed, so every run programs the same bytes;
    // each byte comes from bit 16 upward of the state.
    for (auto& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    std::ofstream(in, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (Run({KIVSIM_PATH, "--socket", socket, "fault", "0", "link", std::to_string(mbps), "0"}) != 0) break;
    // The optional third argument sets the device's firmware chunk; without it the device keeps
    // its own buffer size.
    if (argc > 3 && Run({KIVSIM_PATH, "--socket", socket, "set", "0", "fw-chunk", argv[3]}) != 0) break;

    // Time on the wire at the link rate: 16,777,216 bytes at 30 MB/s take 0.559 s.
    const double wire = static_cast<double>(bytes.size()) / (static_cast<double>(mbps) * 1e6);
    double bestProgram = 1e9, bestRead = 1e9;
    bool ok = true;
    // The && chain skips the read-back and the compare after a failed step, and the loop ends at
    // the first failed trial.
    for (int t = 0; t < kTrials && ok; ++t) {
      auto a = Clock::now();
      ok = KivNandFwProgram(in.c_str(), 0) == 0;
      auto b = Clock::now();
      ok = ok && KivNandFwRead(out.c_str(), 0) == 0;
      auto c = Clock::now();
      ok = ok && CompareFiles(in.c_str(), out.c_str(), false, &method) == 0;
      bestProgram = std::min(bestProgram, Seconds(a, b));
      bestRead = std::min(bestRead, Seconds(b, c));
    }
    if (!ok) {
      std::fprintf(stderr, "bench_fw: a transfer failed\n");
      break;
    }
    // With the defaults, the program floor is 0.559 + 2.0 = 2.559 s and the read-back floor is
    // 0.559 s.
    const double programFloor = wire + kFinishWaitS, readFloor = wire;
    std::printf("firmware %ld MiB, link %ld MB/s per device, best of %d\n", mib, mbps, kTrials);
    std::printf("  program:   %.3f s, floor %.3f s (%.3f s on the wire + %.1f s wait), ratio %.3f (target <= 1.10)\n",
                bestProgram, programFloor, wire, kFinishWaitS, bestProgram / programFloor);
    std::printf("  read-back: %.3f s, floor %.3f s, ratio %.3f (target <= 1.10)\n", bestRead, readFloor,
                bestRead / readFloor);
    rc = 0;
  } while (false);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // Removes the socket, the firmware file and its read-back copy together with the folder.
  std::system(("rm -rf " + dir).c_str());
  return rc;
}
