// The device manager against kivsim, through the real link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/devices/tests/manager_fixture.h"
#include "testing/sim_session.h"
#include "travox.h"

namespace kiv {
namespace {

// Each step asks the device whether it is idle over the link and reports a line
// and a step. pauseIndex pauses that device's run after pauseAfter steps until
// resume().
class IdleCheckJob final : public Job {
 public:
  explicit IdleCheckJob(uint32_t steps) : steps_(steps) {}
  int32_t run(uint32_t device) override {
    for (uint32_t s = 0; s < steps_; ++s) {
      if (device == pauseIndex && s == pauseAfter) waitResumed();
      if (Check_FW_Idle(device) != TRAVOX_OK) return KIV_ERR_FAILED;
      std::string text = "Check Idle " + std::to_string(s) + " -- SUCCESS --";
      ReportProgressLine(device, text.c_str());
      ReportProgressStep(device);
    }
    if (device == verifyIndex) ReportVerifyErrors(device, {"A:\\RES\\ONE.BIN", "B:\\TWO.BIN"});
    return KIV_SUCCESS;
  }
  uint32_t stepsPerDevice() const override { return steps_; }
  void requestStop(uint32_t) override { resume(); }

  void resume() {
    std::lock_guard<std::mutex> lock(mu_);
    resumed_ = true;
    cv_.notify_all();
  }
  bool paused() {
    std::lock_guard<std::mutex> lock(mu_);
    return paused_;
  }

  uint32_t pauseIndex = kNoDevice;
  uint32_t pauseAfter = 0;
  uint32_t verifyIndex = kNoDevice;

 private:
  void waitResumed() {
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    cv_.wait(lock, [&] { return resumed_; });
  }
  const uint32_t steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool resumed_ = false;
};

class DeviceManagerSim : public testing::ManagerFixture {
 protected:

  void startBus(int devices) {
    bus_ = std::make_unique<testing::Kivsim>(tmp_.path(), devices);
    ASSERT_TRUE(bus_->ok());
    ASSERT_TRUE(testing::UseSimulator(*bus_));
  }
  void build() { buildManager(dir_); }
  std::size_t count(const std::string& line) const {
    auto l = lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  // Serves the loop until pred holds (kivsim's events arrive asynchronously).
  void serveUntil(const std::function<bool()>& pred) {
    ASSERT_TRUE(dispatcher_.runUntil(pred, std::chrono::steady_clock::now() + std::chrono::seconds(60)))
        << view_.text();
  }
  std::string nameOfIndex(int32_t index) {
    uint8_t name[8];
    EXPECT_EQ(Sys_GetDevNmESCById(index, name), 1);
    return std::string(reinterpret_cast<char*>(name), 8);
  }

  testing::TempDir tmp_{"kivdm"};
  const std::filesystem::path dir_ = tmp_.path();
  std::unique_ptr<testing::Kivsim> bus_;
  testing::ScopedVirtualClock clock_;
};

// Numbers follow arrival order, survive a replug and a restart; a device plugged
// in before the period stays undefined.
TEST_F(DeviceManagerSim, DetectionNumbersDevicesAndDevInfoSurvivesARestart) {
  startBus(1);  // plugged in before detection
  build();
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const std::string early = nameOfIndex(0);

  // The link starts following kivsim's events when the first hook is set, from
  // a moment we cannot see. Plug and unplug a spare device until both events of
  // one round arrive: from then on no event of the period can be missed.
  std::atomic<int> seen{0};
  int probe = 0;
  dispatcher_.attach(&probe);
  auto counting = DeviceEventSource::Subscribe(dispatcher_, &probe, [&](const DeviceChange&) { ++seen; });
  auto waitSeen = [&](int n) {
    return dispatcher_.runUntil([&] { return seen.load() >= n; },
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
  };
  bool following = false;
  for (int round = 0; round < 100 && !following; ++round) {
    const int before = seen.load();
    const std::string spare = "SPARE" + std::to_string(100 + round);
    ASSERT_TRUE(bus_->plug(spare));
    waitSeen(before + 1);
    ASSERT_TRUE(bus_->unplug(spare));
    following = waitSeen(before + 2) && seen.load() == before + 2;
  }
  ASSERT_TRUE(following);
  counting.reset();
  dispatcher_.detach(&probe);
  EXPECT_TRUE(lines().empty()) << "outside detection, arrivals are not numbered";

  manager_->beginDetection();
  ASSERT_TRUE(bus_->plug("UNITAAAA"));
  ASSERT_TRUE(bus_->plug("UNITBBBB"));
  ASSERT_TRUE(bus_->unplug("UNITAAAA"));
  ASSERT_TRUE(bus_->plug("UNITAAAA"));
  ASSERT_TRUE(bus_->unplug(early));
  serveUntil([&] { return lines().size() >= 5; });
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[Dev NO.0]: Detected ! ",
                         "[Dev NO.1]: Detected ! ",
                         "[Dev NO.0]: Removed ! ",
                         "[Dev NO.0]: Detected ! ",
                         "[Dev NO.Undefined]: Removed ! ",
                     }));
  manager_->endDetection();
  manager_.reset();
  ASSERT_EQ(std::filesystem::file_size(dir_ / kDevInfoName), 12u + 2 * 8);

