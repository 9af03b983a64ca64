#include "app/devices/device_manager.h"

#include <new>
#include <vector>

#include "app/settings/result_codes.h"
#include "app/settings/settings.h"
#include "travox.h"

namespace kiv {
namespace {

std::atomic<int32_t> g_idle{1};

// The longest interface path the library hands out, with its terminator.
constexpr std::size_t kPathBuffer = 512;

Dispatcher& RequireDispatcher(Dispatcher* d) {
  if (!d) throw MB_ERR_ANCSTR_ILLEGAL;
  return *d;
}

}  // namespace

int32_t IdleFlag() { return g_idle.load(); }
void SetIdleFlag(int32_t idle) { g_idle.store(idle); }

std::optional<std::string> DevicePathOfIndex(uint32_t deviceIndex) {
  char path[kPathBuffer] = "";
  if (Travox_GetDevicePath(static_cast<int32_t>(deviceIndex), path, sizeof path) < 0) return std::nullopt;
  return std::string(path);
}

DeviceManager::DeviceManager(const Options& o)
    : dispatcher_(RequireDispatcher(o.dispatcher)),
      frontEnd_(o.frontEnd),
      log_(o.log ? *o.log : LogSink::Instance()),
      programFolder_(o.programFolder),
      progress_(o.progressBar) {
  try {
    threads_ = std::make_unique<ThreadManager>(ReportTarget{&dispatcher_, this}, o.stopBound);
  } catch (MB_ERR_CODE) {
    throw MB_ERR_FAILED;
  } catch (const std::bad_alloc&) {
    throw MB_ERR_FAILED;
  }
  dispatcher_.attach(static_cast<WorkerEventSink*>(this));
  devices_.load(devInfoPath(), &devInfoStatus_);
  changes_ = DeviceEventSource::Subscribe(dispatcher_, static_cast<WorkerEventSink*>(this),
                                          [this](const DeviceChange& c) { deviceChange(c); });
}

int32_t DeviceManager::Create(const Options& options, std::unique_ptr<DeviceManager>* out) {
  try {
    *out = std::make_unique<DeviceManager>(options);
  } catch (MB_ERR_CODE code) {
    return code;
  } catch (const std::bad_alloc&) {
    return MB_ERR_FAILED;
  }
  return KIV_SUCCESS;
}

DeviceManager::~DeviceManager() {
  endDetection();
  changes_.reset();
  // Workers still reporting must not wait for this thread while it stops them.
  dispatcher_.detach(static_cast<WorkerEventSink*>(this));
  saveDevices();
  threads_.reset();
  ClearReportTarget({&dispatcher_, this});
}

std::string DeviceManager::devInfoPath() const { return JoinPath(programFolder_, kDevInfoName); }

bool DeviceManager::saveDevices(PcFileStatus* why) const { return devices_.save(devInfoPath(), why); }

void DeviceManager::beginDetection() {
  endDetection();
  devices_.clear();
  detecting_ = true;
}

void DeviceManager::endDetection() { detecting_ = false; }

uint32_t DeviceManager::deviceCount() {
  if (Sys_EnumDevice() != 0) return 0;
  uint32_t n = 0;
  while (Sys_ChkDevValide(n)) ++n;
  return n;
}

std::vector<Unit> DeviceManager::attachedUnits() {
  std::vector<Unit> out;
  const uint32_t attached = deviceCount();
  for (uint32_t i = 0; i < attached; ++i) {
    std::optional<std::string> path = DevicePathOfIndex(i);
    if (!path) continue;
    if (portFilter_ && !portFilter_->empty() && !portFilter_->matches(*path)) continue;
    out.push_back(Unit{i, *path});
  }
  return out;
}

void DeviceManager::setIdle(bool idle) {
  SetIdleFlag(idle ? 1 : 0);
  if (frontEnd_) frontEnd_->setIdle(idle);
}

void DeviceManager::endFailedStart() {
  runActive_ = false;
  progress_.reset();
  setIdle(true);
}

int32_t DeviceManager::startWorker(Job* job, uint32_t deviceIndex) {
  Unit unit{deviceIndex, DevicePathOfIndex(deviceIndex).value_or(std::string())};
  int32_t rc = threads_->createSlot(deviceIndex);
  if (rc == KIV_SUCCESS) {
    runUnits_[deviceIndex] = unit;
    rc = threads_->start(deviceIndex, job);
  }
  return rc;
}

int32_t DeviceManager::startOnAll(Job* job) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  if (IdleFlag() == 0) {
    log_ << "Please do it after the pre-function been finished !" << LogSink::kEndLine;
    return KIV_ERR_MUTEX;
  }
  setIdle(false);
  const std::vector<Unit> units = attachedUnits();
  const uint32_t count = static_cast<uint32_t>(units.size());
  progress_.init(count, job->stepsPerDevice());
  if (count == 0) {
    log_ << "No Device Detected !" << LogSink::kEndLine;
    setIdle(true);
    return MB_ERR_NO_DEV_DETECTED;
  }
  log_ << count << " devices Detected !" << LogSink::kEndLine;
  runActive_ = true;
  if (frontEnd_) frontEnd_->runStarted(units, job->stepsPerDevice());
  for (const Unit& u : units) {
    const int32_t rc = startWorker(job, u.index);
    if (rc != KIV_SUCCESS) {
      // Workers already running give the controls back when they finish.
      if (u.index == units.front().index) endFailedStart();
      return rc;
    }
  }
  return KIV_SUCCESS;
}

