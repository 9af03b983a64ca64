#include "link/primitives.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/le.h"
#include "link/hooks.h"
#include "link/watchdog_timer.h"
#include "travox.h"

namespace travox {
namespace {

// Upload header: a 512-byte block whose word at offset 20 is the file size.
constexpr uint32_t kUploadBlock = 512;
constexpr uint32_t kUploadSizeOffset = 20;
// The idle reply is read into at least this many bytes.
constexpr uint32_t kIdleReplyBuffer = 64;
// A device path holds at most this many bytes, its terminator included.
constexpr std::size_t kMaxDevicePath = 260;

// Whether the device holds a file at path (pathLength bytes with its terminator): the
// path names a file (not empty, not a drive or folder ending in ':' or a backslash, not
// longer than a device path) and the device reports it present. 0 when it does, 278
// when not, or the failure of the request.
int DeviceFilePresent(const uint8_t* path, uint32_t pathLength, uint32_t device) {
  const std::size_t n = std::find(path, path + pathLength, 0) - path;
  if (n == 0 || n >= kMaxDevicePath || path[n - 1] == ':' || path[n - 1] == '\\') return TRAVOX_ERR_NO_FILE;
  std::vector<uint8_t> name(path, path + pathLength);
  const VendorCommand& select = Command(Cmd::ResGetSpecifiedPath);
  int rc = ControlCore(device, select.request, select.index, static_cast<uint16_t>(pathLength),
                       static_cast<uint16_t>(pathLength), false, name.data());
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kIdleReplyBuffer] = {};
  const VendorCommand& status = Command(Cmd::GetStatusExistFile);
  const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(status.length, sizeof reply));
  if ((rc = ControlCore(device, status.request, status.index, status.value, len, true, reply)) != TRAVOX_OK) return rc;
  return reply[0] != 0 ? TRAVOX_OK : TRAVOX_ERR_NO_FILE;
}

// Register values saved by the upload set-up, written back by the restore (one set for all devices).
struct SavedRegisters {
  uint32_t vlcL = 0, vlcM = 0, vlcH = 0, autoPbSize = 0, pbSrc = 0;
};
std::mutex g_savedMu;
SavedRegisters g_saved;

bool Unset(Reg r) { return Register(r) == 65535; }

}  // namespace

// ---- watchdog ----

Watchdog::Watchdog(DeviceChannel& ch, uint32_t periodMs)
    : ch_(ch), armed_(periodMs != 0 && LibrarySetting(Setting::BulkTimeOut) == 1) {
  if (!armed_) return;
  ch_.timedOut = false;
  fired_ = std::make_shared<std::atomic<bool>>(false);
  // The timer's function owns what it touches: it may run while the transfer goes on.
  ch_.timerId = StartWatchdogTimer(periodMs, [fired = fired_] {
    fired->store(true);
    ShowMessage("Vendor Command time-out, Please plug-out device!", "KIV");
  });
}

Watchdog::~Watchdog() { settle(); }

void Watchdog::settle() {
  if (!armed_ || ch_.timerId == 0) return;
  StopWatchdogTimer(ch_.timerId);
  ch_.timerId = 0;
  if (fired_->load()) ch_.timedOut = true;
}

// ---- control ----

IoStatus SendControl(Pipe& pipe, uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                     bool deviceToHost, uint8_t* data, uint32_t timeoutMs) {
  ControlRequest req;
  req.bRequest = request;
  req.wIndex = index;
  req.wValue = value;
  req.deviceToHost = deviceToHost;
  req.length = length;
  req.ioctlCode = request == 9 && length == 0 ? kIoctlNoData9 : kIoctlDefault;
  uint8_t none = 0;
  return pipe.control(req, data != nullptr ? data : &none, timeoutMs);
}

int ControlCore(uint32_t device, uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                bool deviceToHost, uint8_t* data, uint32_t watchPeriodMs, uint32_t boundMs) {
  if (length > 0 && data == nullptr) return TRAVOX_ERR_CONTROL;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_PIPE;
  Watchdog dog(ch, watchPeriodMs);
  const IoStatus st = SendControl(*pipe, request, index, value, length, deviceToHost, data,
                                  std::min(boundMs, dog.timeoutMs()));
  dog.settle();
  if (st == IoStatus::timeout) return TRAVOX_ERR_TIMEOUT;
  return st == IoStatus::ok ? TRAVOX_OK : TRAVOX_ERR_CONTROL;
}

int ControlCommand(uint32_t device, Cmd c, bool deviceToHost, uint8_t* data) {
  const VendorCommand& v = Command(c);
  return ControlCore(device, v.request, v.index, v.value, v.length, deviceToHost, data);
}

