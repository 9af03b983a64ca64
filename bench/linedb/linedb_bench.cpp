// The line database under a line's load, against a throw-away PostgreSQL cluster:
//
// 1. Push: 25 stations (25 ports each) push 100,000 records from 25 concurrent
//    pushers. The figure is the rate as a multiple of what the line makes at full
//    speed (25 stations x 2,000 units/hour = 13.9 records/s), and the time one new
//    record takes from the report to the database while all 25 push, as a share of
//    the 1 s the line allows.
// 2. Summary: the database filled to 1,000,000 rows (a day of 25 stations); the
//    summary of the default 12 h window as the dashboard asks for it (the JSON of
//    /api/summary), as a share of its 200 ms target. Median of several runs.
//
//   bench_linedb [--records N] [--rows N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/linedb/dashboard_server.h"
#include "app/linedb/pg.h"
#include "app/linedb/pusher.h"
#include "app/linedb/schema.h"
#include "app/report/run_report.h"
#include "testing/kivsim.h"
#include "testing/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiv;
using namespace kiv::linedb;

constexpr int kStations = 25, kPorts = 25;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

UnitRecord Unit(int station, int i) {
  UnitRecord r;
  r.id = NewRecordId();
  r.host = "station-" + std::to_string(station);
  r.port = "1-" + std::to_string(1 + i % kPorts);
  r.deviceName = "KS" + std::to_string(100000 + i);
  r.deviceNumber = i;
  r.mode = 1;
  const int64_t end = NowUnixMilliseconds() - int64_t{i} * 1000;
  r.start = IsoUtc(end - 30000);
  r.end = IsoUtc(end);
  r.seconds = 30;
  r.resultCode = i % 50 == 7 ? 35 : 0;
  r.resultName = r.resultCode ? "KIV_CHECK_ISP_STATUS_ERROR" : "KIV_SUCCESS";
  r.firmwarePath = "/line/fw.bin";
  r.firmwareSize = 4 << 20;
  r.firmwareSha256 = std::string(64, 'f');
  r.ispCorePath = "/usr/share/kivpro/program/kv100_isp.bin";
  r.ispCoreSha256 = std::string(64, 'c');
  r.steps = {{"Check ISP core", 1.2, true}, {"Program firmware", 12.5, true}, {"Burn A", 10.1, true}};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 100000, rows = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--records")) records = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
  }
  testing::PgCluster cluster;
  if (!cluster.ok()) {
    std::fprintf(stderr, "bench_linedb: %s\n", cluster.problem().c_str());
    return 1;
  }
  PgConnection db;
  std::string why;
  if (!db.open(cluster.conninfo(), 5, 600) || !Migrate(db, nullptr, &why)) {
    std::fprintf(stderr, "bench_linedb: %s %s\n", db.error().c_str(), why.c_str());
    return 1;
  }
  testing::TempDir dir("kivbenchdb");

  // 1. 25 reports, pushed at once.
  const int perStation = records / kStations;
  for (int s = 0; s < kStations; ++s) {
    std::ofstream out(dir / ("station" + std::to_string(s) + ".jsonl"));
    for (int i = 0; i < perStation; ++i) out << ToJsonLine(Unit(s, i)) << "\n";
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> pushers;
  std::vector<std::size_t> sent(kStations, 0);
  for (int s = 0; s < kStations; ++s) {
    pushers.emplace_back([&, s] {
      ReportPusher p(dir / ("station" + std::to_string(s) + ".jsonl"), cluster.conninfo());
      for (PushOutcome out; !(out = p.pushAvailable()).atEnd;) {
        if (!out.error.empty()) std::fprintf(stderr, "push: %s\n", out.error.c_str());
        sent[s] += out.sent;
      }
    });
  }
  for (std::thread& t : pushers) t.join();
  const double pushSeconds = Ms(Clock::now() - t0) / 1000;
  const double rate = perStation * kStations / pushSeconds;
  const double lineRate = kStations * 2000.0 / 3600.0;

  // One new record per station while all 25 push: report to database.
  std::vector<double> lags;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> t;
    std::vector<double> one(kStations);
    for (int s = 0; s < kStations; ++s) {
      t.emplace_back([&, s] {
        const std::string path = dir / ("station" + std::to_string(s) + ".jsonl");
        ReportPusher p(path, cluster.conninfo());
        { std::ofstream(path, std::ios::app) << ToJsonLine(Unit(s, perStation + round)) << "\n"; }
        const auto start = Clock::now();
        p.pushAvailable();
        one[s] = Ms(Clock::now() - start);
      });
    }
    for (std::thread& th : t) th.join();
    lags.push_back(*std::max_element(one.begin(), one.end()));
  }
  std::printf("push: %d records from %d concurrent stations in %.1f s = %.0f records/s = %.0fx the line's full rate "
              "(%d stations x 2000 units/h = %.1f/s)\n",
              perStation * kStations, kStations, pushSeconds, rate, rate / lineRate, kStations, lineRate);
  std::printf("push: one new record per station, all 25 at once, report to database: slowest %.0f ms (median of 5 "
              "rounds) = %.3f of the 1 s allowed\n",
              Median(lags), Median(lags) / 1000);

  // 2. The summary at `rows` rows: the rest made by the server (a day of 25 stations).
  PgRows have;
  db.exec("SELECT count(*) FROM unit_run", {}, &have);
  const long long more = rows - have.number(0, 0);
  if (more > 0) {
    const std::string n = std::to_string(more);
    const auto f0 = Clock::now();
    // A bulk load: the trigger that keeps the roll-ups is off meanwhile, and the
    // roll-ups are made anew afterwards.
    if (!db.execScript("ALTER TABLE unit_run DISABLE TRIGGER unit_run_roll_up") ||
        !db.exec("INSERT INTO unit_run (id, station, port, unit_name, unit_number, mode, read_verify, fast_verify, "
                 "started_at, ended_at, seconds, bytes_sent, bytes_received, result_code, result_name, firmware_path, "
                 "firmware_size, firmware_sha256, isp_core_path, isp_core_sha256, steps) "
                 "SELECT 'fill-' || g, 'station-' || (g % 25), '1-' || (1 + (g / 25) % 25), 'KS' || g, g, 1, true, "
                 "false, now() - (g * interval '86 milliseconds') - interval '30 s', now() - (g * interval '86 "
                 "milliseconds'), 30, 4194304, 0, CASE WHEN g % 50 = 7 THEN 35 ELSE 0 END, CASE WHEN g % 50 = 7 THEN "
                 "'KIV_CHECK_ISP_STATUS_ERROR' ELSE 'KIV_SUCCESS' END, '/line/fw.bin', 4194304, CASE WHEN g % 9973 = 0 "
                 "THEN repeat('e', 64) ELSE repeat('f', 64) END, '/usr/share/kivpro/program/kv100_isp.bin', "
                 "repeat('c', 64), '[]' FROM generate_series(1, $1::bigint) g",
                 {n.c_str()}) ||
        !db.execScript("SELECT kivpro_roll_up_all()") ||
        !db.execScript("ALTER TABLE unit_run ENABLE TRIGGER unit_run_roll_up") ||
        !db.execScript("VACUUM ANALYZE")) {
      std::fprintf(stderr, "bench_linedb: fill: %s\n", db.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "filled %s rows in %.1f s\n", n.c_str(), Ms(Clock::now() - f0) / 1000);
  }
  DashboardServer server(cluster.conninfo(), SummaryFilter{});
  std::vector<double> times;
  std::string body;
  for (int i = 0; i < 7; ++i) {
    const auto s0 = Clock::now();
    if (server.summary("", "", &body) != 200) {
      std::fprintf(stderr, "bench_linedb: summary: %s\n", body.c_str());
      return 1;
    }
    times.push_back(Ms(Clock::now() - s0));
  }
  PgRows count;
  db.exec("SELECT count(*), count(*) FILTER (WHERE ended_at >= now() - interval '12 hours') FROM unit_run", {}, &count);
  std::printf("summary: %lld rows, %lld in the 12 h window: /api/summary in %.0f ms (median of 7) = %.2f of the 200 ms "
              "target\n",
              count.number(0, 0), count.number(0, 1), Median(times), Median(times) / 200);
  return 0;
}
