// kivpro-cli report: summarises a run report (JSON Lines, one record per device run).
#include <cstdio>
#include <fstream>
#include <string>

#include "app/cli/cli.h"
#include "app/report/run_report.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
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
    "usage: kivpro-cli report [--steps N] [--json] FILE\n\n"
    "Reads a run report written by --report (one JSON object per device run, one\n"
    "per line) and prints the units by result, passed and failed units by port,\n"
    "the throughput, and the N slowest steps (default 5); with --json the same as one\n"
    "JSON object (units, passed, failed, by_result, by_port, bytes, seconds,\n"
    "mb_per_s, slowest_steps, skipped).\n"
    "A line that is not a valid record is named on stderr by its line number and\n"
    "left out. Exit status 0, 1 when a line was left out, 2 when FILE cannot be read.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