namespace {

// The two words of a parameter block in a buffer of the command's data-stage length.
std::vector<uint8_t> Block(Cmd c, uint32_t word0, uint32_t word1) {
  std::vector<uint8_t> b(std::max<std::size_t>(8, Command(c).length), 0);
  kiv::StoreLe32(b.data(), word0);
  kiv::StoreLe32(b.data() + 4, word1);
  return b;
}

// One register access on an opened pipe: the value read, or a failure.
bool ReadReg(Pipe& pipe, Reg r, uint32_t* value) {
  uint8_t word[4] = {0, 0, 0, 0};
  const IoStatus st =
      SendControl(pipe, 0, static_cast<uint16_t>(Register(r)), 0, 1, true, word, kTransferBoundMs);
  *value = kiv::LoadLe32(word);
  return st == IoStatus::ok;
}
bool WriteReg(Pipe& pipe, Reg r, uint32_t value) {
  return SendControl(pipe, 0, static_cast<uint16_t>(Register(r)), static_cast<uint16_t>(value), 0, false,
                     nullptr, kTransferBoundMs) == IoStatus::ok;
}

// Upload set-up: A = word at data 0..3 (device address), B = 16-bit word at data 4..5 (size).
int RegisterSetUp(const uint8_t* data, uint32_t device) {
  if (data == nullptr) return TRAVOX_ERR_CONTROL;  // no block: nothing to set up from
  const uint32_t a = kiv::LoadLe32(data);
  const uint16_t b = kiv::LoadLe16(data + 4);
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_CONTROL;
  Pipe& p = *pipe;
  const int fail = TRAVOX_ERR_CONTROL;
  uint32_t v = 0;
  if (!ReadReg(p, Reg::reg_CamMode, &v)) return fail;
  if (v == Register(Reg::CamMode_Idle) && !WriteReg(p, Reg::reg_CamMode, Register(Reg::CamMode_Upload))) return fail;
  if (!WriteReg(p, Reg::reg_SdramSizeL, b & 0xFF) || !WriteReg(p, Reg::reg_SdramSizeM, b >> 8) ||
      !WriteReg(p, Reg::reg_SdramSizeH, 0))
    return fail;
  // Each value read is saved at once (no lock held during a transfer).
  auto save = [&](Reg r, uint32_t SavedRegisters::*field) {
    uint32_t value = 0;
    if (!ReadReg(p, r, &value)) return false;
    std::lock_guard<std::mutex> lock(g_savedMu);
    g_saved.*field = value;
    return true;
  };
  if (!Unset(Reg::reg_VlcAddressL)) {
    if (!save(Reg::reg_VlcAddressL, &SavedRegisters::vlcL) || !save(Reg::reg_VlcAddressM, &SavedRegisters::vlcM) ||
        !save(Reg::reg_VlcAddressH, &SavedRegisters::vlcH))
      return fail;
  }
  if (!WriteReg(p, Reg::reg_VlcAddressL, a & 0xFF) || !WriteReg(p, Reg::reg_VlcAddressM, (a >> 8) & 0xFF) ||
      !WriteReg(p, Reg::reg_VlcAddressH, (a >> 16) & 0xFF))
    return fail;
  if (!Unset(Reg::reg_AutoPbSize)) {
    if (!save(Reg::reg_AutoPbSize, &SavedRegisters::autoPbSize) ||
        !WriteReg(p, Reg::reg_AutoPbSize, Register(Reg::AutoPbSize_Auto)))
      return fail;
  }
  if (!Unset(Reg::reg_PbSrc)) {
    if (!save(Reg::reg_PbSrc, &SavedRegisters::pbSrc) || !WriteReg(p, Reg::reg_PbSrc, Register(Reg::DramUsb)))
      return fail;
  }
  if (!WriteReg(p, Reg::reg_Trigger, Register(Reg::TrigDramFifo))) return fail;
  return TRAVOX_OK;
}

int RegisterRestore(uint32_t device) {
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_CONTROL;
  Pipe& p = *pipe;
  SavedRegisters s;
  {
    std::lock_guard<std::mutex> lock(g_savedMu);
    s = g_saved;
  }
  // The results of the write-backs are ignored; the mode write decides.
  if (!Unset(Reg::reg_SdramSizeL)) {
    WriteReg(p, Reg::reg_VlcAddressL, s.vlcL);
    WriteReg(p, Reg::reg_VlcAddressM, s.vlcM);
    WriteReg(p, Reg::reg_VlcAddressH, s.vlcH);
  }
  if (!Unset(Reg::reg_AutoPbSize)) WriteReg(p, Reg::reg_AutoPbSize, s.autoPbSize);
  if (!Unset(Reg::reg_PbSrc)) WriteReg(p, Reg::reg_PbSrc, s.pbSrc);
  return WriteReg(p, Reg::reg_CamMode, Register(Reg::CamMode_Idle)) ? TRAVOX_OK : TRAVOX_ERR_CONTROL;
}

}  // namespace

