#include "app/cli/job_session.h"


#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/cli/settings_option.h"
#include "app/devices/report_channel.h"
#include "app/devices/unit_summary.h"
#include "app/front/basic_rules.h"
#include "app/job/tree_fillers.h"
#include "app/report/run_report.h"
#include "app/settings/library_setup.h"
#include "app/settings/result_codes.h"
#include "common/open_files.h"
#include "common/pc_file.h"
#include "common/platform/console.h"
#include "common/version.h"
#include "travox.h"

namespace kiv::cli {

namespace {

// -v: one transfer's trace line on stdout, from the transfer's thread.
void PrintTransfer(const char* line, void*) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);  // one call: lines never interleave
  std::fflush(stdout);
}

// A device's run as the display and the run report see it.
struct DeviceProgress {
  std::string path;       // the unit's interface path when the run began
  std::string step;       // the step in progress ("Format Flash..."), else the last line
  uint32_t steps = 0;     // counted steps done
  bool done = false;
  int32_t result = 0;
  // For the run report: when the run started and ended, and its steps from their
  // start and end events.
  int64_t startMs = 0, endMs = 0;
  std::chrono::steady_clock::time_point started;
  struct Open {
    std::string title;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Open> open;  // steps begun and not yet ended, innermost last
  std::vector<StepRecord> stepRecords;
  uint64_t baseSent = 0, baseReceived = 0;  // the job's byte counts of the device when the run began
  bool recorded = false;
  bool taken = false;
};


// The first `width` columns of a row (rows are ASCII but for the unit labels,
// which may hold UTF-8: a cut never splits a character).
std::string Clip(const std::string& row, std::size_t width) {
  std::size_t columns = 0, at = 0;
  while (at < row.size()) {
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(row[at]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (columns + 1 > width) break;
    at += len;
    ++columns;
  }
  return row.substr(0, std::min(at, row.size()));
}

}  // namespace

ProgramOptions TakeProgramOptions(std::vector<std::string>& args, const std::string& command) {
  ProgramOptions o;
  std::string modeText, firmware, one;
  const bool modeGiven = TakeOption(args, "--mode", modeText);
  // "--verify fast" (or "--verify=fast"): the fast read verify of Program All.
  bool fast = TakeFlag(args, "--verify=fast");
  for (std::size_t i = 0; !fast && i + 1 < OptionsEnd(args); ++i) {
    if (args[i] == "--verify" && args[i + 1] == "fast") {
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      fast = true;
    }
  }
  const bool verify = TakeFlag(args, "--verify") || fast;
  const bool noVerify = TakeFlag(args, "--no-verify");
  if (TakeOption(args, "--firmware", firmware)) o.firmware = AbsolutePath(firmware);
  while (TakeOption(args, "--select", one)) o.selected.push_back(AbsolutePath(one));
  if (modeGiven) {
    for (const ModeName& m : kModeNames) {
      if (modeText == m.name) o.mode = m.mode;
    }
    if (!o.mode) throw UsageError{command + ": unknown mode '" + modeText + "'"};
  }
  if (verify && noVerify) throw UsageError{command + ": --verify and --no-verify exclude each other"};
  if (verify || noVerify) o.readVerify = fast ? kVerifyFast : verify ? kVerifyFiles : 0u;
  o.ports = TakeOptions(args, "--port");
  std::string reportPath, db;
  if (TakeOption(args, "--report", reportPath)) o.reportPath = reportPath;
  if (TakeOption(args, "--db", db)) {
    if (!o.reportPath) throw UsageError{command + ": --db needs --report FILE, the records' first home"};
    std::string why;
    if (!linedb::UsableConnInfo(db, &why)) throw UsageError{command + ": --db: " + why};
    o.lineDb = db;
  }
  return o;
}

bool OpenReport(const ProgramOptions& options, ReportWriter& report) {
  if (!options.reportPath) return true;
  std::string why;
  if (report.open(*options.reportPath, &why)) return true;
  std::fprintf(stderr, "kivpro-cli: cannot write report '%s': %s\n", options.reportPath->c_str(), why.c_str());
  return false;
}

bool ApplyProgramOptions(const ProgramOptions& options, SettingsRecord& s, ProgramRequest* request) {
  uint32_t mode = s.ispMode;
  if (mode == kModeProgramAll && s.dskImgMode) mode = kModeImages;
  request->mode = {options.mode.value_or(mode), options.readVerify.value_or(VerifyOfSettings(s.readVerify, s.fastVerify))};
  if (request->mode.mode == kModeImages) {
    // The desktop program's rule, before any unit is touched: without an image the
    // units would be erased and given empty areas.
    const front::IspDecision d = front::DecideIsp(front::kProgramAll, true, s.workingPath);
    if (!d.start) {
      std::fprintf(stderr, "%s\n", d.refusal.c_str());
      return false;
    }
  }
  if (options.firmware) s.fwPath = *options.firmware;
  for (const std::string& pc : options.selected) {
    const std::string device = WorkingDevicePath(s.workingPath, pc);
    if (device.empty()) {
      std::fprintf(stderr, "kivpro-cli: %s is not a file of the working folder's A or B\n", pc.c_str());
      return false;
    }
    request->selection.push_back({pc, device, std::filesystem::path(pc).filename().string()});
  }
  return true;
}

// The session's side of the device manager and of the job's page: it follows the
// runs' events, answers the job's questions and draws the log and the status rows.
struct JobSession::Impl final : public FrontEnd, public JobPage, public LogView {
  LoopDispatcher loop;
  std::map<uint32_t, DeviceProgress> devices;  // by device index, the current or last run
  Overwrite* overwrite = nullptr;
  bool live = false;           // a terminal that takes cursor movement: a status block under the log
  bool quiet = false;          // -q: result lines only (the log still goes to its file)
  std::function<std::string(uint32_t)> unitLabel;  // JobSession::deviceLabel
  std::size_t shownLines = 0;  // lines of the status block on screen
  std::chrono::steady_clock::time_point started, lastDraw;
  DeviceJob* job = nullptr;
  uint32_t stepsPerDevice = 1;
  std::function<std::string(uint32_t)> label;
  std::function<std::vector<std::string>()> rows;  // the station's rows, when set

