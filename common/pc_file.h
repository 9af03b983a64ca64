// PC files the system reads as input (settings, vendor-command files, DevInfo,
// resource files, firmware, ISP cores): only regular files are read, and looking
// at one never blocks. A FIFO opened for reading waits for a writer and a device
// such as /dev/zero never ends, so both are refused before any byte is read.
//
// Files the system fills are written beside their final name and renamed over it
// when finished; PendingFile removes such a file when the process is interrupted.
//
// Thread rule: the functions may be called from any thread. PendingFile objects
// are made and destroyed on the front end's thread; the interrupt handler only
// reads the paths they register.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

enum class PcFileStatus {
  ok,
  missing,      // no such file (or a folder of its path is missing)
  not_regular,  // a folder, a FIFO, a device, a socket (links are followed)
  unreadable,   // exists but cannot be opened or examined (permissions, I/O error)
};

// A short reason, for messages: "does not exist", "is not a regular file", ...
const char* PcFileStatusText(PcFileStatus status);

// Opens path read-only (close-on-exec) when it is a regular file, without blocking
// whatever it is. Returns the descriptor, or -1 with *status saying why. size
// receives the file's length when given.
int OpenRegularFile(const std::string& path, PcFileStatus* status, uint64_t* size = nullptr);

// What OpenRegularFile would say about path; nothing stays open.
PcFileStatus CheckRegularFile(const std::string& path, uint64_t* size = nullptr);

// A file being written that must not outlive an interruption: while the object
// lives, SIGINT and SIGTERM remove the file before the process ends (once
// InstallInterruptCleanup has run). Up to kMaxPendingFiles at a time; more are
// simply not covered.
class PendingFile {
 public:
  static constexpr int kMaxPendingFiles = 8;
  PendingFile() = default;
  explicit PendingFile(const std::string& path);
  // Creates a new file from pattern (ending in "XXXXXX", replaced by the name
  // made) and covers it, with SIGINT and SIGTERM held back in between so that
  // no interruption finds the file uncovered. The descriptor, or -1.
  int create(std::string& pattern);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  void cover(const std::string& path);
  int slot_ = -1;
};

// Installs the SIGINT and SIGTERM handlers that remove the pending files and then
// end the process as the signal would have. Front ends call it once at start-up.
void InstallInterruptCleanup();

}  // namespace kiv
