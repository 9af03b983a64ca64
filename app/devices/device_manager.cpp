#include "app/devices/device_manager.h"

#include <mutex>
#include <vector>
#include <new>

#include "app/devices/messages.h"
#include "app/settings/result_codes.h"
#include "common/clock.h"
#include "travox.h"

namespace kiv {
namespace {

std::atomic<int32_t> g_idle{1};

// The waits after a thread-done report, as the front end expects them.
constexpr uint32_t kResultSettleMs = 100;
constexpr uint32_t kAllFinishedSettleMs = 500;

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/' || folder.back() == '\\') return folder + name;
  return folder + "/" + name;
}

// Arrivals and removals reach the manager through this relay, which outlives
// every manager: the link may still be inside a hook call after the hook was
// removed, so the hook's context must not be the manager itself. Thread rule:
// target is set and cleared on the owner thread and read on the transport's
// thread, both under mu.
struct DeviceChangeRelay {
  std::mutex mu;
  Dispatcher* dispatcher = nullptr;
  Receiver* receiver = nullptr;
};

DeviceChangeRelay& Relay() {
  static DeviceChangeRelay* relay = new DeviceChangeRelay;  // lives until the process ends
  return *relay;
}

void SetRelayTarget(Dispatcher* d, Receiver* r) {
  std::lock_guard<std::mutex> lock(Relay().mu);
  Relay().dispatcher = d;
  Relay().receiver = r;
}

Dispatcher& RequireDispatcher(Dispatcher* d) {
  if (!d) throw MB_ERR_ANCSTR_ILLEGAL;
  return *d;
}

}  // namespace

int32_t IdleFlag() { return g_idle.load(); }
void SetIdleFlag(int32_t idle) { g_idle.store(idle); }

DeviceManagerWindow::DeviceManagerWindow(const Options& o)
    : dispatcher_(RequireDispatcher(o.dispatcher)),
      parent_(o.parent),
      log_(o.log ? *o.log : LogSink::Instance()),
      programFolder_(o.programFolder),
      progress_(o.progressBar) {
  try {
    threads_ = std::make_unique<ThreadManager>(ReportWindow{&dispatcher_, this}, o.stopBound);
  } catch (MB_ERR_CODE) {
    throw MB_ERR_FAILED;
  } catch (const std::bad_alloc&) {
    throw MB_ERR_FAILED;
  }
  dispatcher_.attach(this);
  devices_.load(devInfoPath(), &devInfoStatus_);
  Sys_SetDeviceChangeHook(nullptr, nullptr);
}

int32_t DeviceManagerWindow::Create(const Options& options, std::unique_ptr<DeviceManagerWindow>* out) {
  try {
    *out = std::make_unique<DeviceManagerWindow>(options);
  } catch (MB_ERR_CODE code) {
    return code;
  } catch (const std::bad_alloc&) {
    return MB_ERR_FAILED;
  }
  return KIV_SUCCESS;
}

DeviceManagerWindow::~DeviceManagerWindow() {
  endDetection();
  // Workers still reporting must not wait for this thread while it stops them.
  dispatcher_.detach(this);
  saveDevices();
  threads_.reset();
  ClearReportWindow({&dispatcher_, this});
}

std::string DeviceManagerWindow::devInfoPath() const { return Join(programFolder_, kDevInfoName); }

bool DeviceManagerWindow::saveDevices(PcFileStatus* why) const { return devices_.save(devInfoPath(), why); }

void DeviceManagerWindow::OnDeviceChange(int arrived, const char* interfacePath, void* ctx) {
  auto* relay = static_cast<DeviceChangeRelay*>(ctx);
  if (!relay || !interfacePath) return;
  std::lock_guard<std::mutex> lock(relay->mu);
  if (!relay->dispatcher) return;
  Message msg{kMsgDeviceChange, arrived ? kDeviceArrival : kDeviceRemoveComplete, 0,
              std::make_shared<std::string>(interfacePath)};
  relay->dispatcher->post(relay->receiver, std::move(msg));
}