  // A run starts on device d now: its entry begins afresh.
  void begin(uint32_t d) {
    DeviceProgress fresh;
    fresh.startMs = NowUnixMilliseconds();
    fresh.started = std::chrono::steady_clock::now();
    fresh.baseSent = job ? job->bytesSent(d) : 0;
    fresh.baseReceived = job ? job->bytesReceived(d) : 0;
    fresh.path = DevicePathOfIndex(d).value_or(std::string());
    devices.insert_or_assign(d, std::move(fresh));
  }

  // ---- FrontEnd: the runs' events, after the device manager has logged them ----
  void runEvent(const Unit& unit, const RunEvent& event) override {
    const auto now = std::chrono::steady_clock::now();
    auto it = devices.find(unit.index);
    if (it == devices.end() || it->second.recorded) {
      // An event of a run this session did not start itself.
      begin(unit.index);
      it = devices.find(unit.index);
    }
    DeviceProgress& p = it->second;
    if (!unit.path.empty()) p.path = unit.path;
    if (std::holds_alternative<StepDone>(event)) {
      ++p.steps;
    } else if (const auto* s = std::get_if<StepStarted>(&event)) {
      p.open.push_back({s->title, now});
      p.step = s->title + "...";
    } else if (const auto* e = std::get_if<StepEnded>(&event)) {
      auto at = p.started;
      for (std::size_t i = p.open.size(); i-- > 0;) {
        if (p.open[i].title == e->title) {
          at = p.open[i].at;
          p.open.erase(p.open.begin() + static_cast<std::ptrdiff_t>(i), p.open.end());
          break;
        }
      }
      p.stepRecords.push_back({e->title, std::chrono::duration<double>(now - at).count(),
                               e->outcome != Outcome::fail});
      p.step = p.open.empty() ? e->title : p.open.back().title + "...";
    } else if (const auto* ended = std::get_if<RunEnded>(&event)) {
      p.done = true;
      p.result = ended->result;
      // Quiet: one result line per unit (the station prints its own).
      if (quiet && !rows) {
        const char* name = ResultName(ended->result);
        std::printf("%s: %s(%d)\n", unitLabel(unit.index).c_str(), name ? name : "code", ended->result);
        std::fflush(stdout);
      }
      p.endMs = NowUnixMilliseconds();
    }
  }

