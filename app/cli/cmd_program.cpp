// kivpro-cli program: the programming job on every attached device at once.

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/cli/job_session.h"
#include "app/job/programming_job.h"
#include "app/report/run_report.h"
#include "app/settings/result_codes.h"
#include "common/platform/console.h"

namespace kiv::cli {
namespace {

volatile sig_atomic_t g_interrupts = 0;

int Run(Context& ctx, std::vector<std::string>& args) {
  const ProgramOptions options = TakeProgramOptions(args, "program");
  PortFilter filter(options.ports);
  ReportWriter report;
  if (!OpenReport(options, report)) return 2;

  JobSession session;
  session.setPortFilter(&filter);
  if (report.isOpen()) session.setReport(&report);
  if (options.lineDb) session.feedLineDb(*options.lineDb);
  if (!session.open(ctx, args)) return 2;
  if (!args.empty()) throw UsageError{"program: unexpected argument '" + args[0] + "'"};
  SettingsRecord& s = session.settings();
  ProgramRequest request;
  if (!ApplyProgramOptions(options, s, &request)) return 2;

  ProgrammingJob job(session.page(), &s);
  job.setRequest(request);
  // Ctrl-C (or SIGTERM) stops the running units cooperatively: each gets its
  // result line and record, and the summary follows; a second one ends at once.
  platform::CountInterrupts(&g_interrupts);
  session.setInterrupts(&g_interrupts);
  const int32_t rc = session.runOnAll(job);
  if (rc == MB_ERR_NO_DEV_DETECTED) return kExitNoDevice;
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "kivpro-cli: the job did not start: %s(%d)\n", ResultName(rc), rc);
    return 1;
  }
  std::vector<std::string> failed;
  for (const auto& [index, code] : session.results()) {
    if (code != KIV_SUCCESS) {
      const char* name = ResultName(code);
      failed.push_back(session.deviceLabel(index) + ": " + (name ? name : "code") + "(" + std::to_string(code) + ")");
    }
  }
  if (!failed.empty()) {
    std::printf("Failed devices:\n");
    for (const std::string& f : failed) std::printf("  %s\n", f.c_str());
  }
  std::printf("%s\n", session.summaryLine().c_str());
  if (session.lostRecords() > 0) {
    // The report is the line's trace of every unit: a run that lost records failed.
    std::fprintf(stderr, "kivpro-cli: %zu of %zu run records could not be written to %s\n", session.lostRecords(),
                 session.records(), report.path().c_str());
    return 1;
  }
  return failed.empty() ? 0 : 1;
}

const bool registered = Register({
    "program", "program every attached device at once (the programming job)",
    "usage: kivpro-cli [--sim SOCKET] program [--mode MODE] [--verify [fast]|--no-verify]\n"
    "                  [--select PCPATH ...] [--firmware FILE] [--port PATTERN ...]\n"
    "                  [--report FILE [--db URL]] [-q|-v]\n"
    "                  [--program-dir DIR] [--working-folder DIR]\n\n"
    "Starts the programming job on every attached device at once, one worker per\n"
    "device. MODE is one of:\n"
    "  all         Program All: erase, allocate and format the reserved area, program\n"
    "              the firmware, copy the working folder's A and B onto drives A: and B:\n"
    "  images      Program All from the disk images AIMG and BIMG of the working folder\n"
    "  fw-partial  F/W + Partial RSV: the --select files of A and B, then the firmware\n"
    "  fw          F/W Only\n"
    "  rsv         RSV Only: the folders A and B onto the drives\n"
    "  mount, unmount   mount or unmount the reserved-area file system\n"
    "  version     log the version of each device's ISP core\n"
    "Defaults: the mode, read-verify and disk-image settings (ISP_Mode, ReadVerify,\n"
    "DskImgMode, FastVerify) of Kiv_Setting.ini. --verify reads everything back and\n"
    "compares it, file by file; --verify fast, with Program All, reads images A and B\n"
    "back whole and compares every file on the PC (extra and missing files included).\n"
    "--firmware sets the firmware file, which must lie in the working folder.\n"
    "--port programs only the devices whose name or port text matches a shell glob\n"
    "PATTERN (repeatable); a pattern that matches no device is said so.\n"
    "--report appends one JSON record per device run to FILE (see kivpro-cli report);\n"
    "a FILE that cannot be written ends the command before any device is touched.\n\n"
    "The log is printed as it grows and written to DEFAULT.LOG in the current folder,\n"
    "ending with each device's result line. On a terminal a live display shows each\n"
    "device's port, step in progress, percent and MB/s, clipped to the terminal's\n"
    "width; otherwise (or with TERM=dumb) 'progress' lines come every 2 s. The last\n"
    "line counts the units: '2 passed · 1 failed: KS000002'.\n"
    KIV_CLI_DB_AND_OUTPUT_HELP
    "Exit status: 0 when every device succeeded, 1 when any failed (listed at the\n"
    "end), 2 for bad usage or an input refused before any unit is touched, 3 when\n"
    "no device is attached.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
