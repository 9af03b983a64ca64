// The transfer primitives' shared parts, for the exported primitives and for the
// firmware operations built on them: the control core, the request filter, the
// watchdog, the bulk chunk loops and the idle poll.
//
// Time bounds (no call waits forever), each ending with the code of its cause:
// - Every transfer is bounded by kTransferBoundMs (the reset request by
//   kResetBoundMs); one that reaches its bound returns 27, control or bulk.
// - With "BulkTimeOut" = 1 a watchdog timer runs beside each transfer: when its
//   period passes it shows "Vendor Command time-out, Please plug-out device!"
//   (caption "KIV", through the message hook) and marks the call timed out; the
//   transfer goes on to its own end. A bulk primitive whose watchdog fired returns
//   27; a control primitive's result is its transfer's.
// - A device that leaves the bus ends the transfer at once (22, 23 or 25).
// - KivCheckIdle: after its caller's sleeps are used up it polls every
//   kIdlePollGapMs and gives up with 26 once kIdleBoundMs have passed on the
//   process clock since it began polling (the time the polls take counts).
//
// Thread rule: every function works on its own channel and pipes; the saved register
// values of the register sequences are process-wide and guarded by a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "link/device_table.h"
#include "link/vendor_table.h"

namespace travox {

inline constexpr uint32_t kTransferBoundMs = 60000;
// The reset request: a device that resets answers at once or drops off the bus.
inline constexpr uint32_t kResetBoundMs = 2000;
inline constexpr uint32_t kIdlePollGapMs = 10;
inline constexpr uint32_t kIdleBoundMs = 60000;
inline constexpr uint32_t kBusyPollSleepMs = 100;
// Largest "BULK_UPLOAD_SIZE" accepted: what one transfer of either transport carries.
inline constexpr int32_t kMaxChunk = 1 << 20;

// Watchdog periods, in ms.
inline constexpr uint32_t kWatchBulkWrite = 60000;
inline constexpr uint32_t kWatchBulkWrite64 = 30000;
inline constexpr uint32_t kWatchBulkRead = 15000;
inline constexpr uint32_t kWatchBulkChunk = 5000;
inline constexpr uint32_t kWatchBulkOutWild = 3000;

inline constexpr uint32_t kIoctlDefault = 0x22000C;
inline constexpr uint32_t kIoctlNoData9 = 0x220010;

// A transfer's watchdog: a timer (link/watchdog_timer.h) armed when "BulkTimeOut"
// is 1, which shows the operator its message when the period passes. timeoutMs()
// is the transfer's own bound, what the transport is given.
class Watchdog {
 public:
  // periodMs 0: no watchdog for this transfer (only the transfer's bound).
  Watchdog(DeviceChannel& ch, uint32_t periodMs);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  uint32_t timeoutMs() const { return kTransferBoundMs; }
  // The transfer has ended: stops the timer and sets ch.timedOut when it fired.
  void settle();

 private:
  DeviceChannel& ch_;
  std::shared_ptr<std::atomic<bool>> fired_;  // shared with the timer's function
  bool armed_;
};

// The control request on an opened pipe. data has length bytes (may be null when 0).
IoStatus SendControl(Pipe& pipe, uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                     bool deviceToHost, uint8_t* data, uint32_t timeoutMs);

// Control core: new channel, "PIPE00", one request, close. 0, 21 (pipe), 22, or 27
// when the request reached its bound.
// watchPeriodMs 0 runs without watchdog.
int ControlCore(uint32_t device, uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                bool deviceToHost, uint8_t* data, uint32_t watchPeriodMs = 0, uint32_t boundMs = kTransferBoundMs);
// A command of the table through the control core, its table fields as sent.
int ControlCommand(uint32_t device, Cmd c, bool deviceToHost, uint8_t* data);
// A command's 8-byte parameter block (two words) padded to the command's length.
int AnnounceCore(uint32_t device, Cmd c, uint32_t word0, uint32_t word1);
int AnnounceFiltered(uint32_t device, Cmd c, uint32_t word0, uint32_t word1);

// The request filter: true when the request must be sent; else *result holds the answer.
bool Filter(uint8_t request, uint16_t index, const uint8_t* data, uint32_t device, int* result);

// "BULK_UPLOAD_SIZE" when usable (1 to kMaxChunk); else false.
bool ChunkSize(uint32_t* chunk);

// count bytes in chunks on an opened pipe, each chunk under a watchdog of
// watchPeriodMs (0: none). Reads: 23 failed, 24 short, 27 timed out. Writes: 25, 24, 27.
int ReadChunks(Pipe& pipe, DeviceChannel& ch, uint8_t* buf, uint32_t count, uint32_t chunk,
               uint32_t watchPeriodMs);
int WriteChunks(Pipe& pipe, DeviceChannel& ch, const uint8_t* buf, uint32_t count, uint32_t chunk,
                uint32_t watchPeriodMs);

// The chunked progress download after a download announcement ("Bulk download: ..."
// texts to window, percent, 500 ms after the first chunk and 1 ms after the others).
int ProgressDownload(const uint8_t* data, uint32_t count, void* window, int32_t* percent, uint32_t device);

// The idle poll of the resource and image operations: 0 idle, 26 still busy after
// "BULK_UPLOAD_FDB_Retry" tries (one try when that is 0 or less), or a transfer failure.
int IdlePoll(uint32_t device);
// One idle check: 0, 26, or a transfer failure (21, 22).
int CheckIdleOnce(uint32_t device);
// Waits for idle, bounded as described above.
int CheckIdle(int32_t sleeps, uint32_t device);

}  // namespace travox
