// The device manager: counts the devices the link sees, starts a job on all of
// them or on one (a worker per device), turns the workers' reports into log lines
// and progress, and numbers physical devices during a detection period.
//
// Thread rule: built, used and destroyed on the dispatcher's owner thread, where
// it also receives its messages. Workers reach it only through the report
// channel; device arrivals and removals come from the link's transport thread and
// are relayed as kMsgDeviceChange.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/devices/device_list.h"
#include "app/devices/dispatcher.h"
#include "app/devices/job.h"
#include "app/devices/port_filter.h"
#include "app/devices/progress.h"
#include "app/devices/report_channel.h"
#include "app/devices/thread_manager.h"
#include "app/log/log_sink.h"

namespace kiv {

// 1 while no job runs and a new one may start. The front end writes it from
// MSG_SET_IDLE (on its own thread); the device manager only reads it.
int32_t IdleFlag();
void SetIdleFlag(int32_t idle);

class DeviceManagerWindow final : public Receiver {
 public:
  struct Options {
    Dispatcher* dispatcher = nullptr;  // delivers reports; its owner thread is ours
    Receiver* parent = nullptr;        // gets MSG_SET_IDLE; may be null
    ProgressBar* progressBar = nullptr;
    LogSink* log = nullptr;            // default: the process's log
    std::string programFolder;         // where "DevInfo" is kept
    std::chrono::milliseconds stopBound = ThreadManager::kDefaultStopBound;
  };

  // Loads the learnt numbers from "DevInfo". Throws MB_ERR_FAILED when the
  // thread manager cannot be built, MB_ERR_PROGRESS_ILLEGAL without a bar,
  // MB_ERR_ANCSTR_ILLEGAL without a dispatcher.
  explicit DeviceManagerWindow(const Options& options);
  // The same without throwing: the code, and *out only on success.
  static int32_t Create(const Options& options, std::unique_ptr<DeviceManagerWindow>* out);
  // Ends detection, saves "DevInfo", stops the workers (cooperatively, waiting
  // for them) and drops reports not yet handled.
  ~DeviceManagerWindow() override;
  DeviceManagerWindow(const DeviceManagerWindow&) = delete;
  DeviceManagerWindow& operator=(const DeviceManagerWindow&) = delete;

  // Detection period: every device plugged in gets the next free number; begin
  // forgets all numbers.
  void beginDetection();
  void endDetection();
  bool detecting() const { return detecting_; }

  // Devices the link enumerates now (0 when enumeration fails).
  uint32_t deviceCount();
  // Restricts arrivals, removals and startOnAll to the devices the filter takes
  // (null: every device). The filter must outlive its use here.
  void setPortFilter(PortFilter* filter) { portFilter_ = filter; }
  // The job on every device (that the port filter takes); the first failing
  // code, else 0.
  int32_t startOnAll(Job* job);
  // The job on the device learnt as deviceNumber (the front end passes 0).
  int32_t startOnOne(Job* job, uint32_t deviceNumber);

  // Device number of an enumerated index, and the reverse; kNoDevice when none.
  uint32_t numberOfIndex(uint32_t deviceIndex);
  uint32_t indexOfNumber(uint32_t deviceNumber);

  // The message handlers (also reached through handle()): a worker's report, and
  // each kind of report on its own.
  void report(const Report& report);
  void reportResult(uint32_t deviceIndex, int32_t code);
  void reportText(uint32_t deviceIndex, const char* text);
  void reportVerifyErrors(uint32_t deviceIndex, const VerifyErrorList* list);
  void progressStep() { progress_.step(); }
  void deviceChange(uint32_t event, const std::string& interfacePath);

  int64_t handle(const Message& msg) override;

  const DeviceList& devices() const { return devices_; }
  ThreadManager& threads() { return *threads_; }
  const ProgressTracker& progress() const { return progress_; }
  std::string devInfoPath() const;
  // How "DevInfo" was found when the manager was built: ok, missing, or a file
  // that cannot be read (its numbers then live in memory for this run).
  PcFileStatus devInfoStatus() const { return devInfoStatus_; }
  // Writes the learnt numbers to "DevInfo" now; why says what went wrong.
  bool saveDevices(PcFileStatus* why = nullptr) const;

 private:
  static void OnDeviceChange(int arrived, const char* interfacePath, void* ctx);
  void sendParent(uint32_t message, uint64_t wParam);
  void logDevice(uint32_t number);  // "[Dev NO." number or "Undefined"
  // A start that failed before any worker ran gives the controls back.
  void endFailedStart();

  Dispatcher& dispatcher_;
  Receiver* parent_;
  LogSink& log_;
  std::string programFolder_;
  ProgressTracker progress_;
  std::unique_ptr<ThreadManager> threads_;
  DeviceList devices_;
  PcFileStatus devInfoStatus_ = PcFileStatus::missing;
  bool detecting_ = false;
  bool registered_ = false;
  bool runActive_ = false;  // between a start and the re-enabling of the controls
  PortFilter* portFilter_ = nullptr;
};

}  // namespace kiv
