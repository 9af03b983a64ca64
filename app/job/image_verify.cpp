#include "app/job/image_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "app/job/steps_util.h"
#include "common/device_text.h"
#include "common/platform/file_io.h"
#include "fat/fat_engine.h"
#include "fat/mounted_volume.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using steps::LeftOut;
using steps::SortedEntries;

constexpr std::size_t kBlock = 256 * 1024;

// The image mounted on an engine of its own for the time of the compare.
class Comparison {
 public:
  Comparison(fat::MountedVolume& image, std::vector<std::string>* differences, std::string* why)
      : image_(image), differences_(differences), why_(why), pc_(new uint8_t[kBlock]), dev_(new uint8_t[kBlock]) {}

  // Compares a PC folder (none: "") with the image folder rel (device text), when
  // the image has it (onImage); false on a read failure.
  bool folder(const std::string& pcFolder, const std::string& rel, bool onImage) {
    std::vector<fat::DirEntryInfo> listed;
    const bool imageHasIt = onImage && image_.engine().FsList(image_.path(rel).c_str(), &listed) >= 0;
    std::set<std::string> seen;
    if (!pcFolder.empty()) {
      for (const fs::directory_entry& e : SortedEntries(pcFolder)) {
        if (!LeftOut(e).empty()) continue;  // never written, so never compared
        const std::string pcName = e.path().filename().string();
        const std::string name = ToDeviceText(pcName);
        const std::string child = rel.empty() ? name : rel + "\\" + name;
        seen.insert(name);
        std::error_code ec;
        if (e.is_directory(ec)) {
          if (!folder(e.path().string(), child, imageHasIt && !name.empty())) return false;
          continue;
        }
        if (name.empty() || !imageHasIt) {
          differences_->push_back(pcName);
          continue;
        }
        bool same = false;
        if (!file(e.path().string(), child, &same)) return false;
        if (!same) differences_->push_back(pcName);
      }
    }
    // What the image holds and the folder does not.
    if (imageHasIt) {
      for (const fat::DirEntryInfo& d : listed) {
        if (d.name == "." || d.name == ".." || seen.count(d.name)) continue;
        const std::string child = rel.empty() ? d.name : rel + "\\" + d.name;
        if (d.is_dir) {
          if (!folder(std::string(), child, true)) return false;
        } else {
          differences_->push_back(FromDeviceText(d.name));
        }
      }
    }
    return true;
  }

 private:
  bool file(const std::string& pcPath, const std::string& rel, bool* same) {
    *same = false;
    const fat::FatFile in(image_.engine(), image_.engine().FsOpen(image_.path(rel).c_str(), 0));
    if (!in) return true;  // not on the image: a difference
    const int fd = platform::OpenFile(pcPath, platform::FileAccess::read_noblock);
    if (fd < 0) {
      *why_ = pcPath + ": " + std::strerror(errno);
      return false;
    }
    for (;;) {
      const ssize_t n = ::read(fd, pc_.get(), kBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        *why_ = pcPath + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      // The image's file gives the same count, or it differs (shorter or longer).
      std::size_t got = 0;
      while (got < static_cast<std::size_t>(n)) {
        const int r = image_.engine().FsRead(in.handle(), static_cast<uint32_t>(n - got), dev_.get() + got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got != static_cast<std::size_t>(n) || std::memcmp(pc_.get(), dev_.get(), got) != 0) break;
      if (n == 0) {
        *same = image_.engine().FsRead(in.handle(), 1, dev_.get()) == 0;  // both end together
        break;
      }
    }
    ::close(fd);
    return true;
  }

  fat::MountedVolume& image_;
  std::vector<std::string>* differences_;
  std::string* why_;
  std::unique_ptr<uint8_t[]> pc_, dev_;
};

}  // namespace

bool CompareImageWithFolder(const std::string& imagePath, const std::string& sourceFolder,
                            std::vector<std::string>* differences, std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  reason.clear();
  fat::MountedVolume image(imagePath);
  if (!image.ok()) {
    reason = imagePath + " cannot be opened as a FAT volume";
    return false;
  }
  Comparison c(image, differences, &reason);
  return c.folder(sourceFolder, std::string(), true);
}

}  // namespace kiv
