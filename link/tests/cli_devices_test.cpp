// The real kivpro-cli lists kivsim's devices, chosen by --sim or by TRAVOX_TRANSPORT.
#include <algorithm>

#include "link/tests/sim_fixture.h"

namespace {

std::string Shell(const std::string& cmd, int* status) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CliDevices, ListsPlugsAndUnplugs) {
  char tmpl[] = "/tmp/kivcliXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    kivtest::Kivsim sim(dir, kivtest::SampleFamily(), 3);
    const std::string cli = std::string(KIVPRO_CLI_PATH);
    int st = -1;
    auto lines = Lines(Shell(cli + " --sim " + sim.socket() + " devices", &st));
    EXPECT_EQ(st, 0);
    ASSERT_EQ(lines.size(), 3u);
    const std::string prefix = "\\\\?\\kivsim#vid_1209&pid_0001#port&";
    for (int i = 0; i < 3; ++i) {
      const std::string name = "KS00000" + std::to_string(i + 1);
      EXPECT_EQ(lines[i], std::to_string(i) + " " + name + " " + prefix + name +
                              "#{CB519FA1-E908-11D2-AADD-0060673487B7}");
    }
    ASSERT_EQ(sim.run("unplug KS000002"), 0);
    lines = Lines(Shell("TRAVOX_TRANSPORT=sim:" + sim.socket() + " " + cli + " devices", &st));
    EXPECT_EQ(st, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 11), "1 KS000003 ");
    ASSERT_EQ(sim.run("unplug 0"), 0);
    ASSERT_EQ(sim.run("unplug 0"), 0);
    lines = Lines(Shell(cli + " --sim " + sim.socket() + " devices", &st));
    EXPECT_EQ(st, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"kivpro-cli: no devices found"});
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