void DeviceManagerWindow::beginDetection() {
  endDetection();
  devices_.clear();
  SetRelayTarget(&dispatcher_, this);
  Sys_SetDeviceChangeHook(&DeviceManagerWindow::OnDeviceChange, &Relay());
  registered_ = true;
  detecting_ = true;
}

void DeviceManagerWindow::endDetection() {
  if (registered_) {
    Sys_SetDeviceChangeHook(nullptr, nullptr);
    SetRelayTarget(nullptr, nullptr);
  }
  registered_ = false;
  detecting_ = false;
}

uint32_t DeviceManagerWindow::deviceCount() {
  if (Sys_EnumDevice() != 0) return 0;
  uint32_t n = 0;
  while (Sys_ChkDevValide(n)) ++n;
  return n;
}

void DeviceManagerWindow::sendParent(uint32_t message, uint64_t wParam) {
  if (parent_) dispatcher_.send(parent_, Message{message, wParam, 0, nullptr});
}

void DeviceManagerWindow::endFailedStart() {
  runActive_ = false;
  progress_.reset();
  sendParent(MSG_SET_IDLE, 1);
}

int32_t DeviceManagerWindow::startOnAll(Job* job) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  if (IdleFlag() == 0) {
    log_ << "Please do it after the pre-function been finished !" << LogSink::kEndLine;
    return KIV_ERR_MUTEX;
  }
  sendParent(MSG_SET_IDLE, 0);
  const uint32_t attached = deviceCount();
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < attached; ++i) {
    if (portFilter_ && !portFilter_->empty()) {
      char path[512] = "";
      if (Travox_GetDevicePath(static_cast<int32_t>(i), path, sizeof path) < 0 || !portFilter_->matches(path)) continue;
    }
    indices.push_back(i);
  }
  const uint32_t count = static_cast<uint32_t>(indices.size());
  progress_.init(count, job->stepsPerDevice());
  if (count == 0) {
    log_ << "No Device Detected !" << LogSink::kEndLine;
    sendParent(MSG_SET_IDLE, 1);
    return MB_ERR_NO_DEV_DETECTED;
  }
  log_ << count << " devices Detected !" << LogSink::kEndLine;
  runActive_ = true;
  for (uint32_t i : indices) {
    int32_t rc = threads_->createSlot(i);
    if (rc == KIV_SUCCESS) rc = threads_->start(i, job);
    if (rc != KIV_SUCCESS) {
      // Workers already running give the controls back when they finish.
      if (i == indices.front()) endFailedStart();
      return rc;
    }
  }
  return KIV_SUCCESS;
}

int32_t DeviceManagerWindow::startOnOne(Job* job, uint32_t deviceNumber) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  if (IdleFlag() == 0) {
    log_ << "Please do it after the pre-function been finished !" << LogSink::kEndLine;
    return KIV_ERR_MUTEX;
  }
  sendParent(MSG_SET_IDLE, 0);
  uint32_t count = deviceCount();
  if (count < deviceNumber) {
    log_ << "This device is not exist !" << LogSink::kEndLine;
    sendParent(MSG_SET_IDLE, 1);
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
    sendParent(MSG_SET_IDLE, 1);
    return MB_ERR_NO_DEV_DETECTED;
  }
  runActive_ = true;
  int32_t rc = threads_->createSlot(index);
  if (rc == KIV_SUCCESS) rc = threads_->start(index, job);
  if (rc != KIV_SUCCESS) endFailedStart();
  return rc;
}

uint32_t DeviceManagerWindow::numberOfIndex(uint32_t deviceIndex) {
  uint8_t name[kDeviceNameSize] = {};
  if (!Sys_GetDevNmESCById(static_cast<int32_t>(deviceIndex), name)) return kNoDevice;
  DeviceName n;
  std::copy(std::begin(name), std::end(name), n.begin());
  return devices_.find(n);
}

