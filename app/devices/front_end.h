// What the device manager tells its front end (the desktop program, the CLI, a
// test): the run state, the units a run starts on, each event of a run with the
// unit it belongs to, and arrivals and departures whether a run goes on or not.
//
// Thread rule: every call comes on the dispatcher's owner thread, from the device
// manager; a front end may start or stop runs from inside a call.
#pragma once

#include <cstdint>
#include <vector>

#include "app/devices/events.h"

namespace kiv {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // false when a job starts (the job controls go off), true once it has ended.
  virtual void setIdle(bool /*idle*/) {}
  // A run starts on these units, each reporting stepsPerDevice counted steps.
  virtual void runStarted(const std::vector<Unit>& /*units*/, uint32_t /*stepsPerDevice*/) {}
  // An event of the run on unit, after the device manager has logged it.
  virtual void runEvent(const Unit& /*unit*/, const RunEvent& /*event*/) {}
  // A unit arrived or left.
  virtual void deviceChanged(const DeviceChange& /*change*/) {}
};

}  // namespace kiv
