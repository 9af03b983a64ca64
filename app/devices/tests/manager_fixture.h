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
#include "app/devices/messages.h"
#include "app/devices/tests/test_jobs.h"
#include "app/log/tests/log_test_util.h"
#include "app/settings/result_codes.h"

namespace kiv::testing {

// The front end's side of MSG_SET_IDLE: keeps the idle flag and records each value.
class IdleFrontEnd final : public Receiver {
 public:
  int64_t handle(const Message& msg) override {
    if (msg.id == MSG_SET_IDLE) {
      idle.push_back(static_cast<int>(msg.wParam & 0xffff));
      SetIdleFlag(idle.back());
    }
    return 0;
  }
  std::vector<int> idle;
};

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIdleFlag(1);
    dispatcher_.attach(&front_);
  }
  void TearDown() override {
    manager_.reset();
    dispatcher_.detach(&front_);
    log_.unbind();
  }

  // Binds the log to folder/DEFAULT.LOG and builds the manager with folder as its
  // program folder.
  void buildManager(const std::filesystem::path& folder) {
    ASSERT_TRUE(log_.bind((folder / "DEFAULT.LOG").string(), &view_));
    DeviceManagerWindow::Options o;
    o.dispatcher = &dispatcher_;
    o.parent = &front_;
    o.progressBar = &bar_;
    o.log = &log_;
    o.programFolder = folder.string();
    ASSERT_EQ(DeviceManagerWindow::Create(o, &manager_), KIV_SUCCESS);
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
  std::unique_ptr<DeviceManagerWindow> manager_;
};

}  // namespace kiv::testing
