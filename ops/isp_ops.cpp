// ISP core check and download: the boot-method answer decides whether the core goes
// in through the mask ROM, is downloaded and run, or the device is reset first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/clock.h"
#include "common/le.h"
#include "link/device_table.h"
#include "link/primitives.h"
#include "ops/ops_util.h"
#include "travox.h"

namespace travox::ops {
namespace {

// BootMethod reply: the method, then the load address.
constexpr uint32_t kBootReply = 256;
constexpr uint32_t kBootMethodOffset = 0, kLoadAddressOffset = 1;
constexpr uint8_t kSpecialMark = 0xA5;
// ISPVersionInfoGet reply: two version words at bytes 12 to 19.
constexpr uint32_t kVersionReply = 20, kVersionOffset = 12, kVersionSize = 8;
constexpr uint32_t kCoreSlack = 1024;
constexpr uint32_t kWildBytes = 256;
constexpr uint32_t kProbeBytes = 256;
constexpr uint32_t kResetSettleMs = 1000;
constexpr uint32_t kCoreStartMs = 5000;
// After a reset the device may take a moment to come back: polls, 100 ms apart.
constexpr int kReturnPolls = 50;
constexpr uint32_t kReturnPollMs = 100;

// The BootMethod entry is process-wide: each check writes its core size there and
// sends exactly what it wrote.
std::mutex g_bootMu;

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool OpenSize(const char* path, Fd* f, uint32_t* size) {
  if (path == nullptr || (f->fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0) return false;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || st.st_size > 0xFFFFFFFFll - kCoreSlack) {
    f->close();
    return false;
  }
  *size = static_cast<uint32_t>(st.st_size);
  return true;
}

// The whole file in a zero-filled buffer of size + 1024 bytes: 0, 2 or 8.
int LoadFile(int fd, uint32_t size, std::vector<uint8_t>* buf) {
  try {
    buf->assign(static_cast<std::size_t>(size) + kCoreSlack, 0);
  } catch (const std::bad_alloc&) {
    return TRAVOX_ERR_ALLOC;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0 || ReadFd(fd, buf->data(), size) != static_cast<long>(size))
    return TRAVOX_ERR_FILE_OPEN;
  return TRAVOX_OK;
}

// Sends BootMethod with the core size as index (high half) and value (low half).
int ReadBootMethod(uint32_t size, uint8_t* reply, uint32_t device) {
  VendorCommand sent;
  {
    std::lock_guard<std::mutex> lock(g_bootMu);
    VendorCommand& entry = Tables().commands[static_cast<int>(Cmd::BootMethod)];
    entry.index = static_cast<uint16_t>(size >> 16);
    entry.value = static_cast<uint16_t>(size & 0xFFFF);
    sent = entry;
  }
  std::memset(reply, 0, kBootReply);
  const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(sent.length, kBootReply));
  return VendorCommandBulkRead(sent.request, sent.index, sent.value, len, reply, device);
}

// The path of the device in the current table, empty when none.
std::string PathOf(uint32_t device) {
  auto table = CurrentDeviceTable();
  const int slot = SlotOf(device);
  if (slot < 0 || slot >= table->count) return {};
  return std::string(table->paths[slot], strnlen(table->paths[slot], kSlotSize));
}

// Reset path: special data, reset, and the device back under its own index.
int ResetToMaskRom(uint8_t* bootReply, uint32_t device) {
  const std::string path = PathOf(device);
  bootReply[0] = kSpecialMark;
  const VendorCommand& sd = Command(Cmd::SetSpecialData);
  const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(sd.length, kBootReply));
  int rc = VendorCommandBulkWrite64(sd.request, sd.index, sd.value, len, bootReply, device);
  if (rc != TRAVOX_OK) return rc;
  // The device may leave before it answers: a short bound of its own.
  const VendorCommand& reset = Command(Cmd::CpuReset);
  if (int filtered; Filter(reset.request, reset.index, nullptr, device, &filtered)) {
    (void)ControlCore(device, reset.request, reset.index, reset.value, 0, false, nullptr, kWatchBulkWrite,
                      kResetBoundMs);
  }
  kiv::SleepMs(kResetSettleMs);
  rc = RefreshDevicesKeepingSlots();
  for (int i = 0; i < kReturnPolls && !path.empty() && !DevicePresent(path); ++i) {
    kiv::SleepMs(kReturnPollMs);
    rc = RefreshDevicesKeepingSlots();
  }
  return rc;
}

}  // namespace
}  // namespace travox::ops

