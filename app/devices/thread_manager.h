// Worker threads: one thread slot per device index, each running one job run at a
// time, and the start routine that reports the run's end.
//
// Thread rule: ThreadManager and ThreadSlot are used on the front end's thread
// only, which is the report receiver's thread: a worker may be waiting in a sent
// report for that thread, so the receiver is detached from its dispatcher before
// slots are stopped from there (a stop otherwise runs into its bound). A DeviceRecord is shared by that thread and its slot's worker: the index
// never changes, the job is set before the thread starts, and the running state
// is guarded by the record's lock.
//
// Constructors throw MB_ERR_CODE when they cannot build; ThreadManager::createSlot
// catches it and returns the code, so no exception leaves the thread manager.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/devices/job.h"
#include "app/devices/report_channel.h"

namespace kiv {

class DeviceRecord {
 public:
  // Throws MB_ERR_ANCSTR_ILLEGAL without a report target; sets it as the process's.
  DeviceRecord(const ReportTarget& target, uint32_t deviceIndex);

  uint32_t deviceIndex() const { return deviceIndex_; }
  Job* job() const { return job_; }
  const ReportTarget& target() const { return target_; }

  // Runs of the same manager going now, shared by its records (null: the record
  // stands alone).
  void setRunningCount(std::shared_ptr<std::atomic<int>> running) { runningCount_ = std::move(running); }
  // Front end, before the thread starts.
  void beginRun(Job* job);
  // Worker, when its run has ended (before it reports so). True when no other
  // run of the same manager is still going.
  bool endRun();
  bool running() const;
  // Waits at most bound for the run to end; true when it has.
  bool waitEnded(std::chrono::milliseconds bound) const;

 private:
  ReportTarget target_;
  const uint32_t deviceIndex_;
  Job* job_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  bool running_ = false;  // guarded by mu_
  std::shared_ptr<std::atomic<int>> runningCount_;
};

// The waits a worker takes after its run, before it reports the run's end: after
// every run, and once more when its run was the last of the manager's to end.
inline constexpr uint32_t kResultSettleMs = 100;
inline constexpr uint32_t kAllFinishedSettleMs = 500;

// The worker's body: runs the record's job, waits kResultSettleMs on the process
// clock (and kAllFinishedSettleMs more when no other run of its manager is still
// going), then posts RunEnded with the index and the result. With no record it
// sends RunEnded for index 0 with MB_ERR_DEV_ILLEGAL. Returns the thread's exit
// code (0, or 1 with no record).
int ThreadStartRoutine(DeviceRecord* record);

class ThreadSlot {
 public:
  // Throws MB_ERR_ANCSTR_ILLEGAL without a report target.
  ThreadSlot(const ReportTarget& target, uint32_t deviceIndex);
  // Stops a run still going (cooperatively) and joins its thread.
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // Starts a run of job on a new thread. MB_ERR_ISP_WRK_ILLEGAL without a job,
  // MB_ERR_DEV_ILLEGAL without a record, MB_ERR_CREATE_THRD_FAILED when the
  // system refuses a thread or a run is still going on this slot.
  int32_t start(Job* job);
  bool isRunning() const;
  // Whether the last run's thread-done report is still to be received.
  bool awaitingReport() const { return awaitingReport_; }
  void reportReceived() { awaitingReport_ = false; }
  // Asks a running job to stop and waits at most bound for its run to end, then
  // joins the thread. MB_ERR_FAILED when the run has not ended in time (the
  // thread is left running and still owned by the slot); else 0.
  int32_t stop(std::chrono::milliseconds bound);

  DeviceRecord* record() const { return record_.get(); }

 private:
  ReportTarget target_;
  std::unique_ptr<DeviceRecord> record_;
  std::thread thread_;
  bool awaitingReport_ = false;
};

class ThreadManager {
 public:
  static constexpr std::chrono::milliseconds kDefaultStopBound{10000};

  // Throws MB_ERR_ANCSTR_ILLEGAL without a report target.
  explicit ThreadManager(const ReportTarget& target, std::chrono::milliseconds stopBound = kDefaultStopBound);
  // Stops every slot; a run that outlasts the bound is waited for, never killed
  // (the transport's time-outs end every transfer).
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // A slot for deviceIndex, reused when one exists. MB_ERR_FAILED when memory
  // runs out; a code thrown by a constructor is returned.
  int32_t createSlot(uint32_t deviceIndex);
  // Starts job on the slot of deviceIndex; MB_ERR_NO_SUITABLE_THRD without one.
  int32_t start(uint32_t deviceIndex, Job* job);
  std::size_t slotCount() const { return slots_.size(); }
  ThreadSlot* slot(uint32_t deviceIndex) const;
  // Stops the slot of deviceIndex and removes it; MB_ERR_FAILED without one or
  // when its run does not end within the bound (the slot then stays).
  int32_t terminate(uint32_t deviceIndex);
  // Terminates every slot; the first error.
  int32_t terminateAll();
  // The receiver of RunEnded calls this for the report's device index.
  void reportReceived(uint32_t deviceIndex);
  // True when every run has ended and its thread-done report was received (also
  // with no slots). A run's thread ends its run before it posts the report, so
  // counting received reports, not ended threads, keeps a report that is still
  // on its way from being overtaken.
  bool allFinished() const;

 private:
  ReportTarget target_;
  std::chrono::milliseconds stopBound_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<ThreadSlot>> slots_;
};

}  // namespace kiv