  // ---- JobPage: the questions ----
  bool askYesNo(const std::string& question) override {
    if (*overwrite != Overwrite::ask) return *overwrite == Overwrite::yes;
    for (;;) {
      const std::string answer = prompt(question + " [y/n]: ");
      if (answer == "\x04") return false;
      if (answer == "y" || answer == "Y") return true;
      if (answer == "n" || answer == "N") return false;
    }
  }
  ReplaceAnswer askReplace(const std::string& name) override {
    if (*overwrite == Overwrite::yes) return REPLACE_YES_TO_ALL;
    if (*overwrite == Overwrite::no) return REPLACE_NO_TO_ALL;
    for (;;) {
      const std::string answer = prompt("The file " + name +
                                        " is existed, \nDo you want to cover it? [y]es / [n]o / yes to [a]ll / "
                                        "n[o] to all: ");
      if (answer == "\x04") return REPLACE_NO_TO_ALL;
      if (answer == "y" || answer == "Y") return REPLACE_YES;
      if (answer == "n" || answer == "N") return REPLACE_NO;
      if (answer == "a" || answer == "A") return REPLACE_YES_TO_ALL;
      if (answer == "o" || answer == "O") return REPLACE_NO_TO_ALL;
    }
  }
  // Asks on the terminal; "\x04" at the end of the input.
  std::string prompt(const std::string& text) {
    clearStatus();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return "\x04";
    return answer;
  }

  // ---- LogView: the log on stdout ----
  void append(std::string_view text) override {
    if (quiet) return;
    clearStatus();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void clear() override {}

  // ---- the status block ----
  void clearStatus() {
    if (!live || shownLines == 0) return;
    for (std::size_t i = 0; i < shownLines; ++i) std::fputs("\x1b[1A\x1b[2K", stdout);
    shownLines = 0;
  }
  std::vector<std::string> statusRows(std::chrono::steady_clock::time_point now) {
    if (this->rows) return live ? this->rows() : std::vector<std::string>{};  // plain output: finished units' lines only
    std::vector<std::string> out;
    const double seconds = std::chrono::duration<double>(now - started).count();
    for (const auto& [d, p] : devices) {
      if (!live && p.done) continue;
      const uint32_t pct = std::min<uint32_t>(100, stepsPerDevice ? p.steps * 100 / stepsPerDevice : 0);
      const double mb = job ? static_cast<double>(job->bytesMoved(d) - p.baseSent - p.baseReceived) / 1e6 : 0;
      const std::string number = label ? label(d) : std::string();
      // The port first, so that a narrow terminal still shows whose row it is.
      char buf[512];
      std::snprintf(buf, sizeof buf, "%-10s %-5s %3u%% %6.2f MB/s  %s", UnitLabel(p.path).c_str(), number.c_str(),
                    p.done ? 100 : pct, seconds > 0 ? mb / seconds : 0.0,
                    p.done ? (p.result == 0 ? "done" : "FAILED") : p.step.c_str());
      out.emplace_back(buf);
    }
    return out;
  }
  void draw(bool force) {
    if (quiet) return;
    const auto now = std::chrono::steady_clock::now();
    const bool resized = live && platform::TerminalResized();
    if (!force && !resized && now - lastDraw < std::chrono::milliseconds(live ? 200 : 2000)) return;
    lastDraw = now;
    const std::vector<std::string> rows = statusRows(now);
    if (live) {
      clearStatus();
      const std::size_t width = platform::TerminalColumns();
      // One column less than the width: a row that fills it would wrap on some terminals.
      for (const std::string& r : rows) std::fprintf(stdout, "%s\n", Clip(r, width > 1 ? width - 1 : 1).c_str());
      shownLines = rows.size();
    } else {
      for (const std::string& r : rows) std::fprintf(stdout, "progress %s\n", r.c_str());
    }
    std::fflush(stdout);
  }
};

JobSession::JobSession() : impl_(std::make_unique<Impl>()) {
  impl_->overwrite = &overwrite_;
  impl_->live = platform::PrepareLiveTerminal();
  impl_->unitLabel = [this](uint32_t d) { return deviceLabel(d); };
  impl_->label = [this](uint32_t d) {
    const uint32_t number = manager_ ? manager_->numberOfIndex(d) : kNoDevice;
    return number == kNoDevice ? std::string("No.-") : "No." + std::to_string(number);
  };
}

JobSession::~JobSession() {
  if (pusher_) pusher_->stop(std::chrono::seconds(5));
  manager_.reset();
  impl_->loop.detach(static_cast<JobPage*>(impl_.get()));
  LogSink::Instance().unbind();
  if (verbose_) Travox_SetTransferHook(nullptr, nullptr);
}

bool JobSession::open(Context& ctx, std::vector<std::string>& args) {
  const bool quiet = TakeFlag(args, "-q") | TakeFlag(args, "--quiet");
  verbose_ = TakeFlag(args, "-v") | TakeFlag(args, "--verbose");
  if (quiet && verbose_) throw UsageError{"-q and -v exclude each other"};
  if (!LoadCommandSettings(args, settings_, reader_)) return false;
  if (ApplyToLibrary(settings_, reader_.travoxPath()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot load %s\n", reader_.travoxPath().c_str());
    return false;
  }
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return false;
  }
  impl_->quiet = quiet;
  if (quiet || verbose_) impl_->live = false;  // transfer lines come from the workers' threads
  if (verbose_) Travox_SetTransferHook(PrintTransfer, nullptr);
  impl_->loop.attach(static_cast<JobPage*>(impl_.get()));
  // A station serves as many units as arrive: room for a full line from the start.
  RaiseOpenFileLimit(OpenFilesForUnits(kMaxDeviceIndex));
  LogSink::Instance().bind(LogFilePath(), impl_.get());
  static struct NoBar final : ProgressBar {
    void setPosition(uint32_t) override {}
  } bar;
  DeviceManager::Options o;
  o.dispatcher = &impl_->loop;
  o.frontEnd = impl_.get();
  o.progressBar = &bar;
  o.programFolder = StateFolder(reader_.programFolder());
  const int32_t rc = DeviceManager::Create(o, &manager_);
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "kivpro-cli: device manager: %s(%d)\n", ResultName(rc), rc);
    return false;
  }
  if (filter_) manager_->setPortFilter(filter_);
  // As `detect` says it: the units go unnumbered ("Undefined") for this run.
  const PcFileStatus devInfo = manager_->devInfoStatus();
  if (devInfo != PcFileStatus::ok && devInfo != PcFileStatus::missing) {
    std::fprintf(stderr, "kivpro-cli: %s %s; device numbers are kept for this run only\n",
                 manager_->devInfoPath().c_str(), PcFileStatusText(devInfo));
  }
  return true;
}

