// PC files the system reads as input (settings, vendor-command files, DevInfo,
// resource files, firmware, ISP cores): only regular files are read, and looking
// at one never blocks. A FIFO opened for reading waits for a writer and a device
// such as /dev/zero never ends, so both are refused before any byte is read.
//
// Files the system fills are written beside their final name and renamed over it
// when finished; PendingFile removes such a file when the process is interrupted.
// ReplacementFile does both for a file filled from a device (a fetched file, the
// firmware read back, a disk image): until commit the old file stays as it was, and a
// failure, an object destroyed without commit or a process ended by a signal leaves
// no temporary behind. Its content goes to a file without a name (O_TMPFILE) that
// gets one only at commit; on a file system without such files, to a hidden
// temporary covered by PendingFile.
//
// Thread rule: the functions may be called from any thread. PendingFile and
// ReplacementFile objects may be made and destroyed on any thread (each belongs to
// the thread that made it); the interrupt handler only reads the paths they register.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

enum class PcFileStatus {
  ok,
  missing,      // no such file (or a folder of its path is missing)
  not_regular,  // a folder, a FIFO, a device, a socket, a file of /proc or /sys
                // (links are followed)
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

// A file filled in place of another. Several may exist at once, each used by one thread.
class ReplacementFile {
 public:
  // Prepares a file that will take finalPath's place. fd() is -1 when none can be made
  // there: the folder is missing or not writable, or finalPath names something other
  // than a regular file (a folder, a device). A link is followed: its target is filled.
  explicit ReplacementFile(const std::string& finalPath);
  // Without commit(): the new content is dropped and the old file stays.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Open for reading and writing (a writer may read back what it wrote).
  int fd() const { return fd_; }
  // Gives the content its final name, replacing any old file at once (there is no
  // moment with neither). False when that fails; the old file then stays as it was.
  bool commit();

 private:
  void drop();
  std::string final_;  // the name to take (a link's target when finalPath is a link)
  std::string temp_;   // the hidden temporary's name, when the file has one
  int fd_ = -1;
  bool anonymous_ = false;
  std::unique_ptr<PendingFile> pending_;
};

// Installs the SIGINT and SIGTERM handlers that remove the pending files and then
// end the process as the signal would have. Front ends call it once at start-up.
void InstallInterruptCleanup();

// Ends the process now, as an interrupt that nothing took would have: the pending
// files are removed first (a second Ctrl-C while a command stops its work).
[[noreturn]] void EndAsInterrupted();

}  // namespace kiv
