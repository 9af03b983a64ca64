// A station feeding the line database through an outage, end to end: kivpro-cli
// station against kivsim and a real PostgreSQL cluster that is away when the
// units are programmed. The units never wait for it; every record arrives once.
// Then the line's summary and the backfill of an offline station's report.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/linedb/pg.h"
#include "app/report/run_report.h"
#include "testing/kivsim.h"
#include "testing/pg_cluster.h"

namespace kiv {
namespace {

const std::string kCli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";

std::set<std::string> FileIds(const std::string& path) {
  std::set<std::string> ids;
  for (const std::string& line : testing::Lines(testing::ReadText(path))) {
    UnitRecord r;
    std::string why;
    if (ParseJsonLine(line, &r, &why)) ids.insert(r.id);
  }
  return ids;
}

std::multiset<std::string> DbIds(const std::string& conninfo) {
  linedb::PgConnection c;
  std::multiset<std::string> ids;
  linedb::PgRows rows;
  if (c.open(conninfo, 2) && c.exec("SELECT id FROM unit_run", {}, &rows)) {
    for (int i = 0; i < rows.rows(); ++i) ids.insert(rows.text(i, 0));
  }
  return ids;
}

template <typename Pred>
bool WaitFor(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

TEST(StationDb, UnitsGoOnThroughAnOutageAndEveryRecordArrivesOnce) {
  testing::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.problem();
  testing::TempDir tmp("kivstationdb");
  int status = -1;
  std::string out = testing::Shell("'" + kCli + "' db --db '" + cluster.url() + "' migrate", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("applied migration 1\napplied migration 2\nschema version 2"), std::string::npos) << out;

  testing::Kivsim sim(tmp.path(), testing::Kivsim::Options{.devices = 0, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  const std::string prog = testing::CopyProgramAndWorkingFolder(tmp.path());
  const std::string report = tmp / "runs.jsonl";
  ASSERT_TRUE(cluster.stop());
  // Its standard error with its output: the pusher's news go there.
  testing::Child station(testing::Spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kCli, "--sim", sim.socket(),
                                         "station", "--mode", "all", "--no-verify", "--report", report, "--db",
                                         cluster.url(), "--program-dir", prog},
                                        tmp / "out.txt", tmp.path()));
  ASSERT_GT(station.pid(), 0);
  ASSERT_TRUE(sim.plug("LINEA001"));
  ASSERT_TRUE(sim.plug("LINEA002"));
  // Programmed while the database is away.
  ASSERT_TRUE(WaitFor([&] { return FileIds(report).size() == 2; }, 60)) << testing::ReadText(tmp / "out.txt");
  ASSERT_TRUE(cluster.start());
  EXPECT_TRUE(WaitFor([&] { return DbIds(cluster.conninfo()).size() == 2; }, 60));
  // With the database there, a new unit's record follows within moments.
  ASSERT_TRUE(sim.plug("LINEA003"));
  ASSERT_TRUE(WaitFor([&] { return FileIds(report).size() == 3; }, 60));
  EXPECT_TRUE(WaitFor([&] { return DbIds(cluster.conninfo()).size() == 3; }, 10));
  ::kill(station.pid(), SIGTERM);
  EXPECT_EQ(testing::Wait(station.pid()), 0);
  const std::multiset<std::string> inDb = DbIds(cluster.conninfo());
  EXPECT_EQ(std::set<std::string>(inDb.begin(), inDb.end()), FileIds(report));
  EXPECT_EQ(inDb.size(), 3u);
  const std::string said = testing::ReadText(tmp / "out.txt");
  EXPECT_NE(said.find("the records stay in the report and are pushed when it is back"), std::string::npos) << said;
  EXPECT_NE(said.find("line database reached again"), std::string::npos) << said;

  // The line's summary.
  out = testing::Shell("'" + kCli + "' report --db '" + cluster.url() + "' --json", &status);
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << out;
  EXPECT_EQ(j.at("passed").get<int>() + j.at("failed").get<int>(), 3);
  ASSERT_EQ(j.at("stations").size(), 1u);
  int units = 0;
  for (const auto& port : j.at("stations")[0].at("ports")) units += port.at("passed").get<int>() + port.at("failed").get<int>();
  EXPECT_EQ(units, 3);

  // An offline station's report, pushed afterwards: once, however often.
  const std::string offline = tmp / "offline.jsonl";
  {
    std::ofstream f(offline);
    for (int i = 0; i < 2; ++i) {
      UnitRecord r;
      r.id = NewRecordId();
      r.host = "station-offline";
      r.port = "1-2";
      r.deviceName = "OFFLINE" + std::to_string(i);
      r.start = "2026-12-13T06:00:00.000Z";
      r.end = "2026-12-13T06:00:10.000Z";
      f << ToJsonLine(r) << "\n";
    }
    f << "not a record\n";
  }
  out = testing::Shell("'" + kCli + "' report push '" + offline + "' --db '" + cluster.url() + "' 2>&1", &status);
  EXPECT_EQ(status, 1) << out;  // a line left out
  EXPECT_NE(out.find("2 records pushed, 2 of them new, 1 lines left out"), std::string::npos) << out;
  EXPECT_NE(out.find("offline.jsonl:3: "), std::string::npos) << out;
  std::remove((offline + ".pushed").c_str());
  out = testing::Shell("'" + kCli + "' report push '" + offline + "' --db '" + cluster.url() + "' 2>&1", &status);
  EXPECT_NE(out.find("2 records pushed, 0 of them new"), std::string::npos) << out;
  EXPECT_EQ(DbIds(cluster.conninfo()).size(), 5u);

  // A password on the command line is refused before anything is touched.
  out = testing::Shell("'" + kCli + "' report push '" + offline + "' --db 'postgresql://u:secret@h/db' 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("~/.pgpass"), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv
