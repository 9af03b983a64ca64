#include "app/cardisp/burn_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/image/folder_walker.h"
#include "common/device_text.h"
#include "common/le.h"

namespace kiv::cardisp {
namespace {

using image::FolderWalker;

// Parameter block fields.
constexpr std::size_t kParamNandType = 32;
constexpr std::size_t kParamMode = 112;
constexpr std::size_t kParamASize = 116;
constexpr std::size_t kParamBSize = 120;
constexpr std::size_t kParamReadVerify = 128;
// File header fields.
constexpr std::size_t kHdrLength = 16;
constexpr std::size_t kHdrParams = 20;
constexpr std::size_t kHdrPartial = 24;
constexpr std::size_t kHdrFirmware = 28;

constexpr uint32_t kModeFlags[kModeCount] = {
    kFlagFirmware | kFlagAllFiles,       // "Program All"
    kFlagFirmware | kFlagSelectedFiles,  // "F/W + Partial RSV"
    kFlagFirmware,                       // "F/W Only"
    kFlagAllFiles,                       // "RSV All"
    kFlagSelectedFiles,                  // "Partial RSV"
};
constexpr uint32_t kModeCodes[kModeCount] = {0, 1, 2, 3, 3};

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Device path of a file below the working folder: its volume letter, ':', then
// the rest of its relative path with backslashes, as device text.
std::string DevicePathFor(const std::string& workingFolder, const std::string& pcPath) {
  std::string base = workingFolder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (pcPath.size() <= base.size() + 1 || pcPath.compare(0, base.size(), base) != 0 ||
      pcPath[base.size()] != '/') {
    return {};
  }
  std::string rel = ToDeviceSeparators(pcPath.substr(base.size() + 1));
  rel.insert(1, ":");
  return ToDeviceText(rel);
}

void AddFolderFiles(const std::string& working, const char* letter, std::vector<BurnItem>& items) {
  std::string folder = image::FindSubfolder(working, letter);
  if (folder.empty()) return;
  FolderWalker walker;
  if (!walker.start(folder)) return;
  FolderWalker::Entry e;
  while (walker.next(e)) {
    if (e.kind != FolderWalker::Kind::file) continue;
    std::string rel = ToDeviceSeparators(e.path.substr(folder.size() + 1));
    items.push_back({e.path, ToDeviceText(std::string(letter) + ":\\" + rel), BurnKind::rsv_file});
  }
}

// Writes all of buf at offset.
bool WriteAt(int fd, const void* buf, std::size_t len, uint64_t offset) {
  auto p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Copies a whole PC file to offset in 512-byte pieces; its size in *size. False
// when it cannot be opened or read, or is not a regular file.
bool CopyFileAt(int out, const std::string& path, uint64_t offset, uint64_t* size) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  uint8_t buf[512];
  uint64_t done = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAt(out, buf, static_cast<std::size_t>(n), offset + done)) {
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  ::close(in);
  *size = done;
  return ok && done == static_cast<uint64_t>(st.st_size);
}

std::string BaseName(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

uint32_t CollectBurnItems(const SettingsRecord& s, int mode, const SelectionList& selection,
                          std::vector<BurnItem>& items, ParameterBlock& params, const LogFn& log) {
  items.clear();
  params.fill(0);
  if (mode < 0 || mode >= kModeCount) return 0;
  const uint32_t flags = kModeFlags[mode];

  std::memcpy(params.data(), "MORV BURN HDR 1", 15);
  StoreLe32(&params[kParamNandType], s.nandType);
  StoreLe32(&params[kParamMode], kModeCodes[mode]);
  StoreLe32(&params[kParamASize], s.aSize);
  StoreLe32(&params[kParamBSize], s.bSize);
  StoreLe32(&params[kParamReadVerify], s.readVerify);

  const std::string& core = s.srFlag != 0 ? s.ispPath1 : s.ispPath2;
  items.push_back({IsRegularFile(core) ? core : std::string(), {}, BurnKind::isp_core});
  if (flags & kFlagSelectedFiles) {
    for (const SelectionEntry& e : selection) {
      if (!s.fwPath.empty() && e.pcPath == s.fwPath) {
        items.push_back({e.pcPath, "Firmware.bin", BurnKind::firmware});
        continue;
      }
      std::string dev = DevicePathFor(s.workingPath, e.pcPath);
      if (dev.empty() && log) log("Card ISP: " + e.pcPath + " is not a file of the working folder");
      items.push_back({e.pcPath, dev, BurnKind::rsv_file});
    }
  } else if (flags & kFlagAllFiles) {
    AddFolderFiles(s.workingPath, "A", items);
    AddFolderFiles(s.workingPath, "B", items);
  }
  if (flags & kFlagFirmware) items.push_back({s.fwPath, "Firmware.bin", BurnKind::firmware});
  return flags;
}

bool WriteBurnFile(const std::string& path, uint32_t flags, const ParameterBlock& params,
                   std::vector<BurnItem> items, const LogFn& log) {
  // Everything goes to a temporary file beside the target, renamed on success.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  auto fail = [&]() {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };

  // ISP core at 512.
  auto core = std::find_if(items.begin(), items.end(), [](const BurnItem& i) { return i.kind == BurnKind::isp_core; });
  if (core == items.end() || core->pcPath.empty()) return fail();
  uint64_t coreSize = 0;
  if (!CopyFileAt(fd, core->pcPath, kHeaderSize, &coreSize)) return fail();
  items.erase(core);

  const uint64_t paramOffset = kHeaderSize + coreSize;
  uint8_t block[kParamBlockSize] = {};
  std::memcpy(block, params.data(), params.size());
  if (!WriteAt(fd, block, sizeof block, paramOffset)) return fail();

  const uint64_t h = paramOffset + kParamBlockSize;
  uint64_t sectionLength = 32;
  uint32_t stored = 0;
  if (flags & (kFlagAllFiles | kFlagSelectedFiles)) {
    std::vector<BurnItem> files;
    for (const BurnItem& i : items) {
      if (i.kind == BurnKind::rsv_file) files.push_back(i);
    }
    const uint64_t n = files.size();
    uint64_t slot = h + 32;
    uint64_t contents = h + 32 + kEntrySize * n;
    for (const BurnItem& f : files) {
      uint64_t size = 0;
      if (!CopyFileAt(fd, f.pcPath, contents, &size)) {
        if (log) log("Card ISP: " + f.pcPath + " cannot be read; it is left out");
        continue;  // its contents get overwritten by the next file, if any
      }
      uint8_t entry[kEntrySize] = {};
      if (f.devicePath.size() + 1 <= kEntryPathBytes) {
        std::memcpy(entry, f.devicePath.data(), f.devicePath.size());
      } else if (log) {
        log("Card ISP: the device path of " + f.pcPath + " takes 112 bytes or more; stored without it");
      }
      StoreLe32(entry + 112, static_cast<uint32_t>(contents));
      StoreLe32(entry + 116, static_cast<uint32_t>(size));
      if (!WriteAt(fd, entry, sizeof entry, slot)) return fail();
      ++stored;
      slot += kEntrySize;
      contents += size;
    }
    // The section ends with 32 zero bytes (also over what a failed copy left).
    const uint8_t zeros[32] = {};
    if (!WriteAt(fd, zeros, sizeof zeros, contents)) return fail();
    sectionLength = 64 + kEntrySize * n + (contents - (h + 32 + kEntrySize * n));
  }
  uint8_t section[32] = {};
  std::memcpy(section, "MORV BURN HDR 2", 15);
  StoreLe32(section + 16, stored);
  if (!WriteAt(fd, section, sizeof section, h)) return fail();

  uint64_t f = 0, fwSize = 0;
  if (flags & kFlagFirmware) {
    auto fw = std::find_if(items.begin(), items.end(), [](const BurnItem& i) { return i.kind == BurnKind::firmware; });
    f = h + sectionLength;
    if (fw == items.end() || !CopyFileAt(fd, fw->pcPath, f, &fwSize)) return fail();
  }
  const uint64_t total = h + sectionLength + fwSize;
  if (total > 0xFFFFFFFFu) return fail();  // offsets are 32-bit

  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, "MORV BURN FILE", 14);
  StoreLe32(header + kHdrLength, static_cast<uint32_t>(total));
  StoreLe32(header + kHdrParams, static_cast<uint32_t>(paramOffset));
  StoreLe32(header + kHdrPartial, static_cast<uint32_t>(h));
  StoreLe32(header + kHdrFirmware, static_cast<uint32_t>(f));
  if (!WriteAt(fd, header, sizeof header, 0)) return fail();
  // Bytes that no section reaches are zero; the file ends at the total length.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail();
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool CheckBurnFileName(const std::string& path) {
  const std::string name = BaseName(path);
  const std::size_t dot = name.rfind('.');
  if (name.size() > 12 || dot == std::string::npos || dot > 8 || name.size() - dot - 1 > 3) return false;
  // Creatable there: probe with a new file beside it, never touching an existing one.
  std::string dir = path.substr(0, path.size() - name.size());
  std::string probe = (dir.empty() ? std::string("./") : dir) + ".kivpro-probe-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

CardIspChoice& CurrentChoice() {
  static CardIspChoice choice;
  return choice;
}

bool CreateCardIsp(const SettingsRecord& s, int mode, const std::string& path, const SelectionList& selection,
                   const LogFn& log, std::string& message) {
  if (log) log("Waiting for creating Card ISP ...");
  std::vector<BurnItem> items;
  ParameterBlock params;
  uint32_t flags = CollectBurnItems(s, mode, selection, items, params, log);
  bool ok = flags != 0 && WriteBurnFile(path, flags, params, std::move(items), log);
  if (log) log(ok ? "Create Card ISP successful!" : "Create Card ISP failed!");
  message = ok ? "Success to Create Card ISP !" : "Fail to Create Card ISP !";
  return ok;
}

}  // namespace kiv::cardisp
