#include "app/cardisp/burn_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/image/folder_walker.h"
#include "common/device_text.h"
#include "common/le.h"
#include "common/pc_file.h"
#include "common/pc_path.h"
#include "common/platform/file_io.h"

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

// Device path of a file below the working folder: its volume letter, ':', then
// the rest of its relative path with backslashes, as device text.
std::string DevicePathFor(const std::string& workingFolder, const std::string& pcPath) {
  const std::string below = PathBelow(pcPath, workingFolder);
  if (below.empty()) return {};
  std::string rel = ToDeviceSeparators(below);
  rel.insert(1, ":");
  return ToDeviceText(rel);
}

void AddFolderFiles(const std::string& working, const char* letter, std::vector<BurnItem>& items, const LogFn& log) {
  std::string folder = image::FindSubfolder(working, letter);
  if (folder.empty()) return;
  FolderWalker walker;
  if (!walker.start(folder)) {
    if (log) log("Card ISP: the folder " + folder + " cannot be listed; its files are left out");
    return;
  }
  FolderWalker::Entry e;
  while (walker.next(e)) {
    if (e.kind != FolderWalker::Kind::file) continue;
    std::string rel = ToDeviceSeparators(e.path.substr(folder.size() + 1));
    items.push_back({e.path, ToDeviceText(std::string(letter) + ":\\" + rel), BurnKind::rsv_file});
  }
  if (log) {
    for (const FolderWalker::LeftOut& l : walker.leftOut()) log("Card ISP: " + l.path + " " + l.why + "; it is left out");
    if (walker.failed()) log("Card ISP: the folder " + walker.failedFolder() + " cannot be listed; its files are left out");
  }
}

