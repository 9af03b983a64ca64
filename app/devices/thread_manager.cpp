/*
 * Runs one Job per device on its own std::thread and reports each result as a RunEnded event.
 * DeviceRecord keeps the job and the running flag under a mutex with a condition variable, plus an
 * optional counter shared by all records of a manager. ThreadSlot owns one record and its thread,
 * and ThreadManager keeps the slots in a vector searched by device index. A run goes: start calls
 * beginRun, the thread runs ThreadStartRoutine, which calls endRun, sleeps and posts RunEnded. The
 * receiver then calls reportReceived. Each constructor throws MB_ERR_ANCSTR_ILLEGAL on an invalid
 * target and otherwise makes it the process-wide report target.
 */
#include "app/devices/thread_manager.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "common/clock.h"
#include "app/settings/result_codes.h"

namespace kiv {

DeviceRecord::DeviceRecord(const ReportTarget& target, uint32_t deviceIndex)
    : target_(target), deviceIndex_(deviceIndex) {
  if (!target_.valid()) throw MB_ERR_ANCSTR_ILLEGAL;
  SetReportTarget(target_);
}

void DeviceRecord::beginRun(Job* job) {
  std::lock_guard<std::mutex> lock(mu_);
  job_ = job;
  running_ = true;
  // The counter is the manager's, shared by every record through setRunningCount; a record without
  // one counts nothing.
  if (runningCount_) runningCount_->fetch_add(1);
}

bool DeviceRecord::endRun() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  ended_.notify_all();
  // fetch_sub returns the value before the subtraction, so 1 means this was the last run going.
  // With two runs, the first to end sees 2 and returns false, the second sees 1 and returns true.
  // With no counter, every run counts as the last.
  return !runningCount_ || runningCount_->fetch_sub(1) == 1;
}

bool DeviceRecord::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool DeviceRecord::waitEnded(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false if the bound passes while the run is still going; the predicate also covers
  // spurious wakeups.
  return ended_.wait_for(lock, bound, [&] { return !running_; });
}

int ThreadStartRoutine(DeviceRecord* record) {
  if (!record) {
    // With no record there is no index to report, so the report goes to device 0.
    SendEvent(0, RunEnded{MB_ERR_DEV_ILLEGAL});
    return 1;
  }
  Job* job = record->job();
  // A null job never runs and reports MB_ERR_ISP_WRK_ILLEGAL.
  int32_t result = job ? job->run(record->deviceIndex()) : MB_ERR_ISP_WRK_ILLEGAL;
  // The run counts as ended before its report, so that the report's receiver
  // sees every finished run as finished. The settle waits are the worker's, so
  // the front end's thread never sleeps on a result.
  const bool last = record->endRun();
  SleepMs(kResultSettleMs);
  if (last) SleepMs(kAllFinishedSettleMs);
  PostEvent(record->deviceIndex(), RunEnded{result});
  return 0;
}

ThreadSlot::ThreadSlot(const ReportTarget& target, uint32_t deviceIndex)
    : target_(target), record_(std::make_unique<DeviceRecord>(target, deviceIndex)) {
  SetReportTarget(target_);
}

ThreadSlot::~ThreadSlot() {
  if (thread_.joinable()) {
    // Asks a running job to stop, then waits for the join without any bound.
    if (record_->running() && record_->job()) record_->job()->requestStop(record_->deviceIndex());
    thread_.join();
  }
}

int32_t ThreadSlot::start(Job* job) {
  if (!job) return MB_ERR_ISP_WRK_ILLEGAL;
  if (!record_) return MB_ERR_DEV_ILLEGAL;
  // One run per slot: a start while a run is going is refused without touching it.
  if (record_->running()) return MB_ERR_CREATE_THRD_FAILED;
  // The previous run has ended; its thread is at most posting its report.
  if (thread_.joinable()) thread_.join();
  // Marked running before the thread exists, so the routine's endRun always follows this beginRun.
  record_->beginRun(job);
  try {
    thread_ = std::thread(ThreadStartRoutine, record_.get());
  } catch (const std::system_error&) {
    // Undoes beginRun, including the shared counter.
    record_->endRun();
    return MB_ERR_CREATE_THRD_FAILED;
  }
  awaitingReport_ = true;
  return KIV_SUCCESS;
}

