#include "fat/mounted_volume.h"

#include "fat/sector_device.h"

namespace kiv::fat {

MountedVolume::MountedVolume(const std::string& imagePath) {
  id_ = streams::OpenFile(imagePath, /*writable=*/false);
  mount(0);
}

MountedVolume::MountedVolume(std::shared_ptr<std::vector<uint8_t>> bytes, int copyMode) {
  if (bytes && !bytes->empty()) id_ = streams::Register(std::make_unique<MemoryStream>(std::move(bytes)));
  mount(copyMode);
}

MountedVolume::MountedVolume(std::unique_ptr<HostStream> stream, int copyMode) {
  if (stream && stream->Size() > 0) id_ = streams::Register(std::move(stream));
  mount(copyMode);
}

void MountedVolume::mount(int copyMode) {
  if (id_ <= 0) return;
  engine_.FsInit();
  const int letter = engine_.FsMount(ImageFileDevice(), std::to_string(id_).c_str(), nullptr);
  if (letter <= 0) return;
  letter_ = letter;
  if (copyMode != 0 && engine_.FsSetCopyMode(letter, copyMode) < 0) {
    engine_.FsUnmount(letter_);
    letter_ = 0;
  }
}

MountedVolume::~MountedVolume() {
  if (letter_ > 0) engine_.FsUnmount(letter_);
  if (id_ > 0) streams::Close(id_);
}

}  // namespace kiv::fat
