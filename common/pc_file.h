// PC files that the system reads as input or fills with what a device sends.
//
// Inputs: only a regular file is read. A FIFO, a directory, a socket, a device node
// (/dev/zero) or a pseudo-file of /proc or /sys is refused before it is opened for
// reading, so that no read blocks forever or streams without end; the caller names
// the file in its message.
//
// Outputs: a file filled from a device is written beside its final name and takes
// that name only once it is complete (ReplacementFile). Until then the old file stays
// as it was. A failure, a ReplacementFile destroyed without commit, or a process
// ended by a signal leaves no temporary file behind: the content is written to a file
// without a name (O_TMPFILE) that is linked in at commit, or, on a file system
// without such files, to a hidden temporary that a signal handler removes.
//
// Thread rule: the functions keep no state; a ReplacementFile belongs to one thread
// (several may exist at once, on any threads).
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

enum class InputStatus {
  ok,
  missing,     // no such file (or an empty path)
  notRegular,  // a FIFO, directory, socket, device node or pseudo-file
  unreadable,  // exists but cannot be opened for reading
};

// Why a path is not a regular input: "is a FIFO", "is a directory", "is a device",
// "is a socket", "is a file of a pseudo file system", "does not exist",
// "cannot be read"; empty for a regular file.
std::string InputProblem(const char* path);

// Whether path is a regular file that may be read (the check of OpenRegularInput,
// without opening it).
InputStatus CheckRegularFile(const char* path);

// A regular file opened for reading, with its size when it was opened.
class RegularInput {
 public:
  RegularInput() = default;
  ~RegularInput();
  RegularInput(const RegularInput&) = delete;
  RegularInput& operator=(const RegularInput&) = delete;

  // Opens path when it is a regular file; fd() is -1 otherwise.
  InputStatus open(const char* path);
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class ReplacementFile {
 public:
  // Prepares a file that will take finalPath's place. fd() is -1 when none can be made
  // there: the folder is missing or not writable, or finalPath names something that
  // is not a regular file (a folder, a device).
  explicit ReplacementFile(const std::string& finalPath);
  // Without commit(): the new content is dropped and the old file stays.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_; }
  // Gives the content its final name, replacing any old file at once (there is no
  // moment with neither). False when that fails; the old file then stays as it was.
  bool commit();

 private:
  void drop();
  std::string final_;  // the name to take (a link's target when finalPath is a link)
  std::string temp_;   // the hidden temporary's name, when the file has one
  int fd_ = -1;
  int slot_ = -1;  // the temporary's slot in the signal clean-up list
  bool anonymous_ = false;
};

}  // namespace kiv
