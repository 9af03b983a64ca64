#include "app/image/image_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/image/folder_walker.h"
#include "common/device_text.h"
#include "fat/fat_engine.h"
#include "fat/fat_shell.h"
#include "fat/sector_device.h"

namespace kiv::image {
namespace {

using fat::FatEngine;
using fat::FatShell;
namespace streams = fat::streams;

// The mount number the builder uses for its image.
constexpr const char* kMountNumber = "6";

void Message(const BuildHooks& h, const std::string& text) {
  if (h.message) h.message(text);
}

// The engine's texts ("devid = 7\n", "\nMount ID : 6", the copy lines) as lines: each
// non-empty piece between line breaks.
void EngineText(const BuildHooks& h, std::string_view text) {
  if (!h.engineText) return;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) h.engineText(std::string(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Counts what a walk of folder will copy, for progress.
void CountFolder(const std::string& folder, uint64_t& files, uint64_t& bytes) {
  FolderWalker walker;
  if (!walker.start(folder)) return;
  FolderWalker::Entry e;
  while (walker.next(e)) {
    if (e.kind == FolderWalker::Kind::file) {
      ++files;
      bytes += e.size;
    }
  }
}

// Copies the source folder into the mounted volume `letter`.
bool CopyFolder(FatShell& shell, const std::string& source, char letter, const BuildHooks& hooks) {
  uint64_t filesTotal = 0, bytesTotal = 0, files = 0, bytes = 0;
  if (hooks.progress) CountFolder(source, filesTotal, bytesTotal);
  FolderWalker walker;
  if (!walker.start(source)) return false;
  FolderWalker::Entry e;
  while (walker.next(e)) {
    std::string volumePath = ":err";
    if (e.path.size() > source.size() && e.path.compare(0, source.size(), source) == 0) {
      volumePath = std::string(1, letter) + ":/" + e.path.substr(source.size() + 1);
    }
    // The engine takes UTF-8 names; an empty result is a name it rejects.
    const std::string name = ToDeviceText(volumePath);
    if (e.kind == FolderWalker::Kind::directory) {
      if (shell.Run({"mkdir", name}) < 0) {
        Message(hooks, "Failed to create FAT dir !\n");
        return false;
      }
      continue;
    }
    // Source files are only ever read.
    int id = streams::OpenFile(e.path, /*writable=*/false);
    if (id == 0) {
      Message(hooks, "Failed to open file: " + e.path + "\n");
      return false;
    }
    if (shell.Run({"import", std::to_string(id), name}) < 0) {  // import closes the stream
      Message(hooks, "Failed to Import FAT file !\n");
      return false;
    }
    ++files;
    bytes += e.size;
    if (hooks.progress) hooks.progress(files, filesTotal, bytes, bytesTotal);
  }
  return !walker.failed();
}

}  // namespace

bool BuildImage(const std::string& imagePath, const std::string& sourceFolder, uint32_t sizeKB,
                const ImageSizing& sizing, const BuildHooks& hooks) {
  if (sizeKB == 0) return false;
  {
    FolderWalker probe;  // the source must be listable before any file is touched
    if (!probe.start(sourceFolder)) return false;
  }
  std::string tmp = imagePath + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(uint64_t{sizeKB} * 1024)) == 0 && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  const int id = sized ? streams::OpenFile(tmp, /*writable=*/true) : 0;
  if (id == 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  auto discard = [&]() {
    streams::Close(id);
    ::unlink(tmp.c_str());
    return false;
  };

  // An engine of this build's own: it starts with no volume, so the image gets letter A.
  FatEngine engine;
  engine.SetMessageHook([&hooks](std::string_view text) { EngineText(hooks, text); });
  FatShell shell(engine);
  engine.FsInit();
  const std::string device = std::to_string(id);
  const uint32_t spc = BuildClusterSectors(sizeKB, sizing);
  if (shell.Run({"format", device, "FAT12:" + std::to_string(spc)}) < 0) return discard();
  const int letter = shell.Run({"mount", device, kMountNumber});
  if (letter < 0) return discard();
  // Both FAT copies are written: a device that falls back to its second FAT finds
  // the same files.
  engine.FsSetCopyMode(letter, fat::kCopyBoth);
  bool ok = CopyFolder(shell, sourceFolder, static_cast<char>(letter), hooks);
  ok = shell.Run({"umount", kMountNumber}) >= 0 && ok;
  streams::Close(id);
  // The new image is complete beside the old one; the old one goes first, so that
  // the file system does not flush the new one synchronously to replace it.
  if (ok) ::unlink(imagePath.c_str());
  if (!ok || ::rename(tmp.c_str(), imagePath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool CreateImages(const SettingsRecord& s, const SizingState& sizing, int which, uint32_t aKB, uint32_t bKB,
                  const BuildHooks& hooks) {
  bool all = true;
  const struct {
    int bit;
    const char* name;
    const char* image;
    uint32_t kb;
    const ImageSizing& sizing;
  } images[] = {{1, "A", "AIMG", aKB, sizing.a}, {2, "B", "BIMG", bKB, sizing.b}};
  for (const auto& img : images) {
    if ((which & img.bit) == 0) continue;
    const std::string source = FindSubfolder(s.workingPath, img.name);
    const bool ok = !source.empty() &&
                    BuildImage(JoinPcPath(s.workingPath, img.image), source, img.kb, img.sizing, hooks);
    if (hooks.log) {
      hooks.log(std::string("Create disk image ") + img.name + (ok ? " --- SUCCESS! ---" : " --- FAILED! ---"));
    }
    all = all && ok;
  }
  return all;
}

}  // namespace kiv::image
