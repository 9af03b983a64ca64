#include "app/cli/job_session.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/cli/settings_option.h"
#include "app/devices/front_end_messages.h"
#include "app/devices/report_channel.h"
#include "app/job/tree_fillers.h"
#include "app/report/run_report.h"
#include "app/settings/result_codes.h"
#include "travox.h"

namespace kiv::cli {

namespace {

// A device's progress as the display shows it.
struct DeviceProgress {
  std::string step;     // the last progress line
  uint32_t steps = 0;   // progress steps done
  bool done = false;
  int32_t result = 0;
  // For the run report: when the run started and ended, and its steps as the
  // progress lines tell them ("Title..." opens a step, "Title -- SUCCESS --" or
  // "Title -- FAIL --..." closes it).
  int64_t startMs = 0, endMs = 0;
  std::chrono::steady_clock::time_point started, stepStarted;
  std::vector<StepRecord> stepRecords;
  uint64_t baseSent = 0, baseReceived = 0;  // the job's byte counts of the device when the run began
  std::string path;        // the device's interface path when the run began
  bool recorded = false;
  bool taken = false;
};

// The step a progress line closes: its title and outcome; false for other lines.
bool ClosesStep(const std::string& text, std::string* title, bool* success) {
  for (const auto& [mark, ok] : {std::pair<const char*, bool>{" -- SUCCESS --", true}, {" -- FAIL --", false}}) {
    const std::size_t at = text.find(mark);
    if (at != std::string::npos) {
      *title = text.substr(0, at);
      *success = ok;
      return true;
    }
  }
  return false;
}

}  // namespace

ProgramOptions TakeProgramOptions(std::vector<std::string>& args, const std::string& command) {
  ProgramOptions o;
  std::string modeText, firmware, one;
  const bool modeGiven = TakeOption(args, "--mode", modeText);
  const bool verify = TakeFlag(args, "--verify");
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
  if (verify || noVerify) o.readVerify = verify ? 1u : 0u;
  o.ports = TakeOptions(args, "--port");
  std::string reportPath;
  if (TakeOption(args, "--report", reportPath)) o.reportPath = reportPath;
  return o;
}

bool OpenReport(const ProgramOptions& options, ReportWriter& report) {
  if (!options.reportPath) return true;
  std::string why;
  if (report.open(*options.reportPath, &why)) return true;
  std::fprintf(stderr, "kivpro-cli: cannot write report '%s': %s\n", options.reportPath->c_str(), why.c_str());
  return false;
}

bool ApplyProgramOptions(const ProgramOptions& options, SettingsRecord& s, ModeBlock& block) {
  uint32_t mode = s.ispMode;
  if (mode == kModeProgramAll && s.dskImgMode) mode = kModeImages;
  block = {options.mode.value_or(mode), options.readVerify.value_or(s.readVerify)};
  s.modeBlock = &block;
  if (options.firmware) s.fwPath = *options.firmware;
  for (const std::string& pc : options.selected) {
    const std::string device = WorkingDevicePath(s.workingPath, pc);
    if (device.empty()) {
      std::fprintf(stderr, "kivpro-cli: %s is not a file of the working folder's A or B\n", pc.c_str());
      return false;
    }
    s.partialList.push_back({pc, device, std::filesystem::path(pc).filename().string()});
  }
  return true;
}

// The loop dispatcher, watching the reports on their way to the manager.
struct JobSession::Impl final : public Dispatcher, public Receiver, public LogView {
  LoopDispatcher loop;
  mutable std::mutex mu;
  std::map<uint32_t, DeviceProgress> devices;  // guarded by mu
  Overwrite* overwrite = nullptr;
  bool live = false;           // stdout is a terminal: a status block under the log
  std::size_t shownLines = 0;  // lines of the status block on screen
  std::chrono::steady_clock::time_point started, lastDraw;
  ProgrammingJob* job = nullptr;
  uint32_t stepsPerDevice = 1;
  std::function<std::string(uint32_t)> label;
  std::function<std::vector<std::string>()> rows;  // the station's rows, when set

