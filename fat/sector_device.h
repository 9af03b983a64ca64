// Sector devices under the FAT engine: a table of seven operations per kind of device,
// and the host streams that the image-file device reaches by their decimal id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fat {

inline constexpr uint32_t kSectorSize = 512;
inline constexpr uint32_t kSectorShift = 9;
inline constexpr uint32_t kSectorMask = 511;

using DeviceHandle = intptr_t;

// Where the texts of an engine and of the devices it opens go ("devid = 7\n", "\nMount ID : 1"),
// each piece as written, line breaks included. Set per engine instance; without one they are
// dropped. Never standard output: the owner routes them (the image builder into the log).
using MessageHook = std::function<void(std::string_view text)>;

// Seven slots, in this order. Every slot returns 1 on success and -1 on failure. Open gets
// the message hook of the engine that opens the device (nullptr for none); the device keeps
// it with the handle until close.
struct SectorDevice {
  int (*sector_count)(DeviceHandle handle, uint32_t* count);
  int (*reserved2)();
  int (*reserved3)();
  int (*write_sectors)(DeviceHandle handle, uint32_t first, uint32_t count, const void* buf);
  int (*read_sectors)(DeviceHandle handle, uint32_t first, uint32_t count, void* buf);
  int (*open)(const char* name, DeviceHandle* handle, const MessageHook* messages);
  int (*close)(DeviceHandle handle);
};

// A seekable byte stream on the host: an open file or a fixed-size memory buffer.
// Each stream is used by one thread at a time; the registry below is thread-safe.
class HostStream {
 public:
  virtual ~HostStream() = default;
  virtual int64_t Size() = 0;
  // Positional transfers; they return the bytes moved, or -1.
  virtual int64_t ReadAt(uint64_t offset, void* buf, size_t len) = 0;
  virtual int64_t WriteAt(uint64_t offset, const void* buf, size_t len) = 0;
  // Sequential read from the stream's own position.
  int64_t Read(void* buf, size_t len);
  int64_t Tell() const { return pos_; }
  void Seek(int64_t pos) { pos_ = pos; }

 private:
  int64_t pos_ = 0;
};

// A file opened by the stream (closed with it).
class FileStream : public HostStream {
 public:
  // Opens `path` for reading, or for reading and writing; nullptr when it cannot be opened.
  static std::unique_ptr<FileStream> Open(const std::string& path, bool writable);
  // Takes a copy of an open descriptor; nullptr when it cannot be copied.
  static std::unique_ptr<FileStream> Duplicate(int fd);
  ~FileStream() override;
  int64_t Size() override;
  int64_t ReadAt(uint64_t offset, void* buf, size_t len) override;
  int64_t WriteAt(uint64_t offset, const void* buf, size_t len) override;

 private:
  explicit FileStream(int fd) : fd_(fd) {}
  int fd_;
  int64_t size_ = -1;  // known length; the stream owns the file's size while it is open
};

// A memory buffer of fixed size, shared with its owner; the volume never grows it.
class MemoryStream : public HostStream {
 public:
  explicit MemoryStream(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() override { return static_cast<int64_t>(bytes_->size()); }
  int64_t ReadAt(uint64_t offset, void* buf, size_t len) override;
  int64_t WriteAt(uint64_t offset, const void* buf, size_t len) override;

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
};

// Open host streams known by a decimal id, which is the image-file device's device name.
// Thread-safe; ids are never reused within a process.
namespace streams {
// Takes ownership; returns the id (> 0).
int Register(std::unique_ptr<HostStream> stream);
// Opens a file and registers it; 0 when the file cannot be opened.
int OpenFile(const std::string& path, bool writable);
// Registers a file already open for reading and writing (a copy of fd: the caller
// keeps its own); 0 when it cannot be copied.
int OpenDescriptor(int fd);
// The stream behind an id, or nullptr. The pointer stays valid until Close(id).
HostStream* Find(int id);
// Parses a decimal id ("12"); nullptr for anything else.
HostStream* FindByName(const char* name);
// Closes and forgets the stream; false for an unknown id.
bool Close(int id);
}  // namespace streams

// The image-file device: the device name is the decimal id of a registered host stream.
const SectorDevice& ImageFileDevice();

}  // namespace kiv::fat
