// The report channel: how a job on a worker thread reaches the device manager.
// A report is a typed value (device, kind, payload); it travels to the report
// window as a message whose number is the kind's (1124 to 1127) and whose payload
// is the Report. Progress texts and steps are sent (the worker waits until they
// are handled); thread done and verify errors are posted.
//
// Thread rule: SetReportWindow is called on the front end's thread before any
// worker starts (the thread manager, its slots and device records do it when
// built); the report functions may be called from any thread and do nothing
// while no report window is set or its receiver is detached.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/devices/dispatcher.h"
#include "app/devices/messages.h"

namespace kiv {

// The receiver of all reports and the dispatcher that delivers to it.
struct ReportWindow {
  Dispatcher* dispatcher = nullptr;
  Receiver* receiver = nullptr;
  bool valid() const { return dispatcher && receiver; }
};

// The differences of a read verify, one text per difference.
using VerifyErrorList = std::vector<std::string>;

enum class ReportKind : uint32_t {
  kThreadDone = kMsgThreadDone,      // a run has ended: its result code (int32_t); posted
  kProgressStep = kMsgProgressStep,  // one step of the job is done: no payload; sent
  kDeviceText = kMsgDeviceText,      // a progress line for the log (std::string); sent
  kVerifyErrors = kMsgVerifyErrors,  // what a read verify found (VerifyErrorList); posted
};

struct Report {
  uint32_t device = 0;  // device index
  ReportKind kind = ReportKind::kProgressStep;
  std::variant<std::monostate, int32_t, std::string, VerifyErrorList> payload{};
};

void SetReportWindow(const ReportWindow& window);
// Clears the report window if it is still the given one.
void ClearReportWindow(const ReportWindow& window);
ReportWindow CurrentReportWindow();

// Delivers a report to the report window, queued (post) or waiting until it is
// handled (send); false / 0 when nothing received it. The receiver reads it with
// msg.as<Report>().
bool PostReport(Report report);
int64_t SendReport(Report report);

// 1126: a progress line for the log (copied; text stays the caller's).
void ReportProgressLine(uint32_t deviceIndex, const char* text);
// 1125: one step of the job is done.
void ReportProgressStep(uint32_t deviceIndex);
// 1127: the list passes to the receiver. An empty list is not posted.
void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list);
// Generic forms, by number. A report number becomes its typed report (1124: lParam
// the result code; 1125; 1126: lParam a zero-terminated text, copied); any other
// number goes to the report window as a plain message. False / 0 when nothing
// received it.
bool ReportPost(uint32_t message, uint64_t wParam, int64_t lParam);
int64_t ReportSend(uint32_t message, uint64_t wParam, int64_t lParam);

}  // namespace kiv
