#include "app/devices/report_channel.h"

#include <memory>
#include <mutex>

namespace kiv {
namespace {

std::mutex g_mu;
ReportWindow g_window;  // guarded by g_mu

Message AsMessage(Report report) {
  const auto id = static_cast<uint32_t>(report.kind);
  const uint32_t device = report.device;
  return Message{id, device, 0, std::make_shared<Report>(std::move(report))};
}

// The typed report that a message number with its parameters stands for; false
// when the number is not one of the reports that carry no list.
bool FromNumbers(uint32_t message, uint64_t wParam, int64_t lParam, Report* out) {
  out->device = static_cast<uint32_t>(wParam);
  switch (message) {
    case kMsgThreadDone:
      out->kind = ReportKind::kThreadDone;
      out->payload = static_cast<int32_t>(lParam);
      return true;
    case kMsgProgressStep:
      out->kind = ReportKind::kProgressStep;
      return true;
    case kMsgDeviceText:
      out->kind = ReportKind::kDeviceText;
      if (lParam != 0) out->payload = std::string(reinterpret_cast<const char*>(static_cast<intptr_t>(lParam)));
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetReportWindow(const ReportWindow& window) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_window = window;
}

void ClearReportWindow(const ReportWindow& window) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_window.dispatcher == window.dispatcher && g_window.receiver == window.receiver) g_window = {};
}

ReportWindow CurrentReportWindow() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_window;
}

bool PostReport(Report report) {
  ReportWindow w = CurrentReportWindow();
  return w.valid() && w.dispatcher->post(w.receiver, AsMessage(std::move(report)));
}

int64_t SendReport(Report report) {
  ReportWindow w = CurrentReportWindow();
  return w.valid() ? w.dispatcher->send(w.receiver, AsMessage(std::move(report))) : 0;
}

bool ReportPost(uint32_t message, uint64_t wParam, int64_t lParam) {
  if (Report report; FromNumbers(message, wParam, lParam, &report)) return PostReport(std::move(report));
  ReportWindow w = CurrentReportWindow();
  return w.valid() && w.dispatcher->post(w.receiver, Message{message, wParam, lParam, nullptr});
}

int64_t ReportSend(uint32_t message, uint64_t wParam, int64_t lParam) {
  if (Report report; FromNumbers(message, wParam, lParam, &report)) return SendReport(std::move(report));
  ReportWindow w = CurrentReportWindow();
  return w.valid() ? w.dispatcher->send(w.receiver, Message{message, wParam, lParam, nullptr}) : 0;
}

void ReportProgressLine(uint32_t deviceIndex, const char* text) {
  if (!text) return;  // a null text writes nothing
  SendReport(Report{deviceIndex, ReportKind::kDeviceText, std::string(text)});
}

void ReportProgressStep(uint32_t deviceIndex) {
  SendReport(Report{deviceIndex, ReportKind::kProgressStep, std::monostate{}});
}

void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list) {
  if (list.empty()) return;
  PostReport(Report{deviceIndex, ReportKind::kVerifyErrors, std::move(list)});
}

}  // namespace kiv
