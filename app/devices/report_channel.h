// The report channel: how a job on a worker thread reaches the device manager.
// Progress texts and steps are sent (the worker waits until they are handled);
// thread done and verify errors are posted.
//
// Thread rule: SetReportWindow is called on the front end's thread before any
// worker starts (the thread manager, its slots and device records do it when
// built); the report functions may be called from any thread and do nothing
// while no report window is set or its receiver is detached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/devices/dispatcher.h"

namespace kiv {

// The receiver of all reports and the dispatcher that delivers to it.
struct ReportWindow {
  Dispatcher* dispatcher = nullptr;
  Receiver* receiver = nullptr;
  bool valid() const { return dispatcher && receiver; }
};

// The differences of a read verify, one text per difference; the payload of
// kMsgVerifyErrors, owned by the receiver once posted.
using VerifyErrorList = std::vector<std::string>;

void SetReportWindow(const ReportWindow& window);
// Clears the report window if it is still the given one.
void ClearReportWindow(const ReportWindow& window);
ReportWindow CurrentReportWindow();

// 1126: a progress line for the log; text stays the caller's.
void ReportProgressLine(uint32_t deviceIndex, const char* text);
// 1125: one step of the job is done.
void ReportProgressStep(uint32_t deviceIndex);
// 1127: the list passes to the receiver. An empty list is not posted.
void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list);
// Generic forms; false / 0 when nothing received the message.
bool ReportPost(uint32_t message, uint64_t wParam, int64_t lParam);
int64_t ReportSend(uint32_t message, uint64_t wParam, int64_t lParam);

}  // namespace kiv
