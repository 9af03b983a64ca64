// The reserved-area file system on the device: mounts, current directory, directories,
// file writes, listings, existence, deletion and file upload.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/le.h"
#include "link/primitives.h"
#include "ops/ops_util.h"
#include "travox.h"

namespace travox::ops {
namespace {

// One transfer pack from the device; reads in this file go in whole packs of this size.
constexpr uint32_t kPack = 512;
// Byte offset of the little-endian file size inside the first 512-byte pack of an upload.
constexpr uint32_t kUploadSizeOffset = 20;
constexpr uint32_t kStatusReply = 64;
constexpr uint32_t kSelectWaitMs = 50;
constexpr uint32_t kUploadWaitMs = 100;
constexpr uint32_t kWatchWrite = 5000;
// Size of the directory work string including its NUL; KivDirEx refuses any path that needs more.
constexpr std::size_t kDirWork = 255;

// Mount-type commands: idle wait, then the commands in order through the filter.
int IdleThen(std::initializer_list<Cmd> cmds, uint32_t device) {
  // Stops at the first failure, so a later command in the list is never sent once an earlier one
  // fails.
  int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  for (Cmd c : cmds) {
    if ((rc = SendPlain(c, device)) != TRAVOX_OK) return rc;
  }
  return TRAVOX_OK;
}

// Waits through IdlePoll, then sends the path; filtered chooses the bulk-write helper over
// ControlCore.
int PolledPath(Cmd c, const char* path, uint32_t device, bool filtered = false) {
  const int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  return SendPath(c, path, device, filtered);
}

// Reads a reply straight into a caller's variable of width bytes: a configured length
// beyond the variable is clipped to it, and bytes the reply does not cover keep their value.
int PolledInto(Cmd c, void* out, uint32_t width, uint32_t device) {
  int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kStatusReply];
  const uint32_t len = std::min<uint32_t>(Command(c).length, width);
  if ((rc = ReadReplyCore(c, reply, len, device)) != TRAVOX_OK) return rc;
  std::memcpy(out, reply, len);
  return TRAVOX_OK;
}

}  // namespace
}  // namespace travox::ops

using namespace travox;       // NOLINT
using namespace travox::ops;  // NOLINT

extern "C" {

// Area A is mounted before area B; if A fails, B is not tried.
TRAVOX_API int NandRsvMount(uint32_t device) { return IdleThen({Cmd::NandRsvAMount, Cmd::NandRsvBMount}, device); }
TRAVOX_API int NandRsvUnMount(uint32_t device) {
  return IdleThen({Cmd::NandRsvAUnMount, Cmd::NandRsvBUnMount}, device);
}
TRAVOX_API int NandCstmMount(uint32_t device) { return IdleThen({Cmd::NandCstmMount}, device); }
TRAVOX_API int NandCstmUnmount(uint32_t device) { return IdleThen({Cmd::NandCstmUnmount}, device); }

TRAVOX_API int ChangeCurrentDirectory(const char* path, uint32_t device) {
  // Unlike the other path commands in this file, this one goes through the filtered bulk path.
  return PolledPath(Cmd::ResChangeDirectory, path, device, true);
}

TRAVOX_API int GetStatusChangeDir(uint8_t* status, uint32_t device) {
  if (status == nullptr) return TRAVOX_ERR_CONTROL;
  int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  // The caller's status holds at least the status byte; the reply may be longer.
  uint8_t reply[kStatusReply];
  if ((rc = ReadReplyCore(Cmd::GetStatusChangeDir, reply, sizeof reply, device)) != TRAVOX_OK) return rc;
  status[0] = reply[0];
  return TRAVOX_OK;
}

TRAVOX_API int CreateDirctoryResourceFile(const char* path, uint32_t device) {
  return PolledPath(Cmd::ResCreateDirectory, path, device);
}

TRAVOX_API int CreateFileResourceFile(const char* path, uint32_t device) {
  return PolledPath(Cmd::ResCreateAndWriteFile, path, device);
}

// A zero count with a null buffer is accepted; only a positive count needs data.
TRAVOX_API int WriteFileBuffer2Dram(const uint8_t* buffer, uint32_t count, uint32_t device) {
  if (count > 0 && buffer == nullptr) return TRAVOX_ERR_BULK_WRITE;
  int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  // The second word rounds the count up to even: a count of 5 announces {5, 6}, while only 5 bytes
  // are written.
  const uint32_t even = count + (count & 1u);
  if ((rc = SendWordsCore(Cmd::WriteFileBuffer2Dram, {count, even}, device)) != TRAVOX_OK) return rc;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeBulkOut);
  if (!pipe) return TRAVOX_ERR_PIPE;
  // With a zero count the chunk size is set to 1, so WriteChunks never gets a chunk size of 0.
  rc = WriteChunks(*pipe, ch, buffer, count, count == 0 ? 1 : count, kWatchWrite);
  // A timeout during the write is reported as a short transfer instead.
  return rc == TRAVOX_ERR_TIMEOUT ? TRAVOX_ERR_SHORT : rc;
}

