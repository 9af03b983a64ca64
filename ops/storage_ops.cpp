// NAND and NOR storage operations: detect, erase, reserved-area allocation and
// format, the header getters, and the staged firmware transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/clock.h"
#include "common/le.h"
#include "link/primitives.h"
#include "ops/ops_util.h"
#include "travox.h"

namespace travox::ops {
namespace {

// InlineReply: header length, its device address, and the header itself when short.
constexpr uint32_t kInlineLength = 0, kInlineAddress = 4, kInlineHeader = 12;
// Largest header sent inline: 12 + 243 = 255, which fits in the 256-byte reply; longer headers
// stay in device memory.
constexpr uint32_t kInlineMax = 243;
// Block information in the NandBlockInfoGet reply.
constexpr uint32_t kBlockInfoOffset = 12, kBlockInfoSize = 8;
constexpr uint32_t kNorIdSize = 4;
// Watch bound in ms for the whole-chip erase, longer than the bounds used for ordinary commands.
constexpr uint32_t kWatchErase = 30000;
// The device's firmware buffer: a multiple of 512 bytes, at most this large.
constexpr uint32_t kSector = 512;
// 16 MiB cap on the device-reported chunk, which bounds the buffer allocated for it.
constexpr uint32_t kMaxDeviceChunk = 16u << 20;
// Pause before the final phase-2 block of a programming transfer.
constexpr uint32_t kFinishWaitMs = 2000;

int DetectThenIdle(uint32_t device) {
  int rc = KivNandDetect(device);
  if (rc != TRAVOX_OK) return rc;
  return CheckIdle(0, device);
}

// A chunk of 0 would never move the offset forward, and one that is not a multiple of 512 could be
// padded past the buffer. The 16 MiB cap limits the allocation.
bool UsableChunk(uint32_t chunk) { return chunk != 0 && chunk % kSector == 0 && chunk <= kMaxDeviceChunk; }

// A transfer buffer of the device's chunk size; false when memory is short.
bool AllocateChunk(std::vector<uint8_t>& buffer, uint32_t chunk) {
  try {
    buffer.resize(chunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The 64-byte transfer block, sent with at most its own size.
struct TransferBlock {
  // Parameter words are stored little-endian at word * 4; the block starts zeroed, so unset words
  // go out as 0.
  uint8_t bytes[kBlock64] = {};
  void set(uint32_t word, uint32_t v) { kiv::StoreLe32(bytes + 4 * word, v); }
  uint32_t get(uint32_t word) const { return kiv::LoadLe32(bytes + 4 * word); }
  // The data length is capped at 64 bytes so a longer table entry never reads past bytes.
  int send(Cmd c, uint32_t device) {
    const VendorCommand& v = Command(c);
    const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(v.length, kBlock64));
    return VendorCommandBulkWrite64(v.request, v.index, v.value, len, bytes, device);
  }
  int receive(Cmd c, uint32_t device) {
    const VendorCommand& v = Command(c);
    const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(v.length, kBlock64));
    return VendorCommandBulkRead(v.request, v.index, v.value, len, bytes, device);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Programming shared by NAND and NOR: send and setUp name the commands.
int StagedProgram(const char* path, Cmd send, Cmd setUp, uint32_t device) {
  // Runs in three phases that share one TransferBlock. Phase 0 announces the file size; the setUp
  // reply gives a device address and a chunk size. Each phase-1 block reports one piece of the
  // file already placed at that address. Phase 2 ends the transfer after a 2 s pause. For NOR,
  // send and setUp are the same command.
  Fd f;
  if (path == nullptr || (f.fd = ::open(path, O_RDONLY | O_CLOEXEC)) < 0) return TRAVOX_ERR_FILE_OPEN;
  struct stat st {};
  // Sizes above 32 bits are refused, since the size travels as one 32-bit word.
  if (::fstat(f.fd, &st) != 0 || st.st_size > 0xFFFFFFFFll) return TRAVOX_ERR_FILE_OPEN;
  const uint32_t size = static_cast<uint32_t>(st.st_size);
  int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  TransferBlock block;
  block.set(0, 0);
  block.set(1, size);
  if ((rc = block.send(send, device)) != TRAVOX_OK) return rc;
  if ((rc = block.receive(setUp, device)) != TRAVOX_OK) return rc;
  const uint32_t address = block.get(0), chunk = block.get(1);
  if (!UsableChunk(chunk)) return kBadDeviceReply;
  std::vector<uint8_t> buffer;
  if (!AllocateChunk(buffer, chunk)) return TRAVOX_ERR_ALLOC;
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = std::min(chunk, size - offset);
    if (ReadFd(f.fd, buffer.data(), n) != static_cast<long>(n)) return TRAVOX_ERR_FILE_OPEN;
    // The piece is padded with zeros to a whole number of sectors. With size 1300 and chunk 1024,
    // the second piece is 276 bytes padded to 512, and the offset reaches 1536, which ends the
    // loop.
    const uint32_t t = (n + kSector - 1) / kSector * kSector;  // fits: chunk is a multiple of 512
    std::fill(buffer.begin() + n, buffer.begin() + t, 0);
    // Each piece reuses the same device address; the phase-1 block that follows tells the device
    // the piece's offset in the file.
    if ((rc = KIVBulkOut(t, address, buffer.data(), device)) != TRAVOX_OK) return rc;
    block.set(0, 1);
    block.set(1, t);
    block.set(2, address);
    block.set(3, offset);
    if ((rc = block.send(send, device)) != TRAVOX_OK) return rc;
    offset += t;
  }
  kiv::SleepMs(kFinishWaitMs);
  block.set(0, 2);
  return block.send(send, device);
}

// Header getters; clip: a header longer than capacity is cut (else refused with 8).
int HeaderGet(Cmd c, uint8_t* buffer, uint32_t capacity, uint32_t device, bool clip) {
  // The first reply word is the full header length; the header follows at byte 12 when it is
  // short, else byte 4 holds its device address.
  int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kReply256];
  if ((rc = ReadReply(c, reply, sizeof reply, device)) != TRAVOX_OK) return rc;
  const uint32_t length = kiv::LoadLe32(reply + kInlineLength);
  // With clip, a 100-byte header and a capacity of 64 returns the first 64 bytes; without clip the
  // same call returns the allocation error.
  if (length > capacity && !clip) return TRAVOX_ERR_ALLOC;
  const uint32_t n = std::min(length, capacity);
  // A zero-length result needs no buffer, so null is accepted there.
  if (n > 0 && buffer == nullptr) return TRAVOX_ERR_ALLOC;
  // Where the header is depends on its own length, not on how much of it is wanted:
  // a long header cut to a short capacity is still read from device memory.
  if (length > kInlineMax) return KIVBulkIn(n, kiv::LoadLe32(reply + kInlineAddress), buffer, device);
  if (n > 0) std::memcpy(buffer, reply + kInlineHeader, n);
  return TRAVOX_OK;
}

}  // namespace
}  // namespace travox::ops

using namespace travox;       // NOLINT
using namespace travox::ops;  // NOLINT

extern "C" {

TRAVOX_API int KivNandDetect(uint32_t device) {
  const int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  return SendPlain(Cmd::NandDetect, device);
}

TRAVOX_API int KivStorageTypeSelect(uint32_t type, uint32_t option, uint32_t device) {
  const int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  return SendWords(Cmd::StorageTypeSelect, {type, option}, device);
}

// The erase goes through ControlCore with a 30 s watch. A timeout is passed back as it is, and any
// other failure becomes the control error.
TRAVOX_API int KivNandTotalErase(uint32_t mode, uint32_t device) {
  // A detection that fails is 22, unless a bound ended it: then the bound's own code.
  if (const int rc = KivNandDetect(device); rc != TRAVOX_OK) {
    return rc == TRAVOX_ERR_BUSY || rc == TRAVOX_ERR_TIMEOUT ? rc : TRAVOX_ERR_CONTROL;
  }
  // A failed idle check does not stop the erase; a device still busy at the idle
  // bound does, with the code that says so.
  if (CheckIdle(0, device) == TRAVOX_ERR_BUSY) return TRAVOX_ERR_BUSY;
  const int rc = SendWordsCore(Cmd::NandTotalErase, {mode}, device, kWatchErase);
  return rc == TRAVOX_OK || rc == TRAVOX_ERR_TIMEOUT ? rc : TRAVOX_ERR_CONTROL;
}

// Allocation runs only after a fresh detection and an idle device.
TRAVOX_API int KivRsvAllocate(uint32_t sizeA, uint32_t sizeB, uint32_t option, uint32_t device) {
  const int rc = DetectThenIdle(device);
  if (rc != TRAVOX_OK) return rc;
  return SendWords(Cmd::NandRsvAllocate, {sizeA, sizeB, option}, device);
}

// Formats area A, area B, then the logical area, waiting for idle between each. It ends with a new
// detection so the device sees the new layout.
TRAVOX_API int KivNandFormat(uint32_t device) {
  int rc = DetectThenIdle(device);
  if (rc != TRAVOX_OK) return rc;
  if ((rc = SendPlain(Cmd::NandRsvAFormat, device)) != TRAVOX_OK) return rc;
  if ((rc = CheckIdle(0, device)) != TRAVOX_OK) return rc;
  if ((rc = SendPlain(Cmd::NandRsvBFormat, device)) != TRAVOX_OK) return rc;
  if ((rc = CheckIdle(0, device)) != TRAVOX_OK) return rc;
  if ((rc = SendPlain(Cmd::NandLogicalFormat, device)) != TRAVOX_OK) return rc;
  return KivNandDetect(device);
}

// Clipped: a caller can read just the leading bytes of a long reserved-area header.
TRAVOX_API int KivRsvaHeaderGet(uint8_t* buffer, uint32_t capacity, uint32_t device) {
  return HeaderGet(Cmd::NandRsvaHeaderGet, buffer, capacity, device, true);
}

TRAVOX_API int KivRsvaHeaderSet(uint32_t a, uint32_t b, uint32_t c, uint32_t device) {
  const int rc = DetectThenIdle(device);
  if (rc != TRAVOX_OK) return rc;
  return SendWords(Cmd::NandRsvaHeaderSet, {a, b, c}, device);
}

// Not clipped: the caller's capacity must hold the whole info header.
TRAVOX_API int KivNandInfoHeaderGet(uint8_t* buffer, uint32_t capacity, uint32_t device) {
  return HeaderGet(Cmd::NandInfoHeaderGet, buffer, capacity, device, false);
}

TRAVOX_API int KivNandBlockInfoGet(uint8_t* out, uint32_t device) {
  int rc = DetectThenIdle(device);
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kReply256];
  if ((rc = ReadReply(Cmd::NandBlockInfoGet, reply, sizeof reply, device)) != TRAVOX_OK) return rc;
  // The null check comes after the device exchange, so the command has already run when a null out
  // is refused.
  if (out == nullptr) return TRAVOX_ERR_ALLOC;
  std::memcpy(out, reply + kBlockInfoOffset, kBlockInfoSize);
  return TRAVOX_OK;
}

TRAVOX_API int KivNandFwProgram(const char* path, uint32_t device) {
  return StagedProgram(path, Cmd::NandFWProgram, Cmd::NandFWProgram_0, device);
}

// The output file is created and truncated before any device step, so a later failure leaves it
// empty or partial.
TRAVOX_API int KivNandFwRead(const char* path, uint32_t device) {
  Fd f;
  if (path == nullptr || (f.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0)
    return TRAVOX_ERR_FILE_OPEN;
  int rc = CheckIdle(0, device);
  if (rc != TRAVOX_OK) return rc;
  TransferBlock block;
  // The phase-0 request is an all-zero block. The NandFWRead_0 reply gives the image size, its
  // device address and the chunk size, in that order.
  if ((rc = block.send(Cmd::NandFWRead, device)) != TRAVOX_OK) return rc;
  if ((rc = block.receive(Cmd::NandFWRead_0, device)) != TRAVOX_OK) return rc;
  const uint32_t size = block.get(0), address = block.get(1), chunk = block.get(2);
  if (!UsableChunk(chunk)) return kBadDeviceReply;
  std::vector<uint8_t> buffer;
  if (!AllocateChunk(buffer, chunk)) return TRAVOX_ERR_ALLOC;
  // Each piece is asked for by a phase-1 block with its length and offset, fetched from the same
  // address, then appended to the file. No padding is added here, unlike in programming.
  for (uint32_t offset = 0; offset < size;) {
    const uint32_t n = std::min(chunk, size - offset);
    block.set(0, 1);
    block.set(1, n);
    block.set(2, address);
    block.set(3, offset);
    if ((rc = block.send(Cmd::NandFWRead, device)) != TRAVOX_OK) return rc;
    if ((rc = KIVBulkIn(n, address, buffer.data(), device)) != TRAVOX_OK) return rc;
    if (WriteFd(f.fd, buffer.data(), n) != static_cast<long>(n)) return TRAVOX_ERR_PC_WRITE;
    offset += n;
  }
  block.set(0, 2);
  // Phase 2 closes the read on the device after the last piece.
  return block.send(Cmd::NandFWRead, device);
}

// The NOR commands here always use device 0.
TRAVOX_API int KivNorTypeSelect(uint32_t type) {
  const int rc = CheckIdle(0, 0);
  if (rc != TRAVOX_OK) return rc;
  return SendWords(Cmd::NorTypeSelect, {type}, 0);
}

TRAVOX_API int NorChipIdTest(uint8_t* out) {
  int rc = CheckIdle(0, 0);
  if (rc != TRAVOX_OK) return rc;
  uint8_t reply[kReply256];
  if ((rc = ReadReply(Cmd::NorChipIDTest, reply, sizeof reply, 0)) != TRAVOX_OK) return rc;
  if (out == nullptr) return TRAVOX_ERR_ALLOC;
  std::memcpy(out, reply, kNorIdSize);
  return TRAVOX_OK;
}

// Sends the erase argument directly, with no idle wait first.
TRAVOX_API int KivNorChipErase(uint32_t arg) { return SendWords(Cmd::NorChipErase, {arg}, 0); }

TRAVOX_API int KivNorByteProgram(const char* path) {
  return StagedProgram(path, Cmd::NorByteProgram, Cmd::NorByteProgram, 0);
}

// Waits for idle on device 0, then sends the single word v under command c.
static int Custom(Cmd c, uint32_t v) {
  const int rc = CheckIdle(0, 0);
  if (rc != TRAVOX_OK) return rc;
  return SendWords(c, {v}, 0);
}

TRAVOX_API int KivCustomMode(uint32_t v) { return Custom(Cmd::CustomMode, v); }
TRAVOX_API int KivCustomMethod(uint32_t v) { return Custom(Cmd::CustomMethod, v); }
TRAVOX_API int KivCustomGpioId(uint32_t v) { return Custom(Cmd::CustomGpioId, v); }
TRAVOX_API int KivCustomStatusSet(uint32_t v) { return Custom(Cmd::CustomStatusSet, v); }

}  // extern "C"
