// A run of the job engine against kivsim through the real libtravox: a bus of
// simulated devices, the settings of the sample family over a copy of the sample
// working folder, the device manager with its dispatcher, and a page that
// answers the job's questions from a script.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/tests/manager_fixture.h"
#include "app/job/front_end.h"
#include "app/job/programming_job.h"
#include "testing/kivsim.h"
#include "testing/sim_session.h"
#include "testing/virtual_clock.h"
#include "travox.h"

namespace kiv {
// A scripted Yes to a Yes/No question (anything else is No).
inline constexpr int64_t kAnswerYes = 1;
}  // namespace kiv

namespace kiv::testing {

namespace fs = std::filesystem;

// The page of a front end: answers questions from a script and records what it
// is asked and told, by name ("askYesNo", "askReplace", "rsvTreeFilled",
// "refreshRsvTree", "refreshWorkTree", "showRsvInfo").
class ScriptedPage final : public JobPage {
 public:
  bool askYesNo(const std::string& question) override { return answer("askYesNo", question, 0) == kAnswerYes; }
  ReplaceAnswer askReplace(const std::string& name) override {
    return static_cast<ReplaceAnswer>(answer("askReplace", name, REPLACE_NO));
  }
  void rsvTreeFilled() override { note("rsvTreeFilled"); }
  void refreshRsvTree(uint32_t) override { note("refreshRsvTree"); }
  void refreshWorkTree() override { note("refreshWorkTree"); }
  void showRsvInfo(const RsvLayout&) override { note("showRsvInfo"); }

  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> questions;
  std::deque<int64_t> answers;

 private:
  void note(const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(what);
  }
  int64_t answer(const char* what, const std::string& text, int64_t none) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(what);
    questions.push_back(text);
    if (answers.empty()) return none;
    const int64_t a = answers.front();
    answers.pop_front();
    return a;
  }
};

class JobSim : public ManagerFixture {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivjob_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ManagerFixture::SetUp();
    dispatcher_.attach(&page_);
    // The sample family's settings over a copy of the sample working folder.
    reader_.setPaths(&settings_, std::string(KIV_SOURCE_DIR) + "/data/program");
    reader_.readRsvSettings();
    ASSERT_EQ(reader_.readMainSettings(), KIV_SUCCESS);
    reader_.readPlatformMap();
    work_ = (dir_ / "work").string();
    fs::copy(std::string(KIV_SOURCE_DIR) + "/data/work", work_, fs::copy_options::recursive);
    settings_.workingPath = work_;
    settings_.fwPath = work_ + "/fw.bin";
    settings_.fwReadVerify = 0;
    settings_.createUserFolders = 0;
  }
  void TearDown() override {
    manager_.reset();
    dispatcher_.detach(&page_);
    ManagerFixture::TearDown();
    fs::remove_all(dir_);
  }

  void startBus(unsigned devices) {
    session_.start(static_cast<int>(devices), SimOptions::Firmware());
    ASSERT_TRUE(session_.sim().ok());
    buildManager(dir_);
  }
  // A kivsim control command: 0 when it succeeded.
  int admin(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return session_.sim().run(line);
  }

  JobFrontEnd page() { return {&dispatcher_, &page_}; }

  // Follows the simulator's transfer trace from now on.
  void traceOn() { session_.traceOn(); }
  // Trace lines since the last call, once a line of the command `until` shows.
  std::vector<std::string> traceLines(const std::string& until) {
    auto lines = session_.trace().waitForText("\"command\":\"" + until + "\"");
    session_.trace().mark();
    return lines;
  }
  static std::string TraceField(const std::string& line, const std::string& key) { return Field(line, key); }

  // Runs the job on every device and serves the loop until every run has been
  // reported; the log lines of the run.
  // A programming job gets the fixture's mode and selection as its request; any
  // job takes its request for the run.
  void prepare(Job& job) {
    if (auto* pj = dynamic_cast<ProgrammingJob*>(&job)) pj->setRequest({modeBlock_, selection_});
    if (auto* dj = dynamic_cast<DeviceJob*>(&job)) dj->prepareRun();
  }
  std::vector<std::string> runOnAll(Job& job) {
    view_.clear();
    prepare(job);
    const int32_t rc = manager_->startOnAll(&job);
    EXPECT_EQ(rc, KIV_SUCCESS);
    if (rc == KIV_SUCCESS) serveUntilIdle();
    return lines();
  }
  std::vector<std::string> runOnOne(Job& job, uint32_t deviceNumber = 0) {
    view_.clear();
    prepare(job);
    const int32_t rc = manager_->startOnOne(&job, deviceNumber);
    EXPECT_EQ(rc, KIV_SUCCESS);
    if (rc == KIV_SUCCESS) serveUntilIdle();
    return lines();
  }
  void serveUntilIdle() {
    EXPECT_TRUE(dispatcher_.runUntil([&] { return IdleFlag() == 1; },
                                     std::chrono::steady_clock::now() + std::chrono::seconds(240)))
        << view_.text();
    dispatcher_.processPending();
  }
  // The lines of one device, its "[Dev NO.n]: " prefix removed.
  static std::vector<std::string> Of(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : all) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // A device file's content, read through the library after a run.
  std::string deviceFile(unsigned device, const std::string& devicePath) {
    const std::string out = (dir_ / ("fetched_" + std::to_string(fetches_++))).string();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int32_t percent = 0;
    const int rc = GetBulkDataFromFW(reinterpret_cast<const uint8_t*>(devicePath.c_str()),
                                     static_cast<uint32_t>(devicePath.size() + 1), fd, &percent, device);
    ::close(fd);
    return rc == TRAVOX_OK ? ReadFile(out) : "<missing>";
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string Pattern(std::size_t n, uint32_t salt) {
    std::string b(n, '\0');
    for (auto& x : b) x = static_cast<char>((salt = salt * 1103515245u + 12345u) >> 16);
    return b;
  }

  fs::path dir_;
  std::string work_;
  SimSession session_;
  ScriptedPage page_;
  VirtualClock* const clock_ = &session_.clock;  // the process clock once the bus runs
  SettingsRecord settings_;
  SettingsReader reader_;
  ModeBlock modeBlock_;
  SelectionList selection_;
  int fetches_ = 0;
};

}  // namespace kiv::testing
