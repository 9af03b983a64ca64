// The report channel: how a run on a worker thread reaches the device manager.
// A worker's events travel through the dispatcher to the sink on the front end's
// thread. Progress lines and counted steps are sent (the worker waits until they
// are handled); the rest is posted. Posted and sent events keep their order.
//
// Thread rule: SetReportTarget is called on the front end's thread before any
// worker starts (the thread manager, its slots and device records do it when
// built); the report functions may be called from any thread and do nothing
// while no target is set or its sink is detached from the dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include "app/devices/dispatcher.h"
#include "app/devices/events.h"

namespace kiv {

// Receives the workers' events on the dispatcher's owner thread.
class WorkerEventSink {
 public:
  virtual ~WorkerEventSink() = default;
  virtual void deliver(const WorkerEvent& event) = 0;
};

// The sink of all workers' events and the dispatcher that delivers to it. The
// sink is attached to the dispatcher under its own address.
struct ReportTarget {
  Dispatcher* dispatcher = nullptr;
  WorkerEventSink* sink = nullptr;
  bool valid() const { return dispatcher && sink; }
};

void SetReportTarget(const ReportTarget& target);
// Clears the target if it is still the given one.
void ClearReportTarget(const ReportTarget& target);
ReportTarget CurrentReportTarget();

// Delivers an event to the target, queued (post) or waiting until it is handled
// (send); false when nothing received it.
bool PostEvent(uint32_t deviceIndex, RunEvent event);
bool SendEvent(uint32_t deviceIndex, RunEvent event);

// A progress line for the log (sent).
void ReportProgressLine(uint32_t deviceIndex, const std::string& text);
// One counted step of the run is done (posted: the worker goes on at once; the step
// is counted in its order among the worker's other events).
void ReportProgressStep(uint32_t deviceIndex);
// A step begins, and ends with its outcome (posted).
void ReportStepStarted(uint32_t deviceIndex, const std::string& title);
void ReportStepEnded(uint32_t deviceIndex, const std::string& title, Outcome outcome);
// What a read verify found (posted). An empty list is not posted.
void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list);

}  // namespace kiv