// Writes all of buf at offset.
bool WriteAt(int fd, const void* buf, std::size_t len, uint64_t offset) {
  auto p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    const long n = platform::WriteAt(fd, p, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Copies a whole PC file to offset in 512-byte pieces; its size in *size. False
// when it cannot be opened or read, or is not a regular file (never waiting on a
// FIFO); why then says so.
bool CopyFileAt(int out, const std::string& path, uint64_t offset, uint64_t* size, std::string* why) {
  PcFileStatus status;
  uint64_t length = 0;
  int in = OpenRegularFile(path, &status, &length);
  if (in < 0) {
    *why = (path.empty() ? std::string("(no file)") : path) + " " + PcFileStatusText(status);
    return false;
  }
  uint8_t buf[512];
  uint64_t done = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + " cannot be read (" + std::strerror(errno) + ")";
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAt(out, buf, static_cast<std::size_t>(n), offset + done)) {
      *why = std::string("the burn file cannot be written (") + std::strerror(errno) + ")";
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  ::close(in);
  *size = done;
  if (ok && done != length) {
    *why = path + " changed while it was copied";
    ok = false;
  }
  return ok;
}

// Whether path names the same file as one of the items' PC files.
const BurnItem* SameFileAsInput(const std::string& path, const std::vector<BurnItem>& items) {
  struct stat out {};
  if (::stat(path.c_str(), &out) != 0) return nullptr;  // a new file is no input
  for (const BurnItem& i : items) {
    struct stat in {};
    if (!i.pcPath.empty() && ::stat(i.pcPath.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return &i;
    }
  }
  return nullptr;
}

const char* KindName(BurnKind k) {
  switch (k) {
    case BurnKind::isp_core: return "the ISP core";
    case BurnKind::firmware: return "the firmware";
    case BurnKind::rsv_file: return "a resource file";
  }
  return "an input";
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

  // A core that is missing or no regular file fails the write, which names it.
  const std::string& core = s.srFlag != 0 ? s.ispPath1 : s.ispPath2;
  items.push_back({core, {}, BurnKind::isp_core});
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
    AddFolderFiles(s.workingPath, "A", items, log);
    AddFolderFiles(s.workingPath, "B", items, log);
  }
  if (flags & kFlagFirmware) items.push_back({s.fwPath, "Firmware.bin", BurnKind::firmware});
  return flags;
}

bool WriteBurnFile(const std::string& path, uint32_t flags, const ParameterBlock& params,
                   std::vector<BurnItem> items, const LogFn& log, std::string* whyOut) {
  std::string ignored;
  std::string& why = whyOut ? *whyOut : ignored;
  why.clear();
  if (const BurnItem* input = SameFileAsInput(path, items)) {
    why = "the burn file " + path + " is " + KindName(input->kind) + " it is made from (" + input->pcPath + ")";
    return false;
  }
  // Everything goes to a file that takes the target's place on success; a failure or
  // an interruption leaves the old file and no temporary.
  ReplacementFile out(path);
  const int fd = out.fd();
  if (fd < 0) {
    why = "no file can be created beside " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  auto fail = [&](const std::string& reason = {}) {
    if (why.empty()) why = reason.empty() ? "the burn file cannot be written (" + std::string(std::strerror(errno)) + ")" : reason;
    return false;
  };

  // ISP core at 512.
  auto core = std::find_if(items.begin(), items.end(), [](const BurnItem& i) { return i.kind == BurnKind::isp_core; });
  if (core == items.end() || core->pcPath.empty()) return fail("the settings name no ISP core file");
  uint64_t coreSize = 0;
  std::string coreWhy;
  if (!CopyFileAt(fd, core->pcPath, kHeaderSize, &coreSize, &coreWhy)) return fail("the ISP core " + coreWhy);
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
      std::string fileWhy;
      if (!CopyFileAt(fd, f.pcPath, contents, &size, &fileWhy)) {
        if (log) log("Card ISP: " + fileWhy + "; it is left out");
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
    if (fw == items.end() || fw->pcPath.empty()) return fail("the settings name no firmware file");
    std::string fwWhy;
    if (!CopyFileAt(fd, fw->pcPath, f, &fwSize, &fwWhy)) return fail("the firmware " + fwWhy);
  }
  const uint64_t total = h + sectionLength + fwSize;
  if (total > 0xFFFFFFFFu) return fail("the burn file would be larger than 4 GiB");  // offsets are 32-bit

  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, "MORV BURN FILE", 14);
  StoreLe32(header + kHdrLength, static_cast<uint32_t>(total));
  StoreLe32(header + kHdrParams, static_cast<uint32_t>(paramOffset));
  StoreLe32(header + kHdrPartial, static_cast<uint32_t>(h));
  StoreLe32(header + kHdrFirmware, static_cast<uint32_t>(f));
  if (!WriteAt(fd, header, sizeof header, 0)) return fail();
  // Bytes that no section reaches are zero; the file ends at the total length.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail();
  if (platform::SetFileMode(fd, 0644) != 0) return fail();
  if (!out.commit()) {
    why = "the burn file cannot be written to " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

namespace {

// Characters a short name on a FAT volume may hold: letters, digits, the
// punctuation FAT allows, and bytes of the code page (0x80 and up).
bool ShortNameChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ReservedDeviceName(std::string base) {
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"}) {
    if (base == r) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

}  // namespace

bool IsEightDotThreeName(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) return false;
  const std::size_t ext = name.size() - dot - 1;
  if (dot < 1 || dot > 8 || ext < 1 || ext > 3) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && !ShortNameChar(static_cast<unsigned char>(name[i]))) return false;
  }
  return !ReservedDeviceName(name.substr(0, dot));
}

NameCheck CheckBurnFileName(const std::string& path) {
  const std::string name = BaseName(path);
  if (!IsEightDotThreeName(name) || !path.ends_with(name)) return NameCheck::bad_name;  // "X.BRN/" names a folder
  const std::string dir = path.substr(0, path.size() - name.size());
  const std::string folder = dir.empty() ? std::string(".") : dir;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return NameCheck::missing_folder;
  // Creatable there: probe with a new file beside it, never touching an existing one.
  std::string probe = (dir.empty() ? std::string("./") : dir) + ".kivpro-probe-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return NameCheck::not_creatable;
  ::close(fd);
  ::unlink(probe.c_str());
  return NameCheck::ok;
}

std::string DefaultBurnFileName() {
#ifdef _WIN32
  return "C:\\VELD742.BRN";
#else
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "VELD742.BRN";
  std::string path = home;
  if (path.back() != '/') path += '/';
  return path + "VELD742.BRN";
#endif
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
  std::string why = flags == 0 ? "there is no mode " + std::to_string(mode) : std::string();
  bool ok = flags != 0 && WriteBurnFile(path, flags, params, std::move(items), log, &why);
  if (log) log(ok ? "Create Card ISP successful!" : "Create Card ISP failed!");
  if (log && !ok && !why.empty()) log("Card ISP: " + why);
  message = ok ? "Success to Create Card ISP !" : "Fail to Create Card ISP !";
  return ok;
}

}  // namespace kiv::cardisp
