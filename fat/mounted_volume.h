// An image mounted on an engine of its own for as long as the object lives: its
// stream registered, its volume mounted, and on the way out unmounted and the
// stream closed. For whoever reads (or writes) one image's files: the fast read
// verify reading a unit's images back, kivsim's devices serving theirs.
//
// Thread rule: one thread uses an object at a time; objects are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_engine.h"

namespace kiv::fat {

class MountedVolume {
 public:
  // An image file, read-only.
  explicit MountedVolume(const std::string& imagePath);
  // An image in memory, writable; copyMode (a FatCopyMode, 0 for the engine's own)
  // says which FAT copies writes go to. Not ok() when it cannot be set.
  MountedVolume(std::shared_ptr<std::vector<uint8_t>> bytes, int copyMode);
  // An image in a stream of the caller's (registered for as long as the object lives),
  // writable as the stream is; copyMode as above. Not ok() for no stream or one of no size.
  MountedVolume(std::unique_ptr<HostStream> stream, int copyMode);
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  bool ok() const { return letter_ > 0; }
  FatEngine& engine() { return engine_; }
  int letter() const { return letter_; }
  // The engine's path of a path below the root ("" is the root; names joined by '\').
  std::string path(const std::string& rel) const { return std::string(1, static_cast<char>(letter_)) + ":\\" + rel; }
  // Everything written so far back in the image, the volume left as a fresh mount of the
  // image would find it (FatEngine::FsSync); false when the write-back failed.
  bool sync() { return letter_ > 0 && engine_.FsSync(letter_) >= 0; }

 private:
  void mount(int copyMode);

  FatEngine engine_;
  int id_ = 0;
  int letter_ = 0;
};

}  // namespace kiv::fat
