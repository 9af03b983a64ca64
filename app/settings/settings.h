// The settings record and its reader: Kiv_Setting.ini beside the program and the
// platform table. What the library is given comes from library_setup.h.
//
// Thread rule: the record is built, read and written back on the front end's
// thread; jobs only read it while they run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/pc_path.h"  // JoinPath

namespace kiv {

// Programming mode and read-verify flag of a programming run (see app/job/requests.h).
struct ModeBlock {
  uint32_t mode = 0;
  uint32_t readVerify = 0;  // 0 none, kVerifyFiles, kVerifyFast
};
// The read verify of a run: each file fetched and compared (every mode), or, for
// Program All only, images A and B read back whole and compared on the PC.
inline constexpr uint32_t kVerifyFiles = 1;
inline constexpr uint32_t kVerifyFast = 2;
// The read verify the settings ask for.
inline uint32_t VerifyOfSettings(uint32_t readVerify, uint32_t fastVerify) {
  return readVerify == 0 ? 0 : fastVerify ? kVerifyFast : kVerifyFiles;
}

// One file marked for a selective burn.
struct SelectionEntry {
  std::string pcPath;      // full PC path
  std::string devicePath;  // e.g. A:\MUSIC\SONG.MP3
  std::string name;        // the bare file name (the tree label)
};
// The marked files, newest first.
using SelectionList = std::list<SelectionEntry>;

struct SizeClass {
  uint32_t maxMegaByte = 8;     // largest image of the class, in MB
  uint32_t sectSize = 0x8000;   // initial byte count of the estimate
  uint32_t clustSize = 0x2000;  // cluster size in bytes
};

struct SettingsRecord {
  uint32_t coreAddr = 0;         // Main/ulCoreAddr
  uint32_t srFlag = 0;           // Main/sr_flag: non-zero selects the first ISP core
  std::string ispName1;          // Main/srISPName, then IspMapTbl
  std::string ispName2;          // Main/nsrIspName
  std::string ispPath1;          // program folder + first name
  std::string ispPath2;          // program folder + second name
  uint32_t nandType = 0;         // Main/NandType
  uint32_t nandErase = 0;        // Main/NandErase
  uint32_t dnBlkSize = 0;        // Main/DnBlk_Size
  uint32_t fwSizeLimit = 0;      // Main/FwSize_limit, KB
  uint32_t aSize = 0;            // AllocOpt/ADefSize, bytes
  uint32_t bSize = 0;            // AllocOpt/BDefSize, bytes
  uint32_t allocOpt = 0;         // AllocOpt/AllocOpt
  uint32_t platform = 0;         // Platform/platform_type
  uint32_t ispMode = 0;          // UI_flag/ISP_Mode
  uint32_t readVerify = 0;       // UI_flag/ReadVerify
  uint32_t autoPowerOff = 0;     // UI_flag/AutoPowerOff
  std::string readVerifyName;    // UI_flag/ReadVerifyName
  std::string defaultFwName;     // UI_flag/DefaultFwName
  std::string rsvName;           // RsvSetting/RsvName
  std::string workingPath;       // RsvSetting/WorkingPath
  std::string fwPath;            // RsvSetting/"F/W Name"
  uint32_t swapBlocks = 3;       // RsvSetting/Rsv_Swap_Blk
  uint32_t blockSize = 0x20000;  // RsvSetting/SectBlkDefSize
  uint32_t minFwKByte = 4096;    // RsvSetting/MinFWKByte
  uint32_t minPartitionSize = 0x100000;  // RsvSetting/MinPartionSize
  uint32_t dskImgMode = 0;       // UI_flag/DskImgMode
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerSector = 512;
  std::array<SizeClass, 7> sizeClasses{};
  uint32_t fwReadVerify = 0;     // UI_flag/FW_RdVerify
  std::string cardIspFwPath;     // UI_flag/FWbin0Path
  std::array<char, 1300> userFolders{};  // section "user folder", key=value\0...\0\0
  uint32_t userFoldersLength = 0;
  uint32_t createUserFolders = 0;  // UI_flag/CstmFldCrtFlg
  // UI_flag/FastVerify: non-zero makes the read verify of Program All the fast one
  // (images A and B read back whole and compared file by file on the PC).
  uint32_t fastVerify = 0;
};

// Reads and writes the record. Steps in the order of use; see each one.
class SettingsReader {
 public:
  static constexpr const char* kSettingsName = "Kiv_Setting.ini";
  static constexpr const char* kTravoxName = "TRAVOX.ini";

  // Called for every key as it is read, with "Section/Key=value" (integers in
  // decimal), and with "user folder/<entry>" for each entry of that section.
  using ReadObserver = std::function<void(const std::string& line)>;

  // The program folder's files named by the settings (TRAVOX.ini, the ISP cores)
  // that the folder lacks are taken from the shared folder: by default the sample
  // family installed with the program (InstalledSampleFolder), which upgrades
  // refresh, so a station's folder need hold only what it changes.
  void setPaths(SettingsRecord* record, const std::string& programFolder);
  void setSharedFolder(const std::string& folder);
  void setObserver(ReadObserver observer) { observer_ = std::move(observer); }

  int readRsvSettings();   // always reads (defaults when the file is missing); 0
  // KIV_SETTING_FILE_NOT_EXIST_ERROR when the file is missing. A file that is
  // there but cannot be read (over 16 MiB, a folder, a FIFO, no permission) is
  // read as the platform's calls read it, every key at its default, and gives 0;
  // fileStatus() then says why.
  int readMainSettings();
  int readPlatformMap();   // first ISP core name and path from "IspMapTbl"; 0

  // Writes the keys the front end owns, on close. false when a write failed.
  bool writeBack();
  // Stores a detected NAND block size at once.
  bool writeBlockSize(uint32_t blockSize);

  // How the settings file was found by the last read: ok, not_found, or why it
  // could not be read.
  ini::LoadStatus fileStatus() const { return fileStatus_; }

  const std::string& programFolder() const { return folder_; }
  const std::string& settingsPath() const { return settingsPath_; }
  const std::string& travoxPath() const { return travoxPath_; }

 private:
  uint32_t readInt(const void* profile, const char* section, const char* key, uint32_t def);
  std::string readString(const void* profile, const char* section, const char* key,
                         const char* def, uint32_t size);

  SettingsRecord* record_ = nullptr;
  // name in the program folder, else in the shared folder when only that has it.
  std::string programFile(const std::string& name) const;

  std::string folder_, settingsPath_, travoxPath_;
  std::string shared_;
  bool sharedSet_ = false;
  ReadObserver observer_;
  ini::LoadStatus fileStatus_ = ini::LoadStatus::not_found;
};

// Values that would make later work fail, each as "FILE: Section/Key=value: why".
std::vector<std::string> CheckSettings(const SettingsRecord& record, const std::string& settingsPath);

// The folders of the section "user folder" in their order: of each entry
// ("music=A:\MUSIC") the part after its "=" (the whole entry without one), as
// the PC's text. The list ends at the section's end or at an empty entry.
std::vector<std::string> UserFolders(const SettingsRecord& record);

// The folder of the running executable.
std::string ExecutableFolder();

// JoinPath (a folder and a name with the host separator) comes from common/pc_path.h.

}  // namespace kiv