  // A run starts on device d now: its report entry begins afresh.
  void begin(uint32_t d) {
    std::lock_guard<std::mutex> lock(mu);
    DeviceProgress fresh;
    fresh.startMs = NowUnixMilliseconds();
    fresh.started = fresh.stepStarted = std::chrono::steady_clock::now();
    fresh.baseSent = job ? job->bytesSent(d) : 0;
    fresh.baseReceived = job ? job->bytesReceived(d) : 0;
    char path[512] = "";
    if (Travox_GetDevicePath(static_cast<int32_t>(d), path, sizeof path) >= 0) fresh.path = path;
    devices.insert_or_assign(d, std::move(fresh));
  }

  // ---- Dispatcher ----
  void observe(const Message& m) {
    const Report* r = m.as<Report>();
    if (!r) return;
    std::lock_guard<std::mutex> lock(mu);
    const auto now = std::chrono::steady_clock::now();
    auto it = devices.find(r->device);
    if (it == devices.end() || it->second.recorded) {
      // The first report of a run on this device.
      DeviceProgress fresh;
      fresh.startMs = NowUnixMilliseconds();
      fresh.started = fresh.stepStarted = now;
      it = devices.insert_or_assign(r->device, std::move(fresh)).first;
    }
    DeviceProgress& p = it->second;
    if (r->kind == ReportKind::kProgressStep) ++p.steps;
    if (const auto* text = std::get_if<std::string>(&r->payload); text && r->kind == ReportKind::kDeviceText) {
      p.step = *text;
      std::string title;
      bool ok = false;
      if (text->size() >= 3 && text->compare(text->size() - 3, 3, "...") == 0) {
        p.stepStarted = now;
      } else if (ClosesStep(*text, &title, &ok)) {
        p.stepRecords.push_back({title, std::chrono::duration<double>(now - p.stepStarted).count(), ok});
        p.stepStarted = now;
      }
    }
    if (const auto* code = std::get_if<int32_t>(&r->payload); code && r->kind == ReportKind::kThreadDone) {
      p.done = true;
      p.result = *code;
      p.endMs = NowUnixMilliseconds();
    }
  }
  bool post(Receiver* to, Message msg) override {
    observe(msg);
    return loop.post(to, std::move(msg));
  }
  int64_t send(Receiver* to, Message msg) override {
    observe(msg);
    return loop.send(to, std::move(msg));
  }
  void attach(Receiver* r) override { loop.attach(r); }
  void detach(Receiver* r) override { loop.detach(r); }

  // ---- Receiver: the front end's page and parent ----
  int64_t handle(const Message& msg) override {
    if (msg.id == MSG_SET_IDLE) {
      SetIdleFlag(static_cast<int32_t>(msg.wParam & 0xffff));
      return 0;
    }
    if (msg.id != kMsgAskYesNo && msg.id != MSG_ASK_REPLACE) return 0;
    const bool replace = msg.id == MSG_ASK_REPLACE;
    if (*overwrite == Overwrite::yes) return replace ? REPLACE_YES_TO_ALL : kAnswerYes;
    if (*overwrite == Overwrite::no) return replace ? REPLACE_NO_TO_ALL : 0;
    const std::string text = msg.as<std::string>() ? *msg.as<std::string>() : std::string();
    clearStatus();
    for (;;) {
      if (replace) {
        std::fprintf(stdout, "The file %s is existed, \nDo you want to cover it? [y]es / [n]o / yes to [a]ll / n[o] to all: ",
                     text.c_str());
      } else {
        std::fprintf(stdout, "%s [y/n]: ", text.c_str());
      }
      std::fflush(stdout);
      std::string answer;
      if (!std::getline(std::cin, answer)) return replace ? REPLACE_NO_TO_ALL : 0;
      if (answer == "y" || answer == "Y") return replace ? REPLACE_YES : kAnswerYes;
      if (answer == "n" || answer == "N") return replace ? REPLACE_NO : 0;
      if (replace && (answer == "a" || answer == "A")) return REPLACE_YES_TO_ALL;
      if (replace && (answer == "o" || answer == "O")) return REPLACE_NO_TO_ALL;
    }
  }