TRAVOX_API int CloseResourceFile(uint32_t device) {
  const int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  return ControlCommand(device, Cmd::ResCloseFile, false, nullptr);
}

TRAVOX_API int GetFreeVfsSpace(uint32_t* space, uint32_t device) {
  if (space == nullptr) return TRAVOX_ERR_CONTROL;
  return PolledInto(Cmd::GetFreeVfsSpace, space, sizeof *space, device);
}

TRAVOX_API int DeleteResourceDirectory(const char* path, uint32_t device) {
  return PolledPath(Cmd::DeleteResourceDirectory, path, device);
}

// Selects the path first, then waits 50 ms before asking for the pack count of the selected file.
TRAVOX_API int GetFileInfoBulkPackCount(const char* path, uint16_t* packs, uint32_t device) {
  if (packs == nullptr) return TRAVOX_ERR_CONTROL;
  int rc = PolledPath(Cmd::ResGetSpecifiedPath, path, device);
  if (rc != TRAVOX_OK) return rc;
  kiv::SleepMs(kSelectWaitMs);
  const VendorCommand& v = Command(Cmd::GetFileInfoBulkPackCount);
  uint8_t reply[kStatusReply];
  // The read is clipped to the two bytes of the caller's count, whatever the table length is.
  const uint32_t len = std::min<uint32_t>(v.length, sizeof *packs);
  if ((rc = ReadReplyCore(Cmd::GetFileInfoBulkPackCount, reply, len, device)) != TRAVOX_OK) return rc;
  std::memcpy(packs, reply, len);
  return TRAVOX_OK;
}

TRAVOX_API int GetResourceFileFromFW(uint8_t* buffer, uint32_t length, uint32_t device) {
  // Below 512 bytes no pack is read, so a null buffer is only refused when at least one pack will
  // land in it.
  if (length >= kPack && buffer == nullptr) return TRAVOX_ERR_BULK_READ;
  int rc = ControlCommand(device, Cmd::ResTranferInfoToPC, false, nullptr);
  if (rc != TRAVOX_OK) return rc;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_PIPE;
  // Reads length / 512 whole packs into consecutive 512-byte slots; any remainder below 512 is not
  // requested.
  for (uint32_t i = 0; i < length / kPack; ++i) {
    if ((rc = ReadChunks(*pipe, ch, buffer + i * kPack, kPack, kPack, 0)) != TRAVOX_OK) return rc;
  }
  return TRAVOX_OK;
}

TRAVOX_API int FileExist(const char* path, int32_t* exists, uint32_t device) {
  if (exists == nullptr) return TRAVOX_ERR_CONTROL;
  int rc = PolledPath(Cmd::ResGetSpecifiedPath, path, device);
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kStatusReply];
  // Any failure reading the status becomes the no-file code, not the read's own code.
  if (ReadReplyCore(Cmd::GetStatusExistFile, reply, sizeof reply, device) != TRAVOX_OK) return TRAVOX_ERR_NO_FILE;
  *exists = reply[0];
  return TRAVOX_OK;
}

