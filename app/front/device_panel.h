// The device panel's rows, free of any UI toolkit: one row per unit, keyed by the
// unit's identity (its interface path), never by the device index it happens to
// have. A row shows the unit's number (or "Undefined"), its port, the step in
// progress, its own progress, MB/s, time left and, once its run has ended, its
// result in words an operator reads ("Passed", "Failed: unit removed"). A unit
// that leaves keeps its row, marked removed, with its run's result. Results never
// move between rows. Transfers of the Advanced page show in their own field and
// never replace a unit's programming result. Time comes in as a parameter (tests
// pass their own).
//
// Thread rule: the front end's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/devices/events.h"

namespace kiv::front {

using PanelClock = std::chrono::steady_clock;

struct DeviceRow {
  enum class State { kAttached, kRunning, kSucceeded, kFailed };
  std::string identity;     // the unit's interface path
  uint32_t index = 0;       // its device index while present
  bool present = true;      // false once the unit has left the bus
  std::string number;       // "3", or "Undefined" for a unit without a learnt number
  std::string port;         // the unit's port text, else its 8-character name
  std::string step;         // the step in progress ("Check ISP core..."); once the
                            // run has ended, the step it ended in
  uint32_t stepsDone = 0;
  uint32_t stepsTotal = 0;
  double mbPerSecond = 0;   // bytes moved over the time up to the last move (0: none yet)
  int secondsLeft = -1;     // -1 while unknown
  State state = State::kAttached;
  int32_t result = 0;
  std::string resultName;   // e.g. KIV_SUCCESS, KIV_FW_PROGRAM_ERROR
  std::string resultText;   // "Passed", "Failed: verify read", ...
  std::string transfer;     // the last transfer of the Advanced page on this unit

  // Progress of the run in 0..1000.
  int permille() const;
  // "Removed" for a unit that left, else "" (the panel shows it beside the port).
  bool removed() const { return !present; }
};

// A progress line that only says the device is busy ("Please wait ...", "It will
// take a few minutes, please wait...").
bool IsWaitText(const std::string& line);

// The result of a run in an operator's words: "Passed", or "Failed: " and what
// went wrong; a unit that left during its run failed because it was removed.
std::string ResultText(int32_t code, bool removedDuringRun);

class DevicePanel {
 public:
  // One attached unit: its index, interface path and learnt number (kNoDevice when none).
  struct Attached {
    uint32_t index;
    std::string path;
    uint32_t number;
  };
  // The units attached now: their rows take their index and number; rows of units
  // not among them are marked removed. Rows are added for new units.
  void setAttached(const std::vector<Attached>& units);
  // A unit left the bus (it keeps its row, marked removed).
  void left(const std::string& identity);
  // A programming run starts on these units. Rows of units that left before it
  // and are not part of it are dropped; the summary counts this run from now on.
  void runStarted(const std::vector<Unit>& units, uint32_t stepsPerDevice, PanelClock::time_point now);
  // A transfer of the Advanced page starts on a unit (its events then go to the
  // row's transfer field until it ends).
  void transferStarted(const Unit& unit);
  void event(const Unit& unit, const RunEvent& e, PanelClock::time_point now);
  // Bytes a unit's run has moved so far, sampled now (for MB/s). The figure is the
  // run's rate up to the sample that saw the last bytes move: it holds while the
  // device works without moving bytes (a format, a wait).
  void bytesMoved(const std::string& identity, uint64_t bytes, PanelClock::time_point now);

  const std::vector<DeviceRow>& rows() const { return rows_; }
  const DeviceRow* row(const std::string& identity) const;

  // Units of the last programming run that passed and failed so far, and the
  // summary line ("24 passed · 1 failed: KS000022"); "" before any run.
  std::size_t passed() const;
  std::vector<std::string> failedPorts() const;
  std::string summary() const;
  bool running() const;

 private:
  struct Track {
    PanelClock::time_point started{};
    uint64_t bytes = 0;   // as last sampled
    bool inRun = false;   // part of the last programming run
    bool transferring = false;
  };

  DeviceRow& rowOf(const std::string& identity, uint32_t index);
  Track& trackOf(const DeviceRow& row) { return track_[static_cast<std::size_t>(&row - rows_.data())]; }
  const Track& trackOf(const DeviceRow& row) const {
    return track_[static_cast<std::size_t>(&row - rows_.data())];
  }
  void updateEstimates(DeviceRow& row, PanelClock::time_point now);
  void transferEvent(DeviceRow& row, const RunEvent& e);

  std::vector<DeviceRow> rows_;
  std::vector<Track> track_;
  bool anyRun_ = false;
};

}  // namespace kiv::front