int AnnounceCore(uint32_t device, Cmd c, uint32_t word0, uint32_t word1) {
  std::vector<uint8_t> b = Block(c, word0, word1);
  const VendorCommand& v = Command(c);
  return ControlCore(device, v.request, v.index, v.value, v.length, false, b.data());
}

int AnnounceFiltered(uint32_t device, Cmd c, uint32_t word0, uint32_t word1) {
  std::vector<uint8_t> b = Block(c, word0, word1);
  const VendorCommand& v = Command(c);
  return VendorCommandBulkWrite64(v.request, v.index, v.value, v.length, b.data(), device);
}

bool Filter(uint8_t request, uint16_t index, const uint8_t* data, uint32_t device, int* result) {
  const VendorCommand& fat = Command(Cmd::GetFATCount);
  if (request == fat.request) {
    const bool known = index == fat.index || index == Command(Cmd::GetFATObject).index ||
                       index == Command(Cmd::FATGetObject).index;
    *result = known ? static_cast<int>(TRAVOX_OK) : static_cast<int>(request);
    return false;
  }
  if (request == 7) {
    *result = index == 0 ? RegisterSetUp(data, device) : index == 2 ? RegisterRestore(device) : TRAVOX_OK;
    return false;
  }
  if (request == kUnconfiguredRequest) {
    *result = TRAVOX_OK;
    return false;
  }
  return true;
}

// ---- bulk ----

bool ChunkSize(uint32_t* chunk) {
  const int32_t size = LibrarySetting(Setting::BULK_UPLOAD_SIZE);
  if (size <= 0 || size > kMaxChunk) return false;
  *chunk = static_cast<uint32_t>(size);
  return true;
}

int ReadChunks(Pipe& pipe, DeviceChannel& ch, uint8_t* buf, uint32_t count, uint32_t chunk,
               uint32_t watchPeriodMs) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, chunk);
    uint32_t got = 0;
    Watchdog dog(ch, watchPeriodMs);
    const IoStatus st = pipe.read(buf + done, n, &got, dog.timeoutMs());
    dog.settle();
    if (st == IoStatus::timeout) return TRAVOX_ERR_TIMEOUT;
    if (st != IoStatus::ok) return TRAVOX_ERR_BULK_READ;
    if (ch.timedOut) return TRAVOX_ERR_TIMEOUT;
    if (got < n) return TRAVOX_ERR_SHORT;
    done += n;
  }
  return TRAVOX_OK;
}

int WriteChunks(Pipe& pipe, DeviceChannel& ch, const uint8_t* buf, uint32_t count, uint32_t chunk,
                uint32_t watchPeriodMs) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, chunk);
    uint32_t put = 0;
    Watchdog dog(ch, watchPeriodMs);
    const IoStatus st = pipe.write(buf + done, n, &put, dog.timeoutMs());
    dog.settle();
    if (st == IoStatus::timeout) return TRAVOX_ERR_TIMEOUT;
    if (st != IoStatus::ok) return TRAVOX_ERR_BULK_WRITE;
    if (ch.timedOut) return TRAVOX_ERR_TIMEOUT;
    if (put < n) return TRAVOX_ERR_SHORT;
    done += n;
  }
  return TRAVOX_OK;
}

int ProgressDownload(const uint8_t* data, uint32_t count, void* window, int32_t* percent, uint32_t device) {
  uint32_t chunk;
  if (!ChunkSize(&chunk)) return TRAVOX_ERR_ALLOC;
  if (count > 0 && data == nullptr) return TRAVOX_ERR_BULK_WRITE;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeBulkOut);
  if (!pipe) return TRAVOX_ERR_PIPE;
  const uint32_t n = count / chunk, r = count % chunk;
  uint64_t sent = 0;
  auto setPercent = [&] {
    if (percent) *percent = count == 0 ? 100 : static_cast<int32_t>(sent * 100 / count);
  };
  char text[96];
  for (uint32_t i = 1; i <= n; ++i) {
    const int rc = WriteChunks(*pipe, ch, data + sent, chunk, chunk, 0);
    if (rc != TRAVOX_OK) return rc;
    sent += chunk;
    std::snprintf(text, sizeof text, "Bulk download: %x/%x (%llx)", i, n, static_cast<unsigned long long>(sent));
    ShowProgressText(window, text);
    setPercent();
    kiv::SleepMs(i == 1 ? 500 : 1);
  }
  if (r != 0) {
    const int rc = WriteChunks(*pipe, ch, data + sent, r, chunk, 0);
    if (rc != TRAVOX_OK) return rc;
    sent += r;
    std::snprintf(text, sizeof text, "Bulk download: %x/%x+ %x(%llx), download OK!", n + 1, n, r,
                  static_cast<unsigned long long>(sent));
    ShowProgressText(window, text);
  }
  setPercent();
  return TRAVOX_OK;
}

