#include "app/image/image_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <vector>

#include "app/image/fat_names.h"
#include "app/image/folder_walker.h"
#include "common/device_text.h"
#include "common/pc_file.h"
#include "common/pc_path.h"
#include "common/platform/file_io.h"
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

// Why the engine could not copy a file in: the volume is full, or the first error
// it met.
std::string ImportFailure(const FatEngine& engine, const FolderWalker::Entry& e, uint32_t sizeKB) {
  if (engine.LastError() == fat::fat_err::kVolumeFull) {
    return e.path + " (" + std::to_string(e.size) + " bytes) does not fit: the image of " + std::to_string(sizeKB) +
           " KB is full";
  }
  return e.path + " cannot be copied into the image (FAT engine error " + std::to_string(engine.LastError()) + ")";
}

// Copies the source folder into the mounted volume `letter`. Its names were checked
// before (CheckFatFolder).
bool CopyFolder(FatEngine& engine, FatShell& shell, const std::string& source, char letter, uint32_t sizeKB,
                const BuildHooks& hooks, std::string& why) {
  uint64_t filesTotal = 0, bytesTotal = 0, files = 0, bytes = 0;
  if (hooks.progress) CountFolder(source, filesTotal, bytesTotal);
  FolderWalker walker;
  if (!walker.start(source)) {
    why = "the folder " + source + " cannot be listed";
    return false;
  }
  std::size_t leftOutLogged = 0;
  auto logLeftOut = [&] {
    for (; leftOutLogged < walker.leftOut().size(); ++leftOutLogged) {
      const FolderWalker::LeftOut& l = walker.leftOut()[leftOutLogged];
      if (hooks.log) hooks.log(l.path + " " + l.why + "; it is left out of the image");
    }
  };
  FolderWalker::Entry e;
  while (walker.next(e)) {
    logLeftOut();
    std::string volumePath = ":err";
    if (e.path.size() > source.size() && e.path.compare(0, source.size(), source) == 0) {
      volumePath = std::string(1, letter) + ":/" + e.path.substr(source.size() + 1);
    }
    // The engine takes UTF-8 names; an empty result is a name it rejects.
    const std::string name = ToDeviceText(volumePath);
    if (name.empty()) why = "the volume path of " + e.path + " takes more than 260 bytes";
    if (e.kind == FolderWalker::Kind::directory) {
      if (!why.empty() || shell.Run({"mkdir", name}) < 0) {
        Message(hooks, "Failed to create FAT dir !\n");
        if (why.empty()) why = "the folder " + name + " cannot be created in the image of " + std::to_string(sizeKB) + " KB";
        return false;
      }
      continue;
    }
    // Source files are only ever read, and only regular files (no FIFO that waits).
    int id = why.empty() && CheckRegularFile(e.path) == PcFileStatus::ok ? streams::OpenFile(e.path, /*writable=*/false) : 0;
    if (id == 0 && why.empty()) {
      Message(hooks, "Failed to open file: " + e.path + "\n");
      why = e.path + " " + PcFileStatusText(CheckRegularFile(e.path));
      return false;
    }
    if (id == 0 || shell.Run({"import", std::to_string(id), name}) < 0) {  // import closes the stream
      Message(hooks, "Failed to Import FAT file !\n");
      if (why.empty()) why = ImportFailure(engine, e, sizeKB);
      return false;
    }
    ++files;
    bytes += e.size;
    if (hooks.progress) hooks.progress(files, filesTotal, bytes, bytesTotal);
  }
  logLeftOut();
  if (walker.failed()) {
    why = "the folder " + walker.failedFolder() + " cannot be listed";
    return false;
  }
  return true;
}

