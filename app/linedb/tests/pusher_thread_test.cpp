// The background pusher's thread: with the database away a stop still ends within
// its grace, and once it is back the records arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linedb/pg.h"
#include "app/linedb/pusher.h"
#include "app/linedb/schema.h"
#include "app/report/run_report.h"
#include "testing/kivsim.h"
#include "testing/pg_cluster.h"

namespace kiv::linedb {
namespace {

long long Rows(const std::string& conninfo) {
  PgConnection c;
  PgRows rows;
  return c.open(conninfo, 2) && c.exec("SELECT count(*) FROM unit_run", {}, &rows) ? rows.number(0, 0) : -1;
}

TEST(BackgroundPusher, StopsInTimeWhileTheDatabaseIsAwayAndPushesOnceBack) {
  testing::PgCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.problem();
  {
    PgConnection db;
    ASSERT_TRUE(db.open(cluster.conninfo())) << db.error();
    std::string why;
    ASSERT_TRUE(Migrate(db, nullptr, &why)) << why;
  }
  testing::TempDir dir("kivpusher");
  const std::string report = dir / "runs.jsonl";
  const auto append = [&](int n) {
    std::ofstream out(report, std::ios::app);
    for (int i = 0; i < n; ++i) {
      UnitRecord r;
      r.id = NewRecordId();
      r.host = "station";
      r.start = IsoUtc(NowUnixMilliseconds() - 1000);
      r.end = IsoUtc(NowUnixMilliseconds());
      out << ToJsonLine(r) << "\n";
    }
  };
  std::mutex mu;
  std::vector<std::string> said;
  const auto say = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    said.push_back(s);
  };

  ASSERT_TRUE(cluster.stop());
  {
    BackgroundPusher pusher(report, cluster.conninfo(), say);
    append(5);
    pusher.notify();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    pusher.stop(std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_FALSE(pusher.status().reachable);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said[0].find("line database: "), std::string::npos) << said[0];
  }
  ASSERT_TRUE(cluster.start());
  BackgroundPusher pusher(report, cluster.conninfo(), say);
  append(3);
  pusher.notify();
  for (int i = 0; i < 100 && Rows(cluster.conninfo()) < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Rows(cluster.conninfo()), 8);
  pusher.stop(std::chrono::seconds(5));
  EXPECT_EQ(pusher.status().sent, 8u);
}

}  // namespace
}  // namespace kiv::linedb