// ---- idle ----

namespace {

bool IdleCheckSkipped() {
  const VendorCommand& c = Command(Cmd::Check_FW_Idle);
  return c.request == kUnconfiguredRequest && c.index == 65535;
}

// One read of the idle reply: 0 idle, 26 busy, or the transfer failure.
int QueryIdle(uint32_t device) {
  const VendorCommand& c = Command(Cmd::Check_FW_Idle);
  std::vector<uint8_t> reply(std::max<uint32_t>(kIdleReplyBuffer, c.length), 0);
  const int rc = ControlCore(device, c.request, c.index, c.value, c.length, true, reply.data());
  if (rc != TRAVOX_OK) return rc;
  return (reply[0] & 1) ? TRAVOX_ERR_BUSY : TRAVOX_OK;
}

}  // namespace

int CheckIdleOnce(uint32_t device) { return IdleCheckSkipped() ? TRAVOX_OK : QueryIdle(device); }

int IdlePoll(uint32_t device) {
  if (IdleCheckSkipped()) return TRAVOX_OK;
  const int32_t tries = std::max<int32_t>(1, LibrarySetting(Setting::BULK_UPLOAD_FDB_Retry));
  for (int32_t t = 1;; ++t) {
    const int rc = QueryIdle(device);
    if (rc != TRAVOX_ERR_BUSY || t >= tries) return rc;
    kiv::SleepMs(kBusyPollSleepMs);
  }
}

int CheckIdle(int32_t sleeps, uint32_t device) {
  bool polling = false;
  uint64_t since = 0;
  for (;;) {
    const int rc = CheckIdleOnce(device);
    if (rc != TRAVOX_ERR_BUSY) return rc;
    if (sleeps > 0) {
      kiv::SleepMs(kBusyPollSleepMs);
      --sleeps;
      continue;
    }
    // The bound counts the time the polls themselves take, not only the gaps.
    const uint64_t now = kiv::NowMs();
    if (!polling) polling = true, since = now;
    if (now - since >= kIdleBoundMs) return TRAVOX_ERR_BUSY;
    kiv::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(kIdlePollGapMs, kIdleBoundMs - (now - since))));
  }
}

}  // namespace travox

// ---- exported primitives ----

using namespace travox;  // NOLINT

namespace {
// The exported control primitives report every failure as 22, a pipe that cannot
// be opened included, except a request that reached its bound: 27 names that.
int ControlResult(int rc) { return rc == TRAVOX_OK || rc == TRAVOX_ERR_TIMEOUT ? rc : TRAVOX_ERR_CONTROL; }
}  // namespace

extern "C" {

TRAVOX_API int VendorCommandBulkWrite(uint8_t request, uint16_t index, uint16_t value, uint16_t /*length*/,
                                      uint32_t device) {
  int result;
  if (!Filter(request, index, nullptr, device, &result)) return result;
  return ControlResult(ControlCore(device, request, index, value, 0, false, nullptr, kWatchBulkWrite));
}

TRAVOX_API int VendorCommandBulkWrite64(uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                        const uint8_t* data, uint32_t device) {
  int result;
  if (!Filter(request, index, data, device, &result)) return result;
  std::vector<uint8_t> copy;
  if (data != nullptr) copy.assign(data, data + length);
  return ControlResult(
      ControlCore(device, request, index, value, length, false, data ? copy.data() : nullptr, kWatchBulkWrite64));
}

TRAVOX_API int VendorCommandBulkRead(uint8_t request, uint16_t index, uint16_t value, uint16_t length,
                                     uint8_t* data, uint32_t device) {
  int result;
  if (!Filter(request, index, data, device, &result)) return result;
  return ControlResult(ControlCore(device, request, index, value, length, true, data, kWatchBulkRead));
}

TRAVOX_API int KIVBulkIn(uint32_t count, uint32_t address, uint8_t* buffer, uint32_t device) {
  uint32_t chunk;
  if (!ChunkSize(&chunk)) return TRAVOX_ERR_ALLOC;
  if (count > 0 && buffer == nullptr) return TRAVOX_ERR_BULK_READ;
  const int rc = AnnounceFiltered(device, Cmd::KIV_BulkIn, count, address);
  if (rc != TRAVOX_OK) return rc;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_PIPE;
  return ReadChunks(*pipe, ch, buffer, count, chunk, kWatchBulkChunk);
}

TRAVOX_API int KIVBulkOut(uint32_t count, uint32_t address, const uint8_t* buffer, uint32_t device) {
  uint32_t chunk;
  if (!ChunkSize(&chunk)) return TRAVOX_ERR_ALLOC;
  if (count > 0 && buffer == nullptr) return TRAVOX_ERR_BULK_WRITE;
  const int rc = AnnounceCore(device, Cmd::KIV_BulkOut, count, address);
  if (rc != TRAVOX_OK) return rc;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeBulkOut);
  if (!pipe) return TRAVOX_ERR_PIPE;
  return WriteChunks(*pipe, ch, buffer, count, chunk, kWatchBulkChunk);
}

