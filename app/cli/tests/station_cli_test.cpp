// kivpro-cli station against kivsim: units are programmed as they arrive, a storm
// of arrivals and departures never makes a worker serve another unit, nothing
// leaks, and Ctrl-C ends with a summary per port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "app/report/run_report.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

const std::string kCli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";

std::size_t Entries(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Descriptors of a process that are sockets.
std::size_t Sockets(const std::string& proc) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += fs::read_symlink(it->path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
  }
  return n;
}

// The whole records of a report that the station may still be writing: a line
// without its line break is a record still being written.
std::vector<UnitRecord> Records(const std::string& path) {
  std::vector<UnitRecord> out;
  std::string text = testing::ReadText(path);
  const std::size_t end = text.find_last_of('\n');
  text.erase(end == std::string::npos ? 0 : end + 1);
  for (const std::string& line : testing::Lines(text)) {
    UnitRecord r;
    std::string why;
    EXPECT_TRUE(ParseJsonLine(line, &r, &why)) << why << ": " << line;
    out.push_back(r);
  }
  return out;
}

TEST(StationCommand, StormsOfArrivalsNeverCrossUnitsAndLeakNothing) {
  testing::TempDir tmp("kivstation");
  testing::Kivsim sim(tmp.path(), testing::Kivsim::Options{.devices = 0, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string report = tmp / "run.jsonl";

  testing::Child station(testing::Spawn({kCli, "--sim", sim.socket(), "station", "--mode", "all", "--verify",
                                         "--port", "KEEP*", "--port", "STRM*", "--report", report,
                                         "--program-dir", prog},
                                        tmp / "out.txt", tmp.path()));
  const pid_t pid = station.pid();
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  auto waitRecords = [&](std::size_t n) {
    for (int i = 0; i < 1200 && testing::Lines(testing::ReadText(report)).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return testing::Lines(testing::ReadText(report)).size() >= n;
  };

  // A first unit, run to its end, sets the baseline of threads and descriptors. It
  // arrives while the station may still be starting: an arrival is never missed.
  std::string bus;
  ASSERT_TRUE(sim.plug("KEEP0000"));
  ASSERT_TRUE(waitRecords(1)) << "no record of KEEP0000 within 60 s; the station printed:\n"
                              << testing::ReadText(tmp / "out.txt") << "kivsim's bus:\n"
                              << (sim.run("list", &bus), bus);
  ASSERT_TRUE(sim.unplug("KEEP0000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t threads0 = Entries(proc + "/task"), fds0 = Entries(proc + "/fd");

  // The storm: units arrive and most leave again at random moments, many in the
  // middle of their run, while four keepers are programmed to the end.
  std::mt19937 rng(14);
  std::set<std::string> present;
  std::size_t stormUnits = 0;
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(sim.plug("KEEP000" + std::to_string(k)));
  for (int i = 0; i < 200; ++i) {
    if (present.size() < 12) {
      char name[16];
      std::snprintf(name, sizeof name, "STRM%04d", i);
      ASSERT_TRUE(sim.plug(name));
      present.insert(name);
      ++stormUnits;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    if (!present.empty() && rng() % 3 != 0) {
      auto it = present.begin();
      std::advance(it, static_cast<long>(rng() % present.size()));
      ASSERT_TRUE(sim.unplug(*it));
      present.erase(it);
    }
  }
  for (const std::string& name : present) ASSERT_TRUE(sim.unplug(name));

  // Every unit that arrived has its one record; the keepers passed.
  std::map<std::string, std::vector<UnitRecord>> byUnit;
  for (int i = 0; i < 600; ++i) {
    byUnit.clear();
    for (const UnitRecord& r : Records(report)) byUnit[r.deviceName].push_back(r);
    bool keepersDone = true;
    for (int k = 1; k <= 4; ++k) keepersDone = keepersDone && byUnit.count("KEEP000" + std::to_string(k));
    if (keepersDone && byUnit.size() >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int k = 0; k <= 4; ++k) {
    const std::string name = "KEEP000" + std::to_string(k);
    ASSERT_EQ(byUnit[name].size(), 1u) << name;
    EXPECT_EQ(byUnit[name][0].resultCode, 0) << name << " " << byUnit[name][0].resultName;
  }
  for (const auto& [name, runs] : byUnit) {
    EXPECT_EQ(runs.size(), 1u) << name << " " << testing::Shell("grep -v '^\\[Dev' '" + (tmp / "out.txt") + "' | tail -n 30");
    EXPECT_TRUE(name.rfind("KEEP", 0) == 0 || name.rfind("STRM", 0) == 0) << name;
  }

  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(sim.unplug("KEEP000" + std::to_string(k)));

  // With every unit gone and every run ended, nothing is left over: no thread, and
  // exactly the descriptors of the baseline, when one unit had come and gone. Of the
  // connections to kivsim only the one carrying hotplug events stays; those of a
  // device (its claim, its pipes' connections kept for reuse) end with its removal.
  std::size_t threads = 0, fds = 0;
  for (int i = 0; i < 600; ++i) {
    threads = Entries(proc + "/task");
    fds = Entries(proc + "/fd");
    if (threads <= threads0 && fds <= fds0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(threads, threads0) << "after " << stormUnits << " storm units";
  EXPECT_EQ(fds, fds0) << testing::Shell("ls -l " + proc + "/fd");
  EXPECT_EQ(Sockets(proc), 1u) << testing::Shell("ls -l " + proc + "/fd");

  ::kill(pid, SIGINT);
  const int status = station.wait();
  const std::string out = testing::ReadText(tmp / "out.txt");
  EXPECT_TRUE(status == 0 || status == 1) << out;
  EXPECT_NE(out.find("Summary per port:\n  KEEP0000: 1 passed, 0 failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  KEEP0004: 1 passed, 0 failed\n"), std::string::npos) << out;
  // Once the station has ended, the report holds whole records only.
  const std::string written = testing::ReadText(report);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(Records(report).size(), testing::Lines(written).size());

  // Each keeper holds its own content: read back by another process once the station,
  // which held the devices, has ended (a device serves one process at a time). The
  // keepers come back with what they hold.
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(sim.plug("KEEP000" + std::to_string(k)));
  for (int k = 1; k <= 4; ++k) {
    const std::string name = "KEEP000" + std::to_string(k);
    int status = -1;
    const std::string listed = testing::Shell("'" + kCli + "' --sim '" + sim.socket() + "' devices --port " + name, &status);
    ASSERT_EQ(status, 0) << listed;
    const std::string index = listed.substr(0, listed.find(' '));
    const std::string got = tmp / ("got" + std::to_string(k));
    const std::string cmd = "'" + kCli + "' --sim '" + sim.socket() + "' device --family '" + prog +
                            "/TRAVOX.ini' --index " + index + " ";
    testing::Shell(cmd + "isp '" + prog + "/kv100_isp.bin'");
    testing::Shell(cmd + "mount");
    const std::string out = testing::Shell(cmd + "get 'A:\\readme.txt' '" + got + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(testing::ReadText(got), testing::ReadText(tmp / "work/A/readme.txt")) << name;
  }

  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(sim.unplug("KEEP000" + std::to_string(k)));
}

// A unit is programmed once per arrival: an arrival notice for a unit that is
// present and has had its run (kivsim went away and came back, as a bus whose
// departures the host never heard of) starts no second run.
TEST(StationCommand, ASecondArrivalNoticeForAServedUnitStartsNoRun) {
  testing::TempDir tmp("kivstation");
  // An ISP core resident on the units: no wait for a core to start.
  const testing::Kivsim::Options bus{.devices = 0, .args = {"--reset-delay", "0", "--boot-method", "3"}};
  auto sim = std::make_unique<testing::Kivsim>(tmp.path(), bus);
  ASSERT_TRUE(sim->ok());
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string report = tmp / "run.jsonl";
  testing::Child station(testing::Spawn({kCli, "--sim", sim->socket(), "station", "--mode", "all", "--no-verify",
                                         "--report", report, "--program-dir", prog},
                                        tmp / "out.txt", tmp.path()));
  ASSERT_GT(station.pid(), 0);
  auto waitRecords = [&](std::size_t n) {
    for (int i = 0; i < 1200 && Records(report).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Records(report).size() >= n;
  };
  ASSERT_TRUE(sim->plug("UNIT0001"));
  ASSERT_TRUE(waitRecords(1)) << testing::ReadText(tmp / "out.txt");

  // A new kivsim on the same socket; the station's event link tries again every
  // 200 ms and finds it.
  sim.reset();
  sim = std::make_unique<testing::Kivsim>(tmp.path(), bus);
  ASSERT_TRUE(sim->ok());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(sim->plug("PROBE001"));  // its run says the station hears this kivsim
  ASSERT_TRUE(waitRecords(2)) << testing::ReadText(tmp / "out.txt");
  ASSERT_TRUE(sim->plug("UNIT0001"));  // the second notice
  ASSERT_TRUE(sim->plug("LAST0001"));  // its run starts after the notice was taken
  ASSERT_TRUE(waitRecords(3)) << testing::ReadText(tmp / "out.txt");

  ::kill(station.pid(), SIGINT);
  EXPECT_EQ(station.wait(), 0);
  const std::string out = testing::ReadText(tmp / "out.txt");
  EXPECT_NE(out.find("  UNIT0001: 1 passed, 0 failed\n"), std::string::npos) << out;
  std::size_t unitRuns = 0;
  for (const UnitRecord& r : Records(report)) unitRuns += r.deviceName == "UNIT0001" ? 1 : 0;
  EXPECT_EQ(unitRuns, 1u);
}

}  // namespace
}  // namespace kiv
