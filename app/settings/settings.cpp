#include "app/settings/settings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/settings/program_folder.h"
#include "app/settings/result_codes.h"
#include "common/ini.h"
#include "common/platform/host.h"

namespace kiv {
namespace {

using ini::Profile;

constexpr uint32_t kPathChars = 260;
constexpr uint32_t kPlatformNameChars = 32;
constexpr uint32_t kUserFolderBytes = 1300;

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

std::vector<std::string> CheckSettings(const SettingsRecord& r, const std::string& path) {
  std::vector<std::string> problems;
  auto add = [&](const char* key, uint32_t value, const char* why) {
    problems.push_back(path + ": " + key + "=" + std::to_string(value) + ": " + why);
  };
  if (r.dnBlkSize == 0) add("Main/DnBlk_Size", 0, "files cannot be written to a device in chunks of 0 bytes");
  if (r.blockSize == 0 || r.blockSize % 512 != 0) {
    add("RsvSetting/SectBlkDefSize", r.blockSize, "the NAND block size must be a non-zero multiple of 512");
  }
  for (std::size_t k = 0; k < r.sizeClasses.size(); ++k) {
    const uint32_t c = r.sizeClasses[k].clustSize;
    if (c % 512 != 0) {
      std::string key = "RsvSetting/ClustSize" + std::to_string(k);
      add(key.c_str(), c, "a cluster size must be a multiple of 512");
    }
  }
  return problems;
}

std::string ExecutableFolder() {
  const std::string path = platform::ExecutablePath();
  return path.empty() ? "." : FolderOf(path);
}

void SettingsReader::setPaths(SettingsRecord* record, const std::string& programFolder) {
  record_ = record;
  folder_ = programFolder;
  if (!sharedSet_) shared_ = InstalledSampleFolder(ExecutableFolder());
  settingsPath_ = JoinPath(folder_, kSettingsName);
  travoxPath_ = programFile(kTravoxName);
}

void SettingsReader::setSharedFolder(const std::string& folder) {
  shared_ = folder;
  sharedSet_ = true;
  travoxPath_ = programFile(kTravoxName);
}

std::string SettingsReader::programFile(const std::string& name) const {
  const std::string own = JoinPath(folder_, name);
  // Only a plain name is looked for in the shared folder: never a path out of it.
  if (name.empty() || shared_.empty() || folder_.empty() || name.find_first_of("/\\") != std::string::npos ||
      name == "." || name == "..") {
    return own;
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(own, ec))) return own;  // its own, even unreadable
  const std::string shared = JoinPath(shared_, name);
  return std::filesystem::is_regular_file(shared, ec) ? shared : own;
}

uint32_t SettingsReader::readInt(const void* profile, const char* section, const char* key,
                                 uint32_t def) {
  uint32_t v = static_cast<const Profile*>(profile)->getInt(section, key, static_cast<int32_t>(def));
  if (observer_) observer_(std::string(section) + "/" + key + "=" + std::to_string(v));
  return v;
}

std::string SettingsReader::readString(const void* profile, const char* section, const char* key,
                                       const char* def, uint32_t size) {
  std::string v = static_cast<const Profile*>(profile)->getText(section, key, def, size);
  if (observer_) observer_(std::string(section) + "/" + key + "=" + v);
  return v;
}

int SettingsReader::readRsvSettings() {
  Profile p;
  fileStatus_ = p.load(settingsPath_);  // missing or unreadable: every key takes its default
  SettingsRecord& r = *record_;
  r.rsvName = readString(&p, "RsvSetting", "RsvName", "", kPathChars);
  r.workingPath = readString(&p, "RsvSetting", "WorkingPath", "", kPathChars);
  if (!r.workingPath.empty() && r.workingPath.back() == ':') r.workingPath += '\\';  // bare drive
  r.fwPath = readString(&p, "RsvSetting", "F/W Name", "", kPathChars);
  for (int k = 0; k < 7; ++k) {
    char key[32];
    SizeClass& c = r.sizeClasses[static_cast<std::size_t>(k)];
    std::snprintf(key, sizeof key, "MaxMegaByte%d", k);
    c.maxMegaByte = readInt(&p, "RsvSetting", key, 8);
    std::snprintf(key, sizeof key, "RsvSectSize%d", k);
    c.sectSize = readInt(&p, "RsvSetting", key, 0x8000);
    std::snprintf(key, sizeof key, "ClustSize%d", k);
    c.clustSize = readInt(&p, "RsvSetting", key, 0x2000);
  }
  r.swapBlocks = readInt(&p, "RsvSetting", "Rsv_Swap_Blk", 3);
  r.blockSize = readInt(&p, "RsvSetting", "SectBlkDefSize", 0x20000);
  r.minFwKByte = readInt(&p, "RsvSetting", "MinFWKByte", 4096);
  r.minPartitionSize = readInt(&p, "RsvSetting", "MinPartionSize", 0x100000);
  return KIV_SUCCESS;
}

int SettingsReader::readMainSettings() {
  Profile p;
  fileStatus_ = p.load(settingsPath_);
  if (fileStatus_ == ini::LoadStatus::not_found) return KIV_SETTING_FILE_NOT_EXIST_ERROR;
  SettingsRecord& r = *record_;
  r.platform = readInt(&p, "Platform", "platform_type", 0);
  r.coreAddr = readInt(&p, "Main", "ulCoreAddr", 0);
  r.srFlag = readInt(&p, "Main", "sr_flag", 0);
  r.ispName1 = readString(&p, "Main", "srISPName", "", kPathChars);
  r.ispPath1 = programFile(r.ispName1);
  r.ispName2 = readString(&p, "Main", "nsrIspName", "", kPathChars);
  r.ispPath2 = programFile(r.ispName2);
  r.nandType = readInt(&p, "Main", "NandType", 0);
  r.nandErase = readInt(&p, "Main", "NandErase", 0);
  r.dnBlkSize = readInt(&p, "Main", "DnBlk_Size", 0);
  r.fwSizeLimit = readInt(&p, "Main", "FwSize_limit", 0);
  r.aSize = readInt(&p, "AllocOpt", "ADefSize", 0);
  r.bSize = readInt(&p, "AllocOpt", "BDefSize", 0);
  r.allocOpt = readInt(&p, "AllocOpt", "AllocOpt", 0);
  r.ispMode = readInt(&p, "UI_flag", "ISP_Mode", 0);
  r.readVerify = readInt(&p, "UI_flag", "ReadVerify", 0);
  r.autoPowerOff = readInt(&p, "UI_flag", "AutoPowerOff", 0);
  r.fwReadVerify = readInt(&p, "UI_flag", "FW_RdVerify", 0);
  r.cardIspFwPath = readString(&p, "UI_flag", "FWbin0Path", "", kPathChars);
  r.readVerifyName = readString(&p, "UI_flag", "ReadVerifyName", "", kPathChars);
  r.defaultFwName = readString(&p, "UI_flag", "DefaultFwName", "", kPathChars);
  r.dskImgMode = readInt(&p, "UI_flag", "DskImgMode", 0);
  r.createUserFolders = readInt(&p, "UI_flag", "CstmFldCrtFlg", 0);
  r.fastVerify = readInt(&p, "UI_flag", "FastVerify", 0);
  r.userFolders.fill('\0');
  r.userFoldersLength = p.getSection("user folder", r.userFolders.data(), kUserFolderBytes);
  if (observer_) {
    for (const char* e = r.userFolders.data(); *e; e += std::strlen(e) + 1) observer_(std::string("user folder/") + e);
  }
  return KIV_SUCCESS;
}

int SettingsReader::readPlatformMap() {
  Profile p;
  p.load(settingsPath_);
  char key[32];
  std::snprintf(key, sizeof key, "platform%d", static_cast<int32_t>(record_->platform));
  record_->ispName1 = readString(&p, "IspMapTbl", key, "platform0", kPlatformNameChars);
  record_->ispPath1 = programFile(record_->ispName1);
  return KIV_SUCCESS;
}

bool SettingsReader::writeBack() {
  const SettingsRecord& r = *record_;
  const std::string& f = settingsPath_;
  bool ok = ini::WritePrivateProfileString("RsvSetting", "WorkingPath", r.workingPath.c_str(), f);
  ok = ini::WritePrivateProfileString("RsvSetting", "F/W Name", r.fwPath.c_str(), f) && ok;
  ok = ini::WritePrivateProfileString("AllocOpt", "ADefSize", Hex(r.aSize).c_str(), f) && ok;
  ok = ini::WritePrivateProfileString("AllocOpt", "BDefSize", Hex(r.bSize).c_str(), f) && ok;
  ok = ini::WritePrivateProfileString("UI_flag", "ReadVerify", Hex(r.readVerify).c_str(), f) && ok;
  // Our own key: written once it is in use, so a family's file gains nothing until then.
  if (r.fastVerify != 0 || ini::GetPrivateProfileInt("UI_flag", "FastVerify", -1, f) != static_cast<uint32_t>(-1)) {
    ok = ini::WritePrivateProfileString("UI_flag", "FastVerify", Hex(r.fastVerify).c_str(), f) && ok;
  }
  ok = ini::WritePrivateProfileString("UI_flag", "ISP_Mode", Hex(r.ispMode).c_str(), f) && ok;
  ok = ini::WritePrivateProfileString("UI_flag", "DskImgMode", Hex(r.dskImgMode).c_str(), f) && ok;
  ok = ini::WritePrivateProfileString("Platform", "platform_type", Hex(r.platform).c_str(), f) && ok;
  return ok;
}

bool SettingsReader::writeBlockSize(uint32_t blockSize) {
  record_->blockSize = blockSize;
  return ini::WritePrivateProfileString("RsvSetting", "SectBlkDefSize", Hex(blockSize).c_str(),
                                        settingsPath_);
}

std::vector<std::string> UserFolders(const SettingsRecord& record) {
  std::vector<std::string> out;
  const uint32_t length =
      std::min<uint32_t>(record.userFoldersLength, static_cast<uint32_t>(record.userFolders.size()));
  for (uint32_t off = 0; off < length;) {
    const char* entry = record.userFolders.data() + off;
    const std::size_t n = strnlen(entry, length - off);
    if (n == 0) break;
    std::string text(entry, n);
    const std::size_t eq = text.find('=');
    out.push_back(eq == std::string::npos ? text : text.substr(eq + 1));
    off += static_cast<uint32_t>(n) + 1;
  }
  return out;
}

}  // namespace kiv