  build();
  ASSERT_EQ(manager_->devices().size(), 2u);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  std::map<std::string, uint32_t> numbers;
  for (uint32_t i = 0; Sys_ChkDevValide(i); ++i) numbers[nameOfIndex(static_cast<int32_t>(i))] = manager_->numberOfIndex(i);
  EXPECT_EQ(numbers, (std::map<std::string, uint32_t>{{"UNITAAAA", 0}, {"UNITBBBB", 1}}));
  EXPECT_EQ(manager_->indexOfNumber(2), kNoDevice);
}

TEST_F(DeviceManagerSim, StartsThatCannotRun) {
  startBus(0);
  build();
  IdleCheckJob job(1);
  EXPECT_EQ(manager_->startOnAll(nullptr), MB_ERR_ISP_WRK_ILLEGAL);
  EXPECT_EQ(manager_->startOnOne(nullptr, 0), MB_ERR_ISP_WRK_ILLEGAL);
  EXPECT_TRUE(front_.idle.empty());

  EXPECT_EQ(manager_->startOnAll(&job), MB_ERR_NO_DEV_DETECTED);
  EXPECT_EQ(manager_->startOnOne(&job, 0), MB_ERR_NO_DEV_DETECTED);
  EXPECT_EQ(manager_->startOnOne(&job, 3), MB_ERR_NO_DEV_DETECTED);
  EXPECT_EQ(front_.idle, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(IdleFlag(), 1);

  SetIdleFlag(0);  // a job is running
  front_.idle.clear();
  EXPECT_EQ(manager_->startOnAll(&job), KIV_ERR_MUTEX);
  EXPECT_EQ(manager_->startOnOne(&job, 0), KIV_ERR_MUTEX);
  EXPECT_TRUE(front_.idle.empty()) << "the controls stay as they are";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "No Device Detected ! ",
                         "No Device Detected ! ",
                         "This device is not exist ! ",
                         "Please do it after the pre-function been finished ! ",
                         "Please do it after the pre-function been finished ! ",
                     }));
  EXPECT_EQ(manager_->threads().slotCount(), 0u);
}

// 25 devices at once: every report arrives exactly once and in order per device,
// the last result re-enables the controls once, and a second run reuses the slots.
TEST_F(DeviceManagerSim, TwentyFiveDevicesReportEverythingOnceInOrder) {
  startBus(25);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  // Learnt numbers in reverse order of the enumeration, so number and index differ.
  DeviceList learnt;
  for (int32_t i = 24; i >= 0; --i) {
    std::string n = nameOfIndex(i);
    DeviceName name;
    std::copy(n.begin(), n.end(), name.begin());
    learnt.add(name);
  }
  ASSERT_TRUE(learnt.save((dir_ / kDevInfoName).string()));
  build();

  constexpr uint32_t kSteps = 8;
  for (int round = 0; round < 2; ++round) {
    IdleCheckJob job(kSteps);
    job.verifyIndex = 3;
    front_.idle.clear();
    bar_.positions.clear();
    clock_->clear();
    view_.clear();
    ASSERT_EQ(manager_->startOnAll(&job), KIV_SUCCESS);
    serveUntil([&] { return front_.idle.size() == 2; });
    dispatcher_.processPending();
    EXPECT_EQ(front_.idle, (std::vector<int>{0, 1}));
    EXPECT_EQ(manager_->threads().slotCount(), 25u);

    auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front(), "25 devices Detected ! ");
    std::map<int, std::vector<std::string>> perDevice;
    for (const std::string& line : l) {
      int n = -1;
      if (std::sscanf(line.c_str(), "[Dev NO.%d]", &n) == 1) {
        perDevice[n].push_back(line.substr(line.find(']') + 1));
      } else if (line.rfind(" \t", 0) == 0) {
        perDevice[-2].push_back(line);  // verify error texts
      }
    }
    ASSERT_EQ(perDevice.size(), 26u);
    for (int n = 0; n < 25; ++n) {
      std::vector<std::string> expected;
      for (uint32_t s = 0; s < kSteps; ++s) expected.push_back(": Check Idle " + std::to_string(s) + " -- SUCCESS -- ");
      if (n == 24 - 3) expected.push_back("Read verify error: ");
      expected.push_back(" -- SUCCESS -- ! ");
      EXPECT_EQ(perDevice[n], expected) << "device number " << n;
    }
    EXPECT_EQ(perDevice[-2], (std::vector<std::string>{" \tA:\\RES\\ONE.BIN ", " \tB:\\TWO.BIN "}));

    // 25 x 8 steps of 20000 / 25 / 8 = 100 fill the bar; it is reset at the end.
    EXPECT_EQ(*std::max_element(bar_.positions.begin(), bar_.positions.end()), 20000u);
    EXPECT_EQ(bar_.positions.back(), 0u);
    auto sleeps = clock_->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100u), 25);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 500u), 1);
    // The waits after each result are the workers': the thread that handles the
    // results (the UI thread in the desktop program) never sleeps on them.
    EXPECT_EQ(clock_->sleepsOn(std::this_thread::get_id()), 0u);
  }
  std::string file = testing::ReadFile((dir_ / "DEFAULT.LOG").string());
  EXPECT_NE(file.find("[Dev NO.0] -- SUCCESS -- ! \r\n"), std::string::npos);
}

