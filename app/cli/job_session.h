// What `program` and `transfer` share: the settings, the link, the log on the
// terminal and in DEFAULT.LOG, the device manager and a loop that serves it,
// a page that answers the job's questions, the live progress display, and the
// run report's records, built from the runs' events.
//
// Thread rule: everything here lives on the main thread, which runs the
// dispatcher's loop; workers reach it only through the dispatcher.
#pragma once

#include <csignal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/devices/device_manager.h"
#include "app/devices/port_filter.h"
#include "app/linedb/pusher.h"
#include "app/job/programming_job.h"
#include "app/log/log_sink.h"
#include "app/report/run_report.h"
#include "app/settings/settings.h"

namespace kiv::cli {

// The names of the programming modes on the command line.
struct ModeName {
  const char* name;
  uint32_t mode;
};
inline constexpr ModeName kModeNames[] = {
    {"all", kModeProgramAll}, {"fw-partial", kModeFwPartialRsv}, {"fw", kModeFwOnly},
    {"rsv", kModeRsvOnly},    {"images", kModeImages},          {"mount", kModeMountRsv},
    {"unmount", kModeUnmountRsv}, {"version", kModeIspVersion},
};

// What `program` and `station` take from the command line.
struct ProgramOptions {
  std::optional<uint32_t> mode;          // --mode
  std::optional<uint32_t> readVerify;    // --verify (1) or --no-verify (0)
  std::optional<std::string> firmware;   // --firmware, absolute
  std::vector<std::string> selected;     // --select, absolute PC paths
  std::vector<std::string> ports;        // --port patterns
  std::optional<std::string> reportPath; // --report
  std::optional<std::string> lineDb;     // --db: the line database the report feeds
};
// What --db, -q and -v do, in the help of program and station (a literal, to be
// joined with the rest of their help).
#define KIV_CLI_DB_AND_OUTPUT_HELP                                                        \
  "--db URL pushes each record of the --report file to the line database\n"               \
  "(PostgreSQL; a libpq URL or connection text, the password in ~/.pgpass, never on\n"     \
  "the command line) in the background: with the database away the units go on\n"        \
  "and the records are pushed when it is back, also by a later start or by\n"            \
  "`kivpro-cli report push`.\n"                                                           \
  "-q prints the result lines only (one per unit, and the summary); the log still\n"      \
  "goes to DEFAULT.LOG. -v prints every transfer with the devices as it ends, one\n"      \
  "JSON line each, in the form of kivsim's trace.\n"

// Takes --mode, --verify, --no-verify, --firmware, --select, --port, --report and
// --db from args (--db needs --report, and no password in its text). Throws UsageError, its message starting "command: ", for an unknown
// mode or both --verify and --no-verify.
ProgramOptions TakeProgramOptions(std::vector<std::string>& args, const std::string& command);
// Opens the report when --report was given; false, said on stderr, when it
// cannot be written.
bool OpenReport(const ProgramOptions& options, ReportWriter& report);
// The request the options make over the settings that the session read: the mode
// (by default ISP_Mode, Program All from the images when DskImgMode is set),
// read-verify and the files of a partial burn; the firmware goes into the
// session's settings. false, said on stderr, when a selected file is not a file
// of the working folder's A or B.
bool ApplyProgramOptions(const ProgramOptions& options, SettingsRecord& s, ProgramRequest* request);

// How the questions of a job are answered.
enum class Overwrite { ask, yes, no };

class JobSession {
 public:
  JobSession();
  ~JobSession();

  // Reads the settings (--program-dir, --working-folder taken from args; -q prints
  // result lines only, -v every transfer as a trace line), loads
  // TRAVOX.ini, chooses the transport, binds the log and builds the device
  // manager. Prints the problem and returns false when something is missing.
  bool open(Context& ctx, std::vector<std::string>& args);

  SettingsRecord& settings() { return settings_; }
  DeviceManager& manager() { return *manager_; }
  JobFrontEnd page();
  void setOverwrite(Overwrite o) { overwrite_ = o; }
  // Works on the devices the filter takes only (it must outlive the session).
  void setPortFilter(PortFilter* filter);
  // Appends one record per device run to the report; the writer must be open
  // and outlive the session. A record that cannot be written is said on stderr
  // and counted.
  void setReport(ReportWriter* report) { report_ = report; }
  // Pushes the report's records to the line database in the background, as they
  // are written; never holds up a unit (see app/linedb/pusher.h). At the end of the
  // session what is there gets a last push of a few seconds.
  void feedLineDb(const std::string& conninfo);
  // Records the report took, and those that could not be written.
  std::size_t records() const { return records_; }
  std::size_t lostRecords() const { return lostRecords_; }
  // While runOnAll serves a run, a change of *interrupts (a signal handler's
  // counter) stops the running units cooperatively; a second one ends the process.
  void setInterrupts(const volatile std::sig_atomic_t* interrupts) { interrupts_ = interrupts; }

  // Runs job on every device (prepareRun first); the start's code.
  int32_t runOnAll(DeviceJob& job);
  // Runs job on the device with this index; the start's code.
  int32_t runOnIndex(DeviceJob& job, uint32_t index);

  // ---- runs that start one by one (station) ----
  // Takes the job's inputs once for all later runs.
  void prepare(DeviceJob& job);
  // Starts the job on one device index without waiting; the start's code.
  int32_t startRun(DeviceJob& job, uint32_t index);
  // Serves reports until pred holds or the deadline passes; writes the records of
  // runs that ended and redraws the status.
  void serveUntil(DeviceJob& job, const std::function<bool()>& pred,
                  std::chrono::steady_clock::time_point deadline);
  struct Ended {
    uint32_t index;
    int32_t result;
    double seconds;
    uint64_t bytes;
  };
  // Runs that ended since the last call.
  std::vector<Ended> takeEnded(DeviceJob& job);
  // "step NN%" of the run on index ("" when none runs).
  std::string progressOf(uint32_t index);
  // The loop that serves reports (attach receivers that want its thread).
  LoopDispatcher& loopDispatcher();
  // Replaces the status rows (default: one per device index).
  void setStatusRows(std::function<std::vector<std::string>()> rows);
  // Prints a line above the status rows.
  void say(const std::string& line);

  // Result codes of the finished runs, by device index.
  std::map<uint32_t, int32_t> results() const;
  // "[Dev NO.n] PORT" or "[Dev NO.Undefined] (index i) PORT" of a device index,
  // PORT the port text of the unit its run started on (else its name).
  std::string deviceLabel(uint32_t index);
  // "2 passed · 1 failed: KS000002" over the finished runs.
  std::string summaryLine() const;

  struct Impl;

 private:
  void serve(DeviceJob& job, std::size_t expected);
  // What every record of this run shares: host, mode, files sent and their digests.
  void describeRun(const DeviceJob& job);
  // Writes the records of the runs that ended since the last call.
  void writeRecords(DeviceJob& job);

  SettingsRecord settings_;
  SettingsReader reader_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<DeviceManager> manager_;
  Overwrite overwrite_ = Overwrite::no;
  PortFilter* filter_ = nullptr;
  ReportWriter* report_ = nullptr;
  std::size_t records_ = 0, lostRecords_ = 0;
  const volatile std::sig_atomic_t* interrupts_ = nullptr;
  UnitRecord runRecord_;  // the fields every record of the run shares
  bool verbose_ = false;  // -v: the transfer hook is ours
  std::unique_ptr<linedb::BackgroundPusher> pusher_;
};

}  // namespace kiv::cli
