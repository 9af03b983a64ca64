// Program All through the job engine on simulated devices with a modelled link, as a
// ratio to the floor, and the fetch of a tree of small files.
//
// The floor of a device is what its link needs for the transfers the run made, as
// kivsim's link model counts it (latency + length / rate per transfer), plus the waits the protocol asked for (every sleep the library took on that
// device's thread). With several devices the links run side by side: the floor of the
// run is the largest device floor.
//   bench_job [MBPS] [LATENCY_US] [FW_MIB] [FILES] [DEVICES]   (defaults 30, 100, 16, 300)
// DEVICES, a comma-separated list of device counts ("1,8"), runs Program All on those
// counts only, without the verify and fetch parts (for profiling one of them).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/device_manager.h"
#include "app/devices/questions.h"
#include "app/job/device_fetch.h"
#include "app/job/programming_job.h"
#include "app/log/log_sink.h"
#include "app/settings/result_codes.h"
#include "app/settings/settings.h"
#include "common/clock.h"
#include "testing/kivsim.h"
#include "travox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The library's waits, really slept and summed per thread (one worker per device).
struct WaitClock {
  std::mutex mu;
  std::map<std::thread::id, uint64_t> sleptMs;
  static void Sleep(uint32_t ms, void* ctx) {
    auto* c = static_cast<WaitClock*>(ctx);
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->sleptMs[std::this_thread::get_id()] += ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  static uint64_t Now(void*) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }
  uint64_t largest() {
    std::lock_guard<std::mutex> lock(mu);
    uint64_t m = 0;
    for (const auto& [id, ms] : sleptMs) m = std::max(m, ms);
    return m;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    sleptMs.clear();
  }
};

// KivPro's own clock without the device manager's settle pauses after each result,
// which are front-end pacing, not work of the job.
class NoSettleClock final : public kiv::Clock {
 public:
  void sleepMs(uint32_t) override {}
  uint64_t nowMs() override { return kiv::SystemClock().nowMs(); }
};

// The job's page: its questions are answered No.
class Front final : public kiv::JobPage {};
class NoBar final : public kiv::ProgressBar {
 public:
  void setPosition(uint32_t) override {}
};
class NoView final : public kiv::LogView {
 public:
  void append(std::string_view) override {}
  void clear() override {}
};

// The job, with the moment its last run ended.
class TimedJob final : public kiv::Job {
 public:
  explicit TimedJob(kiv::ProgrammingJob& job) : job_(job) {}
  int32_t run(uint32_t d) override {
    const int32_t rc = job_.run(d);
    if (rc != 0) failures_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    end_ = std::max(end_, Clock::now());
    return rc;
  }
  uint32_t stepsPerDevice() const override { return job_.stepsPerDevice(); }
  void requestStop(uint32_t d) override { job_.requestStop(d); }
  Clock::time_point end() {
    std::lock_guard<std::mutex> lock(mu_);
    return end_;
  }
  int failures() const { return failures_.load(); }

 private:
  kiv::ProgrammingJob& job_;
  std::mutex mu_;
  Clock::time_point end_{};
  std::atomic<int> failures_{0};
};

void WriteRandom(const std::string& path, std::size_t n, uint32_t salt) {
  std::vector<char> b(n);
  for (auto& x : b) x = static_cast<char>((salt = salt * 1103515245u + 12345u) >> 16);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Per device: the transfers its link has carried and their wire time, from kivsim.
struct LinkCount {
  uint64_t transfers = 0, linkUs = 0;
};
std::map<std::string, LinkCount> LinkCounts(const kiv::testing::Kivsim& sim) {
  std::map<std::string, LinkCount> out;
  std::string text;
  if (sim.run("stats", &text) != 0) return out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::string index, name, k1, k2, k3;
    uint64_t bytes = 0;
    LinkCount c;
    if (w >> index >> name >> k1 >> c.transfers >> k2 >> bytes >> k3 >> c.linkUs) out[name] = c;
  }
  return out;
}

