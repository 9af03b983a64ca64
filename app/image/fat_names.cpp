#include "app/image/fat_names.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "app/image/folder_walker.h"
#include "common/device_text.h"
#include "common/pc_path.h"
#include "fat/name_codec.h"

namespace kiv::image {
namespace {

// FAT compares names without regard to ASCII case: the key under which a volume
// path is unique.
std::string FoldedName(std::string volumePath) {
  for (char& c : volumePath) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return volumePath;
}

std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7F) return std::string("'") + c + "'";
  char hex[32];
  std::snprintf(hex, sizeof hex, "the control character 0x%02X", byte);
  return hex;
}

}  // namespace

std::string FatNameFault(const std::string& pcName) {
  std::string name;
  if (!ToDeviceTextExactly(pcName, &name)) {
    return "the name is not valid " + PcCharset() + " text (the locale's character set)";
  }
  std::size_t at = 0;
  switch (fat::CheckLongName(name, &at)) {
    case fat::NameChange::none: return {};
    case fat::NameChange::forbiddenChar: return "the name holds " + Shown(name[at]) + ", which a FAT name cannot hold";
    case fat::NameChange::trailingDotOrSpace: {
      std::string kept = pcName;
      while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
      return "a FAT name cannot end in a dot or a space" +
             (kept.empty() ? std::string() : ": it would be stored as '" + kept + "'");
    }
    case fat::NameChange::tooLong: return "the name is longer than a FAT name can be (255 UTF-16 characters)";
    case fat::NameChange::malformed: break;
  }
  return "the name cannot be a FAT name";
}

std::vector<FatNameProblem> CheckFatFolder(const std::string& folder, const std::string& root,
                                           uint32_t rootEntries) {
  std::vector<FatNameProblem> out;
  FolderWalker walker;
  if (!walker.start(folder)) return out;
  const char separator = root.empty() ? '\\' : root.back();
  std::map<std::string, std::string> taken;  // folded volume path -> the PC path that has it
  uint64_t rootUsed = 0, rootNames = 0;
  FolderWalker::Entry e;
  while (walker.next(e)) {
    std::string rel = e.path.substr(std::min(folder.size(), e.path.size()));
    while (!rel.empty() && IsPcSeparator(rel.front())) rel.erase(rel.begin());
    const std::string name = BaseName(e.path);
    const bool top = std::none_of(rel.begin(), rel.end(), IsPcSeparator);
    if (top) {
      std::string deviceName;
      ToDeviceTextExactly(name, &deviceName);
      rootUsed += fat::NameEntries(deviceName);
      ++rootNames;
    }
    if (std::string fault = FatNameFault(name); !fault.empty()) {
      out.push_back({FatNameProblem::badName, e.path, e.path + ": " + fault});
      continue;
    }
    std::string volumePath = root + rel;
    for (std::size_t i = root.size(); i < volumePath.size(); ++i) {
      if (IsPcSeparator(volumePath[i])) volumePath[i] = separator;
    }
    const std::string device = ToDeviceText(volumePath);
    if (device.empty()) {
      out.push_back({FatNameProblem::longPath, e.path, "the volume path of " + e.path + " takes more than 260 bytes"});
    } else if (auto [it, fresh] = taken.emplace(FoldedName(device), e.path); !fresh) {
      out.push_back({FatNameProblem::sameName, e.path,
                     e.path + " and " + it->second + " are one name on the FAT volume (" + device + ")"});
    }
  }
  if (rootEntries > 0 && rootUsed > rootEntries) {
    out.push_back({FatNameProblem::rootFull, folder,
                   folder + ": its " + std::to_string(rootNames) + " names need " + std::to_string(rootUsed) +
                       " directory entries in the root folder of the FAT volume (a long name takes one per 13 "
                       "characters and one more), which holds " +
                       std::to_string(rootEntries)});
  }
  return out;
}

std::vector<FatNameProblem> CheckFatPath(const std::string& pcPath, const std::string& devicePath) {
  std::vector<FatNameProblem> out;
  std::size_t begin = devicePath.size() >= 2 && devicePath[1] == ':' ? 2 : 0;
  while (begin < devicePath.size()) {
    std::size_t end = devicePath.find('\\', begin);
    if (end == std::string::npos) end = devicePath.size();
    const std::string part = devicePath.substr(begin, end - begin);
    if (std::string fault = part.empty() ? std::string() : FatNameFault(part); !fault.empty()) {
      out.push_back({FatNameProblem::badName, pcPath, pcPath + " (" + devicePath + "): " + fault});
    }
    begin = end + 1;
  }
  if (out.empty() && ToDeviceText(devicePath).empty()) {
    out.push_back({FatNameProblem::longPath, pcPath, "the volume path of " + pcPath + " takes more than 260 bytes"});
  }
  return out;
}

}  // namespace kiv::image
