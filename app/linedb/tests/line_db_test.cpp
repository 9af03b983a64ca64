// The line database against a real PostgreSQL cluster: the schema's migrations,
// the pusher through outages, restarts, repeats and bad lines (the database ends
// with exactly the report's good records, once each), and the line's summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/linedb/line_summary.h"
#include "app/linedb/pg.h"
#include "app/linedb/pusher.h"
#include "app/linedb/schema.h"
#include "app/report/run_report.h"
#include "common/file_digest.h"
#include "testing/kivsim.h"
#include "testing/pg_cluster.h"

namespace kiv::linedb {
namespace {

using kiv::testing::PgCluster;
using kiv::testing::TempDir;

UnitRecord Record(int i, const std::string& station = "station-a", int result = 0) {
  UnitRecord r;
  r.id = NewRecordId();
  r.host = station;
  r.port = "3-1." + std::to_string(1 + i % 4);
  r.deviceName = "KS" + std::to_string(100000 + i);
  r.deviceNumber = i % 3 == 0 ? -1 : i;
  r.mode = 1;
  r.start = "2026-12-13T08:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00.000Z";
  r.end = "2026-12-13T08:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":30.000Z";
  r.seconds = 30;
  r.resultCode = result;
  r.resultName = result == 0 ? "KIV_SUCCESS" : "KIV_CHECK_ISP_STATUS_ERROR";
  r.firmwarePath = "/line/fw.bin";
  r.firmwareSize = 1234;
  r.firmwareSha256 = std::string(64, 'a');
  r.steps = {{"Check ISP core", 1.5, true}};
  return r;
}

class LineDb : public ::testing::Test {
 public:  // the cases of a table reach in
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok()) << cluster_.problem();
    ASSERT_TRUE(db_.open(cluster_.conninfo())) << db_.error();
    std::string why;
    ASSERT_TRUE(Migrate(db_, nullptr, &why)) << why;
  }
  // Appends lines to the report.
  void Append(const std::vector<std::string>& lines) {
    std::ofstream out(report_, std::ios::app | std::ios::binary);
    for (const std::string& l : lines) out << l << "\n";
  }
  std::vector<std::string> Records(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) {
      const UnitRecord r = Record(i);
      lines.push_back(ToJsonLine(r));
      ids_.insert(r.id);
    }
    return lines;
  }
  // The ids in the database; every one once.
  std::multiset<std::string> Ids() {
    PgConnection c;
    EXPECT_TRUE(c.open(cluster_.conninfo())) << c.error();
    PgRows rows;
    EXPECT_TRUE(c.exec("SELECT id FROM unit_run", {}, &rows)) << c.error();
    std::multiset<std::string> ids;
    for (int i = 0; i < rows.rows(); ++i) ids.insert(rows.text(i, 0));
    return ids;
  }
  std::set<std::string> ExpectedIds() const { return ids_; }

  PgCluster cluster_;
  PgConnection db_;
  TempDir dir_{"kivlinedb"};
  std::string report_ = dir_ / "runs.jsonl";
  std::set<std::string> ids_;
};

TEST_F(LineDb, MigrationsApplyOnce) {
  std::vector<int> applied;
  std::string why;
  ASSERT_TRUE(Migrate(db_, &applied, &why)) << why;
  EXPECT_TRUE(applied.empty());  // SetUp applied them
  EXPECT_EQ(SchemaVersion(db_, &why), Migrations().back().version);
  PgRows rows;
  ASSERT_TRUE(db_.exec("SELECT count(*) FROM kivpro_schema", {}, &rows));
  EXPECT_EQ(rows.number(0, 0), static_cast<long long>(Migrations().size()));
}