  // ---- LogView: the log on stdout ----
  void append(std::string_view text) override {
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
  void draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw < std::chrono::milliseconds(live ? 200 : 2000)) return;
    lastDraw = now;
    std::vector<std::string> rows;
    if (this->rows) {
      rows = this->rows();
      if (!live) rows.clear();  // plain output: the finished units' lines only
    } else {
      std::lock_guard<std::mutex> lock(mu);
      const double seconds = std::chrono::duration<double>(now - started).count();
      for (const auto& [d, p] : devices) {
        if (!live && p.done) continue;
        const uint32_t pct = std::min<uint32_t>(100, stepsPerDevice ? p.steps * 100 / stepsPerDevice : 0);
        const double mb = job ? static_cast<double>(job->bytesMoved(d) - p.baseSent - p.baseReceived) / 1e6 : 0;
        char buf[256];
        std::snprintf(buf, sizeof buf, "%-22s %3u%% %7.2f MB/s  %s", label(d).c_str(), p.done ? 100 : pct,
                      seconds > 0 ? mb / seconds : 0.0,
                      p.done ? (p.result == 0 ? "done" : "FAILED") : p.step.c_str());
        rows.emplace_back(buf);
      }
    }
    if (live) {
      clearStatus();
      for (const std::string& r : rows) std::fprintf(stdout, "%s\n", r.c_str());
      shownLines = rows.size();
    } else {
      for (const std::string& r : rows) std::fprintf(stdout, "progress %s\n", r.c_str());
    }
    std::fflush(stdout);
  }
};

JobSession::JobSession() : impl_(std::make_unique<Impl>()) {
  impl_->overwrite = &overwrite_;
  impl_->live = ::isatty(STDOUT_FILENO) != 0;
  impl_->label = [this](uint32_t d) { return deviceLabel(d); };
}

JobSession::~JobSession() {
  manager_.reset();
  impl_->detach(impl_.get());
  LogSink::Instance().unbind();
}

bool JobSession::open(Context& ctx, std::vector<std::string>& args) {
  if (!LoadCommandSettings(args, settings_, reader_)) return false;
  if (reader_.loadVendorTable() != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot load %s\n", reader_.travoxPath().c_str());
    return false;
  }
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return false;
  }
  impl_->attach(impl_.get());
  LogSink::Instance().bind(LogSink::kDefaultFileName, impl_.get());
  static struct NoBar final : ProgressBar {
    void setPosition(uint32_t) override {}
  } bar;
  DeviceManagerWindow::Options o;
  o.dispatcher = impl_.get();
  o.parent = impl_.get();
  o.progressBar = &bar;
  o.programFolder = reader_.programFolder();
  const int32_t rc = DeviceManagerWindow::Create(o, &manager_);
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "kivpro-cli: device manager: %s(%d)\n", ResultName(rc), rc);
    return false;
  }
  if (filter_) manager_->setPortFilter(filter_);
  return true;
}

JobFrontEnd JobSession::page() { return {impl_.get(), impl_.get()}; }

void JobSession::setPortFilter(PortFilter* filter) {
  filter_ = filter;
  if (manager_) manager_->setPortFilter(filter);
}

void JobSession::describeRun() {
  UnitRecord& r = runRecord_;
  r = UnitRecord{};
  r.host = HostName();
  const ModeBlock block = settings_.modeBlock ? *settings_.modeBlock : ModeBlock{};
  r.mode = block.mode;
  r.readVerify = block.readVerify != 0;
  const bool firmware = block.mode == kModeProgramAll || block.mode == kModeFwPartialRsv ||
                        block.mode == kModeFwOnly || block.mode == kModeImages;
  if (firmware && !settings_.fwPath.empty()) {
    r.firmwarePath = settings_.fwPath;
    if (!Sha256OfFile(r.firmwarePath, &r.firmwareSha256, &r.firmwareSize)) r.firmwareSha256.clear();
  }
  if (block.mode == kModeImages) {
    for (const char* image : {"AIMG", "BIMG"}) {
      std::string digest;
      if (Sha256OfFile(JoinPath(settings_.workingPath, image), &digest, nullptr)) r.imageSha256[image] = digest;
    }
  }
}

