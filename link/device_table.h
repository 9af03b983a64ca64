// DevicePathTable and DeviceChannel: which devices are attached and how one
// operation reaches its device.
//
// Thread rule: the table is an immutable snapshot. Enumeration builds a new one and
// publishes it under a mutex; a DeviceChannel copies its device's path (and the
// transport) when it is made. A rebuild therefore never races with an operation:
// an operation under way keeps the path it started with, and the next one sees the
// new table. A DeviceChannel belongs to the call that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/transport.h"

namespace travox {

inline constexpr int kMaxDevices = 25;
inline constexpr int kSlotSize = 255;       // bytes per slot, terminator included
inline constexpr int kPathBufferSize = 256;  // pipe path: slot path, '\\', pipe name
inline constexpr int kNoSuchDevice = 1073;

struct DevicePathTable {
  int8_t count = 0;
  char paths[kMaxDevices][kSlotSize] = {};
};

// The current snapshot (all zero before the first enumeration).
std::shared_ptr<const DevicePathTable> CurrentDeviceTable();

// Enumerates through the current transport and publishes the new table: 0 when at
// least one device was recorded, else 21. Used by Sys_EnumDevice and by the
// re-enumeration after a device reset.
int EnumerateDevices();

// Re-enumeration after one device's reset, while other operations may run: every
// recorded device keeps its slot (also one that is momentarily away, so no index
// shifts under another worker), and new devices take the slots after them.
// 0 when the table holds a device, else 21.
int RefreshDevicesKeepingSlots();
// Sys_RefreshDevices: slots of present devices stay, slots of absent ones stay
// while held (bit n for slot n) and are emptied otherwise; new devices fill empty
// slots, lowest first.
int RefreshDevicesHolding(uint32_t held);
// Empties the table: its paths name devices of a transport no longer in use.
void ForgetDevices();
// Whether the device behind an interface path is present and can be opened now.
bool DevicePresent(const std::string& interfacePath);

// The table slot a device argument selects: its low 8 bits as a signed byte.
inline int SlotOf(uint32_t device) { return static_cast<int8_t>(device & 0xFF); }

enum PipeSlot { kPipeControl = 1, kPipeBulkOut = 2 };

class DeviceChannel {
 public:
  DeviceChannel();                          // no device (enumeration)
  explicit DeviceChannel(uint32_t device);  // the device's slot of the current table
  virtual ~DeviceChannel();
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;

  // Opens pipeNames[slot] of the device: "PIPE00" (control and bulk-in) or
  // "PIPE01" (bulk-out); nullptr when it cannot be opened.
  std::unique_ptr<Pipe> openPipe(int slot);

  char pipeNames[4][32] = {"PIPE00", "PIPE00", "PIPE01", "PIPE02"};
  // Whether the watchdog of the channel's last transfer fired (set by
  // Watchdog::settle on the channel's own thread; the timer never touches it).
  bool timedOut = false;
  uint32_t timerId = 0;
  int32_t deviceIndex = 0;

 private:
  std::string path_;  // copied from the table when the channel was made
  std::shared_ptr<Transport> transport_;
};

}  // namespace travox
