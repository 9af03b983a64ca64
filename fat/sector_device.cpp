#include "fat/sector_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/platform/file_io.h"

namespace kiv::fat {

int64_t HostStream::Read(void* buf, size_t len) {
  int64_t n = ReadAt(static_cast<uint64_t>(pos_), buf, len);
  if (n > 0) pos_ += n;
  return n;
}

std::unique_ptr<FileStream> FileStream::Open(const std::string& path, bool writable) {
  int fd = platform::OpenFile(path, writable ? platform::FileAccess::read_write : platform::FileAccess::read);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileStream>(new FileStream(fd));
}

std::unique_ptr<FileStream> FileStream::Duplicate(int fd) {
  const int copy = platform::DuplicateFile(fd);
  if (copy < 0) return nullptr;
  return std::unique_ptr<FileStream>(new FileStream(copy));
}

FileStream::~FileStream() { ::close(fd_); }

int64_t FileStream::Size() {
  if (size_ >= 0) return size_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  size_ = st.st_size;
  return size_;
}

int64_t FileStream::ReadAt(uint64_t offset, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = platform::ReadAt(fd_, static_cast<uint8_t*>(buf) + done, len - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t FileStream::WriteAt(uint64_t offset, const void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = platform::WriteAt(fd_, static_cast<const uint8_t*>(buf) + done, len - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  if (size_ >= 0 && offset + done > static_cast<uint64_t>(size_)) size_ = static_cast<int64_t>(offset + done);
  return static_cast<int64_t>(done);
}

int64_t MemoryStream::ReadAt(uint64_t offset, void* buf, size_t len) {
  if (offset >= bytes_->size()) return 0;
  size_t n = std::min(len, static_cast<size_t>(bytes_->size() - offset));
  std::memcpy(buf, bytes_->data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t MemoryStream::WriteAt(uint64_t offset, const void* buf, size_t len) {
  if (offset >= bytes_->size()) return -1;
  size_t n = std::min(len, static_cast<size_t>(bytes_->size() - offset));
  std::memcpy(bytes_->data() + offset, buf, n);
  return static_cast<int64_t>(n);
}

namespace streams {
namespace {
std::mutex g_mutex;
int g_next_id = 1;
std::map<int, std::unique_ptr<HostStream>>& Table() {
  static std::map<int, std::unique_ptr<HostStream>> table;
  return table;
}
}  // namespace

int Register(std::unique_ptr<HostStream> stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int id = g_next_id++;
  Table()[id] = std::move(stream);
  return id;
}

int OpenFile(const std::string& path, bool writable) {
  auto s = FileStream::Open(path, writable);
  return s ? Register(std::move(s)) : 0;
}

int OpenDescriptor(int fd) {
  auto s = FileStream::Duplicate(fd);
  return s ? Register(std::move(s)) : 0;
}

HostStream* Find(int id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(id);
  return it == Table().end() ? nullptr : it->second.get();
}

HostStream* FindByName(const char* name) {
  if (name == nullptr || *name < '0' || *name > '9') return nullptr;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0 || v > 0x7FFFFFFF) return nullptr;
  return Find(static_cast<int>(v));
}

bool Close(int id) {
  std::unique_ptr<HostStream> gone;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(id);
  if (it == Table().end()) return false;
  gone = std::move(it->second);
  Table().erase(it);
  return true;
}
}  // namespace streams

namespace {

// What an open image-file device handle stands for: the stream and where its texts go.
struct OpenImage {
  HostStream* stream;
  const MessageHook* messages;
};

OpenImage* OpenOf(DeviceHandle h) { return reinterpret_cast<OpenImage*>(h); }
HostStream* StreamOf(DeviceHandle h) { return OpenOf(h) ? OpenOf(h)->stream : nullptr; }

void Tell(const MessageHook* messages, std::string_view text) {
  if (messages && *messages) (*messages)(text);
}
void Tell(DeviceHandle h, std::string_view text) { Tell(OpenOf(h)->messages, text); }

int FileSectorCount(DeviceHandle h, uint32_t* count) {
  HostStream* s = StreamOf(h);
  if (s == nullptr) return -1;  // never opened: no stream, and no one to tell
  int64_t size = s->Size();
  if (size < 0) return -1;
  uint64_t n = static_cast<uint64_t>(size) >> kSectorShift;
  *count = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
  return 1;
}

int Reserved() { return -1; }

int FileWrite(DeviceHandle h, uint32_t first, uint32_t count, const void* buf) {
  HostStream* s = StreamOf(h);
  if (s == nullptr) return -1;  // never opened: no stream, and no one to tell
  uint64_t end = (static_cast<uint64_t>(first) + count) << kSectorShift;
  int64_t size = s->Size();
  if (size < 0 || end > static_cast<uint64_t>(size)) {
    Tell(h, "DriverWriteSector_C, overflow error!\n");
    return -1;
  }
  size_t len = static_cast<size_t>(count) << kSectorShift;
  if (s->WriteAt(static_cast<uint64_t>(first) << kSectorShift, buf, len) !=
      static_cast<int64_t>(len)) {
    Tell(h, "DriverWriteSector_C Fail!\n");
    return -1;
  }
  return 1;
}

// A read that reaches past the end of the image fails: the caller must not see
// whatever its buffer held before.
int FileRead(DeviceHandle h, uint32_t first, uint32_t count, void* buf) {
  HostStream* s = StreamOf(h);
  if (s == nullptr) return -1;  // never opened: no stream, and no one to tell
  uint64_t end = (static_cast<uint64_t>(first) + count) << kSectorShift;
  int64_t size = s->Size();
  if (size < 0 || end > static_cast<uint64_t>(size)) {
    Tell(h, "DriverReadSector_C, overflow error!\n");
    return -1;
  }
  size_t len = static_cast<size_t>(count) << kSectorShift;
  if (s->ReadAt(static_cast<uint64_t>(first) << kSectorShift, buf, len) !=
      static_cast<int64_t>(len))
    return -1;
  return 1;
}

int FileOpen(const char* name, DeviceHandle* handle, const MessageHook* messages) {
  Tell(messages, std::string("devid = ") + (name ? name : "") + "\n");
  HostStream* s = streams::FindByName(name);
  if (s == nullptr) {
    Tell(messages, "FAT32 Init Fail!\n");
    return -1;
  }
  *handle = reinterpret_cast<DeviceHandle>(new OpenImage{s, messages});
  return 1;
}

// The stream stays open: its owner closes it.
int FileClose(DeviceHandle h) {
  delete OpenOf(h);
  return 1;
}

const SectorDevice kImageFileDevice = {FileSectorCount, Reserved, Reserved, FileWrite,
                                       FileRead,        FileOpen, FileClose};

}  // namespace

const SectorDevice& ImageFileDevice() { return kImageFileDevice; }

}  // namespace kiv::fat
