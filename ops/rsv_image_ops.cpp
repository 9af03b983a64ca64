// Whole reserved-area images A and B between the device and PC files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/le.h"
#include "common/pc_file.h"
#include "common/platform/file_io.h"
#include "link/hooks.h"
#include "link/primitives.h"
#include "ops/ops_util.h"
#include "travox.h"

namespace travox::ops {
namespace {

// Names by which the device selects the image of a whole-image transfer.
constexpr const char* kBuildNames[2] = {"987464:tevdk<jbfg>g?", "198055:xyzdk<wtzr>r?"};
constexpr uint32_t kPiece = 65536;
constexpr uint32_t kWatchPiece = 5000;
// RsvHeader: image sizes in blocks; five of each image's blocks are fixed.
constexpr uint32_t kRsvHeaderRead = 512;
constexpr uint32_t kSizeAOffset = 36, kSizeBOffset = 38;
constexpr int64_t kFixedBlocks = 5;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Expected size of an image in bytes, or -1 when the device's geometry cannot be read
// or gives no usable size.
int64_t ExpectedSize(uint32_t image, uint32_t device) {
  uint8_t info[8];
  std::vector<uint8_t> header(kRsvHeaderRead, 0);
  if (KivNandBlockInfoGet(info, device) != TRAVOX_OK) return -1;
  if (KivRsvaHeaderGet(header.data(), kRsvHeaderRead, device) != TRAVOX_OK) return -1;
  const uint64_t mult = kiv::LoadLe32(info), shift = kiv::LoadLe32(info + 4);
  if (shift >= 32) return -1;
  const int64_t blockKb = static_cast<int64_t>((mult << shift) / 1024);
  const int64_t blocks = static_cast<int16_t>(kiv::LoadLe16(header.data() + (image == 0 ? kSizeAOffset : kSizeBOffset)));
  const int64_t size = (blocks - kFixedBlocks) * blockKb * 1024;
  return size < 0 || size > 0xFFFFFFFFll ? -1 : size;
}

int ShowErr(const char* text) { return ShowMessage(text, ""); }

// One piece of an image write: announcement, then n bytes in one write.
bool SendPiece(const uint8_t* data, uint32_t n, uint32_t device) {
  if (IdlePoll(device) != TRAVOX_OK) return false;
  if (SendWordsCore(Cmd::DskImgDown, {n, n + (n & 1u)}, device) != TRAVOX_OK) return false;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeBulkOut);
  if (!pipe) return false;
  return WriteChunks(*pipe, ch, data, n, n == 0 ? 1 : n, kWatchPiece) == TRAVOX_OK;
}

}  // namespace
}  // namespace travox::ops

using namespace travox;       // NOLINT
using namespace travox::ops;  // NOLINT

extern "C" {

TRAVOX_API int KivRSVUpdateTurbo(uint32_t image, const char* imagePath, const char* key, int32_t /*keyLength*/,
                                 uint32_t device) {
  if (imagePath == nullptr || key == nullptr || image > 1) return 1;
  Fd f;
  // Only a regular file is an image: a FIFO or a device is refused before it is opened.
  if (kiv::CheckRegularFile(imagePath) != kiv::PcFileStatus::ok ||
      (f.fd = kiv::platform::OpenFile(imagePath, kiv::platform::FileAccess::read_write_noblock)) < 0) {
    ShowErr(imagePath);
    return 1;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return 1;
  const int64_t expected = ExpectedSize(image, device);
  if (expected < 0 || st.st_size != expected) {
    ShowErr("Image file is not suitable !");
    return 1;
  }
  int rc = IdlePoll(device);
  if (rc == TRAVOX_OK) rc = SendPath(Cmd::DskImgCrt, kBuildNames[image], device);
  if (rc != TRAVOX_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "Request image download failed ! err = %d", rc);
    ShowErr(text);
    return 1;
  }
  std::vector<uint8_t> piece(kPiece);
  int64_t pos = 0;
  do {
    const long n = ReadFd(f.fd, piece.data(), kPiece);
    if (n < 0) return 1;
    if (!SendPiece(piece.data(), static_cast<uint32_t>(n), device)) return 1;
    pos += n;
    if (n == 0 && pos < st.st_size) return 1;  // the file shrank under us
  } while (pos < st.st_size);
  return 0;
}

TRAVOX_API int KivRSVImgGet(uint32_t image, const char* outPath, const char* /*key*/, int32_t /*keyLength*/,
                            uint32_t device) {
  if (outPath == nullptr || image > 1) return 1;
  // The image is written beside outPath and takes its name only once it arrived whole:
  // a failure or an interruption leaves the old file as it was. The file becomes
  // exactly the image (no bytes of an older, longer file stay behind).
  kiv::ReplacementFile out(outPath);
  if (out.fd() < 0) return 1;
  const int64_t size = ExpectedSize(image, device);
  if (size < 0) return 1;
  if (::ftruncate(out.fd(), size) != 0) return 1;
  if (SendPath(Cmd::DskImgUpload, kBuildNames[image], device) != TRAVOX_OK) return 1;
  DeviceChannel ch(device);
  std::unique_ptr<Pipe> pipe = ch.openPipe(kPipeControl);
  if (!pipe) return 1;
  std::vector<uint8_t> piece(kPiece);
  for (int64_t done = 0; done < size;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kPiece, size - done));
    if (ReadChunks(*pipe, ch, piece.data(), n, n, kWatchPiece) != TRAVOX_OK) return 1;
    if (kiv::platform::WriteAt(out.fd(), piece.data(), n, done) != static_cast<long>(n)) return 1;
    done += n;
  }
  return out.commit() ? 0 : 1;
}

}  // extern "C"