// Each case ends with the database holding exactly the report's good records, once.
TEST_F(LineDb, PushThroughOutagesRepeatsAndBadLines) {
  struct Case {
    const char* what;
    std::function<void(LineDb&, ReportPusher&)> steps;
  } cases[] = {
      {"down at start, then back",
       [](LineDb& t, ReportPusher& p) {
         t.Append(t.Records(0, 30));
         ASSERT_TRUE(t.cluster_.stop());
         PushOutcome out = p.pushAvailable();
         EXPECT_FALSE(out.error.empty());
         EXPECT_EQ(out.sent, 0u);
         ASSERT_TRUE(t.cluster_.start());
         out = p.pushAvailable();
         EXPECT_TRUE(out.error.empty()) << out.error;
         EXPECT_EQ(out.inserted, 30u);
         EXPECT_TRUE(out.atEnd);
       }},
      {"going down mid-run, coming back",
       [](LineDb& t, ReportPusher& p) {
         t.Append(t.Records(0, 700));  // more than one batch
         EXPECT_EQ(p.pushAvailable().inserted, 700u);
         ASSERT_TRUE(t.cluster_.stop());
         t.Append(t.Records(700, 760));
         EXPECT_FALSE(p.pushAvailable().error.empty());
         ASSERT_TRUE(t.cluster_.start());
         const PushOutcome out = p.pushAvailable();
         EXPECT_EQ(out.inserted, 60u) << out.error;
       }},
      {"killed after a commit, before its progress was kept",
       [](LineDb& t, ReportPusher& p) {
         t.Append(t.Records(0, 40));
         const std::string before = kiv::testing::ReadText(p.statePath());  // nothing pushed yet
         EXPECT_EQ(p.pushAvailable().inserted, 40u);
         std::ofstream(p.statePath(), std::ios::trunc) << before;
         t.Append(t.Records(40, 50));
         const PushOutcome out = ReportPusher(t.report_, t.cluster_.conninfo()).pushAvailable();
         EXPECT_EQ(out.sent, 50u);
         EXPECT_EQ(out.inserted, 10u);
       }},
      {"the whole report pushed twice",
       [](LineDb& t, ReportPusher& p) {
         t.Append(t.Records(0, 20));
         EXPECT_EQ(p.pushAvailable().inserted, 20u);
         std::remove(p.statePath().c_str());
         const PushOutcome out = p.pushAvailable();
         EXPECT_EQ(out.sent, 20u);
         EXPECT_EQ(out.inserted, 0u);
       }},
      {"malformed lines among good ones",
       [](LineDb& t, ReportPusher& p) {
         t.Append(t.Records(0, 5));
         UnitRecord noTime = Record(99);
         noTime.end = "yesterday";
         t.Append({"{not json", ToJsonLine(noTime), "[1,2]"});
         t.Append(t.Records(5, 10));
         const PushOutcome out = p.pushAvailable();
         EXPECT_EQ(out.inserted, 10u);
         EXPECT_EQ(out.leftOut, 3u);
         ASSERT_EQ(out.problems.size(), 3u);
         EXPECT_NE(out.problems[0].find("runs.jsonl:6: "), std::string::npos) << out.problems[0];
         EXPECT_NE(out.problems[1].find("runs.jsonl:7: "), std::string::npos) << out.problems[1];
       }},
      {"records of older runs, without an id",
       [](LineDb& t, ReportPusher& p) {
         nlohmann::json older = nlohmann::json::parse(ToJsonLine(Record(1)));
         older.erase("id");
         const std::string line = older.dump();
         t.Append({line});
         EXPECT_EQ(p.pushAvailable().inserted, 1u);
         std::remove(p.statePath().c_str());
         EXPECT_EQ(p.pushAvailable().inserted, 0u);
         t.ids_.insert("sha256:" + Sha256OfText(line));
       }},
      {"a record still being written waits for its end",
       [](LineDb& t, ReportPusher& p) {
         const std::vector<std::string> two = t.Records(0, 2);
         std::ofstream(t.report_, std::ios::binary) << two[0] << "\n" << two[1].substr(0, 40);
         EXPECT_EQ(p.pushAvailable().inserted, 1u);
         std::ofstream(t.report_, std::ios::binary | std::ios::app) << two[1].substr(40) << "\n";
         EXPECT_EQ(p.pushAvailable().inserted, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db_.exec("TRUNCATE unit_run")) << db_.error();
    std::remove(report_.c_str());
    std::remove((report_ + ".pushed").c_str());
    ids_.clear();
    {
      ReportPusher pusher(report_, cluster_.conninfo());
      c.steps(*this, pusher);
    }
    if (!cluster_.running()) {
      ASSERT_TRUE(cluster_.start());
    }
    const std::multiset<std::string> got = Ids();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), ExpectedIds());
    EXPECT_EQ(got.size(), ExpectedIds().size());  // none twice
    db_.close();
    ASSERT_TRUE(db_.open(cluster_.conninfo())) << db_.error();
  }
}

