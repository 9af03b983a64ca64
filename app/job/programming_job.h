// The programming job: one object serves every device of a run. Each worker
// calls run() with its device index; the run checks the inputs on the PC and the
// device's ISP core, performs the programming mode, optionally verifies by
// reading back, and returns one result code. It is composed of the steps in
// job_steps.h.
//
// Thread rule: as JobSteps: configured on the front end's thread while no run
// goes on; run() on worker threads, concurrently for different device indices;
// requestStop() from the front end's thread.
#pragma once

#include <cstdint>

#include "app/devices/job.h"
#include "app/job/job_steps.h"
#include "app/job/requests.h"

namespace kiv {

// A job that runs on devices through the job's steps: what the front ends need of
// any job (its configuration, the byte counters of its runs).
class DeviceJob : public Job {
 public:
  virtual JobSteps& steps() = 0;
  const JobSteps& steps() const { return const_cast<DeviceJob*>(this)->steps(); }
  void setTreeFillers(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree) { steps().setTreeFillers(workTree, rsvTree); }
  void setLearntDevices(const DeviceList& devices) { steps().setLearntDevices(devices); }
  // Takes the job's request for the runs that start next (stop flags and byte
  // counters cleared).
  virtual void prepareRun() = 0;
  // The programming mode and read verify its runs work with (none for a transfer).
  virtual ModeBlock runMode() const { return {}; }
  void requestStop(uint32_t deviceIndex) override { steps().requestStop(deviceIndex); }
  uint64_t bytesMoved(uint32_t deviceIndex) const { return steps().bytesMoved(deviceIndex); }
  uint64_t bytesSent(uint32_t deviceIndex) const { return steps().bytesSent(deviceIndex); }
  uint64_t bytesReceived(uint32_t deviceIndex) const { return steps().bytesReceived(deviceIndex); }
};

class ProgrammingJob final : public DeviceJob {
 public:
  // page: where questions go and the end-of-run refresh is sent (may be empty).
  ProgrammingJob(const JobFrontEnd& page, SettingsRecord* settings) : steps_(page, settings) {}

  // What the next start is for (front end's thread, no run going).
  void setRequest(ProgramRequest request) { request_ = std::move(request); }
  const ProgramRequest& request() const { return request_; }
  void prepareRun() override { steps_.prepareRun(request_.mode, request_.selection); }
  ModeBlock runMode() const override { return request_.mode; }

  int32_t run(uint32_t deviceIndex) override;
  uint32_t stepsPerDevice() const override;
  JobSteps& steps() override { return steps_; }
  using DeviceJob::steps;

 private:
  JobSteps steps_;
  ProgramRequest request_;
};

}  // namespace kiv
