// The port filter: what it reads from an interface path, which devices it takes,
// and the device manager and kivpro-cli devices working on those only.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/devices/port_filter.h"
#include "app/devices/tests/manager_fixture.h"
#include "testing/kivsim.h"
#include "testing/sim_session.h"

namespace kiv {
namespace {

// From this path the tests read the name "3-1.4___" and the port text "3-1.4", the last two
// '#'-separated parts.
const std::string kUsb = "\\\\?\\usb#vid_1209&pid_0001#usbport#3-1.4___#3-1.4";
// The same layout with a longer port text: name "~0c1d2e3", port "3-1.4.2.1.3".
const std::string kUsbLong = "\\\\?\\usb#vid_1209&pid_0001#usbport#~0c1d2e3#3-1.4.2.1.3";
// Here the expected name is LINEA001 and the port text is empty.
const std::string kSim = "\\\\?\\kivsim#vid_1209&pid_0001#port&LINEA001#{cb519fa1-e908-11d2-aadd-0060673487b7}";

TEST(PortFilter, ReadsNameAndPortTextOfAPath) {
  struct Case {
    std::string path, name, port;
  } cases[] = {
      {kUsb, "3-1.4___", "3-1.4"},
      {kUsbLong, "~0c1d2e3", "3-1.4.2.1.3"},
      {kSim, "LINEA001", ""},
      {"\\\\?\\usb#short", "", ""},
      {"", "", ""},
  };
  // A path with too few '#' parts, or an empty one, gives an empty name and an empty port text.
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceNameOfPath(c.path), c.name) << c.path;
    EXPECT_EQ(PortTextOfPath(c.path), c.port) << c.path;
  }
}

// An empty pattern list takes any path; a pattern must match the whole name or the whole port
// text, so "3-1.4" does not take a deeper port such as "3-1.4.2.1.3".
TEST(PortFilter, GlobsOnNameOrPortAndTellsUnusedPatterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool taken;
  } cases[] = {
      {{}, kUsb, true},
      {{"3-1.4"}, kUsb, true},             // the port text
      {{"3-1.4___"}, kUsb, true},          // the name
      {{"3-1.*"}, kUsbLong, true},         // a glob over the port text
      {{"3-1.4"}, kUsbLong, false},        // a hub further down is another port
      {{"3-1.[23]", "LINEA*"}, kSim, true},
      {{"LINEB*"}, kSim, false},
      {{"*"}, "", false},                  // nothing to match
  };
  for (const Case& c : cases) {
    PortFilter f(c.patterns);
    EXPECT_EQ(f.matches(c.path), c.taken) << c.path;
  }
  // unused() lists, in the order given, the patterns that have matched no path so far. kSim uses
  // both LINEA* and *001, which leaves "3-1.4" and "9-*"; kUsb then uses "3-1.4".
  PortFilter f({"LINEA*", "3-1.4", "9-*", "*001"});
  f.matches(kSim);  // both LINEA* and *001 match it
  EXPECT_EQ(f.unused(), (std::vector<std::string>{"3-1.4", "9-*"}));
  f.matches(kUsb);
  EXPECT_EQ(f.unused(), (std::vector<std::string>{"9-*"}));
}

// Plugs LINEA001, LINEB001 and LINEA002 in that order, which the batch test relies on as device
// indices 0, 1 and 2.
class PortFilterSim : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ManagerFixture::SetUp();
    ASSERT_TRUE(bus_.ok());
    // The library is pointed at this bus before the devices are plugged and the manager is built.
    ASSERT_TRUE(testing::UseSimulator(bus_));
    for (const char* name : {"LINEA001", "LINEB001", "LINEA002"}) ASSERT_TRUE(bus_.plug(name));
    buildManager(dir_);
  }

  // tmp_ is declared before bus_ because bus_'s initializer reads tmp_.path(), and members are
  // initialized in declaration order.
  testing::TempDir tmp_{"kivport"};
  std::filesystem::path dir_;
  testing::Kivsim bus_{tmp_.path(), 0};
  testing::ScopedVirtualClock clock_;
};