// A device pulled out in the middle of its run ends with an error; the others
// finish, and the controls come back once all have reported.
TEST_F(DeviceManagerSim, UnpluggedDeviceFailsWhileTheOthersFinish) {
  startBus(4);
  build();
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  const std::string victim = nameOfIndex(2);
  IdleCheckJob job(5);
  job.pauseIndex = 2;
  job.pauseAfter = 2;
  ASSERT_EQ(manager_->startOnAll(&job), KIV_SUCCESS);
  serveUntil([&] { return job.paused(); });
  ASSERT_TRUE(bus_->unplug(victim));
  job.resume();
  serveUntil([&] { return front_.idle.size() == 2; });
  dispatcher_.processPending();
  EXPECT_EQ(count("[Dev NO.Undefined] -- SUCCESS -- ! "), 3u);
  EXPECT_EQ(count("[Dev NO.Undefined] -- FAIL -- "), 1u);
  EXPECT_EQ(count("KIV_ERR_FAILED(57) -- !  "), 1u);
  EXPECT_EQ(count("[Dev NO.Undefined]: Check Idle 1 -- SUCCESS -- "), 4u);
  EXPECT_EQ(count("[Dev NO.Undefined]: Check Idle 2 -- SUCCESS -- "), 3u);
  EXPECT_EQ(front_.idle, (std::vector<int>{0, 1}));
}

// Start on one device: the transfer job runs on the device of learnt number 0.
TEST_F(DeviceManagerSim, StartOnOneRunsOnTheLearntDevice) {
  startBus(3);
  ASSERT_EQ(Sys_EnumDevice(), TRAVOX_OK);
  DeviceList learnt;
  DeviceName gone;
  gone.fill('Z');
  learnt.add(gone);  // number 0 is not attached: the next number is taken
  std::string n = nameOfIndex(1);
  DeviceName name;
  std::copy(n.begin(), n.end(), name.begin());
  learnt.add(name);
  ASSERT_TRUE(learnt.save((dir_ / kDevInfoName).string()));
  build();
  IdleCheckJob job(2);
  ASSERT_EQ(manager_->startOnOne(&job, 0), KIV_SUCCESS);
  serveUntil([&] { return front_.idle.size() == 2; });
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Dev NO.1]: Check Idle 0 -- SUCCESS -- ",
                                               "[Dev NO.1]: Check Idle 1 -- SUCCESS -- ",
                                               "[Dev NO.1] -- SUCCESS -- ! "}));
  EXPECT_EQ(manager_->threads().slotCount(), 1u);
  ASSERT_NE(manager_->threads().slot(1), nullptr);
  EXPECT_EQ(bar_.positions.back(), 0u);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Closing the manager while runs go on asks them to stop and waits for them,
// even when their reports can no longer be delivered; the numbers are saved.
TEST_F(DeviceManagerSim, ClosingDuringARunEndsItWithoutHanging) {
  startBus(3);
  build();
  IdleCheckJob job(4);
  job.pauseIndex = 1;
  job.pauseAfter = 1;
  ASSERT_EQ(manager_->startOnAll(&job), KIV_SUCCESS);
  serveUntil([&] { return job.paused(); });
  manager_.reset();
  EXPECT_TRUE(std::filesystem::exists(dir_ / kDevInfoName));
  EXPECT_EQ(dispatcher_.processPending(), 0u) << "reports for a closed manager are dropped";
}

}  // namespace
}  // namespace kiv