// The largest wire time (s) and the transfers of one device between two counts.
double LargestLinkSeconds(const std::map<std::string, LinkCount>& before, const std::map<std::string, LinkCount>& after,
                          uint64_t* transfers = nullptr) {
  double largest = 0;
  for (const auto& [name, c] : after) {
    const auto it = before.find(name);
    const LinkCount b = it == before.end() ? LinkCount{} : it->second;
    largest = std::max(largest, static_cast<double>(c.linkUs - b.linkUs) / 1e6);
    if (transfers) *transfers = c.transfers - b.transfers;
  }
  return largest;
}

// CPU seconds (user + system) of this process, or of its ended children.
double CpuSeconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) that a running process has spent so far, all its
// threads, ended ones included.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Bench {
  std::string dir, work, program;
  double mbps = 30, latencyUs = 100;
  WaitClock waits;
  // Of the last run, from its start to its end: megabytes moved over the links (both
  // directions) and the CPU seconds the product (this process) and kivsim spent (the
  // process that serves the devices).
  double movedMb = 0, productCpu = 0, simCpu = 0;

  bool runProgramAll(int devices, double* wall, double* floor, uint32_t verify = 0) {
    fs::remove_all(dir + "/sim" + std::to_string(devices));
    fs::create_directories(dir + "/sim" + std::to_string(devices));
    kiv::testing::Kivsim sim(dir + "/sim" + std::to_string(devices),
                             kiv::testing::Kivsim::Options{.devices = devices, .args = {"--reset-delay", "0"}});
    if (!sim.ok() || Sys_SetTransport(("sim:" + sim.socket()).c_str()) != 0) return false;
    for (int d = 0; d < devices; ++d) {
      if (!sim.fault(std::to_string(d), "link " + std::to_string(static_cast<int>(mbps)) + " " +
                                            std::to_string(static_cast<int>(latencyUs))))
        return false;
    }
    kiv::SettingsRecord s;
    kiv::SettingsReader reader;
    reader.setPaths(&s, program);
    reader.readRsvSettings();
    if (reader.readMainSettings() != 0) return false;
    reader.readPlatformMap();
    s.workingPath = work;
    s.fwPath = work + "/fw.bin";
    s.aSize = 24u << 20;
    s.bSize = 2u << 20;
    s.fwSizeLimit = 65536;
    s.createUserFolders = 0;
    s.fwReadVerify = 1;  // the firmware is read back after it is programmed
    
    kiv::LoopDispatcher dispatcher;
    Front front;
    NoBar bar;
    dispatcher.attach(&front);
    kiv::DeviceManager::Options o;
    o.dispatcher = &dispatcher;
    o.progressBar = &bar;
    o.programFolder = dir;
    std::unique_ptr<kiv::DeviceManager> manager;
    if (kiv::DeviceManager::Create(o, &manager) != 0) return false;
    kiv::ProgrammingJob job({&dispatcher, &front}, &s);
    job.setRequest({{kiv::kModeProgramAll, verify}, {}});
    job.prepareRun();
    TimedJob timed(job);
    for (int i = 0; i < 200 && (Sys_EnumDevice() != 0 || Check_FW_Idle(0) != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto linkBefore = LinkCounts(sim);
    waits.clear();
    const auto start = Clock::now();
    const double cpuBefore = CpuSeconds(RUSAGE_SELF), simBefore = ProcessCpuSeconds(sim.pid());
    if (manager->startOnAll(&timed) != 0) return false;
    dispatcher.runUntil([] { return kiv::IdleFlag() == 1; }, Clock::now() + std::chrono::minutes(10));
    *wall = Seconds(start, timed.end());
    productCpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    simCpu = ProcessCpuSeconds(sim.pid()) - simBefore;
    movedMb = 0;
    for (int d = 0; d < devices; ++d) {
      movedMb += static_cast<double>(job.steps().bytesSent(static_cast<uint32_t>(d)) +
                                     job.steps().bytesReceived(static_cast<uint32_t>(d))) / 1e6;
    }
    const auto linkAfter = LinkCounts(sim);
    manager.reset();
    dispatcher.detach(&front);
    if (timed.failures() != 0) {
      std::fprintf(stderr, "bench_job: %d device(s) failed\n", timed.failures());
      return false;
    }
    *floor = LargestLinkSeconds(linkBefore, linkAfter) + static_cast<double>(waits.largest()) / 1000.0;
    return true;
  }

  // A tree of small files on one device, fetched back as the read verify does it.
  bool runFetch(int files, double* wall, double* floor, double* perFile) {
    fs::create_directories(dir + "/simfetch");
    kiv::testing::Kivsim sim(dir + "/simfetch", kiv::testing::Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
    if (!sim.ok() || Sys_SetTransport(("sim:" + sim.socket()).c_str()) != 0 || Sys_EnumDevice() != 0) return false;
    uint32_t method = 0;
    const std::string core = program + "/kv100_isp.bin";
    if (KivChcekIspCon(core.c_str(), nullptr, 0, &method, 0) != 0 || KivNandTotalErase(0, 0) != 0 ||
        KivRsvAllocate(24u << 20, 2u << 20, 0, 0) != 0 || KivNandFormat(0) != 0 || NandRsvMount(0) != 0 ||
        CreateDirctoryResourceFile("A:\\TREE", 0) != 0) {
      return false;
    }
    std::vector<uint8_t> data(700);
    for (int i = 0; i < files; ++i) {
      const std::string path = "A:\\TREE\\S" + std::to_string(i % 20) ;
      if (i < 20 && CreateDirctoryResourceFile(path.c_str(), 0) != 0) return false;
      const std::string file = path + "\\F" + std::to_string(i) + ".TXT";
      data[0] = static_cast<uint8_t>(i);
      if (CreateFileResourceFile(file.c_str(), 0) != 0 || WriteFileBuffer2Dram(data.data(), 300 + i % 400, 0) != 0 ||
          CloseResourceFile(0) != 0)
        return false;
    }
    if (!sim.fault("0", "link " + std::to_string(static_cast<int>(mbps)) + " " + std::to_string(static_cast<int>(latencyUs))))
      return false;
    const auto linkBefore = LinkCounts(sim);
    kiv::DeviceFetcher fetcher({}, nullptr, 0);
    waits.clear();
    const auto start = Clock::now();
    if (fetcher.readBack("A:\\TREE", dir + "/fetched") != 0) return false;
    *wall = Seconds(start, Clock::now());
    uint64_t transfers = 0;
    *floor = LargestLinkSeconds(linkBefore, LinkCounts(sim), &transfers) + static_cast<double>(waits.largest()) / 1000.0;
    *perFile = static_cast<double>(transfers) / files;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.mbps = argc > 1 ? std::atof(argv[1]) : 30;
  b.latencyUs = argc > 2 ? std::atof(argv[2]) : 100;
  const long fwMib = argc > 3 ? std::atol(argv[3]) : 16;
  const int files = argc > 4 ? std::atoi(argv[4]) : 300;
  char tmpl[] = "/tmp/kivbenchjob.XXXXXX";
  b.dir = ::mkdtemp(tmpl);
  b.work = b.dir + "/work";
  b.program = b.dir + "/program";
  fs::copy(std::string(KIV_SOURCE_DIR) + "/data/program", b.program, fs::copy_options::recursive);
  Load_IniFile((b.program + "/TRAVOX.ini").c_str());
  Sys_SetClock(&WaitClock::Sleep, &WaitClock::Now, &b.waits);
  NoSettleClock appClock;
  kiv::SetClock(&appClock);
  NoView view;
  kiv::LogSink::Instance().bind(b.dir + "/DEFAULT.LOG", &view);

  // Firmware, A with files of mixed sizes in a few folders, B small.
  WriteRandom(b.work + "/fw.bin", static_cast<std::size_t>(fwMib) << 20, 1);
  std::size_t bytesA = 0;
  for (int i = 0; i < files; ++i) {
    const std::size_t size = 512u << (i % 8);  // 512 B to 64 KiB
    bytesA += size;
    WriteRandom(b.work + "/A/DIR" + std::to_string(i % 6) + "/F" + std::to_string(i) + ".BIN", size, 100 + i);
  }
  for (int i = 0; i < 4; ++i) WriteRandom(b.work + "/B/SYS/C" + std::to_string(i) + ".INI", 700, 900 + i);
  std::printf("Program All: firmware %ld MiB, A %d files (%.1f MB), B 4 files; link %.0f MB/s + %.0f us per transfer per device\n",
              fwMib, files, static_cast<double>(bytesA) / 1e6, b.mbps, b.latencyUs);

  int rc = 0;
  double one = 0;
  std::vector<int> counts{1, 8, 25};
  const bool only = argc > 5;
  if (only) {
    counts.clear();
    std::istringstream list(argv[5]);
    for (std::string n; std::getline(list, n, ',');) counts.push_back(std::max(1, std::min(25, std::atoi(n.c_str()))));
  }
  for (int devices : counts) {
    double best = 1e9, floor = 0;
    for (int t = 0; t < (devices == 25 ? 1 : 2); ++t) {
      double wall = 0, f = 0;
      if (!b.runProgramAll(devices, &wall, &f)) {
        std::fprintf(stderr, "bench_job: the run on %d device(s) failed\n", devices);
        rc = 1;
        break;
      }
      if (wall < best) best = wall, floor = f;
    }
    if (rc) break;
    if (one == 0) one = best;
    std::printf("  %2d device%s %.3f s, floor %.3f s, ratio to the floor %.3f (target <= 1.10)", devices,
                devices == 1 ? ": " : "s:", best, floor, best / floor);
    if (devices > 1 && counts.front() == 1) std::printf(", ratio to one device %.3f (target <= %s)", best / one, devices == 8 ? "1.08" : "1.20");
    std::printf("; CPU per MB moved: product %.2f ms (target <= 2.0), kivsim %.2f ms (target <= 2.5) (%.0f MB)\n",
                1000 * b.productCpu / b.movedMb, 1000 * b.simCpu / b.movedMb, b.movedMb);
  }
  // One unit with read verify: file by file (the default) and fast (images read back
  // whole), each as its time beyond the run without verify.
  if (rc == 0 && !only) {
    double wall[3] = {}, floor = 0;
    for (uint32_t verify : {0u, kiv::kVerifyFiles, kiv::kVerifyFast}) {
      if (!b.runProgramAll(1, &wall[verify], &floor, verify)) {
        std::fprintf(stderr, "bench_job: the run with verify %u failed\n", verify);
        rc = 1;
        break;
      }
    }
    if (rc == 0) {
      const double byFile = wall[1] - wall[0], fast = wall[2] - wall[0];
      std::printf("Read verify of %d + 4 files, 1 device: file by file %.3f s, fast %.3f s, fast / file by file %.3f "
                  "(target < 0.10); the unit's time without verify %.3f s, with the file-by-file verify %.3f s, "
                  "with the fast verify %.3f s\n", files, byFile, fast, fast / byFile, wall[0], wall[1], wall[2]);
    }
  }
  if (rc == 0 && !only) {
    const int small = 2000;
    double wall = 0, floor = 0, perFile = 0;
    if (b.runFetch(small, &wall, &floor, &perFile)) {
      std::printf("Fetch of %d small files (300 to 700 bytes, 20 folders): %.3f s, floor %.3f s, ratio %.3f; "
                  "%.2f transfers per file\n", small, wall, floor, wall / floor, perFile);
    } else {
      std::fprintf(stderr, "bench_job: the fetch failed\n");
      rc = 1;
    }
  }
  kiv::LogSink::Instance().unbind();
  kiv::SetClock(nullptr);
  Sys_SetClock(nullptr, nullptr, nullptr);
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  return rc;
}
