// The FAT12/16/32 volume engine: formats, mounts and fills FAT volumes on sector devices.
//
// Each user has an instance of its own (an image build, a simulated device's volume), created
// for the work and dropped after it; an instance starts with no volume and letter A free.
//
// Thread rule: one engine instance is used by one thread at a time (no locks inside).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fat/sector_device.h"

namespace kiv::fat {

enum FatType : int { kFatAuto = 0, kFat12 = 1, kFat16 = 2, kFat32 = 3 };

// FAT copy mode: which FAT copies are read and written.
enum FatCopyMode : int { kCopyFirst = 1, kCopySecond = 2, kCopyBoth = 3 };

// Negative result codes. The first cause of a failure is kept in LastError().
namespace fat_err {
inline constexpr int kNotFound = -1;
inline constexpr int kFormatWrite = -2;
inline constexpr int kNoMemory = -4;
inline constexpr int kDeviceMounted = -5;
inline constexpr int kDeviceOpen = -6;
inline constexpr int kBadName = -9;
inline constexpr int kVolumeFull = -11;
inline constexpr int kNameTooLong = -14;
inline constexpr int kExists = -20;
inline constexpr int kDeviceTable = -104;
inline constexpr int kUnmountUnknown = -107;
inline constexpr int kUnmountWriteBack = -108;
inline constexpr int kSyncUnknown = -109;
inline constexpr int kSyncWriteBack = -110;
inline constexpr int kCreateBadPath = -121;
inline constexpr int kCreateVolume = -122;
inline constexpr int kCreateEmptyName = -123;
inline constexpr int kCreateFailed = -124;
inline constexpr int kWriteHandle = -126;
inline constexpr int kWriteNotFile = -127;
inline constexpr int kWriteFailed = -128;
inline constexpr int kCloseVolume = -129;
inline constexpr int kCloseHandle = -130;
inline constexpr int kCloseWriteBack = -132;
// Operations beyond the image builder's path.
inline constexpr int kOpenBadPath = -141;
inline constexpr int kOpenVolume = -142;
inline constexpr int kOpenKind = -143;
inline constexpr int kReadHandle = -151;
inline constexpr int kReadNotFile = -152;
inline constexpr int kReadFailed = -153;
inline constexpr int kMkdirBadPath = -170;
inline constexpr int kMkdirVolume = -171;
inline constexpr int kMkdirFailed = -172;
inline constexpr int kInfoVolume = -181;
inline constexpr int kSettingBad = -185;
inline constexpr int kDeleteBadPath = -191;
inline constexpr int kDeleteVolume = -192;
inline constexpr int kDeleteNotEmpty = -193;
inline constexpr int kDeleteBusy = -194;
inline constexpr int kDeleteFailed = -195;
inline constexpr int kListBadPath = -197;
inline constexpr int kListVolume = -198;
inline constexpr int kFormatNoContext = -701;
inline constexpr int kFormatNoParams = -702;
inline constexpr int kFormatSectorCount = -703;
inline constexpr int kFormatClusterSize = -704;
inline constexpr int kFormatTooFew = -705;
inline constexpr int kFormatFat16Range = -706;
inline constexpr int kFormatTooMany = -707;
inline constexpr int kFormatParams = -709;
inline constexpr int kMountTooMany = -901;
inline constexpr int kMountNoSlot = -902;
inline constexpr int kMountNoAllocator = -903;
inline constexpr int kMountStartUp = -904;
inline constexpr int kNoFileNode = -918;
inline constexpr int kNoDirNode = -919;
inline constexpr int kNoHandle = -920;
inline constexpr int kNoShortName = -1706;
inline constexpr int kBootUnreadable = -1801;
inline constexpr int kNotFatBoot = -1802;
}  // namespace fat_err

// A part of a device: its first and last sector (inclusive).
struct Partition {
  uint32_t first = 0;
  uint32_t last = 0;
};

// One valid entry of a device's partition table.
struct PartitionEntry {
  uint32_t start = 0;
  uint32_t size = 0;
  uint8_t type = 0;
  bool is_fat = false;
};

// Reads the partition table in sector 0. Returns 1 and the valid entries when the table
// holds at least one valid entry, 0 when there is no table, or a negative code. The device's
// texts go to `messages` (may be nullptr).
int ReadPartitionTable(const SectorDevice& dev, const char* name, std::vector<PartitionEntry>* entries,
                       const MessageHook* messages);

struct VolumeInfo {
  uint32_t cluster_bytes = 0;
  uint32_t sector_bytes = 0;
  uint32_t free_clusters = 0;
  uint32_t total_clusters = 0;
  int fat_type = 0;
};

// One entry of a directory listing; names are in the engine's name codec.
struct DirEntryInfo {
  std::string name;        // the long name, or the short name when there is none
  std::string short_name;  // "BASE.EXT" as stored
  uint8_t attr = 0;
  bool is_dir = false;
  uint32_t size = 0;
  uint32_t first_cluster = 0;
};

class FatEngine {
 public:
  static constexpr int kMaxVolumes = 4;
  static constexpr int kFileNodes = 20;
  static constexpr int kDirNodes = 20;
  static constexpr int kHandles = 20;

