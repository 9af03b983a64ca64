// kivpro-cli station: program-on-arrival. Waits for devices and programs each one
// the moment it arrives, on a worker of its own, while the others go on.
//
// A port (an interface path: the physical port under USB, the unit's name under
// kivsim) is served by one run at a time. A device is programmed again only after
// it has left the bus and come back; leaving and coming back while its run goes on
// (the ISP core's reset) keeps it the same unit of the same run. The library's
// table is refreshed with Sys_RefreshDevices, holding the index of every running
// worker, so arrivals and departures never move a worker onto another unit.
//
// Thread rule: everything here runs on the main thread, which serves the loop;
// arrivals and departures reach it through the device event source.

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/cli/job_session.h"
#include "app/devices/device_event_source.h"
#include "app/devices/port_filter.h"
#include "app/job/programming_job.h"
#include "app/report/run_report.h"
#include "app/settings/result_codes.h"
#include "common/platform/console.h"
#include "travox.h"

namespace kiv::cli {
namespace {

volatile sig_atomic_t g_interrupts = 0;

struct Port {
  std::string label;  // port text, else the device name
  bool present = false;
  bool running = false;
  bool served = false;  // the unit now present has had its run
  uint32_t index = 0;
  std::string last;     // the last result, for the display
  uint64_t passed = 0, failed = 0;
  std::map<std::string, uint64_t> failures;  // by result name
  std::chrono::steady_clock::time_point arrived;
};

class Station {
 public:
  Station(JobSession& session, ProgrammingJob& job, PortFilter& filter)
      : session_(session), job_(job), filter_(filter) {}

  void deviceChanged(const DeviceChange& change) {
    if (const auto* a = std::get_if<Arrived>(&change)) {
      arrive(a->identity);
    } else {
      leave(std::get<Left>(change).identity);
    }
  }

  // The devices already attached count as arrivals.
  void takeAttached() {
    Sys_RefreshDevices(heldMask());
    for (uint32_t i = 0; Sys_ChkDevValide(i); ++i) {
      if (std::optional<std::string> path = DevicePathOfIndex(i); path && !path->empty()) arrive(*path);
    }
  }

  void arrive(const std::string& path) {
    if (!filter_.matches(path)) return;
    Port& p = ports_[path];
    if (p.label.empty()) {
      p.label = PortTextOfPath(path);
      if (p.label.empty()) p.label = DeviceNameOfPath(path);
    }
    const bool wasPresent = p.present;
    p.present = true;
    if (p.running) return;                 // the unit's own re-enumeration
    if (wasPresent && p.served) return;    // already served, never left
    if (accepting_ == false) return;
    p.arrived = std::chrono::steady_clock::now();
    Sys_RefreshDevices(heldMask());
    const int index = IndexOf(path);
    if (index < 0) return;                 // gone again, or cannot be opened
    p.index = static_cast<uint32_t>(index);
    p.served = false;
    const int32_t rc = session_.startRun(job_, p.index);
    if (rc != KIV_SUCCESS) {
      session_.say("kivpro-cli: " + p.label + ": the run did not start: " + Name(rc));
      return;
    }
    p.running = true;
    const double wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.arrived).count();
    startDelays_.push_back(wait);
  }

  void leave(const std::string& path) {
    auto it = ports_.find(path);
    if (it == ports_.end()) return;
    it->second.present = false;
    if (!it->second.running) {
      it->second.served = false;
      Sys_RefreshDevices(heldMask());  // frees its slot
    }
  }

  // Takes the runs that ended: one line each, the port's counts.
  void collect() {
    for (const JobSession::Ended& e : session_.takeEnded(job_)) {
      for (auto& [path, p] : ports_) {
        if (!p.running || p.index != e.index) continue;
        p.running = false;
        p.served = true;
        const std::string name = Name(e.result);
        (e.result == KIV_SUCCESS ? p.passed : p.failed)++;
        if (e.result != KIV_SUCCESS) ++p.failures[name];
        p.last = e.result == KIV_SUCCESS ? "passed" : "FAILED " + name;
        const uint32_t number = session_.manager().numberOfIndex(e.index);
        char line[512];
        std::snprintf(line, sizeof line, "%s  %-12s [Dev NO.%s]  %s  %.2f s  %.2f MB/s",
                      IsoUtc(NowUnixMilliseconds()).c_str(), p.label.c_str(),
                      number == kNoDevice ? "Undefined" : std::to_string(number).c_str(), name.c_str(), e.seconds,
                      e.seconds > 0 ? static_cast<double>(e.bytes) / 1e6 / e.seconds : 0.0);
        session_.say(line);
        if (!p.present) {
          p.served = false;
          Sys_RefreshDevices(heldMask());
        }
        break;
      }
    }
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (auto& [path, p] : ports_) {
      std::string state = p.running ? session_.progressOf(p.index) : p.last.empty() ? "idle" : p.last;
      if (!p.running && !p.present) state = "idle (" + (p.last.empty() ? std::string("no unit") : p.last) + ")";
      char row[512];
      std::snprintf(row, sizeof row, "%-14s %s", p.label.c_str(), state.c_str());
      out.emplace_back(row);
    }
    return out;
  }

  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& [path, p] : ports_) n += p.running ? 1 : 0;
    return n;
  }
  void stopAccepting() { accepting_ = false; }
  void stopRunning() {
    for (auto& [path, p] : ports_) {
      if (p.running) job_.requestStop(p.index);
    }
  }

  // The summary per port; true when no unit failed.
  bool summary() {
    bool clean = true;
    session_.say("Summary per port:");
    for (const auto& [path, p] : ports_) {
      if (p.passed + p.failed == 0) continue;  // left before its run could start
      std::string line = "  " + p.label + ": " + std::to_string(p.passed) + " passed, " + std::to_string(p.failed) +
                         " failed";
      for (const auto& [name, count] : p.failures) line += ", " + name + " x" + std::to_string(count);
      session_.say(line);
      clean = clean && p.failed == 0;
    }
    if (!startDelays_.empty()) {
      double worst = 0, sum = 0;
      for (double d : startDelays_) worst = std::max(worst, d), sum += d;
      char line[160];
      std::snprintf(line, sizeof line, "From arrival notice to start: %.3f s on average, %.3f s at most",
                    sum / static_cast<double>(startDelays_.size()), worst);
      session_.say(line);
    }
    return clean;
  }

 private:
  static std::string Name(int32_t code) {
    const char* n = ResultName(code);
    return std::string(n ? n : "CODE") + "(" + std::to_string(code) + ")";
  }
  static int IndexOf(const std::string& path) {
    for (uint32_t i = 0; Sys_ChkDevValide(i); ++i) {
      if (DevicePathOfIndex(i) == path) return static_cast<int>(i);
    }
    return -1;
  }
  uint32_t heldMask() const {
    uint32_t mask = 0;
    for (const auto& [path, p] : ports_) {
      if (p.running && p.index < 32) mask |= 1u << p.index;
    }
    return mask;
  }

  JobSession& session_;
  ProgrammingJob& job_;
  PortFilter& filter_;
  std::map<std::string, Port> ports_;
  bool accepting_ = true;
  std::vector<double> startDelays_;
};