void JobSession::writeRecords(ProgrammingJob& job) {
  if (!report_) return;
  std::vector<std::pair<uint32_t, DeviceProgress>> ended;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [d, p] : impl_->devices) {
      if (p.done && !p.recorded) {
        p.recorded = true;
        ended.emplace_back(d, p);
      }
    }
  }
  for (const auto& [d, p] : ended) {
    UnitRecord r = runRecord_;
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
    if (!report_->append(r, &why)) {
      std::fprintf(stderr, "kivpro-cli: cannot write the record of %s to %s: %s\n", deviceLabel(d).c_str(),
                   report_->path().c_str(), why.c_str());
    }
  }
}

std::string JobSession::deviceLabel(uint32_t index) {
  const uint32_t number = manager_->numberOfIndex(index);
  if (number != kNoDevice) return "[Dev NO." + std::to_string(number) + "]";
  return "[Dev NO.Undefined] (index " + std::to_string(index) + ")";
}

void JobSession::serve(ProgrammingJob& job, std::size_t expected) {
  impl_->job = &job;
  impl_->stepsPerDevice = std::max<uint32_t>(1, job.stepsPerDevice());
  impl_->started = std::chrono::steady_clock::now();
  auto finished = [&] {
    impl_->draw(false);
    writeRecords(job);
    std::lock_guard<std::mutex> lock(impl_->mu);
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

int32_t JobSession::runOnAll(ProgrammingJob& job) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->devices.clear();
  }
  describeRun();
  const uint32_t attached = manager_->deviceCount();
  uint32_t count = 0;
  for (uint32_t i = 0; i < attached; ++i) {
    char path[512] = "";
    if (filter_ && !filter_->empty() &&
        (Travox_GetDevicePath(static_cast<int32_t>(i), path, sizeof path) < 0 || !filter_->matches(path))) {
      continue;
    }
    impl_->begin(i);
    ++count;
  }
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
  serve(job, count);
  return KIV_SUCCESS;
}

int32_t JobSession::runOnIndex(ProgrammingJob& job, uint32_t index) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  if (manager_->deviceCount() <= index) {
    LogSink::Instance() << "This device is not exist !" << LogSink::kEndLine;
    return MB_ERR_NO_DEV_DETECTED;
  }
  describeRun();
  impl_->begin(index);
  int32_t rc = manager_->threads().createSlot(index);
  if (rc == KIV_SUCCESS) rc = manager_->threads().start(index, &job);
  if (rc != KIV_SUCCESS) return rc;
  serve(job, 1);
  return KIV_SUCCESS;
}

std::map<uint32_t, int32_t> JobSession::results() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::map<uint32_t, int32_t> out;
  for (const auto& [d, p] : impl_->devices) {
    if (p.done) out[d] = p.result;
  }
  return out;
}

}  // namespace kiv::cli

namespace kiv::cli {

void JobSession::prepare(ProgrammingJob& job) {
  job.setLearntDevices(manager_->devices());
  job.prepareRun();
  describeRun();
  impl_->job = &job;
  impl_->stepsPerDevice = std::max<uint32_t>(1, job.stepsPerDevice());
  impl_->started = std::chrono::steady_clock::now();
}

int32_t JobSession::startRun(ProgrammingJob& job, uint32_t index) {
  impl_->begin(index);
  int32_t rc = manager_->threads().createSlot(index);
  if (rc == KIV_SUCCESS) rc = manager_->threads().start(index, &job);
  return rc;
}

void JobSession::serveUntil(ProgrammingJob& job, const std::function<bool()>& pred,
                            std::chrono::steady_clock::time_point deadline) {
  impl_->loop.runUntil(
      [&] {
        impl_->draw(false);
        return pred();
      },
      deadline, std::chrono::milliseconds(50));
  writeRecords(job);
}

std::vector<JobSession::Ended> JobSession::takeEnded(ProgrammingJob& job) {
  std::vector<Ended> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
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
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->devices.find(index);
  if (it == impl_->devices.end() || it->second.done) return {};
  const uint32_t pct = std::min<uint32_t>(99, it->second.steps * 100 / impl_->stepsPerDevice);
  return std::to_string(pct) + "% " + it->second.step;
}

Dispatcher& JobSession::loopDispatcher() { return *impl_; }

void JobSession::setStatusRows(std::function<std::vector<std::string>()> rows) { impl_->rows = std::move(rows); }

void JobSession::say(const std::string& line) {
  impl_->clearStatus();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace kiv::cli
