// The device panel's rows, free of any UI toolkit: one row per attached device
// with its number (or "Undefined"), its port name, the current step, its own
// progress, MB/s, time left and, when its run has ended, its result. Fed with the
// workers' reports as the device manager receives them, and with the devices the
// link enumerates; time comes in as a parameter (tests pass their own).
//
// Thread rule: the front end's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/devices/report_channel.h"

namespace kiv::front {

using PanelClock = std::chrono::steady_clock;

struct DeviceRow {
  enum class State { kAttached, kRunning, kSucceeded, kFailed };
  uint32_t index = 0;       // device index in the enumeration
  std::string number;       // "3", or "Undefined" for a device without a learnt number
  std::string port;         // the device's 8-character name (its port)
  std::string step;         // the last progress line of its run; once the run has
                            // ended, its last line that is not a wait text
  uint32_t stepsDone = 0;
  uint32_t stepsTotal = 0;
  double mbPerSecond = 0;   // bytes moved over the time up to the last move (0: none yet)
  int secondsLeft = -1;     // -1 while unknown
  State state = State::kAttached;
  int32_t result = 0;
  std::string resultName;   // e.g. KIV_SUCCESS, KIV_FW_PROGRAM_ERROR

  // Progress of the run in 0..1000.
  int permille() const;
};

// A progress line that only says the device is busy ("Please wait ...", "It will
// take a few minutes, please wait..."): a row shows it while the wait lasts, but
// it names no step, so an ended run shows the step before it instead.
bool IsWaitText(const std::string& line);

class DevicePanel {
 public:
  // One attached device: its index, port name and learnt number (kNoDevice when none).
  struct Attached {
    uint32_t index;
    std::string port;
    uint32_t number;
  };
  // The devices attached now. Rows of a run keep their state; rows of devices that
  // left are dropped unless their run result is still to be seen.
  void setAttached(const std::vector<Attached>& devices);
  // A run starts on the given device indices.
  void runStarted(const std::vector<uint32_t>& indices, uint32_t stepsPerDevice, PanelClock::time_point now);
  void report(const Report& r, PanelClock::time_point now);
  // Bytes a device's run has moved so far, sampled now (for MB/s). The figure is the
  // run's rate up to the sample that saw the last bytes move: it holds while the
  // device works without moving bytes (a format, a wait), where an average up to now
  // would sink towards 0. A rate of the last transfer alone cannot be had: the job
  // counts a firmware, an image or a fetched file when its transfer has ended.
  void bytesMoved(uint32_t index, uint64_t bytes, PanelClock::time_point now);

  const std::vector<DeviceRow>& rows() const { return rows_; }
  const DeviceRow* row(uint32_t index) const;

 private:
  // What a row's figures are computed from, parallel to rows_.
  struct Track {
    PanelClock::time_point started{};
    uint64_t bytes = 0;  // as last sampled
    std::string title;  // the last progress line that is not a wait text
  };

  DeviceRow& rowOf(uint32_t index);
  Track& trackOf(const DeviceRow& row) { return track_[static_cast<std::size_t>(&row - rows_.data())]; }
  void updateEstimates(DeviceRow& row, PanelClock::time_point now);

  std::vector<DeviceRow> rows_;
  std::vector<Track> track_;
};

}  // namespace kiv::front
