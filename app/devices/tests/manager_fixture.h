// What the tests of the device manager and of the job engine share: a loop
// dispatcher with a front end that keeps the idle flag, a recording progress bar
// and log view, and the device manager built on them with DEFAULT.LOG in the
// test's folder.
//
// Thread rule: the test thread owns the fixture and serves the loop; the front
// end's record is written on that thread only, the view may be read from any.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/devices/device_manager.h"
#include "app/devices/tests/test_jobs.h"
#include "app/log/tests/log_test_util.h"
#include "app/settings/result_codes.h"

namespace kiv::testing {

// A front end that records each idle change and every unit of the runs' events.
class IdleFrontEnd final : public FrontEnd {
 public:
  void setIdle(bool value) override { idle.push_back(value ? 1 : 0); }
  void runEvent(const Unit& unit, const RunEvent& e) override { events.push_back({unit, e}); }
  void deviceChanged(const DeviceChange& c) override { changes.push_back(c); }
  std::vector<int> idle;
  std::vector<std::pair<Unit, RunEvent>> events;
  std::vector<DeviceChange> changes;
};

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIdleFlag(1);
  }
  void TearDown() override {
    manager_.reset();
    log_.unbind();
  }

  // Binds the log to folder/DEFAULT.LOG and builds the manager with folder as its
  // program folder.
  void buildManager(const std::filesystem::path& folder) {
    ASSERT_TRUE(log_.bind((folder / "DEFAULT.LOG").string(), &view_));
    DeviceManager::Options o;
    o.dispatcher = &dispatcher_;
    o.frontEnd = &front_;
    o.progressBar = &bar_;
    o.log = &log_;
    o.programFolder = folder.string();
    ASSERT_EQ(DeviceManager::Create(o, &manager_), KIV_SUCCESS);
  }
  // The lines the log has shown.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(view_.text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  LoopDispatcher dispatcher_;
  IdleFrontEnd front_;
  RecordingBar bar_;
  RecordingView view_;
  LogSink log_;
  std::unique_ptr<DeviceManager> manager_;
};

}  // namespace kiv::testing