TRAVOX_API int KivDirEx(const char* path, uint32_t device) {
  if (path == nullptr) return 1;
  const std::size_t n = strnlen(path, kDirWork);
  std::string work(path, n);
  // The trailing backslash makes the last component a prefix of its own, so it is visited too.
  if (work.empty() || work.back() != '\\') work += '\\';
  if (work.size() >= kDirWork) return 1;  // with its NUL it must fit the work buffer
  const std::size_t first = work.find('\\'), last = work.rfind('\\');
  for (std::size_t i = first; i <= last && i != std::string::npos; ++i) {
    if (work[i] != '\\') continue;
    std::string prefix = work.substr(0, i);
    if (!prefix.empty() && prefix.back() == ':') prefix += '\\';  // the drive root
    int rc = ChangeCurrentDirectory(prefix.c_str(), device);
    if (rc != TRAVOX_OK) return rc;
    uint8_t status[1] = {0};
    if ((rc = GetStatusChangeDir(status, device)) != TRAVOX_OK) return rc;
    // The create result is ignored; a directory that still cannot be entered fails at the next
    // ChangeCurrentDirectory.
    if (status[0] == 0) (void)CreateDirctoryResourceFile(prefix.c_str(), device);
    if ((rc = ChangeCurrentDirectory(prefix.c_str(), device)) != TRAVOX_OK) return rc;
  }
  return TRAVOX_OK;
}

// Always uses device 0. The name is sent as pathLength raw bytes with no NUL added, and that
// length serves as both wValue and data length.
TRAVOX_API int GetPSWFile(const uint8_t* path, uint32_t pathLength, uint8_t* buffer) {
  const uint32_t device = 0;
  // The 65535 bound keeps pathLength within the 16-bit length cast below.
  if (pathLength > 65535 || (pathLength > 0 && path == nullptr) || buffer == nullptr) return TRAVOX_ERR_CONTROL;
  int rc = IdlePoll(device);
  if (rc != TRAVOX_OK) return rc;
  std::vector<uint8_t> name(path, path + pathLength);
  const uint16_t len = static_cast<uint16_t>(pathLength);
  const VendorCommand& sel = Command(Cmd::ResGetSpecifiedPath);
  if ((rc = ControlCore(device, sel.request, sel.index, len, len, false, name.data())) != TRAVOX_OK) return rc;
  uint8_t reply[kStatusReply];
  // A status byte of 0 means the selected file does not exist.
  if (ReadReplyCore(Cmd::GetStatusExistFile, reply, sizeof reply, device) != TRAVOX_OK || reply[0] == 0)
    return TRAVOX_ERR_NO_FILE;
  const VendorCommand& up = Command(Cmd::ResUploadToPC);
  if ((rc = ControlCore(device, up.request, up.index, len, len, false, name.data())) != TRAVOX_OK) return rc;
  kiv::SleepMs(kUploadWaitMs);
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return TRAVOX_ERR_PIPE;
  uint8_t header[kPack];
  // The first pack is a header, not file data; only the size at byte 20 is taken from it.
  if ((rc = ReadChunks(*pipe, ch, header, kPack, kPack, 0)) != TRAVOX_OK) return rc;
  const uint32_t size = kiv::LoadLe32(header + kUploadSizeOffset);
  // Every block lands at the start of buffer (512 bytes), which ends holding the last
  // one: a size from the device never reaches past the caller's block.
  const uint32_t blocks = size / kPack + (size % kPack != 0 ? 1 : 0);
  for (uint32_t i = 0; i < blocks; ++i) {
    if ((rc = ReadChunks(*pipe, ch, buffer, kPack, kPack, 0)) != TRAVOX_OK) return rc;
  }
  return TRAVOX_OK;
}

}  // extern "C"