JobFrontEnd JobSession::page() { return {&impl_->loop, impl_.get()}; }

void JobSession::setPortFilter(PortFilter* filter) {
  filter_ = filter;
  if (manager_) manager_->setPortFilter(filter);
}

void JobSession::describeRun(const DeviceJob& job) {
  UnitRecord& r = runRecord_;
  r = UnitRecord{};
  r.host = HostName();
  r.kivproVersion = kVersionText;
  r.libraryVersion = Travox_Version();
  const ModeBlock block = job.runMode();
  r.mode = block.mode;
  r.readVerify = block.readVerify != 0;
  r.fastVerify = block.readVerify == kVerifyFast && (block.mode == kModeProgramAll);
  const bool firmware = block.mode == kModeProgramAll || block.mode == kModeFwPartialRsv ||
                        block.mode == kModeFwOnly || block.mode == kModeImages;
  if (firmware && !settings_.fwPath.empty()) {
    r.firmwarePath = settings_.fwPath;
    if (!Sha256OfFile(r.firmwarePath, &r.firmwareSha256, &r.firmwareSize)) r.firmwareSha256.clear();
  }
  // Every run checks the ISP core the settings name (the first, or the second
  // without sr_flag), and every run is decided by the settings file.
  r.ispCorePath = settings_.srFlag ? settings_.ispPath1 : settings_.ispPath2;
  if (!Sha256OfFile(r.ispCorePath, &r.ispCoreSha256, nullptr)) r.ispCoreSha256.clear();
  r.settingsPath = reader_.settingsPath();
  if (!Sha256OfFile(r.settingsPath, &r.settingsSha256, nullptr)) r.settingsSha256.clear();
  if (block.mode == kModeImages) {
    for (const char* image : {"AIMG", "BIMG"}) {
      std::string digest;
      if (Sha256OfFile(JoinPath(settings_.workingPath, image), &digest, nullptr)) r.imageSha256[image] = digest;
    }
  }
}

