// The line dashboard as a person sees it: kivpro-cli dashboard against a real
// PostgreSQL cluster, read by Debian's headless Chromium (tools/browser). Both
// stations with their counts and the last failure with its port; a new record
// shows within 2 s without a reload; the JSON for scripts; read-only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/report/run_report.h"
#include "testing/kivsim.h"
#include "testing/pg_cluster.h"

namespace kiv {
namespace {

const std::string kCli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";

UnitRecord Unit(const std::string& station, const std::string& port, const std::string& name, int code,
                int64_t agoMs) {
  UnitRecord r;
  r.id = NewRecordId();
  r.host = station;
  r.port = port;
  r.deviceName = name;
  r.mode = 1;
  r.start = IsoUtc(NowUnixMilliseconds() - agoMs - 20000);
  r.end = IsoUtc(NowUnixMilliseconds() - agoMs);
  r.seconds = 20;
  r.resultCode = code;
  r.resultName = code == 0 ? "KIV_SUCCESS" : code == 35 ? "KIV_CHECK_ISP_STATUS_ERROR" : "KIV_RES_SIZE_BIGGER_ERROR";
  r.firmwarePath = "/line/fw.bin";
  r.firmwareSha256 = std::string(64, station == "station-b" && name == "KS000209" ? 'e' : 'c');
  return r;
}

void Write(const std::string& path, const std::vector<UnitRecord>& records) {
  std::ofstream out(path, std::ios::binary);
  for (const UnitRecord& r : records) out << ToJsonLine(r) << "\n";
}

TEST(DashboardBrowser, TwoStationsLiveInChromium) {
  testing::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.problem();
  testing::TempDir tmp("kivdashboard");
  int status = -1;
  std::string out = testing::Shell("'" + kCli + "' db --db '" + cluster.url() + "' migrate", &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<UnitRecord> records;
  for (int i = 0; i < 6; ++i) {
    records.push_back(Unit("station-a", "3-1." + std::to_string(1 + i % 3), "KS00010" + std::to_string(i), 0,
                           (6 - i) * 300000));
    records.push_back(Unit("station-b", "1-4." + std::to_string(1 + i % 2), "KS00020" + std::to_string(i),
                           i == 4 ? 35 : 0, (6 - i) * 300000 + 1000));
  }
  Write(tmp / "first.jsonl", records);
  out = testing::Shell("'" + kCli + "' report push '" + (tmp / "first.jsonl") + "' --db '" + cluster.url() + "'",
                       &status);
  ASSERT_EQ(status, 0) << out;
  Write(tmp / "later.jsonl", {Unit("station-b", "1-4.2", "KS000209", 22, 0)});

  testing::Child dashboard(testing::Spawn({kCli, "dashboard", "--db", cluster.url(), "--listen", "127.0.0.1:0"},
                                          tmp / "dashboard.txt", tmp.path()));
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    const std::string said = testing::ReadText(tmp / "dashboard.txt");
    const std::size_t at = said.find("http://127.0.0.1:");
    if (at != std::string::npos && said.find('/', at + 17) != std::string::npos) port = std::stoi(said.substr(at + 17));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(port, 0) << testing::ReadText(tmp / "dashboard.txt");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  const char* shotEnv = std::getenv("KIV_DASHBOARD_SCREENSHOT");
  const std::string shot = shotEnv ? shotEnv : tmp / "dashboard.png";
  const std::string push = "'" + kCli + "' report push '" + (tmp / "later.jsonl") + "' --db '" + cluster.url() + "'";
  out = testing::Shell("node '" + testing::SourcePath("tools/browser/dashboard_check.mjs") + "' '" + url + "' \"" +
                           push + "\" '" + shot + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json seen = nlohmann::json::parse(out.substr(out.find('{')), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  const nlohmann::json& before = seen.at("before");
  ASSERT_EQ(before.at("stations").size(), 2u) << out;
  EXPECT_EQ(before.at("stations")[0].at("name"), "station-a");
  EXPECT_NE(before.at("stations")[0].at("counts").get<std::string>().find("6 passed · 0 failed"), std::string::npos)
      << out;
  EXPECT_NE(before.at("stations")[1].at("counts").get<std::string>().find("5 passed · 1 failed"), std::string::npos)
      << out;
  EXPECT_EQ(before.at("stations")[0].at("ports").size(), 3u);
  EXPECT_NE(before.at("total").get<std::string>().find("11 passed"), std::string::npos) << out;
  // The last failure: station, port, unit and the result's name.
  const nlohmann::json& failure = before.at("lastFailure");
  ASSERT_EQ(failure.size(), 5u) << out;
  EXPECT_EQ(failure[1], "station-b");
  EXPECT_EQ(failure[2], "1-4.1");
  EXPECT_EQ(failure[3], "KS000204");
  EXPECT_EQ(failure[4], "KIV_CHECK_ISP_STATUS_ERROR");
  EXPECT_GT(before.at("bars").get<int>(), 0);
  // The new record: shown within 2 s, without a reload; its port turns red.
  const nlohmann::json& after = seen.at("after");
  EXPECT_EQ(after.at("lastFailure")[3], "KS000209") << out;
  EXPECT_EQ(after.at("lastFailure")[4], "KIV_RES_SIZE_BIGGER_ERROR") << out;
  EXPECT_LE(seen.at("shownAfterMs").get<int>(), 2000) << out;
  EXPECT_EQ(seen.at("loads").get<int>(), 1) << out;
  bool red = false;
  for (const auto& p : after.at("stations")[1].at("ports")) {
    if (p.at("port") == "1-4.2") red = p.at("colour") == "rgb(198, 40, 40)";
  }
  EXPECT_TRUE(red) << out;

  // The JSON for scripts, and nothing but reading.
  out = testing::Shell("node -e \"fetch('" + url + "api/summary?station=station-a').then(r => r.json())"
                       ".then(j => console.log(j.passed, j.failed, j.stations.length))\"",
                       &status);
  EXPECT_EQ(out, "6 0 1\n");
  out = testing::Shell("node -e \"Promise.all([fetch('" + url + "api/summary', {method: 'POST'}), fetch('" + url +
                           "api/summary?since=yesterday')]).then(r => console.log(r.map(x => x.status).join(' ')))\"",
                       &status);
  EXPECT_EQ(out, "404 400\n");
  ::kill(dashboard.pid(), SIGTERM);
  EXPECT_EQ(testing::Wait(dashboard.pid()), 0);
}

}  // namespace
}  // namespace kiv