uint32_t DeviceManagerWindow::indexOfNumber(uint32_t deviceNumber) {
  if (deviceNumber >= devices_.size()) return kNoDevice;
  int id = Sys_GetIdByDevNmESC(devices_.at(deviceNumber).data());
  return id < 0 ? kNoDevice : static_cast<uint32_t>(id);
}

void DeviceManagerWindow::logDevice(uint32_t number) {
  log_ << "[Dev NO.";
  if (number == kNoDevice) {
    log_ << "Undefined";
  } else {
    log_ << number;
  }
}

void DeviceManagerWindow::reportResult(uint32_t deviceIndex, int32_t code) {
  threads_->reportReceived(deviceIndex);
  SleepMs(kResultSettleMs);
  if (runActive_ && threads_->allFinished()) {
    SleepMs(kAllFinishedSettleMs);
    runActive_ = false;
    progress_.reset();
    sendParent(MSG_SET_IDLE, 1);
  }
  uint32_t number = numberOfIndex(deviceIndex);
  log_ << DeviceResultLine(code, number == kNoDevice ? -1 : static_cast<int>(number));
}

void DeviceManagerWindow::reportText(uint32_t deviceIndex, const char* text) {
  if (!text) return;
  uint32_t number = numberOfIndex(deviceIndex);
  // One piece per line, so the line is whole even if pieces were split.
  std::string line = "[Dev NO." + (number == kNoDevice ? std::string("Undefined") : std::to_string(number)) +
                     "]: " + text + std::string(LogSink::kEndLineText);
  log_ << line;
}

void DeviceManagerWindow::reportVerifyErrors(uint32_t deviceIndex, const VerifyErrorList* list) {
  if (!list) return;
  uint32_t number = numberOfIndex(deviceIndex);
  logDevice(number);
  log_ << (number == kNoDevice ? "] Read verify error:" : "]Read verify error:") << LogSink::kEndLine;
  for (const std::string& text : *list) log_ << LogSink::kTab << text << LogSink::kEndLine;
}

void DeviceManagerWindow::deviceChange(uint32_t event, const std::string& interfacePath) {
  if (!detecting_) return;  // a notice queued before detection ended
  if (event != kDeviceArrival && event != kDeviceRemoveComplete) return;
  if (portFilter_ && !portFilter_->matches(interfacePath)) return;
  uint8_t raw[kDeviceNameSize] = {};
  if (!Sys_GetDevNmESC(interfacePath.c_str(), raw)) return;
  DeviceName name;
  std::copy(std::begin(raw), std::end(raw), name.begin());
  if (event == kDeviceArrival) {
    logDevice(devices_.add(name));
    log_ << "]: Detected !" << LogSink::kEndLine;
  } else {
    logDevice(devices_.find(name));
    log_ << "]: Removed !" << LogSink::kEndLine;
  }
}

void DeviceManagerWindow::report(const Report& report) {
  switch (report.kind) {
    case ReportKind::kThreadDone:
      if (const auto* code = std::get_if<int32_t>(&report.payload)) reportResult(report.device, *code);
      return;
    case ReportKind::kProgressStep:
      progressStep();
      return;
    case ReportKind::kDeviceText:
      if (const auto* text = std::get_if<std::string>(&report.payload)) reportText(report.device, text->c_str());
      return;
    case ReportKind::kVerifyErrors:
      reportVerifyErrors(report.device, std::get_if<VerifyErrorList>(&report.payload));
      return;
  }
}

int64_t DeviceManagerWindow::handle(const Message& msg) {
  if (const Report* r = msg.as<Report>()) {
    report(*r);
  } else if (msg.id == kMsgDeviceChange) {
    if (const auto* path = msg.as<std::string>()) deviceChange(static_cast<uint32_t>(msg.wParam), *path);
  }
  return 0;
}

}  // namespace kiv
