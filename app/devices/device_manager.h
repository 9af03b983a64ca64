// The device manager: counts the devices the link sees, starts a job on all of
// them or on one (a worker per device), turns the workers' events into log lines
// and progress, hands them on to the front end with the unit they belong to,
// follows arrivals and departures at all times, and numbers physical devices
// during a detection period.
//
// Thread rule: built, used and destroyed on the dispatcher's owner thread, where
// it also receives the workers' events. Workers reach it only through the report
// channel; arrivals and departures come from the device event source.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/devices/device_event_source.h"
#include "app/devices/device_list.h"
#include "app/devices/dispatcher.h"
#include "app/devices/front_end.h"
#include "app/devices/job.h"
#include "app/devices/port_filter.h"
#include "app/devices/progress.h"
#include "app/devices/report_channel.h"
#include "app/devices/thread_manager.h"
#include "app/log/log_sink.h"

namespace kiv {

// 1 while no job runs and a new one may start. The device manager writes it as
// its runs start and end; front ends read it.
int32_t IdleFlag();
void SetIdleFlag(int32_t idle);

// The interface path of an enumerated device index; nothing when there is none.
std::optional<std::string> DevicePathOfIndex(uint32_t deviceIndex);

class DeviceManager final : public WorkerEventSink {
 public:
  struct Options {
    Dispatcher* dispatcher = nullptr;  // delivers events; its owner thread is ours
    FrontEnd* frontEnd = nullptr;      // told of runs and devices; may be null
    ProgressBar* progressBar = nullptr;
    LogSink* log = nullptr;            // default: the process's log
    std::string programFolder;         // where "DevInfo" is kept
    std::chrono::milliseconds stopBound = ThreadManager::kDefaultStopBound;
  };

  // Loads the learnt numbers from "DevInfo". Throws MB_ERR_FAILED when the
  // thread manager cannot be built, MB_ERR_PROGRESS_ILLEGAL without a bar,
  // MB_ERR_ANCSTR_ILLEGAL without a dispatcher.
  explicit DeviceManager(const Options& options);
  // The same without throwing: the code, and *out only on success.
  static int32_t Create(const Options& options, std::unique_ptr<DeviceManager>* out);
  // Ends detection, saves "DevInfo", stops the workers (cooperatively, waiting
  // for them) and drops events not yet handled.
  ~DeviceManager() override;
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Detection period: every device plugged in gets the next free number; begin
  // forgets all numbers.
  void beginDetection();
  void endDetection();
  bool detecting() const { return detecting_; }

  // Devices the link enumerates now (0 when enumeration fails).
  uint32_t deviceCount();
  // The attached devices the port filter takes, as units.
  std::vector<Unit> attachedUnits();
  // Restricts arrivals, removals and startOnAll to the devices the filter takes
  // (null: every device). The filter must outlive its use here.
  void setPortFilter(PortFilter* filter) { portFilter_ = filter; }
  // The job on every device (that the port filter takes); the first failing
  // code, else 0.
  int32_t startOnAll(Job* job);
  // The job on the device learnt as deviceNumber (the front end passes 0).
  int32_t startOnOne(Job* job, uint32_t deviceNumber);
  // The job on one device index, while other runs may go on (the station's and
  // the CLI's way); no idle change. The start's code.
  int32_t startOnIndex(Job* job, uint32_t deviceIndex);
  // Whether every run has ended and its end been received.
  bool allFinished() const { return threads_->allFinished(); }
  ThreadManager& threads() { return *threads_; }

  // Device number of an enumerated index, and the reverse; kNoDevice when none.
  uint32_t numberOfIndex(uint32_t deviceIndex);
  uint32_t indexOfNumber(uint32_t deviceNumber);
  // The unit whose run on deviceIndex is going or last ended (its path empty when
  // no run started there).
  Unit unitOfIndex(uint32_t deviceIndex) const;

  // A worker's event (the report channel delivers here).
  void deliver(const WorkerEvent& event) override;
  void deviceChange(const DeviceChange& change);

  const DeviceList& devices() const { return devices_; }
  const ProgressTracker& progress() const { return progress_; }
  std::string devInfoPath() const;
  // How "DevInfo" was found when the manager was built: ok, missing, or a file
  // that cannot be read (its numbers then live in memory for this run).
  PcFileStatus devInfoStatus() const { return devInfoStatus_; }
  // Writes the learnt numbers to "DevInfo" now; why says what went wrong.
  bool saveDevices(PcFileStatus* why = nullptr) const;

 private:
  void setIdle(bool idle);
  void logDevice(uint32_t number);  // "[Dev NO." number or "Undefined"
  // A start that failed before any worker ran gives the controls back.
  void endFailedStart();
  int32_t startWorker(Job* job, uint32_t deviceIndex);
  void reportResult(uint32_t deviceIndex, int32_t code);
  void reportText(uint32_t deviceIndex, const std::string& text);
  void reportVerifyErrors(uint32_t deviceIndex, const VerifyErrorList& list);

  Dispatcher& dispatcher_;
  FrontEnd* frontEnd_;
  LogSink& log_;
  std::string programFolder_;
  ProgressTracker progress_;
  std::unique_ptr<ThreadManager> threads_;
  DeviceList devices_;
  std::map<uint32_t, Unit> runUnits_;  // the unit each index's run started on
  PcFileStatus devInfoStatus_ = PcFileStatus::missing;
  bool detecting_ = false;
  bool runActive_ = false;  // between a start and the re-enabling of the controls
  PortFilter* portFilter_ = nullptr;
  DeviceEventSource::Subscription changes_;
};

}  // namespace kiv
