// kivpro-cli doctor as an operator runs it, against USB trees emulated under
// umockdev: the child process runs under the same preload library and testbed
// ($UMOCKDEV_DIR), so its /sys and /dev are the tree's. The udev rules, groups and
// user are this machine's; what the tree decides is checked exactly, and the exit
// status against the checks' verdicts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/doctor/tests/usb_tree.h"
#include "testing/kivsim.h"

namespace {

using kiv::testing::TempDir;
using kivtest::UsbTree;

const std::string kCli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";

struct Outcome {
  int status = -1;
  std::string out;
};

class DoctorCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child is built with ASan under the preload library too.
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    unsetenv("TRAVOX_TRANSPORT");
    // sysfs whether or not this machine runs udev: the discovery check is then the tree's.
    setenv("TRAVOX_USB_DISCOVERY", "sysfs", 1);
    program_ = kiv::testing::CopyProgramFolder(dir_.path());
    tree_.write("/sys/module/usbcore/parameters/usbfs_memory_mb", "16\n");
  }

  Outcome Doctor(std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "doctor"});
    Outcome o;
    o.status = kiv::testing::Wait(kiv::testing::Spawn(args, dir_ / "out"));
    o.out = kiv::testing::ReadText(dir_ / "out");
    return o;
  }

  UsbTree tree_;
  TempDir dir_{"kivdoctor"};
  std::string program_;
};

// The --json checks by name, and the exit status they make.
TEST_F(DoctorCli, ChecksTheUnitsOfTheProgramFolderFamily) {
  tree_.plug("1-1", 0x1209, 0x0001);
  tree_.plug("1-2.4", 0x1209, 0x0001);
  tree_.plug("1-3", 0x046d, 0xc52b, {});

  Outcome o = Doctor({"--program-dir", program_, "--json"});
  const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << o.out;
  std::vector<std::string> names;
  bool allOk = true;
  std::map<std::string, nlohmann::json> by;
  for (const auto& c : j["checks"]) {
    names.push_back(c["name"]);
    allOk = allOk && c["ok"].get<bool>();
    by[c["name"]] = c;
    EXPECT_EQ(c["fix"].get<std::string>().empty(), c["ok"].get<bool>()) << c.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"devices", "nodes", "udev-rule", "group", "driver", "usbfs", "discovery"}));
  EXPECT_EQ(o.status, allOk ? 0 : 1) << o.out;
  EXPECT_EQ(by["devices"]["text"], "1-1 (1209:0001), 1-2.4 (1209:0001)");
  // The tree's nodes belong to this user (0644 from the test's umask at most): readable and writable.
  EXPECT_EQ(by["nodes"]["ok"], true) << by["nodes"].dump();
  EXPECT_EQ(by["driver"]["text"], "no kernel driver on the vendor interface");
  EXPECT_EQ(by["usbfs"]["text"], "limit 16 MiB holds 2 units of 512 KiB");
  EXPECT_EQ(by["discovery"]["text"].get<std::string>().rfind("sysfs: TRAVOX_USB_DISCOVERY=sysfs, udev is ", 0), 0u)
      << by["discovery"].dump();

  // The same checks as text: one line each, OK or FAIL with what to do.
  o = Doctor({"--program-dir", program_});
  EXPECT_EQ(o.status, allOk ? 0 : 1) << o.out;
  std::istringstream lines(o.out);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_LT(n, names.size()) << o.out;
    const nlohmann::json& c = by[names[n]];
    const std::string expected = c["ok"].get<bool>() ? "OK " + names[n] + ": " + c["text"].get<std::string>()
                                                     : "FAIL " + names[n] + ": " + c["text"].get<std::string>() +
                                                           ". Fix: " + c["fix"].get<std::string>();
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(n, names.size());

  // Forty units would not fit in usbfs's default limit.
  o = Doctor({"--program-dir", program_, "--units", "40"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("FAIL usbfs: limit 16 MiB is less than 40 units of 512 KiB need (20 MiB). Fix: echo 256 | "
                       "sudo tee /sys/module/usbcore/parameters/usbfs_memory_mb"),
            std::string::npos)
      << o.out;
}

TEST_F(DoctorCli, NoUnitOnTheBusFails) {
  tree_.plug("2-1", 0x046d, 0xc52b, {});
  const Outcome o = Doctor({"--program-dir", program_});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "FAIL devices: no device of 1209:0001 on the USB bus; others: 2-1 (046d:c52b). Fix: check the cable and "
            "that the unit is in its USB mode; if it shows another VID:PID, add it to MORE_IDS of [USB] in " +
                program_ + "/TRAVOX.ini")
      << o.out;
}

TEST_F(DoctorCli, UsageErrorsExitTwo) {
  const TempDir empty("kivdoctor");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--units", "0"}, {"--units", "many"}, {"--units"}, {"--program-dir", program_, "extra"},
           {"--program-dir", empty.path()}}) {
    EXPECT_EQ(Doctor(args).status, 2) << args[0];
  }
  const Outcome o{kiv::testing::Run({kCli, "--sim", dir_ / "sock", "doctor", "--program-dir", program_}), ""};
  EXPECT_EQ(o.status, 2);
}

}  // namespace