using namespace travox;       // NOLINT
using namespace travox::ops;  // NOLINT

extern "C" {

TRAVOX_API int KivMaskDnloadIspCore(const char* path, uint32_t address, uint32_t device) {
  Fd f;
  uint32_t size = 0;
  if (!OpenSize(path, &f, &size)) return TRAVOX_ERR_FILE_OPEN;
  std::vector<uint8_t> buffer;
  int rc = LoadFile(f.fd, size, &buffer);
  f.close();
  if (rc != TRAVOX_OK) return rc;
  int32_t percent = 0;
  if ((rc = DnloadBuffer2Dram(buffer.data(), address, size, nullptr, &percent, device)) != TRAVOX_OK) return rc;
  if ((rc = Check_FW_Idle(device)) != TRAVOX_OK) return rc;
  if ((rc = SendWords(Cmd::ISP_Dnload, {address, 0, 0, 1}, device)) != TRAVOX_OK) return rc;
  return KIVBulkOutWild(kWildBytes, buffer.data(), device);
}

TRAVOX_API int KivDnloadRunIspCore(const uint8_t* data, uint32_t loadAddress, uint32_t count, uint32_t coreAddress,
                                   void* window, int32_t* percent, uint32_t device) {
  const int rc = SendWords(Cmd::KIVDnloadRunISP, {loadAddress, count, coreAddress}, device);
  if (rc != TRAVOX_OK) return rc;
  return ProgressDownload(data, count, window, percent, device);
}

TRAVOX_API int KivChcekIspCon(const char* corePath, const char* alternatePath, uint32_t coreAddress,
                              uint32_t* bootMethod, uint32_t device) {
  Fd f;
  uint32_t size = 0;
  if (!OpenSize(corePath, &f, &size) && !OpenSize(alternatePath, &f, &size)) return TRAVOX_ERR_FILE_OPEN;
  uint8_t reply[kBootReply];
  int rc = ReadBootMethod(size, reply, device);
  if (rc != TRAVOX_OK) return rc;
  const uint32_t method = reply[kBootMethodOffset];
  const uint32_t load = kiv::LoadLe32(reply + kLoadAddressOffset);
  if (bootMethod != nullptr) *bootMethod = method;
  uint32_t used = load;  // the address the started core is probed at
  if (method == 0) {
    used = coreAddress;
    if ((rc = KivMaskDnloadIspCore(corePath, coreAddress, device)) != TRAVOX_OK) return rc;
  } else if ((method == 1 || method == 2) && load != 0) {
    std::vector<uint8_t> buffer;
    rc = LoadFile(f.fd, size, &buffer);
    f.close();
    if (rc != TRAVOX_OK) return rc;
    int32_t percent = 0;
    rc = KivDnloadRunIspCore(buffer.data(), load, size, coreAddress, nullptr, &percent, device);
    if (rc != TRAVOX_OK) return rc;
  } else if (method == 1 || method == 2) {
    f.close();
    if ((rc = ResetToMaskRom(reply, device)) != TRAVOX_OK) return rc;
    used = coreAddress;
    if ((rc = KivMaskDnloadIspCore(corePath, coreAddress, device)) != TRAVOX_OK) return rc;
  }
  if (method == 3) return TRAVOX_OK;
  f.close();
  kiv::SleepMs(kCoreStartMs);
  uint8_t scratch[kProbeBytes];
  return KIVBulkIn(kProbeBytes, used, scratch, device);
}

TRAVOX_API int Kiv_ISPVersionGet(uint8_t* out, uint32_t device) {
  int rc = KivNandDetect(device);
  if (rc != TRAVOX_OK) return rc;
  if ((rc = CheckIdle(0, device)) != TRAVOX_OK) return rc;
  uint8_t reply[kVersionReply];
  if ((rc = ReadReply(Cmd::ISPVersionInfoGet, reply, sizeof reply, device)) != TRAVOX_OK) return rc;
  if (out == nullptr) return TRAVOX_ERR_ALLOC;
  std::memcpy(out, reply + kVersionOffset, kVersionSize);
  return TRAVOX_OK;
}

TRAVOX_API int Kiv_Start(void) {
  const int rc = CheckIdle(0, 0);
  if (rc != TRAVOX_OK) return rc;
  return SendPlain(Cmd::KIV_Start, 0);
}

TRAVOX_API int Kiv_Complete(void) {
  const int rc = CheckIdle(0, 0);
  if (rc != TRAVOX_OK) return rc;
  return SendPlain(Cmd::KIV_Complete, 0);
}

}  // extern "C"