TEST_F(PortFilterSim, ABatchRunTakesOnlyTheFilteredDevices) {
  // LINEA* takes indices 0 and 2. CodeJob(100) returns 100 + index, so the log must show 100 and
  // 102 but not 101.
  PortFilter filter({"LINEA*"});
  manager_->setPortFilter(&filter);
  testing::CodeJob job(100);
  ASSERT_EQ(manager_->startOnAll(&job), KIV_SUCCESS);
  // Serves the loop on the test thread, which also runs the manager's reports, for at most 60
  // seconds.
  ASSERT_TRUE(dispatcher_.runUntil([&] { return IdleFlag() == 1; },
                                   std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(job.runs(), 2);
  std::vector<std::string> l = lines();
  // One header line and two result lines, one for each filtered device.
  ASSERT_EQ(l.size(), 3u) << view_.text();
  EXPECT_EQ(l[0], "2 devices Detected ! ");
  // Indices 0 and 2 ran (codes 100 and 102); index 1 (LINEB001) did not.
  EXPECT_NE(view_.text().find("Return Value 100 "), std::string::npos) << view_.text();
  EXPECT_NE(view_.text().find("Return Value 102 "), std::string::npos) << view_.text();
  EXPECT_EQ(view_.text().find("Return Value 101 "), std::string::npos) << view_.text();

  // A pattern that takes no attached device makes startOnAll fail at once, log "No Device Detected
  // ! " and leave the idle flag at 1.
  PortFilter none({"9-*"});
  manager_->setPortFilter(&none);
  EXPECT_EQ(manager_->startOnAll(&job), MB_ERR_NO_DEV_DETECTED);
  EXPECT_EQ(lines().back(), "No Device Detected ! ");
  EXPECT_EQ(IdleFlag(), 1);
}

TEST_F(PortFilterSim, DetectionNumbersOnlyTheFilteredDevices) {
  PortFilter filter({"LINEB*"});
  manager_->setPortFilter(&filter);
  // Between beginDetection and endDetection only LINEB001 passes the filter, so LINEA001's arrival
  // and departure log nothing and the single kept device is numbered 0.
  manager_->beginDetection();
  manager_->deviceChange(Arrived{kSim});  // LINEA001
  manager_->deviceChange(Arrived{"\\\\?\\kivsim#vid_1209&pid_0001#port&LINEB001#{x}"});
  manager_->deviceChange(Left{kSim});
  manager_->endDetection();
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Dev NO.0]: Detected ! "}));
  EXPECT_EQ(manager_->devices().size(), 1u);
}

TEST_F(PortFilterSim, DevicesCommandListsMatchesAndNamesUnusedPatterns) {
  // Runs the built CLI as a child process through the shell, with stdout and stderr redirected to
  // files in the test folder.
  const std::string cli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";
  const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
  auto run = [&](const std::string& ports) {
    std::string cmd = cli + " --sim '" + bus_.socket() + "' devices --family '" + testing::SampleFamily() + "' " +
                      ports + " >'" + out + "' 2>'" + err + "'";
    int status = std::system(cmd.c_str());
    // The exit code, or -1 when the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // '3-1.*' matches no simulated device; that only warns on stderr, and the command still exits 0.
  EXPECT_EQ(run("--port 'LINEA*' --port '3-1.*'"), 0);
  std::string listed = testing::ReadFile(out);
  EXPECT_NE(listed.find(" LINEA001 "), std::string::npos) << listed;
  EXPECT_NE(listed.find(" LINEA002 "), std::string::npos) << listed;
  EXPECT_EQ(listed.find("LINEB001"), std::string::npos) << listed;
  EXPECT_EQ(testing::ReadFile(err), "kivpro-cli: --port '3-1.*' matches no attached device\n");
  // When nothing is listed the command exits with 3 and reports on stderr.
  EXPECT_EQ(run("--port=NOPE"), 3);  // nothing listed: no device
  EXPECT_EQ(testing::ReadFile(out), "");
  EXPECT_EQ(testing::ReadFile(err),
            "kivpro-cli: --port 'NOPE' matches no attached device\nkivpro-cli: no devices found\n");
}

}  // namespace
}  // namespace kiv
