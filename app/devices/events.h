// What a run on a device tells the front end, as values: the worker makes them,
// the report channel carries them to the device manager on the front end's thread,
// and the device manager hands them on to the front end with the unit they belong
// to. Front ends build their views, the run report and the log's device lines
// from these values; none of them reads log text back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kiv {

// The differences of a read verify, one text per difference.
using VerifyErrorList = std::vector<std::string>;

// How a step ended.
enum class Outcome { success, fail, cancel };

// A progress line for the log, exactly as DEFAULT.LOG gets it after the device's label.
struct Line {
  std::string text;
};
// A step of the run begins ("Check ISP core", "Format Flash", "Read Verify", ...).
struct StepStarted {
  std::string title;
};
// A step has ended, with its outcome.
struct StepEnded {
  std::string title;
  Outcome outcome = Outcome::success;
};
// One of the run's counted progress steps is done (the progress bars advance).
struct StepDone {};
// What a read verify found different.
struct VerifyDifferences {
  VerifyErrorList items;
};
// The run has ended with its result code.
struct RunEnded {
  int32_t result = 0;
};

using RunEvent = std::variant<Line, StepStarted, StepEnded, StepDone, VerifyDifferences, RunEnded>;

// One event of the run on a device index.
struct WorkerEvent {
  uint32_t device = 0;
  RunEvent event;
};

// A unit as the front end sees it: the device index it has now and its identity,
// the interface path the link reports for it (stable while it stays attached;
// a unit plugged in again, or another unit at the same index, is another path).
struct Unit {
  uint32_t index = 0;
  std::string path;
};

// Device arrival and departure, as the link reports them.
struct Arrived {
  std::string identity;  // the interface path
};
struct Left {
  std::string identity;
};
using DeviceChange = std::variant<Arrived, Left>;

}  // namespace kiv
