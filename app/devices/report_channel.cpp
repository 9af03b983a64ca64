#include "app/devices/report_channel.h"

#include <memory>
#include <mutex>

#include "app/devices/messages.h"

namespace kiv {
namespace {

std::mutex g_mu;
ReportWindow g_window;  // guarded by g_mu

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

bool ReportPost(uint32_t message, uint64_t wParam, int64_t lParam) {
  ReportWindow w = CurrentReportWindow();
  if (!w.valid()) return false;
  return w.dispatcher->post(w.receiver, Message{message, wParam, lParam, nullptr});
}

int64_t ReportSend(uint32_t message, uint64_t wParam, int64_t lParam) {
  ReportWindow w = CurrentReportWindow();
  if (!w.valid()) return 0;
  return w.dispatcher->send(w.receiver, Message{message, wParam, lParam, nullptr});
}

void ReportProgressLine(uint32_t deviceIndex, const char* text) {
  ReportSend(kMsgDeviceText, deviceIndex, static_cast<int64_t>(reinterpret_cast<intptr_t>(text)));
}

void ReportProgressStep(uint32_t deviceIndex) { ReportSend(kMsgProgressStep, deviceIndex, 0); }

void ReportVerifyErrors(uint32_t deviceIndex, VerifyErrorList list) {
  if (list.empty()) return;
  ReportWindow w = CurrentReportWindow();
  if (!w.valid()) return;
  Message msg{kMsgVerifyErrors, deviceIndex, 0, std::make_shared<VerifyErrorList>(std::move(list))};
  w.dispatcher->post(w.receiver, std::move(msg));
}

}  // namespace kiv
