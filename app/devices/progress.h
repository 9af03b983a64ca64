// Turns job steps into the position of the progress bar (range 0 to 20000).
//
// Thread rule: the tracker and its bar belong to the front end's thread; workers
// reach them only through kMsgProgressStep.
#pragma once

#include <cstdint>

namespace kiv {

// The front end's progress bar.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void setPosition(uint32_t position) = 0;
};

class ProgressTracker {
 public:
  static constexpr uint32_t kRange = 20000;

  // Throws MB_ERR_PROGRESS_ILLEGAL without a bar.
  explicit ProgressTracker(ProgressBar* bar);

  // Stores the run's size, then resets.
  void init(uint32_t deviceCount, uint32_t stepsPerDevice);
  // Position 0, and the bar with it.
  void reset();
  // Adds kRange / devices / steps (integer divisions in that order), capped at
  // kRange. A run of no devices or no steps adds 0.
  void step();

  uint32_t position() const { return position_; }
  uint32_t deviceCount() const { return deviceCount_; }
  uint32_t stepsPerDevice() const { return stepsPerDevice_; }

 private:
  ProgressBar* bar_;
  uint32_t deviceCount_ = 0;
  uint32_t stepsPerDevice_ = 0;
  uint32_t position_ = 0;
};

}  // namespace kiv
