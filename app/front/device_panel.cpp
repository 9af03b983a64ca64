/*
 * Keeps the rows of the device table: one DeviceRow per unit identity, ordered by port, with
 * track_ holding each row's run bookkeeping at the same index, so both vectors are always inserted
 * into and erased from together. setAttached and left follow units arriving and leaving;
 * runStarted resets the rows of a new run and drops absent rows outside it. event, transferStarted
 * and bytesMoved advance steps, results, speed and time left. passed, failedPorts and summary
 * count only rows that took part in the latest run.
 */
#include "app/front/device_panel.h"

#include <algorithm>
#include <cctype>

#include "app/devices/device_list.h"
#include "app/devices/unit_summary.h"
#include "app/settings/result_codes.h"

namespace kiv::front {

// A succeeded row shows 1000 whatever its steps; zero steps shows 0; otherwise 3 of 8 steps gives
// 375, capped at 1000, with 64-bit math so done × 1000 cannot overflow.
int DeviceRow::permille() const {
  if (state == State::kSucceeded) return 1000;
  if (stepsTotal == 0) return 0;
  return static_cast<int>(std::min<uint64_t>(1000, uint64_t{stepsDone} * 1000 / stepsTotal));
}

// Compares each character of line, lower-cased, to the lower-case pattern, and end - 1 leaves out
// the array's terminating NUL, so "Please Wait..." matches.
bool IsWaitText(const std::string& line) {
  static constexpr char kWait[] = "please wait";
  const auto at = std::search(line.begin(), line.end(), std::begin(kWait), std::end(kWait) - 1, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return at != line.end();
}

// Success wins first, then a unit removed during the run, then the table; a code missing from the
// table gives a plain "Failed".
std::string ResultText(int32_t code, bool removedDuringRun) {
  if (code == KIV_SUCCESS) return "Passed";
  if (removedDuringRun) return "Failed: unit removed";
  struct Word {
    int32_t code;
    const char* text;
  };
  static constexpr Word kWords[] = {
      {KIV_CHECK_ISP_STATUS_ERROR, "ISP core did not start"},
      {KIV_ISP_PATH_ILLEGAL, "ISP core file missing"},
      {KIV_WORK_PATH_ILLEGAL, "working folder missing"},
      {KIV_FW_PATH_ILLEGAL, "firmware file not usable"},
      {KIV_FW_SIZE_OVER_RANGE, "firmware too large"},
      {KIV_FW_PROGRAM_ERROR, "firmware write"},
      {KIV_READ_FW_ERROR, "firmware read-back"},
      {KIV_READ_DIFFERENT_ERROR, "verify read"},
      {KIV_RES_SIZE_BIGGER_ERROR, "files too large for the unit"},
      {KIV_NAND_ERASE_ERROR, "erase"},
      {KIV_NAND_RSV_ALLOC_ERROR, "allocation"},
      {KIV_VFS_FORMAT_ERROR, "format"},
      {KIV_VFS_MOUNT_ERROR, "mount"},
      {KIV_GET_RSV_HEADER_ERROR, "reserved area unreadable"},
      {KIV_RSV_HEADER_PARSE_ERROR, "reserved area damaged"},
      {KIV_ERR_DNLOAD_IMG, "disk image write"},
      {KIV_ERR_CRT_CSTM_FLD, "user folders"},
      {KIV_ERR_FAILED, "stopped or failed"},
  };
  for (const Word& w : kWords) {
    if (w.code == code) return std::string("Failed: ") + w.text;
  }
  return "Failed";
}

// Returns the row for identity, or creates one; a new row goes before the first row whose port
// sorts higher, so equal ports keep arrival order and an empty port sorts first.
DeviceRow& DevicePanel::rowOf(const std::string& identity, uint32_t index) {
  for (auto& r : rows_) {
    if (r.identity == identity) return r;
  }
  DeviceRow r;
  r.identity = identity;
  r.index = index;
  r.number = "Undefined";
  r.port = identity.empty() ? std::string() : UnitLabel(identity);
  // Rows in the order of their ports, the order of the line's bench.
  auto at = std::find_if(rows_.begin(), rows_.end(), [&](const DeviceRow& x) { return x.port > r.port; });
  // The index is taken while at is still valid, since inserting into rows_ would invalidate it;
  // track_ gets its entry at the same place.
  track_.insert(track_.begin() + (at - rows_.begin()), Track{});
  return *rows_.insert(at, r);
}

const DeviceRow* DevicePanel::row(const std::string& identity) const {
  for (auto& r : rows_) {
    if (r.identity == identity) return &r;
  }
  return nullptr;
}

void DevicePanel::setAttached(const std::vector<Attached>& units) {
  for (DeviceRow& r : rows_) {
    // Every row is first marked by whether the new list holds it, then each listed unit gets its
    // row.
    r.present = std::any_of(units.begin(), units.end(), [&](const Attached& u) { return u.path == r.identity; });
  }
  for (const Attached& u : units) {
    DeviceRow& r = rowOf(u.path, u.index);
    r.present = true;
    r.index = u.index;
    // kNoDevice shows as "Undefined".
    r.number = u.number == kNoDevice ? "Undefined" : std::to_string(u.number);
  }
}

void DevicePanel::left(const std::string& identity) {
  for (DeviceRow& r : rows_) {
    if (r.identity == identity) r.present = false;
  }
}

void DevicePanel::runStarted(const std::vector<Unit>& units, uint32_t stepsPerDevice, PanelClock::time_point now) {
  // Units that left before this run and are not part of it have nothing more to say.
  for (std::size_t i = rows_.size(); i-- > 0;) {
    const bool inRun = std::any_of(units.begin(), units.end(), [&](const Unit& u) { return u.path == rows_[i].identity; });
    if (!inRun && !rows_[i].present) {
      rows_.erase(rows_.begin() + static_cast<long>(i));
      track_.erase(track_.begin() + static_cast<long>(i));
    }
  }
  // Clearing every inRun first makes passed and failedPorts count only the units of this run.
  for (Track& t : track_) t.inRun = false;
  for (const Unit& u : units) {
    DeviceRow& r = rowOf(u.path, u.index);
    r.index = u.index;
    r.present = true;
    r.state = DeviceRow::State::kRunning;
    r.step.clear();
    r.stepsDone = 0;
    r.stepsTotal = stepsPerDevice;
    r.mbPerSecond = 0;
    r.secondsLeft = -1;
    r.result = 0;
    r.resultName.clear();
    r.resultText.clear();
    trackOf(r) = Track{now, 0, true, false};
  }
  anyRun_ = true;
}

void DevicePanel::transferStarted(const Unit& unit) {
  DeviceRow& r = rowOf(unit.path, unit.index);
  trackOf(r).transferring = true;
  r.transfer.clear();
}

void DevicePanel::updateEstimates(DeviceRow& r, PanelClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - trackOf(r).started).count();
  if (seconds <= 0) return;
  if (r.stepsDone > 0 && r.stepsTotal > r.stepsDone) {
    // Time left scales the time spent by the steps remaining: 4 of 10 steps after 20 s gives 20 ×
    // 6 / 4 = 30 s.
    r.secondsLeft = static_cast<int>(seconds * (r.stepsTotal - r.stepsDone) / r.stepsDone + 0.5);
  } else if (r.stepsTotal > 0 && r.stepsDone >= r.stepsTotal) {
    r.secondsLeft = 0;
  }
}

void DevicePanel::transferEvent(DeviceRow& r, const RunEvent& e) {
  if (const auto* s = std::get_if<StepStarted>(&e)) {
    r.transfer = s->title + "...";
  } else if (const auto* s = std::get_if<StepEnded>(&e)) {
    r.transfer = s->title + (s->outcome == Outcome::success ? ": done" : s->outcome == Outcome::cancel ? ": cancelled"
                                                                                                      : ": failed");
  } else if (const auto* ended = std::get_if<RunEnded>(&e)) {
    if (ended->result != KIV_SUCCESS) r.transfer = ResultText(ended->result, false) + " (" + ResultName(ended->result) + ")";
    else if (r.transfer.empty()) r.transfer = "done";
    trackOf(r).transferring = false;
  }
}

void DevicePanel::event(const Unit& unit, const RunEvent& e, PanelClock::time_point now) {
  DeviceRow* found = nullptr;
  for (DeviceRow& r : rows_) {
    // With a path the row is found by identity; without one, by index among rows in this run, and
    // the last match wins.
    if (!unit.path.empty() ? r.identity == unit.path : (r.index == unit.index && trackOf(r).inRun)) found = &r;
  }
  DeviceRow& r = found ? *found : rowOf(unit.path, unit.index);
  // While a transfer runs, events only update the transfer text and leave step progress alone.
  if (trackOf(r).transferring) {
    transferEvent(r, e);
    return;
  }
  if (std::holds_alternative<StepDone>(e)) {
    // StepDone never pushes stepsDone past stepsTotal.
    if (r.stepsDone < r.stepsTotal) ++r.stepsDone;
  } else if (const auto* s = std::get_if<StepStarted>(&e)) {
    r.step = s->title + "...";
  } else if (const auto* s = std::get_if<StepEnded>(&e)) {
    // The step the run failed in, by its name: the Result cell says how it failed.
    if (s->outcome == Outcome::fail) r.step = s->title;
  } else if (const auto* ended = std::get_if<RunEnded>(&e)) {
    r.result = ended->result;
    r.resultName = ResultName(ended->result) ? ResultName(ended->result) : "";
    // A row no longer present reports "Failed: unit removed" instead of the code's text.
    r.resultText = ResultText(ended->result, !r.present);
    r.state = ended->result == KIV_SUCCESS ? DeviceRow::State::kSucceeded : DeviceRow::State::kFailed;
    if (ended->result == KIV_SUCCESS) {
      r.stepsDone = r.stepsTotal;
      r.step = "Done";
    }
  }
  updateEstimates(r, now);
  // A finished row shows 0 seconds left on success and -1 on failure.
  if (r.state != DeviceRow::State::kRunning) r.secondsLeft = r.state == DeviceRow::State::kSucceeded ? 0 : -1;
}

void DevicePanel::bytesMoved(const std::string& identity, uint64_t bytes, PanelClock::time_point now) {
  for (DeviceRow& r : rows_) {
    if (r.identity != identity || r.state != DeviceRow::State::kRunning) continue;
    Track& t = trackOf(r);
    // Speed is recomputed only when the byte count changes: the average since the run started, in
    // MB of 10^6 bytes, so 30000000 bytes after 10 s gives 3.0.
    if (bytes != t.bytes) {
      t.bytes = bytes;
      const double seconds = std::chrono::duration<double>(now - t.started).count();
      if (seconds > 0) r.mbPerSecond = static_cast<double>(bytes) / 1e6 / seconds;
    }
    updateEstimates(r, now);
  }
}

std::size_t DevicePanel::passed() const {
  std::size_t n = 0;
  // Only rows in the latest run count.
  for (const DeviceRow& r : rows_) n += trackOf(r).inRun && r.state == DeviceRow::State::kSucceeded ? 1 : 0;
  return n;
}

std::vector<std::string> DevicePanel::failedPorts() const {
  std::vector<std::string> out;
  for (const DeviceRow& r : rows_) {
    if (trackOf(r).inRun && r.state == DeviceRow::State::kFailed) out.push_back(r.port);
  }
  return out;
}

// Empty until a run has started at least once.
std::string DevicePanel::summary() const { return anyRun_ ? SummaryLine(passed(), failedPorts()) : std::string(); }

bool DevicePanel::running() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const DeviceRow& r) { return r.state == DeviceRow::State::kRunning; });
}

}  // namespace kiv::front