TRAVOX_API int KIVBulkOutWild(uint32_t count, const uint8_t* buffer, uint32_t device) {
  if (count > 0 && buffer == nullptr) return TRAVOX_ERR_BULK_WRITE;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeBulkOut);
  if (!pipe) return TRAVOX_ERR_PIPE;
  // One write of all count bytes.
  return WriteChunks(*pipe, ch, buffer, count, count == 0 ? 1 : count, kWatchBulkOutWild);
}

TRAVOX_API int DnloadBuffer2Dram(const uint8_t* data, uint32_t address, uint32_t count, void* window,
                                 int32_t* percent, uint32_t device) {
  uint32_t chunk;
  if (!ChunkSize(&chunk)) return TRAVOX_ERR_ALLOC;
  const int rc = AnnounceFiltered(device, Cmd::BulkDnload, address, count);
  if (rc != TRAVOX_OK) return rc;
  return ProgressDownload(data, count, window, percent, device);
}

TRAVOX_API int GetBulkDataFromFW(const uint8_t* path, uint32_t pathLength, int file, int32_t* percent,
                                 uint32_t device) {
  if (pathLength > 65535 || (pathLength > 0 && path == nullptr)) return TRAVOX_ERR_CONTROL;
  int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  // A file the device does not hold is reported as such (278) rather than streamed as
  // an empty one.
  if ((rc = DeviceFilePresent(path, pathLength, device)) != TRAVOX_OK) return rc;
  const VendorCommand& c = Command(Cmd::ResUploadToPC);
  std::vector<uint8_t> name(path, path + pathLength);
  rc = ControlCore(device, c.request, c.index, static_cast<uint16_t>(pathLength),
                   static_cast<uint16_t>(pathLength), false, name.data());
  if (rc != TRAVOX_OK) return rc;
  kiv::SleepMs(100);
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_PIPE;
  std::vector<uint8_t> block(kUploadBlock);
  rc = ReadChunks(*pipe, ch, block.data(), kUploadBlock, kUploadBlock, 0);
  if (rc != TRAVOX_OK) return rc;
  const uint32_t size = kiv::LoadLe32(block.data() + kUploadSizeOffset);
  auto append = [&](uint32_t n) {
    for (uint32_t off = 0; off < n;) {
      const ssize_t w = ::write(file, block.data() + off, n - off);
      if (w <= 0) return false;
      off += static_cast<uint32_t>(w);
    }
    return true;
  };
  const uint32_t m = size / kUploadBlock, r = size % kUploadBlock;
  for (uint32_t j = 1; j <= m; ++j) {
    rc = ReadChunks(*pipe, ch, block.data(), kUploadBlock, kUploadBlock, 0);
    if (rc != TRAVOX_OK) return rc;
    if (!append(kUploadBlock)) return TRAVOX_ERR_PC_WRITE;
    if (percent) *percent = static_cast<int32_t>(static_cast<uint64_t>(j) * 100 / m);
  }
  if (r != 0) {
    const uint32_t even = (r + 1) & ~1u;
    rc = ReadChunks(*pipe, ch, block.data(), even, even, 0);
    if (rc != TRAVOX_OK) return rc;
    if (!append(r)) return TRAVOX_ERR_PC_WRITE;
  }
  return TRAVOX_OK;
}

TRAVOX_API int Check_FW_Idle(uint32_t device) { return CheckIdleOnce(device); }

TRAVOX_API int KivCheckIdle(int32_t sleeps, uint32_t device) { return CheckIdle(sleeps, device); }

}  // extern "C"
