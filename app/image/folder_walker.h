// Depth-first, pre-order walk over a PC folder: a directory is yielded just
// before its content. Entries of one folder come in name order, so that the
// same folder always gives the same walk (and the same image).
//
// Thread rule: one walker belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::image {

class FolderWalker {
 public:
  static constexpr const char* kBottom = ":BOTTOM";  // what an empty stack reads as
  static constexpr std::size_t kMaxFolderPath = 256;

  enum class Kind { file, directory };
  struct Entry {
    std::string path;  // full PC path
    Kind kind;
    uint64_t size;     // bytes, for files
  };
  // What a listing leaves out and why: a FIFO, a device, a socket, a link that
  // leads nowhere or to a folder.
  struct LeftOut {
    std::string path;
    const char* why;  // "is not a regular file", ...
  };

  // Starts on folder; false when its path is 256 characters or longer, or it
  // cannot be listed.
  bool start(const std::string& folder);
  // The next entry; false when the walk has ended (see failed()).
  bool next(Entry& entry);
  // True when a folder could not be listed: the walk ended early.
  bool failed() const { return failed_; }
  // The folder being listed, or kBottom when the walk has ended.
  std::string top() const;
  // The folder that could not be listed, when failed().
  const std::string& failedFolder() const { return failedFolder_; }
  // Entries of the folders listed so far that the walk leaves out.
  const std::vector<LeftOut>& leftOut() const { return leftOut_; }

 private:
  struct Level {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  bool push(const std::string& folder);
  std::vector<Level> stack_;
  bool failed_ = false;
  std::string failedFolder_;
  std::vector<LeftOut> leftOut_;
};

// How an entry of a folder goes onto a FAT volume (an image, a unit's drive, a
// card-ISP file): as a file (a link to a regular file counts as that file), as a
// folder, or not at all, with the reason. The one rule of every walk over a
// resource folder: sizing, copying onto a unit, building an image.
struct EntryRule {
  enum What { file, folder, leftOut, gone } what = gone;  // gone: no longer there
  const char* why = "";  // for leftOut: "is not a regular file", ...
  uint64_t size = 0;     // for a file
};
EntryRule ClassifyEntry(const std::string& path);

// Lists one folder (without "." and ".."), in name order; false when it cannot
// be listed. Symbolic links count only when they lead to a regular file; what
// is left out goes to leftOut when given.
bool ListFolder(const std::string& folder, std::vector<FolderWalker::Entry>& out,
                std::vector<FolderWalker::LeftOut>* leftOut = nullptr);

// The sub-folder of parent whose name is name without regard to case, or "".
std::string FindSubfolder(const std::string& parent, const std::string& name);


}  // namespace kiv::image