bool ThreadSlot::isRunning() const { return record_ && record_->running(); }

int32_t ThreadSlot::stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return KIV_SUCCESS;
  if (record_->running()) {
    if (Job* job = record_->job()) job->requestStop(record_->deviceIndex());
    // On timeout the thread stays joinable and the slot stays owned; nothing is killed.
    if (!record_->waitEnded(bound)) return MB_ERR_FAILED;
  }
  // Reached only once the run has ended, so this join waits at most for the report to be posted.
  thread_.join();
  return KIV_SUCCESS;
}

ThreadManager::ThreadManager(const ReportTarget& target, std::chrono::milliseconds stopBound)
    : target_(target), stopBound_(stopBound) {
  if (!target_.valid()) throw MB_ERR_ANCSTR_ILLEGAL;
  SetReportTarget(target_);
}

ThreadManager::~ThreadManager() {
  terminateAll();
  // Runs that outlasted the bound: ask again and wait for them in the slots'
  // destructors.
  slots_.clear();
}

int32_t ThreadManager::createSlot(uint32_t deviceIndex) {
  // A slot already exists for this index, so success is returned without adding a duplicate.
  if (slot(deviceIndex)) return KIV_SUCCESS;
  try {
    slots_.push_back(std::make_unique<ThreadSlot>(target_, deviceIndex));
    // All slots share the manager's running counter, which lets endRun tell the last run of all.
    slots_.back()->record()->setRunningCount(running_);
  } catch (MB_ERR_CODE code) {
    return code;
  } catch (const std::bad_alloc&) {
    return MB_ERR_FAILED;
  }
  return KIV_SUCCESS;
}

int32_t ThreadManager::start(uint32_t deviceIndex, Job* job) {
  ThreadSlot* s = slot(deviceIndex);
  if (!s) return MB_ERR_NO_SUITABLE_THRD;
  return s->start(job);
}

ThreadSlot* ThreadManager::slot(uint32_t deviceIndex) const {
  for (const auto& s : slots_) {
    if (s->record() && s->record()->deviceIndex() == deviceIndex) return s.get();
  }
  return nullptr;
}

int32_t ThreadManager::terminate(uint32_t deviceIndex) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
    return s->record() && s->record()->deviceIndex() == deviceIndex;
  });
  if (it == slots_.end()) return MB_ERR_FAILED;
  int32_t rc = (*it)->stop(stopBound_);
  if (rc != KIV_SUCCESS) return rc;
  // Erasing destroys the slot, whose thread is already joined.
  slots_.erase(it);
  return KIV_SUCCESS;
}

int32_t ThreadManager::terminateAll() {
  // Ask every running job first, so that their runs wind down together.
  for (const auto& s : slots_) {
    // Every job is asked first, so the bounded waits below overlap instead of adding up.
    if (s->isRunning() && s->record()->job()) s->record()->job()->requestStop(s->record()->deviceIndex());
  }
  int32_t first = KIV_SUCCESS;
  std::vector<uint32_t> indices;
  // The indices are copied first because terminate erases from slots_ while the loop runs.
  for (const auto& s : slots_) indices.push_back(s->record()->deviceIndex());
  for (uint32_t index : indices) {
    int32_t rc = terminate(index);
    // Keeps the first failure code; later results do not overwrite it.
    if (first == KIV_SUCCESS) first = rc;
  }
  return first;
}

void ThreadManager::reportReceived(uint32_t deviceIndex) {
  if (ThreadSlot* s = slot(deviceIndex)) s->reportReceived();
}

bool ThreadManager::allFinished() const {
  // A manager with no slots counts as all finished.
  return std::none_of(slots_.begin(), slots_.end(),
                      [](const auto& s) { return s->isRunning() || s->awaitingReport(); });
}

}  // namespace kiv
