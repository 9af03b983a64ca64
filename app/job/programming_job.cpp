#include "app/job/programming_job.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/devices/device_manager.h"
#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/settings/result_codes.h"
#include "common/le.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// A PC folder without its trailing slashes ("/" stays).
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

constexpr uint32_t kRsvHeaderBytes = 512;
constexpr uint32_t kSizeCheckReserve = 0x10000;
constexpr uint32_t kDirEntryBytes = 64;

// The entries of a PC folder, sorted by name so that every run walks the same order.
std::vector<fs::directory_entry> SortedEntries(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

uint64_t RoundUp(uint64_t n, uint64_t unit) { return unit == 0 ? n : (n + unit - 1) / unit * unit; }

// Bytes a folder's content needs on a volume with clusters of c bytes.
uint64_t NeededBytes(const std::string& folder, uint64_t c) {
  uint64_t need = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : SortedEntries(folder)) {
    if (e.is_directory(ec)) {
      uint64_t count = 2;  // "." and ".."
      for (auto it = fs::directory_iterator(e.path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
      }
      need += RoundUp(kDirEntryBytes * count, c) + NeededBytes(e.path().string(), c);
    } else {
      uint64_t size = e.file_size(ec);
      need += RoundUp(ec ? 0 : size, c);
    }
  }
  return need;
}

uint64_t FileSizeOr(const std::string& path, uint64_t fallback) {
  std::error_code ec;
  uint64_t n = fs::file_size(path, ec);
  return ec ? fallback : n;
}

}  // namespace

int32_t ImageKey(char* buffer, std::size_t size) {
  if (!buffer || size < kImageKeyLength) return -1;
  std::memcpy(buffer, kImageKey, kImageKeyLength);
  if (size > kImageKeyLength) buffer[kImageKeyLength] = '\0';
  return static_cast<int32_t>(kImageKeyLength);
}

uint32_t SizeCheckSectorsPerCluster(uint32_t sectors) {
  static constexpr std::pair<uint32_t, uint32_t> kTable[] = {
      {4085, 1}, {8170, 2}, {16340, 4}, {32680, 8}, {65360, 16}, {130720, 32}, {261440, 64}};
  for (const auto& [bound, spc] : kTable) {
    if (sectors <= bound) return spc;
  }
  return 0;
}

ProgrammingJob::ProgrammingJob(const JobFrontEnd& page, SettingsRecord* settings) : page_(page), settings_(settings) {
  if (page_.valid() && settings_) SetIdleFlag(1);
}

ProgrammingJob::~ProgrammingJob() = default;

void ProgrammingJob::setTreeFillers(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree) {
  workTree_ = workTree;
  rsvTree_ = rsvTree;
}

void ProgrammingJob::setLearntDevices(const DeviceList& devices) { learnt_ = devices; }

void ProgrammingJob::prepareRun() {
  for (auto& s : stop_) s.store(false);
  for (auto& b : sent_) b.store(0);
  for (auto& b : received_) b.store(0);
  takeInputs();
}

void ProgrammingJob::takeInputs() {
  auto in = std::make_shared<RunInputs>();
  if (settings_) {
    if (settings_->modeBlock) in->mode = *settings_->modeBlock;
    in->selection = settings_->partialList;
  }
  std::lock_guard<std::mutex> lock(mu_);
  inputs_ = std::move(in);
}

std::shared_ptr<const ProgrammingJob::RunInputs> ProgrammingJob::inputs() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!inputs_) {
    // A run without prepareRun(): the first run takes the copy for all.
    auto in = std::make_shared<RunInputs>();
    if (settings_) {
      if (settings_->modeBlock) in->mode = *settings_->modeBlock;
      in->selection = settings_->partialList;
    }
    inputs_ = std::move(in);
  }
  return inputs_;
}

uint64_t ProgrammingJob::bytesSent(uint32_t deviceIndex) const {
  return deviceIndex < sent_.size() ? sent_[deviceIndex].load(std::memory_order_relaxed) : 0;
}