  FatEngine();
  ~FatEngine();
  FatEngine(const FatEngine&) = delete;
  FatEngine& operator=(const FatEngine&) = delete;

  // Where the texts of this engine, its shell and the devices it opens go (see MessageHook).
  void SetMessageHook(MessageHook hook) { messages_ = std::move(hook); }
  const MessageHook* messages() const { return &messages_; }
  void Message(std::string_view text) const {
    if (messages_) messages_(text);
  }

  // Makes the engine ready to format and mount; clears the last error. Volumes stay as they
  // are: they go by unmounting.
  int FsInit();
  // Formats a device (or a partition of it) as FAT12/16/32; the volume is left unmounted.
  int FsFormat(const SectorDevice& dev, const char* name, const Partition* part, int fat_type,
               int sectors_per_cluster);
  // Mounts a device (or partition) and returns its volume letter ('A' to 'D').
  int FsMount(const SectorDevice& dev, const char* name, const Partition* part);
  // Drops one reference; the last one writes everything back and releases the volume.
  int FsUnmount(int letter);
  // Writes everything back as unmounting would and keeps the volume mounted: from then on
  // it works as a fresh mount of the device's bytes would (what it had read is read anew).
  // The device's bytes may then be read by others; changed by others, the volume must be
  // unmounted first. With files open only the write-back happens.
  int FsSync(int letter);

  int FsMkdir(const char* path);
  // Creates a new file (the name must not exist) and returns its handle.
  int FsCreate(const char* path);
  // mode 0: file, 1: directory, 2: either. Returns a handle.
  int FsOpen(const char* path, int mode);
  // Writes at the handle's position; returns the bytes written.
  int FsWrite(int handle, uint32_t count, const void* buf);
  // Reads from the handle's position; returns the bytes read (0 at the end).
  int FsRead(int handle, uint32_t count, void* buf);
  int FsClose(int handle);
  // The size of an open file: its directory entry's, or what has been written to it.
  int FsSize(int handle, uint32_t* size);
  int FsVolumeInfo(int letter, VolumeInfo* info);
  // Listing and removal, for browsing a volume.
  int FsList(const char* path, std::vector<DirEntryInfo>* entries);
  // Removes a file or an empty directory.
  int FsDelete(const char* path);

  // Which FAT copies a volume reads and writes (FatCopyMode); leaving mode 1 or 2 first
  // copies the active FAT over the other one.
  int FsSetCopyMode(int letter, int mode);

  int LastError() const { return last_error_; }

  struct Volume;

 private:
  friend struct Volume;
  int Fail(int code) {
    if (last_error_ == 0) last_error_ = code;
    return code;
  }
  struct Resolved;
  int VolumeIndexFor(const char* path, const char** rest) const;
  int Resolve(const char* path, Resolved* out);
  // Resolves a path that names a directory into r->target; badVolume is the code
  // for a path on no volume.
  int ResolveDir(const char* path, int badVolume, Resolved* r);
  int CreateEntry(const char* path, bool dir, int bad_path, int bad_volume, int failed);
  // The volume of an open handle and the handle's slot in it: 0, -1 for a handle on no
  // volume, -2 for one that is not open.
  int HandleOf(int handle, Volume** vol, int* index);
  // Writes a volume back, closes its device and drops it.
  void Release(int slot);

  std::array<std::unique_ptr<Volume>, kMaxVolumes> volumes_;
  int current_volume_ = -1;  // the volume of a path without a drive letter
  bool ready_ = false;       // FsInit has run
  int last_error_ = 0;
  MessageHook messages_;
};

// An open file or directory of an engine (a handle from FsOpen or FsCreate), closed
// when the object goes. Belongs to the thread that uses its engine.
class FatFile {
 public:
  FatFile() = default;
  // Takes the result of FsOpen or FsCreate; a negative one leaves the object empty.
  FatFile(FatEngine& engine, int handle) : engine_(handle >= 0 ? &engine : nullptr), handle_(handle) {}
  ~FatFile() { close(); }
  FatFile(FatFile&& other) noexcept : engine_(other.engine_), handle_(other.handle_) { other.engine_ = nullptr; }
  FatFile& operator=(FatFile&& other) noexcept {
    if (this != &other) {
      close();
      engine_ = std::exchange(other.engine_, nullptr);
      handle_ = other.handle_;
    }
    return *this;
  }

  explicit operator bool() const { return engine_ != nullptr; }
  // The engine's handle (the open call's result when it failed).
  int handle() const { return handle_; }
  int write(uint32_t count, const void* buf) { return engine_ ? engine_->FsWrite(handle_, count, buf) : handle_; }
  int read(uint32_t count, void* buf) { return engine_ ? engine_->FsRead(handle_, count, buf) : handle_; }
  // Closes now: FsClose's result (a failed write-back is negative); 0 when nothing is open.
  int close() {
    if (!engine_) return 0;
    return std::exchange(engine_, nullptr)->FsClose(handle_);
  }

 private:
  FatEngine* engine_ = nullptr;
  int handle_ = -1;
};

}  // namespace kiv::fat