// Makes each folder (below the volume's root, names joined by backslashes) with
// its missing parents; a folder already there is kept as it is.
bool MakeFolders(FatEngine& engine, char letter, const std::vector<std::string>& folders, uint32_t sizeKB,
                 std::string& why) {
  for (const std::string& folder : folders) {
    std::string path = std::string(1, letter) + ":";
    std::size_t from = 0;
    while (from <= folder.size()) {
      std::size_t to = folder.find('\\', from);
      if (to == std::string::npos) to = folder.size();
      const std::string name = folder.substr(from, to - from);
      from = to + 1;
      if (name.empty()) continue;
      path += "/" + name;
      const std::string text = ToDeviceText(path);
      std::vector<fat::DirEntryInfo> entries;
      if (!text.empty() && engine.FsList(text.c_str(), &entries) >= 0) continue;  // there already
      if (text.empty() || engine.FsMkdir(text.c_str()) < 0) {
        why = "the user folder " + std::string(1, letter) + ":\\" + folder + " cannot be created in the image of " +
              std::to_string(sizeKB) + " KB";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool BuildImage(const std::string& imagePath, const std::string& sourceFolder, uint32_t sizeKB,
                const ImageSizing& sizing, const BuildHooks& hooks, std::string* whyOut,
                const std::vector<std::string>& folders) {
  std::string ignored;
  std::string& why = whyOut ? *whyOut : ignored;
  why.clear();
  if (sizeKB == 0) {
    why = "the image size is 0 KB";
    return false;
  }
  {
    FolderWalker probe;  // the source must be listable before any file is touched
    if (!probe.start(sourceFolder)) {
      why = sourceFolder.size() >= FolderWalker::kMaxFolderPath
                ? "the folder path " + sourceFolder + " is 256 characters or longer"
                : "the folder " + sourceFolder + " cannot be listed";
      return false;
    }
  }
  // Every name must reach the volume as it is, and the root folder hold them all,
  // before the image is begun.
  for (const FatNameProblem& p : CheckFatFolder(sourceFolder, "A:/", kRootEntries)) {
    why += (why.empty() ? "" : "\n") + p.text;
  }
  if (!why.empty()) return false;
  // The new image replaces the old one in one step when it is finished; a failure or
  // an interruption leaves the old one and no temporary.
  ReplacementFile image(imagePath);
  const int fd = image.fd();
  if (fd < 0) {
    why = "no image file can be created beside " + imagePath + " (" + std::strerror(errno) + ")";
    return false;
  }
  const bool sized = ::ftruncate(fd, static_cast<off_t>(uint64_t{sizeKB} * 1024)) == 0 && platform::SetFileMode(fd, 0644) == 0;
  if (!sized) why = "the new " + imagePath + " cannot be made " + std::to_string(sizeKB) + " KB long (" + std::strerror(errno) + ")";
  const int id = sized ? streams::OpenDescriptor(fd) : 0;
  if (id == 0) {
    if (why.empty()) why = "the new " + imagePath + " cannot be opened";
    return false;
  }
  auto discard = [&](const std::string& reason) {
    if (why.empty()) why = reason;
    streams::Close(id);
    return false;
  };

  // An engine of this build's own: it starts with no volume, so the image gets letter A.
  FatEngine engine;
  engine.SetMessageHook([&hooks](std::string_view text) { EngineText(hooks, text); });
  FatShell shell(engine);
  engine.FsInit();
  const std::string device = std::to_string(id);
  const uint32_t spc = BuildClusterSectors(sizeKB, sizing);
  if (shell.Run({"format", device, "FAT12:" + std::to_string(spc)}) < 0) {
    return discard("a FAT12 volume of " + std::to_string(sizeKB) + " KB with " + std::to_string(spc) +
                   " sectors per cluster cannot be formatted");
  }
  const int letter = shell.Run({"mount", device, kMountNumber});
  if (letter < 0) return discard("the new volume cannot be mounted");
  // Both FAT copies are written: a device that falls back to its second FAT finds
  // the same files.
  engine.FsSetCopyMode(letter, fat::kCopyBoth);
  bool ok = CopyFolder(engine, shell, sourceFolder, static_cast<char>(letter), sizeKB, hooks, why) &&
            MakeFolders(engine, static_cast<char>(letter), folders, sizeKB, why);
  if (shell.Run({"umount", kMountNumber}) < 0 && ok) {
    ok = false;
    why = "the volume cannot be unmounted";
  }
  streams::Close(id);
  // The finished image replaces the old one in one step: there is always one of them.
  if (!ok) return false;
  if (!image.commit()) {
    why = "the image cannot be written to " + imagePath + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

std::vector<std::string> ImageUserFolders(const SettingsRecord& s, char drive) {
  std::vector<std::string> out;
  if (!s.createUserFolders) return out;
  for (const std::string& folder : UserFolders(s)) {
    if (folder.size() > 3 && std::toupper(static_cast<unsigned char>(folder[0])) == drive && folder[1] == ':' &&
        folder[2] == '\\') {
      out.push_back(folder.substr(3));
    }
  }
  return out;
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
    std::string why;
    const bool ok = source.empty()
                        ? (why = "the working folder " + s.workingPath + " has no folder " + img.name, false)
                        : BuildImage(JoinPath(s.workingPath, img.image), source, img.kb, img.sizing, hooks, &why,
                                     ImageUserFolders(s, img.name[0]));
    if (hooks.log) {
      hooks.log(std::string("Create disk image ") + img.name + (ok ? " --- SUCCESS! ---" : " --- FAILED! ---"));
      // One line per reason: a folder whose names FAT cannot hold has one per name.
      for (std::size_t at = 0; !ok && at < why.size();) {
        const std::size_t end = std::min(why.find('\n', at), why.size());
        hooks.log(std::string("Image ") + img.name + ": " + why.substr(at, end - at));
        at = end + 1;
      }
    }
    all = all && ok;
  }
  return all;
}

}  // namespace kiv::image
