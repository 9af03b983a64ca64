#include "app/front/device_panel.h"

#include <algorithm>
#include <cctype>

#include "app/devices/device_list.h"
#include "app/settings/result_codes.h"

namespace kiv::front {

int DeviceRow::permille() const {
  if (state == State::kSucceeded) return 1000;
  if (stepsTotal == 0) return 0;
  return static_cast<int>(std::min<uint64_t>(1000, uint64_t{stepsDone} * 1000 / stepsTotal));
}

bool IsWaitText(const std::string& line) {
  static constexpr char kWait[] = "please wait";
  const auto at = std::search(line.begin(), line.end(), std::begin(kWait), std::end(kWait) - 1, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return at != line.end();
}

DeviceRow& DevicePanel::rowOf(uint32_t index) {
  for (auto& r : rows_) {
    if (r.index == index) return r;
  }
  DeviceRow r;
  r.index = index;
  r.number = "Undefined";
  // Keep the rows in device-index order.
  auto at = std::find_if(rows_.begin(), rows_.end(), [&](const DeviceRow& x) { return x.index > index; });
  track_.insert(track_.begin() + (at - rows_.begin()), Track{});
  return *rows_.insert(at, r);
}

const DeviceRow* DevicePanel::row(uint32_t index) const {
  for (auto& r : rows_) {
    if (r.index == index) return &r;
  }
  return nullptr;
}

void DevicePanel::setAttached(const std::vector<Attached>& devices) {
  for (std::size_t i = rows_.size(); i-- > 0;) {
    const bool present = std::any_of(devices.begin(), devices.end(),
                                     [&](const Attached& d) { return d.index == rows_[i].index; });
    if (!present && rows_[i].state == DeviceRow::State::kAttached) {
      rows_.erase(rows_.begin() + static_cast<long>(i));
      track_.erase(track_.begin() + static_cast<long>(i));
    }
  }
  for (const Attached& d : devices) {
    DeviceRow& r = rowOf(d.index);
    r.port = d.port;
    r.number = d.number == kNoDevice ? "Undefined" : std::to_string(d.number);
  }
}

void DevicePanel::runStarted(const std::vector<uint32_t>& indices, uint32_t stepsPerDevice,
                             PanelClock::time_point now) {
  for (uint32_t index : indices) {
    DeviceRow& r = rowOf(index);
    r.state = DeviceRow::State::kRunning;
    r.step.clear();
    r.stepsDone = 0;
    r.stepsTotal = stepsPerDevice;
    r.mbPerSecond = 0;
    r.secondsLeft = -1;
    r.result = 0;
    r.resultName.clear();
    trackOf(r) = Track{now, 0, {}};
  }
}

void DevicePanel::updateEstimates(DeviceRow& r, PanelClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - trackOf(r).started).count();
  if (seconds <= 0) return;
  if (r.stepsDone > 0 && r.stepsTotal > r.stepsDone) {
    r.secondsLeft = static_cast<int>(seconds * (r.stepsTotal - r.stepsDone) / r.stepsDone + 0.5);
  } else if (r.stepsTotal > 0 && r.stepsDone >= r.stepsTotal) {
    r.secondsLeft = 0;
  }
}

void DevicePanel::report(const Report& rep, PanelClock::time_point now) {
  DeviceRow& r = rowOf(rep.device);
  switch (rep.kind) {
    case ReportKind::kProgressStep:
      if (r.stepsDone < r.stepsTotal) ++r.stepsDone;
      break;
    case ReportKind::kDeviceText:
      if (const auto* text = std::get_if<std::string>(&rep.payload)) {
        std::string line = *text;
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
        r.step = line;
        if (!IsWaitText(line)) trackOf(r).title = std::move(line);
      }
      break;
    case ReportKind::kThreadDone:
      if (const auto* code = std::get_if<int32_t>(&rep.payload)) {
        r.result = *code;
        r.resultName = ResultName(*code);
        r.state = *code == 0 ? DeviceRow::State::kSucceeded : DeviceRow::State::kFailed;
        if (*code == 0) r.stepsDone = r.stepsTotal;
        r.step = trackOf(r).title;
      }
      break;
    case ReportKind::kVerifyErrors:
      break;
  }
  updateEstimates(r, now);
  if (r.state != DeviceRow::State::kRunning) r.secondsLeft = r.state == DeviceRow::State::kSucceeded ? 0 : -1;
}

void DevicePanel::bytesMoved(uint32_t index, uint64_t bytes, PanelClock::time_point now) {
  DeviceRow& r = rowOf(index);
  if (r.state != DeviceRow::State::kRunning) return;
  Track& t = trackOf(r);
  if (bytes != t.bytes) {
    t.bytes = bytes;
    const double seconds = std::chrono::duration<double>(now - t.started).count();
    if (seconds > 0) r.mbPerSecond = static_cast<double>(bytes) / 1e6 / seconds;
  }
  updateEstimates(r, now);
}

}  // namespace kiv::front