void JobSession::feedLineDb(const std::string& conninfo) {
  if (!report_) return;
  pusher_ = std::make_unique<linedb::BackgroundPusher>(report_->path(), conninfo, [](const std::string& news) {
    std::fprintf(stderr, "kivpro-cli: %s\n", news.c_str());
  });
}

void JobSession::writeRecords(DeviceJob& job) {
  if (!report_) return;
  const std::size_t before = records_;
  for (auto& [d, p] : impl_->devices) {
    if (!p.done || p.recorded) continue;
    p.recorded = true;
    UnitRecord r = runRecord_;
    r.id = NewRecordId();
    r.start = IsoUtc(p.startMs);
    r.end = IsoUtc(p.endMs);
    r.port = PortTextOfPath(p.path);
    r.deviceName = DeviceNameOfPath(p.path);
    const uint32_t number = manager_->numberOfIndex(d);
    r.deviceNumber = number == kNoDevice ? -1 : static_cast<int64_t>(number);
    r.resultCode = p.result;
    const char* name = ResultName(p.result);
    r.resultName = name ? name : "";
    r.bytesSent = job.bytesSent(d) - p.baseSent;
    r.bytesReceived = job.bytesReceived(d) - p.baseReceived;
    r.bytes = r.bytesSent + r.bytesReceived;
    r.seconds = static_cast<double>(p.endMs - p.startMs) / 1000.0;
    r.megabytesPerSecond = r.seconds > 0 ? static_cast<double>(r.bytes) / 1e6 / r.seconds : 0;
    r.steps = p.stepRecords;
    std::string why;
    ++records_;
    if (!report_->append(r, &why)) {
      ++lostRecords_;
      std::fprintf(stderr, "kivpro-cli: cannot write the record of %s to %s: %s\n", deviceLabel(d).c_str(),
                   report_->path().c_str(), why.c_str());
    }
  }
  if (pusher_ && records_ != before) pusher_->notify();
}

std::string JobSession::deviceLabel(uint32_t index) {
  const uint32_t number = manager_->numberOfIndex(index);
  std::string label = number != kNoDevice ? "[Dev NO." + std::to_string(number) + "]"
                                          : "[Dev NO.Undefined] (index " + std::to_string(index) + ")";
  auto it = impl_->devices.find(index);
  const std::string path = it != impl_->devices.end() && !it->second.path.empty()
                               ? it->second.path
                               : DevicePathOfIndex(index).value_or(std::string());
  if (!path.empty()) label += " " + UnitLabel(path);
  return label;
}

std::string JobSession::summaryLine() const {
  std::size_t passed = 0;
  std::vector<std::string> failed;
  for (const auto& [d, p] : impl_->devices) {
    if (!p.done) continue;
    if (p.result == KIV_SUCCESS) {
      ++passed;
    } else {
      failed.push_back(UnitLabel(p.path));
    }
  }
  return SummaryLine(passed, failed);
}

void JobSession::serve(DeviceJob& job, std::size_t expected) {
  impl_->job = &job;
  impl_->stepsPerDevice = std::max<uint32_t>(1, job.stepsPerDevice());
  impl_->started = std::chrono::steady_clock::now();
  std::sig_atomic_t seen = interrupts_ ? *interrupts_ : 0;
  auto finished = [&] {
    if (interrupts_ && *interrupts_ != seen) {
      seen = *interrupts_;
      if (seen > 1) {
        // A second interrupt ends at once, as the signal would (half-written files go).
        EndAsInterrupted();
      }
      say("kivpro-cli: stopping the running units (interrupt again to end at once)");
      for (const auto& [d, p] : impl_->devices) {
        if (!p.done) job.requestStop(d);
      }
    }
    impl_->draw(false);
    writeRecords(job);
    std::size_t done = 0;
    for (const auto& [d, p] : impl_->devices) done += p.done ? 1 : 0;
    return done >= expected;
  };
  impl_->loop.runUntil(finished, std::chrono::steady_clock::time_point::max(), std::chrono::milliseconds(100));
  impl_->loop.processPending();
  writeRecords(job);
  impl_->draw(true);
  impl_->clearStatus();
}

