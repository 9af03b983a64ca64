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
  // Throws MB_ERR_ANCSTR_ILLEGAL without a report window; sets it as the process's.
  DeviceRecord(const ReportWindow& window, uint32_t deviceIndex);

  uint32_t deviceIndex() const { return deviceIndex_; }
  Job* job() const { return job_; }
  const ReportWindow& window() const { return window_; }

  // Front end, before the thread starts.
  void beginRun(Job* job);
  // Worker, when its run has ended (before it reports so).
  void endRun();
  bool running() const;
  // Waits at most bound for the run to end; true when it has.
  bool waitEnded(std::chrono::milliseconds bound) const;

 private:
  ReportWindow window_;
  const uint32_t deviceIndex_;
  Job* job_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  bool running_ = false;  // guarded by mu_
};

// The worker's body: runs the record's job and posts kMsgThreadDone with the
// index and the result. With no record it sends kMsgThreadDone for index 0 with
// MB_ERR_DEV_ILLEGAL. Returns the thread's exit code (0, or 1 with no record).
int ThreadStartRoutine(DeviceRecord* record);

class ThreadSlot {
 public:
  // Throws MB_ERR_ANCSTR_ILLEGAL without a report window.
  ThreadSlot(const ReportWindow& window, uint32_t deviceIndex);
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
  ReportWindow window_;
  std::unique_ptr<DeviceRecord> record_;
  std::thread thread_;
  bool awaitingReport_ = false;
};

class ThreadManager {
 public:
  static constexpr std::chrono::milliseconds kDefaultStopBound{10000};

  // Throws MB_ERR_ANCSTR_ILLEGAL without a report window.
  explicit ThreadManager(const ReportWindow& window, std::chrono::milliseconds stopBound = kDefaultStopBound);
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
  // The receiver of kMsgThreadDone calls this for the report's device index.
  void reportReceived(uint32_t deviceIndex);
  // True when every run has ended and its thread-done report was received (also
  // with no slots). A run's thread ends its run before it posts the report, so
  // counting received reports, not ended threads, keeps a report that is still
  // on its way from being overtaken.
  bool allFinished() const;

 private:
  ReportWindow window_;
  std::chrono::milliseconds stopBound_;
  std::vector<std::unique_ptr<ThreadSlot>> slots_;
};

}  // namespace kiv
