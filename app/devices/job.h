// What a worker runs: one job object serves every worker of a run.
//
// Thread rule: run() is called on a worker thread, concurrently for different
// device indices; requestStop() on the front end's thread while runs go on;
// stepsPerDevice() on the front end's thread before a run starts.
#pragma once

#include <cstdint>

namespace kiv {

class Job {
 public:
  virtual ~Job() = default;
  // Runs the job on one device; the result code of the run.
  virtual int32_t run(uint32_t deviceIndex) = 0;
  // Progress steps each device reports during one run.
  virtual uint32_t stepsPerDevice() const = 0;
  // Asks the run on deviceIndex to end soon; it returns at its next safe point.
  virtual void requestStop(uint32_t deviceIndex) = 0;
};

}  // namespace kiv
