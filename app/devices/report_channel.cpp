#include "app/devices/report_channel.h"

#include <mutex>

namespace kiv {
namespace {

std::mutex g_mu;
ReportTarget g_target;  // guarded by g_mu

Work Delivery(WorkerEventSink* sink, uint32_t device, RunEvent event) {
  return [sink, e = WorkerEvent{device, std::move(event)}] { sink->deliver(e); };
}

}  // namespace

void SetReportTarget(const ReportTarget& target) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_target = target;
}

void ClearReportTarget(const ReportTarget& target) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_target.dispatcher == target.dispatcher && g_target.sink == target.sink) g_target = {};
}

ReportTarget CurrentReportTarget() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_target;
}

bool PostEvent(uint32_t deviceIndex, RunEvent event) {
  const ReportTarget t = CurrentReportTarget();
  return t.valid() && t.dispatcher->post(t.sink, Delivery(t.sink, deviceIndex, std::move(event)));
}

bool SendEvent(uint32_t deviceIndex, RunEvent event) {
  const ReportTarget t = CurrentReportTarget();
  return t.valid() && t.dispatcher->send(t.sink, Delivery(t.sink, deviceIndex, std::move(event)));
}

void ReportProgressLine(uint32_t deviceIndex, const std::string& text) { SendEvent(deviceIndex, Line{text}); }

void ReportProgressStep(uint32_t deviceIndex) { PostEvent(deviceIndex, StepDone{}); }

void ReportStepStarted(uint32_t deviceIndex, const std::string& title) {
  PostEvent(deviceIndex, StepStarted{title});
}

void ReportStepEnded(uint32_t deviceIndex, const std::string& title, Outcome outcome) {
  PostEvent(deviceIndex, StepEnded{title, outcome});
}

void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list) {
  if (list.empty()) return;
  PostEvent(deviceIndex, VerifyDifferences{std::move(list)});
}

}  // namespace kiv