// The summary: per station and port with the last unit, the failures with their
// ports, and a firmware digest that is not the line's stands out.
TEST_F(LineDb, SummaryOfTheLine) {
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    UnitRecord r = Record(i, i % 2 ? "station-b" : "station-a", i == 7 ? 35 : 0);
    // Over five hours: the summary counts whole hours from its roll-ups, the rest from the rows.
    r.end = IsoUtc(NowUnixMilliseconds() - (12 - i) * 25 * 60000);
    r.start = IsoUtc(NowUnixMilliseconds() - (12 - i) * 25 * 60000 - 30000);
    if (i == 11) r.firmwareSha256 = std::string(64, 'b');
    lines.push_back(ToJsonLine(r));
  }
  Append(lines);
  ASSERT_TRUE(ReportPusher(report_, cluster_.conninfo()).pushAvailable().error.empty());
  LineSummary s;
  std::string why;
  ASSERT_TRUE(QueryLineSummary(db_, SummaryFilter{}, &s, &why)) << why;
  EXPECT_EQ(s.passed, 11);
  EXPECT_EQ(s.failed, 1);
  ASSERT_EQ(s.stations.size(), 2u);
  EXPECT_EQ(s.stations[1].station, "station-b");
  EXPECT_EQ(s.stations[1].failed, 1);
  ASSERT_EQ(s.lastFailures.size(), 1u);
  EXPECT_EQ(s.lastFailures[0].port, "3-1.4");
  EXPECT_EQ(s.lastFailures[0].unit, "KS100007");
  ASSERT_EQ(s.topFailures.size(), 1u);
  EXPECT_EQ(s.topFailures[0].resultName, "KIV_CHECK_ISP_STATUS_ERROR");
  for (const PortSummary& p : s.stations[1].ports) {
    if (p.port == "3-1.4") {
      EXPECT_EQ(p.lastUnit, "KS100011");  // the port's latest unit
    }
  }
  ASSERT_EQ(s.digests.size(), 2u);
  EXPECT_TRUE(s.digests[0].expected);
  EXPECT_FALSE(s.digests[1].expected);
  EXPECT_EQ(s.digests[1].stations, std::vector<std::string>{"station-b"});
  EXPECT_NE(FormatLineSummary(s).find("UNEXPECTED"), std::string::npos);
  // Windows that start inside an hour count the same units as the rows say.
  for (const char* since : {"30m", "80m", "3h", "299m", "6h"}) {
    ASSERT_TRUE(QueryLineSummary(db_, SummaryFilter{.since = since, .station = ""}, &s, &why)) << why;
    PgRows rows;
    const std::string minutes = std::string(since).back() == 'h' ? std::to_string(std::stoi(since) * 60)
                                                                  : std::to_string(std::stoi(since));
    ASSERT_TRUE(db_.exec("SELECT count(*) FROM unit_run WHERE ended_at >= now() - $1::int * interval '1 minute'",
                         {minutes.c_str()}, &rows));
    EXPECT_EQ(s.passed + s.failed, rows.number(0, 0)) << since;
    long long hours = 0, digests = 0;
    for (const HourCount& h : s.hours) hours += h.passed + h.failed;
    for (const DigestUse& d : s.digests) digests += d.units;
    EXPECT_EQ(hours, rows.number(0, 0)) << since;
    EXPECT_EQ(digests, rows.number(0, 0)) << since;  // every record names its firmware
  }
  // One station only, and a window that holds nothing.
  ASSERT_TRUE(QueryLineSummary(db_, SummaryFilter{.since = "12h", .station = "station-a"}, &s, &why)) << why;
  EXPECT_EQ(s.passed + s.failed, 6);
  ASSERT_TRUE(QueryLineSummary(db_, SummaryFilter{.since = "2099-01-01T00:00Z", .station = ""}, &s, &why)) << why;
  EXPECT_EQ(s.passed + s.failed, 0);
}

TEST(LineDbText, ConnectionTextsWithAPasswordAreRefused) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"postgresql://line@db.example/kivpro?sslmode=verify-full", true},
      {"host=/run/postgresql dbname=kivpro", true},
      {"service=line3", true},
      {"postgresql://line:secret@db.example/kivpro", false},
      {"host=db dbname=kivpro password=secret", false},
      {"postgresql://db/kivpro?password=secret", false},
      {"host=db dbname=kivpro bogus=1", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(UsableConnInfo(c.text, &why), c.usable) << c.text << ": " << why;
  }
}

}  // namespace
}  // namespace kiv::linedb
