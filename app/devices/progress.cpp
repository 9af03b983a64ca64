#include "app/devices/progress.h"

#include "app/settings/result_codes.h"

namespace kiv {

ProgressTracker::ProgressTracker(ProgressBar* bar) : bar_(bar) {
  if (!bar_) throw MB_ERR_PROGRESS_ILLEGAL;
}

void ProgressTracker::init(uint32_t deviceCount, uint32_t stepsPerDevice) {
  deviceCount_ = deviceCount;
  stepsPerDevice_ = stepsPerDevice;
  reset();
}

void ProgressTracker::reset() {
  position_ = 0;
  bar_->setPosition(0);
}

void ProgressTracker::step() {
  uint32_t add = 0;
  if (deviceCount_ != 0 && stepsPerDevice_ != 0) add = kRange / deviceCount_ / stepsPerDevice_;
  position_ = position_ + add > kRange ? kRange : position_ + add;
  bar_->setPosition(position_);
}

}  // namespace kiv
