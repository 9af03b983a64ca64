// kivpro-cli report: summarises a run report (JSON Lines, one record per device run).
#include <cstdio>
#include <fstream>
#include <string>

#include "app/cli/cli.h"
#include "app/linedb/line_summary.h"
#include "app/linedb/pg.h"
#include "app/linedb/pusher.h"
#include "app/report/run_report.h"
#include "common/pc_file.h"

namespace kiv::cli {
namespace {

// report push FILE --db URL: the backfill of a report written offline.
int Push(std::vector<std::string>& args) {
  std::string db;
  if (!TakeOption(args, "--db", db)) throw UsageError{"report push: --db URL is needed"};
  if (args.size() != 1) throw UsageError{"report push takes one report file"};
  std::string why;
  if (!linedb::UsableConnInfo(db, &why)) throw UsageError{"report push: --db: " + why};
  const std::string file = args[0];
  args.clear();
  if (CheckRegularFile(file) != PcFileStatus::ok) {
    std::fprintf(stderr, "kivpro-cli: cannot read report '%s'\n", file.c_str());
    return 2;
  }
  linedb::ReportPusher pusher(file, db);
  std::size_t sent = 0, inserted = 0, leftOut = 0;
  for (;;) {
    const linedb::PushOutcome out = pusher.pushAvailable();
    for (const std::string& p : out.problems) std::fprintf(stderr, "%s: malformed record left out\n", p.c_str());
    sent += out.sent, inserted += out.inserted, leftOut += out.leftOut;
    if (!out.error.empty()) {
      std::fprintf(stderr, "kivpro-cli: line database: %s\n", out.error.c_str());
      std::printf("%zu records pushed (%zu new) before the database failed; run again to go on\n", sent, inserted);
      return 1;
    }
    if (out.atEnd || (out.sent == 0 && out.leftOut == 0)) break;
  }
  std::printf("%zu records pushed, %zu of them new, %zu lines left out\n", sent, inserted, leftOut);
  return leftOut == 0 ? 0 : 1;
}

// report --db URL: the line's summary from the database.
int LineReport(const std::string& db, std::vector<std::string>& args) {
  linedb::SummaryFilter filter;
  TakeOption(args, "--since", filter.since);
  TakeOption(args, "--station", filter.station);
  const bool asJson = TakeFlag(args, "--json");
  if (!args.empty()) throw UsageError{"report --db: unexpected argument '" + args[0] + "'"};
  std::string why = linedb::CheckSince(filter.since);
  if (!why.empty()) throw UsageError{"report: " + why};
  if (!linedb::UsableConnInfo(db, &why)) throw UsageError{"report: --db: " + why};
  linedb::PgConnection connection;
  linedb::LineSummary summary;
  if (!connection.open(db) || !linedb::QueryLineSummary(connection, filter, &summary, &why)) {
    std::fprintf(stderr, "kivpro-cli: line database: %s\n",
                 connection.isOpen() ? why.c_str() : connection.error().c_str());
    return 1;
  }
  std::fputs(asJson ? (linedb::LineSummaryJson(summary) + "\n").c_str() : linedb::FormatLineSummary(summary).c_str(),
             stdout);
  return 0;
}

int Run(Context&, std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "push") {
    args.erase(args.begin());
    return Push(args);
  }
  if (std::string db; TakeOption(args, "--db", db)) return LineReport(db, args);
  std::string steps = "5";
  TakeOption(args, "--steps", steps);
  const bool asJson = TakeFlag(args, "--json");
  const unsigned long slowSteps = ParseNumber("--steps", steps);
  if (args.size() != 1) throw UsageError{"report takes one report file"};
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kivpro-cli: cannot read report '%s'\n", args[0].c_str());
    return 2;
  }
  ReportSummary summary = SummarizeReport(in, slowSteps);
  for (const std::string& why : summary.skipped) {
    std::fprintf(stderr, "%s: %s: malformed record skipped\n", args[0].c_str(), why.c_str());
  }
  std::fputs((asJson ? ReportSummaryJson(summary) : FormatReportSummary(summary)).c_str(), stdout);
  return summary.skipped.empty() ? 0 : 1;
}

const bool registered = Register({
    "report", "summarise a run report",
    "usage: kivpro-cli report [--steps N] [--json] FILE\n"
    "       kivpro-cli report push FILE --db URL\n"
    "       kivpro-cli report --db URL [--since T] [--station S] [--json]\n\n"
    "Reads a run report written by --report (one JSON object per device run, one\n"
    "per line) and prints the units by result, passed and failed units by port,\n"
    "the throughput, and the N slowest steps (default 5); with --json the same as one\n"
    "JSON object (units, passed, failed, by_result, by_port, bytes, seconds,\n"
    "mb_per_s, slowest_steps, skipped).\n"
    "A line that is not a valid record is named on stderr by its line number and\n"
    "left out. Exit status 0, 1 when a line was left out, 2 when FILE cannot be read.\n\n"
    "push sends FILE's records to the line database (PostgreSQL), from where the\n"
    "last push of that file stopped (FILE.pushed): the backfill of a station that\n"
    "ran offline. A record already there stays one row. Exit status 1 when the\n"
    "database failed on the way (run it again to go on) or a line was left out.\n\n"
    "--db summarises the line from the database instead: units passed and failed\n"
    "per station and per port with each port's last unit, by hour, the most\n"
    "frequent failures with their ports, units in the last hour, and the firmware\n"
    "and ISP-core digests in use (one that is not the line's main one is marked\n"
    "UNEXPECTED). --since: Nm, Nh or Nd back from now, or a time (default 12h);\n"
    "--station: one station (its host name). URL as for `kivpro-cli db`.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