uint64_t ProgrammingJob::bytesReceived(uint32_t deviceIndex) const {
  return deviceIndex < received_.size() ? received_[deviceIndex].load(std::memory_order_relaxed) : 0;
}

void ProgrammingJob::requestStop(uint32_t deviceIndex) {
  if (deviceIndex < stop_.size()) stop_[deviceIndex].store(true);
}

uint32_t ProgrammingJob::stepsPerDevice() const {
  if (!settings_ || !settings_->modeBlock) return 1;
  const ModeBlock& mb = *settings_->modeBlock;
  const uint32_t v = mb.readVerify ? 2 : 1;
  switch (mb.mode) {
    case kModeProgramAll: return v * (CountResourceEntries(settings_->workingPath) + 1) + 4;
    case kModeFwPartialRsv: return v * (static_cast<uint32_t>(settings_->partialList.size()) + 1) + 2;
    case kModeFwOnly: return v + 1;
    case kModeRsvOnly: return v * CountResourceEntries(settings_->workingPath) + 2;
    case kModeImages: return 3 * v + 4;
    default: return 1;
  }
}

// ---- checks ----

int32_t ProgrammingJob::inputCheck(bool firmwareToo) const {
  if (!settings_) return KIV_RAW_DATA_ILLEGAL;
  const SettingsRecord& s = *settings_;
  std::error_code ec;
  if (s.workingPath.empty() || !fs::is_directory(s.workingPath, ec)) return KIV_WORK_PATH_ILLEGAL;
  if (!firmwareToo) return KIV_SUCCESS;
  if (s.fwPath.empty() || !fs::is_regular_file(s.fwPath, ec)) return KIV_FW_PATH_ILLEGAL;
  const std::size_t slash = s.fwPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : slash == 0 ? "/" : s.fwPath.substr(0, slash);
  if (folder != StripSlash(s.workingPath)) return KIV_FW_PATH_ILLEGAL;
  if (FileSizeOr(s.fwPath, 0) > uint64_t{s.fwSizeLimit} * 1024) return KIV_FW_SIZE_OVER_RANGE;
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::ispCheck(uint32_t device, uint32_t* bootMethod) {
  const std::string& core = settings_->srFlag ? settings_->ispPath1 : settings_->ispPath2;
  std::error_code ec;
  if (core.empty() || !fs::is_regular_file(core, ec)) return KIV_ISP_PATH_ILLEGAL;
  *bootMethod = 0;
  begin(device, "Check ISP core");
  if (KivChcekIspCon(core.c_str(), nullptr, settings_->coreAddr, bootMethod, device) != TRAVOX_OK) {
    end(device, "Check ISP core", Outcome::fail, "Check ISP core -- FAIL --");
    return KIV_CHECK_ISP_STATUS_ERROR;
  }
  end(device, "Check ISP core", Outcome::success, "Check ISP core -- SUCCESS --");
  step(device);
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::sizeCheck() {
  const SettingsRecord& s = *settings_;
  const uint32_t sectorBytes = s.bytesPerSector ? s.bytesPerSector : 512;
  for (const fs::directory_entry& e : SortedEntries(s.workingPath)) {
    std::error_code ec;
    const std::string name = UpperAscii(e.path().filename().string());
    if ((name != "A" && name != "B") || !e.is_directory(ec)) continue;
    const uint64_t limit = name == "A" ? s.aSize : s.bSize;
    const uint32_t spc = SizeCheckSectorsPerCluster(static_cast<uint32_t>(limit / sectorBytes));
    if (spc == 0) return KIV_RES_SIZE_BIGGER_ERROR;
    const uint64_t cluster = uint64_t{spc} * sectorBytes;
    const uint64_t need = RoundUp(kSizeCheckReserve + NeededBytes(e.path().string(), cluster), s.blockSize);
    if (limit < need) return KIV_RES_SIZE_BIGGER_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::rsvHeaderCheck(uint32_t device) {
  uint8_t header[kRsvHeaderBytes] = {};
  if (KivRsvaHeaderGet(header, kRsvHeaderBytes, device) != TRAVOX_OK) return KIV_GET_RSV_HEADER_ERROR;
  const bool valid = std::memcmp(header, "NAND RSV", 8) == 0 && LoadLe16(header + 8) == 0xBEEF &&
                     static_cast<uint16_t>(LoadLe16(header + 12) + LoadLe16(header + 14)) == 0;
  return valid ? KIV_SUCCESS : KIV_RSV_HEADER_PARSE_ERROR;
}

int32_t ProgrammingJob::firmwareStep(uint32_t device) {
  int32_t rc = rsvHeaderCheck(device);
  if (rc != KIV_SUCCESS) return rc;
  begin(device, "Update Fw");
  if (KivNandFwProgram(settings_->fwPath.c_str(), device) != TRAVOX_OK) {
    end(device, "Update Fw", Outcome::fail);
    return KIV_FW_PROGRAM_ERROR;
  }
  addSent(device, FileSizeOr(settings_->fwPath, 0));
  if (NandRsvMount(device) != TRAVOX_OK) {
    end(device, "Update Fw", Outcome::fail);
    return KIV_VFS_MOUNT_ERROR;
  }
  end(device, "Update Fw", Outcome::success);
  step(device);
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::ended(uint32_t device, int32_t code, const std::string& title, const char* failText) const {
  if (code != KIV_SUCCESS) {
    end(device, title, Outcome::fail, failText ? std::string(failText) : title + " -- FAIL --");
  } else {
    end(device, title, Outcome::success, title + " -- SUCCESS --");
  }
  return code;
}

// ---- modes ----

int32_t ProgrammingJob::formatFlash(uint32_t mode, uint32_t device) {
  NandRsvUnMount(device);
  if (KivNandTotalErase(settings_->nandErase, device) != TRAVOX_OK) return KIV_NAND_ERASE_ERROR;
  uint32_t a = settings_->aSize, b = settings_->bSize;
  if (mode == kModeImages) {
    a = static_cast<uint32_t>(FileSizeOr(PcJoin(settings_->workingPath, "AIMG"), 0));
    b = static_cast<uint32_t>(FileSizeOr(PcJoin(settings_->workingPath, "BIMG"), 0));
  }
  if (KivRsvAllocate(a, b, settings_->allocOpt, device) != TRAVOX_OK) return KIV_NAND_RSV_ALLOC_ERROR;
  if (mode == kModeProgramAll || mode == kModeImages || mode == kModeRealloc) {
    if (KivNandFormat(device) != TRAVOX_OK) return KIV_VFS_FORMAT_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::programAll(uint32_t mode, uint32_t device) {
  const SettingsRecord& s = *settings_;
  begin(device, "Judge burn size");
  if (mode != kModeImages) {
    int32_t rc = sizeCheck();
    if (rc != KIV_SUCCESS) {
      end(device, "Judge burn size", Outcome::fail,
          "Judge burn size -- FAIL -- RSV Size = " + std::to_string(static_cast<int32_t>(s.aSize)));
      return rc;
    }
  }
  end(device, "Judge burn size", Outcome::success, "Judge burn size -- SUCCESS --");
  step(device);
  begin(device, "Format Flash");
  int32_t rc = ended(device, formatFlash(mode, device), "Format Flash");
  if (rc != KIV_SUCCESS) return rc;
  step(device);
  rc = firmwareStep(device);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update RSV");
  begin(device, "Update RSV");
  rc = updateRsv(mode, device);
  end(device, "Update RSV", rc == KIV_SUCCESS ? Outcome::success : Outcome::fail);
  return rc;
}

int32_t ProgrammingJob::updateRsv(uint32_t mode, uint32_t device) {
  const SettingsRecord& s = *settings_;
  int32_t rc = KIV_SUCCESS;
  if (mode == kModeImages) {
    NandRsvUnMount(device);
    char key[kImageKeyBuffer] = {};
    const int32_t keyLength = ImageKey(key, sizeof key);
    const char* images[] = {"AIMG", "BIMG"};
    for (uint32_t i = 0; i < 2; ++i) {
      const std::string path = PcJoin(s.workingPath, images[i]);
      std::error_code ec;
      if (fs::exists(path, ec)) {
        if (KivRSVUpdateTurbo(i, path.c_str(), key, keyLength, device) != TRAVOX_OK) return KIV_ERR_DNLOAD_IMG;
        addSent(device, FileSizeOr(path, 0));
      }
      step(device);
    }
    if (s.createUserFolders && userFolders(device) != KIV_SUCCESS) return KIV_ERR_CRT_CSTM_FLD;
    if (NandRsvMount(device) != TRAVOX_OK) return KIV_VFS_MOUNT_ERROR;
  } else {
    rc = folderCopy(device);
    if (rc != KIV_SUCCESS) return rc;
  }
  if (s.fwReadVerify && firmwareReadBackCheck(device) != KIV_SUCCESS) return KIV_READ_DIFFERENT_ERROR;
  if (s.createUserFolders && mode == kModeProgramAll && userFolders(device) != KIV_SUCCESS) {
    return KIV_ERR_CRT_CSTM_FLD;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::folderCopy(uint32_t device) {
  DeviceWriter writer(*settings_, page_, rsvTree_, device, stopFlag(device), sentOf(device));
  for (const fs::directory_entry& e : SortedEntries(settings_->workingPath)) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || (UpperAscii(name) != "A" && UpperAscii(name) != "B")) continue;
    std::string drive;
    if (!ToDevicePath(name + ":", &drive) || ChangeCurrentDirectory(drive.c_str(), device) != TRAVOX_OK) {
      return KIV_CHANGE_VFS_FOLDER_ERROR;
    }
    if (CountEntries(e.path().string()) == 0) continue;
    int32_t rc = writer.writeTree(e.path().string(), name + ":");
    if (rc != KIV_SUCCESS) return rc;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::userFolders(uint32_t device) {
  int rc = NandCstmMount(device);
  if (rc != TRAVOX_OK) return rc;
  const SettingsRecord& s = *settings_;
  const uint32_t length = std::min<uint32_t>(s.userFoldersLength, static_cast<uint32_t>(s.userFolders.size()));
  for (uint32_t off = 0; off < length;) {
    const char* entry = s.userFolders.data() + off;
    const std::size_t n = strnlen(entry, length - off);
    if (n == 0) break;
    // Entries are "name=folder": the folder is what the device gets.
    std::string text(entry, n);
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) text = text.substr(eq + 1);
    std::string deviceText;
    if (!ToDevicePath(text, &deviceText)) return KIV_ERR_FILE_PATH;
    rc = CreateDirctoryResourceFile(deviceText.c_str(), device);
    if (rc != TRAVOX_OK) return rc;
    off += static_cast<uint32_t>(n) + 1;
  }
  return NandCstmUnmount(device);
}

int32_t ProgrammingJob::fwPartialRsv(uint32_t device, const RunInputs& in) {
  int32_t rc = rsvHeaderCheck(device);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update partial RSV ...");
  begin(device, "Update partial RSV");
  DeviceWriter writer(*settings_, page_, rsvTree_, device, stopFlag(device), sentOf(device));
  rc = writer.writeSelection(in.selection, "", kOverwrite, nullptr);
  end(device, "Update partial RSV", rc == KIV_SUCCESS ? Outcome::success : Outcome::fail);
  if (rc != KIV_SUCCESS) return rc;
  line(device, "Update Fw...");
  rc = firmwareStep(device);
  if (rc != KIV_SUCCESS) return rc;
  step(device);
  if (settings_->fwReadVerify) {
    if ((rc = NandRsvUnMount(device)) != TRAVOX_OK) return rc;
    if ((rc = NandRsvMount(device)) != TRAVOX_OK) return rc;
    if (firmwareReadBackCheck(device) != KIV_SUCCESS) return KIV_READ_DIFFERENT_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::refreshRsvTree(uint32_t device, bool sendRepaint) {
  if (!rsvTree_) return KIV_SUCCESS;
  rsvTree_->clearDrives();
  int32_t rc = rsvTree_->fill("A:\\", device);
  if (rc == KIV_SUCCESS) rc = rsvTree_->fill("B:\\", device);
  if (rc != KIV_SUCCESS) return rc;
  if (sendRepaint) {
    page_.send([](JobPage& p) { p.rsvTreeFilled(); });
  } else {
    page_.post([](JobPage& p) { p.rsvTreeFilled(); });
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::run(uint32_t device) {
  if (device >= kMaxDeviceIndex) return KIV_ERR_UNDEFINED_DEVICE;
  int32_t rc = inputCheck(true);
  if (rc != KIV_SUCCESS) return rc;
  uint32_t boot = 0;
  rc = ispCheck(device, &boot);
  if (rc != KIV_SUCCESS) return rc;
  const std::shared_ptr<const RunInputs> in = inputs();
  const uint32_t mode = in->mode.mode;
  if (boot != kBootCoreRunning && mode != kModeProgramAll && mode != kModeImages) {
    rc = NandRsvMount(device);
    if (rc != TRAVOX_OK) return rc;
  }
  // A mode that is one step of the run: its start, then its end by its code.
  auto whole = [&](const char* title, const char* failText, auto&& body) {
    begin(device, title);
    return ended(device, body(), title, failText);
  };
  switch (mode) {
    case kModeProgramAll:
    case kModeImages:
      rc = whole("Program All", nullptr, [&] { return programAll(mode, device); });
      break;
    case kModeFwPartialRsv:
      rc = whole("F/W + Partial RSV", nullptr, [&] { return fwPartialRsv(device, *in); });
      break;
    case kModeFwOnly:
      rc = whole("F/W Only", nullptr, [&] { return firmwareStep(device); });
      break;
    case kModeRsvOnly:
      begin(device, "Judge burn size");
      rc = sizeCheck();
      if (rc != KIV_SUCCESS) {
        end(device, "Judge burn size", Outcome::fail,
            "Judge burn size -- FAIL -- RSV Size = " + std::to_string(static_cast<int32_t>(settings_->aSize)));
        break;
      }
      end(device, "Judge burn size", Outcome::success, "Judge burn size -- SUCCESS --");
      step(device);
      rc = whole("RSV Only", nullptr, [&] { return folderCopy(device); });
      break;
    case kModeMountRsv:
      rc = whole("Mount Rsv Vfs", "Mount Rsv Vfs --FAIL --", [&] { return NandRsvMount(device); });
      break;
    case kModeUnmountRsv:
      rc = whole("Unmount Rsv Vfs", "Unmount Rsv Vfs --FAIL --", [&] { return NandRsvUnMount(device); });
      break;
    case kModeIspVersion: {
      uint8_t version[8] = {};
      if (Kiv_ISPVersionGet(version, device) != TRAVOX_OK) {
        rc = KIV_ERR_ISP_INFO_GET;
        break;
      }
      line(device, "ISP VER:  " + std::to_string(LoadLe32(version + 4)) + "." + std::to_string(LoadLe32(version)) + "!");
      break;
    }
    case kModeRealloc:
      rc = programAll(mode, device);
      break;
    default:
      break;
  }
  if (rc != KIV_SUCCESS) return rc;
  if (in->mode.readVerify) {
    line(device, "Read Verify...");
    begin(device, "Read Verify");
    rc = ended(device, readVerify(mode, device), "Read Verify");
    if (rc != KIV_SUCCESS) return rc;
  }
  if (device == 0 && mode != kModeFwOnly && mode != kModeIspVersion && rsvTree_) {
    line(device, "Update Rsv Tree... ");
    begin(device, "Update Rsv Tree");
    line(device, "Please wait ...");
    const int32_t tree = refreshRsvTree(device, true);
    end(device, "Update Rsv Tree", tree == KIV_SUCCESS ? Outcome::success : Outcome::fail);
    step(device);
  }
  return KIV_SUCCESS;
}

// ---- read verify ----

std::string ProgrammingJob::tempFolderName(uint32_t device) const {
  uint8_t raw[kDeviceNameSize] = {};
  uint32_t number = kNoDevice;
  if (Sys_GetDevNmESCById(static_cast<int32_t>(device), raw)) {
    DeviceName name;
    std::copy(std::begin(raw), std::end(raw), name.begin());
    number = learnt_.find(name);
  }
  if (number == kNoDevice) return "TempIndex" + std::to_string(device);
  return "Temp" + std::to_string(number);
}

void ProgrammingJob::addDifference(uint32_t device, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device < differences_.size()) differences_[device].push_back(name.substr(0, 259));
}

void ProgrammingJob::clearDifferences(uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  if (device < differences_.size()) differences_[device].clear();
}

VerifyErrorList ProgrammingJob::takeDifferences(uint32_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  VerifyErrorList out;
  if (device < differences_.size()) out.swap(differences_[device]);
  return out;
}

int32_t ProgrammingJob::firmwareCompare(uint32_t device, bool* different) {
  const fs::path fw(settings_->fwPath);
  const std::string folder = PcJoin(fw.parent_path().string(), tempFolderName(device));
  const std::string readPath = PcJoin(folder, fw.filename().string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return KIV_PC_CREATE_FOLDER_ERROR;
  if (KivNandFwRead(readPath.c_str(), device) != TRAVOX_OK) return KIV_READ_FW_ERROR;
  addReceived(device, FileSizeOr(readPath, 0));
  uint32_t offset = 0;
  if (CompareFiles(readPath.c_str(), settings_->fwPath.c_str(), false, &offset) != 0) {
    addDifference(device, fw.filename().string());
    *different = true;
  }
  step(device);
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::compareTrees(const std::string& pcFolder, const std::string& readFolder, uint32_t device) {
  int32_t result = KIV_SUCCESS;
  std::error_code ec;
  for (const fs::directory_entry& e : SortedEntries(pcFolder)) {
    const std::string name = e.path().filename().string();
    const std::string counterpart = PcJoin(readFolder, name);
    if (e.is_directory(ec)) {
      if (compareTrees(e.path().string(), counterpart, device) != KIV_SUCCESS) result = KIV_READ_DIFFERENT_ERROR;
    } else {
      uint32_t offset = 0;
      if (CompareFiles(counterpart.c_str(), e.path().c_str(), false, &offset) != 0) {
        addDifference(device, name);
        result = KIV_READ_DIFFERENT_ERROR;
      }
    }
  }
  return result;
}

int32_t ProgrammingJob::rsvFoldersCheck(uint32_t device, const std::string& temp, bool* different) {
  DeviceFetcher fetcher(page_, nullptr, device, stopFlag(device), receivedOf(device));
  for (const char* letter : {"A", "B"}) {
    const std::string readFolder = PcJoin(temp, letter);
    int32_t rc = fetcher.readBack(std::string(letter) + ":", readFolder);
    if (rc != KIV_SUCCESS) return rc;
    const std::string source = ResourceFolder(settings_->workingPath, letter);
    if (!source.empty() && compareTrees(source, readFolder, device) != KIV_SUCCESS) *different = true;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::imagesCompare(uint32_t device, const std::string& temp) {
  char key[kImageKeyBuffer] = {};
  const int32_t keyLength = ImageKey(key, sizeof key);
  const char* images[] = {"AIMG", "BIMG"};
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string source = PcJoin(settings_->workingPath, images[i]);
    std::error_code ec;
    if (fs::exists(source, ec)) {
      line(device, i == 0 ? "Get RSV A Image ..." : "Get RSV B Image ...");
      const std::string copy = PcJoin(temp, images[i]);
      if (KivRSVImgGet(i, copy.c_str(), key, keyLength, device) != TRAVOX_OK) return KIV_ERR_FAILED;
      addReceived(device, FileSizeOr(copy, 0));
      uint32_t offset = 0;
      if (CompareFiles(source.c_str(), copy.c_str(), false, &offset) != 0) {
        line(device, i == 0 ? "Disk A is different!" : "Disk B is different!");
      }
    }
    step(device);
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::partialCheck(uint32_t device, const std::string& temp, const RunInputs& in,
                                     bool* different) {
  DeviceFetcher fetcher(page_, nullptr, device, stopFlag(device), receivedOf(device));
  std::vector<std::pair<std::string, const SelectionEntry*>> fetched;
  for (const SelectionEntry& e : in.selection) {
    const std::string local = WorkingPcPath(temp, e.devicePath);
    std::string deviceText;
    if (local.empty() || !ToDevicePath(e.devicePath, &deviceText)) return KIV_ERR_FILE_PATH;
    std::error_code ec;
    fs::create_directories(fs::path(local).parent_path(), ec);
    if (ec) return KIV_PC_CREATE_FOLDER_ERROR;
    int32_t rc = fetcher.fetchFile(deviceText, local);
    if (rc != KIV_SUCCESS) return rc;
    fetched.emplace_back(local, &e);
  }
  for (const auto& [local, e] : fetched) {
    uint32_t offset = 0;
    if (CompareFiles(local.c_str(), e->pcPath.c_str(), false, &offset) != 0) {
      addDifference(device, e->name);
      *different = true;
    }
  }
  return firmwareCompare(device, different);
}

int32_t ProgrammingJob::readVerify(uint32_t mode, uint32_t device) {
  const std::string name = tempFolderName(device);
  const std::string temp = PcJoin(settings_->workingPath, name);
  int32_t rc = FreshFolder(temp);
  if (rc != KIV_SUCCESS) return rc;
  clearDifferences(device);
  bool different = false;
  const std::shared_ptr<const RunInputs> in = inputs();
  switch (mode) {
    case kModeFwPartialRsv:
      rc = partialCheck(device, temp, *in, &different);
      break;
    case kModeFwOnly:
      rc = firmwareCompare(device, &different);
      break;
    case kModeRsvOnly:
      rc = rsvFoldersCheck(device, temp, &different);
      break;
    case kModeProgramAll:
      rc = rsvFoldersCheck(device, temp, &different);
      if (rc == KIV_SUCCESS) rc = firmwareCompare(device, &different);
      break;
    case kModeImages:
      NandRsvUnMount(device);
      rc = imagesCompare(device, temp);
      if (rc == KIV_SUCCESS && NandRsvMount(device) != TRAVOX_OK) rc = KIV_VFS_MOUNT_ERROR;
      if (rc == KIV_SUCCESS) rc = firmwareCompare(device, &different);
      break;
    default:
      break;
  }
  if (rc != KIV_SUCCESS) return rc;
  if (different) {
    ReportVerifyErrors(device, takeDifferences(device));
    return KIV_READ_DIFFERENT_ERROR;
  }
  return KIV_SUCCESS;
}

int32_t ProgrammingJob::firmwareReadBackCheck(uint32_t device) {
  clearDifferences(device);
  bool different = false;
  int32_t rc = firmwareCompare(device, &different);
  if (rc != KIV_SUCCESS) return rc;
  if (different) {
    ReportVerifyErrors(device, takeDifferences(device));
    return KIV_READ_DIFFERENT_ERROR;
  }
  return KIV_SUCCESS;
}

}  // namespace kiv