int32_t DeviceManager::startOnOne(Job* job, uint32_t deviceNumber) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  if (IdleFlag() == 0) {
    log_ << "Please do it after the pre-function been finished !" << LogSink::kEndLine;
    return KIV_ERR_MUTEX;
  }
  setIdle(false);
  uint32_t count = deviceCount();
  if (count < deviceNumber) {
    log_ << "This device is not exist !" << LogSink::kEndLine;
    setIdle(true);
    return MB_ERR_NO_DEV_DETECTED;
  }
  progress_.init(1, job->stepsPerDevice());
  uint32_t index = 0;
  for (std::size_t n = deviceNumber; n < devices_.size(); ++n) {
    uint32_t found = indexOfNumber(static_cast<uint32_t>(n));
    if (found != kNoDevice) {
      index = found;
      break;
    }
  }
  if (count == 0) {
    log_ << "No Device Detected !" << LogSink::kEndLine;
    setIdle(true);
    return MB_ERR_NO_DEV_DETECTED;
  }
  runActive_ = true;
  const int32_t rc = startWorker(job, index);
  if (rc != KIV_SUCCESS) endFailedStart();
  return rc;
}

int32_t DeviceManager::startOnIndex(Job* job, uint32_t deviceIndex) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  const int32_t rc = startWorker(job, deviceIndex);
  if (rc == KIV_SUCCESS && frontEnd_) frontEnd_->runStarted({runUnits_[deviceIndex]}, job->stepsPerDevice());
  return rc;
}

uint32_t DeviceManager::numberOfIndex(uint32_t deviceIndex) {
  uint8_t name[kDeviceNameSize] = {};
  if (!Sys_GetDevNmESCById(static_cast<int32_t>(deviceIndex), name)) return kNoDevice;
  DeviceName n;
  std::copy(std::begin(name), std::end(name), n.begin());
  return devices_.find(n);
}

uint32_t DeviceManager::indexOfNumber(uint32_t deviceNumber) {
  if (deviceNumber >= devices_.size()) return kNoDevice;
  int id = Sys_GetIdByDevNmESC(devices_.at(deviceNumber).data());
  return id < 0 ? kNoDevice : static_cast<uint32_t>(id);
}

Unit DeviceManager::unitOfIndex(uint32_t deviceIndex) const {
  auto it = runUnits_.find(deviceIndex);
  return it == runUnits_.end() ? Unit{deviceIndex, {}} : it->second;
}

void DeviceManager::logDevice(uint32_t number) {
  log_ << "[Dev NO.";
  if (number == kNoDevice) {
    log_ << "Undefined";
  } else {
    log_ << number;
  }
}

void DeviceManager::reportResult(uint32_t deviceIndex, int32_t code) {
  threads_->reportReceived(deviceIndex);
  if (runActive_ && threads_->allFinished()) {
    runActive_ = false;
    progress_.reset();
    setIdle(true);
  }
  uint32_t number = numberOfIndex(deviceIndex);
  log_ << DeviceResultLine(code, number == kNoDevice ? -1 : static_cast<int>(number));
}

void DeviceManager::reportText(uint32_t deviceIndex, const std::string& text) {
  uint32_t number = numberOfIndex(deviceIndex);
  // One piece per line, so the line is whole even if pieces were split.
  std::string line = "[Dev NO." + (number == kNoDevice ? std::string("Undefined") : std::to_string(number)) +
                     "]: " + text + std::string(LogSink::kEndLineText);
  log_ << line;
}

void DeviceManager::reportVerifyErrors(uint32_t deviceIndex, const VerifyErrorList& list) {
  uint32_t number = numberOfIndex(deviceIndex);
  logDevice(number);
  log_ << (number == kNoDevice ? "] Read verify error:" : "]Read verify error:") << LogSink::kEndLine;
  for (const std::string& text : list) log_ << LogSink::kTab << text << LogSink::kEndLine;
}

void DeviceManager::deviceChange(const DeviceChange& change) {
  const bool arrived = std::holds_alternative<Arrived>(change);
  const std::string& path = arrived ? std::get<Arrived>(change).identity : std::get<Left>(change).identity;
  if (portFilter_ && !portFilter_->matches(path)) return;
  if (detecting_) {
    uint8_t raw[kDeviceNameSize] = {};
    if (Sys_GetDevNmESC(path.c_str(), raw)) {
      DeviceName name;
      std::copy(std::begin(raw), std::end(raw), name.begin());
      if (arrived) {
        logDevice(devices_.add(name));
        log_ << "]: Detected !" << LogSink::kEndLine;
      } else {
        logDevice(devices_.find(name));
        log_ << "]: Removed !" << LogSink::kEndLine;
      }
    }
  }
  if (frontEnd_) frontEnd_->deviceChanged(change);
}

void DeviceManager::deliver(const WorkerEvent& e) {
  const uint32_t d = e.device;
  if (const auto* ended = std::get_if<RunEnded>(&e.event)) {
    reportResult(d, ended->result);
  } else if (std::holds_alternative<StepDone>(e.event)) {
    progress_.step();
  } else if (const auto* text = std::get_if<Line>(&e.event)) {
    reportText(d, text->text);
  } else if (const auto* diff = std::get_if<VerifyDifferences>(&e.event)) {
    reportVerifyErrors(d, diff->items);
  }
  if (frontEnd_) frontEnd_->runEvent(unitOfIndex(d), e.event);
}

}  // namespace kiv