int Run(Context& ctx, std::vector<std::string>& args) {
  const ProgramOptions options = TakeProgramOptions(args, "station");
  PortFilter filter(options.ports);
  ReportWriter report;
  if (!OpenReport(options, report)) return 2;

  JobSession session;
  if (report.isOpen()) session.setReport(&report);
  if (options.lineDb) session.feedLineDb(*options.lineDb);
  if (!session.open(ctx, args)) return 2;
  if (!args.empty()) throw UsageError{"station: unexpected argument '" + args[0] + "'"};
  SettingsRecord& s = session.settings();
  ProgramRequest request;
  if (!ApplyProgramOptions(options, s, &request)) return 2;

  ProgrammingJob job(session.page(), &s);
  job.setRequest(request);
  session.prepare(job);
  Station station(session, job, filter);
  session.setStatusRows([&] { return station.rows(); });

  platform::CountInterrupts(&g_interrupts);

  // The hook first, then what is attached already: nothing arrives unseen.
  session.loopDispatcher().attach(&station);
  DeviceEventSource::Subscription changes = DeviceEventSource::Subscribe(
      session.loopDispatcher(), &station, [&station](const DeviceChange& c) { station.deviceChanged(c); });
  station.takeAttached();
  std::fprintf(stderr, "station: programming devices as they arrive; Ctrl-C stops accepting, twice stops the runs\n");

  int seen = 0;
  for (;;) {
    session.serveUntil(job, [&] { return g_interrupts != seen; },
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    station.collect();
    if (g_interrupts != seen) {
      seen = g_interrupts;
      if (seen == 1) {
        station.stopAccepting();
        if (station.running() > 0) {
          session.say("station: no new devices; waiting for " + std::to_string(station.running()) +
                      " running unit(s) (Ctrl-C again stops them)");
        }
      } else {
        station.stopRunning();
      }
    }
    if (seen > 0 && station.running() == 0) break;
  }
  changes.reset();
  session.loopDispatcher().detach(&station);
  session.serveUntil(job, [] { return true; }, std::chrono::steady_clock::now());
  station.collect();
  session.setStatusRows(nullptr);
  bool clean = station.summary();
  if (session.lostRecords() > 0) {
    session.say("Run records lost: " + std::to_string(session.lostRecords()) + " of " +
                std::to_string(session.records()) + " could not be written to " + report.path());
    clean = false;
  }
  for (const std::string& pattern : filter.unused()) {
    std::fprintf(stderr, "kivpro-cli: --port '%s' matched no device\n", pattern.c_str());
  }
  return clean ? 0 : 1;
}

const bool registered = Register({
    "station", "program each device the moment it is plugged in",
    "usage: kivpro-cli [--sim SOCKET] station [--port PATTERN ...] [--report FILE [--db URL]] [-q|-v]\n"
    "                  [--mode MODE] [--verify [fast]|--no-verify] [--select PCPATH ...]\n"
    "                  [--firmware FILE] [--program-dir DIR] [--working-folder DIR]\n\n"
    "Waits for devices and programs each one as soon as it arrives (and, with --port,\n"
    "matches a shell glob PATTERN on its name or port text), on a worker of its own,\n"
    "in the mode of `program` (see kivpro-cli program --help). Devices attached at\n"
    "the start are taken as arrivals. A unit is programmed again only after it has\n"
    "left the bus and come back; the reset of its own run does not count.\n"
    "One line per finished unit: time, port, device number, result, duration, MB/s;\n"
    "on a terminal a live display shows one row per port. The log and DEFAULT.LOG\n"
    "get what a batch run writes. --report appends one JSON record per unit.\n"
    KIV_CLI_DB_AND_OUTPUT_HELP
    "Ctrl-C stops accepting devices and waits for the running units; a second\n"
    "Ctrl-C stops them. Then a summary per port. Exit status 0 when no unit failed,\n"
    "1 otherwise, 2 for bad usage.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
