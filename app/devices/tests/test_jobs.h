// Small job objects and receivers for the device manager's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/devices/dispatcher.h"
#include "app/devices/job.h"
#include "app/devices/progress.h"
#include "app/devices/report_channel.h"

namespace kiv::testing {

// Records every worker event it receives, in order.
class RecordingSink final : public WorkerEventSink {
 public:
  void deliver(const WorkerEvent& e) override {
    seen.push_back(e);
    if (onEvent) onEvent(e);
  }
  std::vector<WorkerEvent> seen;
  std::function<void(const WorkerEvent&)> onEvent;
};

class RecordingBar final : public ProgressBar {
 public:
  void setPosition(uint32_t position) override { positions.push_back(position); }
  std::vector<uint32_t> positions;
};

// Returns a fixed code per device: base + index.
class CodeJob : public Job {
 public:
  explicit CodeJob(int32_t base, uint32_t steps = 1) : base_(base), steps_(steps) {}
  int32_t run(uint32_t deviceIndex) override {
    runs_.fetch_add(1);
    return base_ + static_cast<int32_t>(deviceIndex);
  }
  uint32_t stepsPerDevice() const override { return steps_; }
  void requestStop(uint32_t) override {}
  int runs() const { return runs_.load(); }

 private:
  int32_t base_;
  uint32_t steps_;
  std::atomic<int> runs_{0};
};

// Runs until it is asked to stop (or released), then returns KIV_ERR_FAILED when
// stopped, else 0. honourStop false ignores stop requests until released.
class BlockingJob : public Job {
 public:
  explicit BlockingJob(bool honourStop = true) : honourStop_(honourStop) {}
  int32_t run(uint32_t) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || (honourStop_ && stopRequested_); });
    return released_ ? 0 : 57;
  }
  uint32_t stepsPerDevice() const override { return 1; }
  void requestStop(uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopRequested_ = true;
    cv_.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopRequested_;
  }

 private:
  const bool honourStop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool stopRequested_ = false;
  bool released_ = false;
};

}  // namespace kiv::testing