int32_t JobSession::runOnAll(DeviceJob& job) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  impl_->devices.clear();
  impl_->job = &job;
  describeRun(job);
  const std::vector<Unit> units = manager_->attachedUnits();
  // Every unit's run holds descriptors of its own: a limit too low for the line
  // would fail healthy units with misleading results, so it is raised first, and
  // the run refused when it cannot be.
  const uint64_t need = OpenFilesForUnits(units.size());
  const uint64_t limit = RaiseOpenFileLimit(need);
  if (limit < need) {
    std::fprintf(stderr,
                 "kivpro-cli: %zu units need about %llu open files, but the limit is %llu (ulimit -n); "
                 "raise it and start again\n",
                 units.size(), static_cast<unsigned long long>(need), static_cast<unsigned long long>(limit));
    return KIV_ERR_FAILED;
  }
  for (const Unit& u : units) impl_->begin(u.index);
  const int32_t rc = manager_->startOnAll(&job);
  if (filter_) {
    for (const std::string& pattern : filter_->unused()) {
      std::fprintf(stderr, "kivpro-cli: --port '%s' matches no attached device\n", pattern.c_str());
    }
  }
  if (rc != KIV_SUCCESS) {
    impl_->loop.processPending();
    return rc;
  }
  serve(job, units.size());
  return KIV_SUCCESS;
}

int32_t JobSession::runOnIndex(DeviceJob& job, uint32_t index) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  if (manager_->deviceCount() <= index) {
    LogSink::Instance() << "This device is not exist !" << LogSink::kEndLine;
    return MB_ERR_NO_DEV_DETECTED;
  }
  impl_->job = &job;
  describeRun(job);
  impl_->begin(index);
  const int32_t rc = manager_->startOnIndex(&job, index);
  if (rc != KIV_SUCCESS) return rc;
  serve(job, 1);
  return KIV_SUCCESS;
}

std::map<uint32_t, int32_t> JobSession::results() const {
  std::map<uint32_t, int32_t> out;
  for (const auto& [d, p] : impl_->devices) {
    if (p.done) out[d] = p.result;
  }
  return out;
}

void JobSession::prepare(DeviceJob& job) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  describeRun(job);
  impl_->job = &job;
  impl_->stepsPerDevice = std::max<uint32_t>(1, job.stepsPerDevice());
  impl_->started = std::chrono::steady_clock::now();
}

int32_t JobSession::startRun(DeviceJob& job, uint32_t index) {
  impl_->begin(index);
  return manager_->startOnIndex(&job, index);
}

void JobSession::serveUntil(DeviceJob& job, const std::function<bool()>& pred,
                            std::chrono::steady_clock::time_point deadline) {
  impl_->loop.runUntil(
      [&] {
        impl_->draw(false);
        return pred();
      },
      deadline, std::chrono::milliseconds(50));
  writeRecords(job);
}

std::vector<JobSession::Ended> JobSession::takeEnded(DeviceJob& job) {
  std::vector<Ended> out;
  for (auto& [d, p] : impl_->devices) {
    if (p.done && !p.taken) {
      p.taken = true;
      out.push_back({d, p.result, static_cast<double>(p.endMs - p.startMs) / 1000.0,
                     job.bytesMoved(d) - p.baseSent - p.baseReceived});
    }
  }
  return out;
}

std::string JobSession::progressOf(uint32_t index) {
  auto it = impl_->devices.find(index);
  if (it == impl_->devices.end() || it->second.done) return {};
  const uint32_t pct = std::min<uint32_t>(99, it->second.steps * 100 / impl_->stepsPerDevice);
  return std::to_string(pct) + "% " + it->second.step;
}

LoopDispatcher& JobSession::loopDispatcher() { return impl_->loop; }

void JobSession::setStatusRows(std::function<std::vector<std::string>()> rows) { impl_->rows = std::move(rows); }

void JobSession::say(const std::string& line) {
  impl_->clearStatus();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace kiv::cli
