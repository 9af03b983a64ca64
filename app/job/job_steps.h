// The steps of the jobs, which both the programming job and the transfer job
// compose: the checks and the ISP core, the firmware, the reserved area and its
// folders, the disk images, read verify. One object serves every device of a
// run: it holds the run's inputs (the copy prepareRun() took), the stop flag and
// the byte counters of each device, and the read-verify differences. A step
// reports its start and end as events through the report channel, with the log
// lines the system has always written; questions go to the owning page.
//
// Thread rule: built, configured (setTreeFillers, setLearntDevices, prepareRun)
// and destroyed on the front end's thread while no run goes on; the steps run on
// worker threads, concurrently for different device indices; requestStop() from
// the front end's thread. The settings record is only read by the steps; the
// selection list and the mode block are read from the copy that prepareRun()
// (or, without one, the first run) took, so changes during a run do not reach it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/devices/device_list.h"
#include "app/devices/report_channel.h"
#include "app/job/front_end.h"
#include "app/job/image_key.h"
#include "app/job/tree_fillers.h"
#include "app/settings/settings.h"

namespace kiv {


// Programming modes of the mode block.
enum ProgrammingMode : uint32_t {
  kModeProgramAll = 0,
  kModeFwPartialRsv = 1,
  kModeFwOnly = 2,
  kModeRsvOnly = 3,
  kModeImages = 4,
  kModeMountRsv = 5,
  kModeUnmountRsv = 6,
  kModeIspVersion = 7,
  kModeRealloc = 10,
};

// The boot method KivChcekIspCon reports when the ISP core already runs.
inline constexpr uint32_t kBootCoreRunning = 3;

// Sectors per cluster that the size check uses for a volume of `sectors`
// sectors; 0 when the volume is too large.
uint32_t SizeCheckSectorsPerCluster(uint32_t sectors);

// Highest device index a run serves.
inline constexpr uint32_t kMaxDeviceIndex = 25;

class JobSteps {
 public:
  // page: where questions go and the end-of-run refresh is sent (may be empty).
  JobSteps(const JobFrontEnd& page, SettingsRecord* settings);
  ~JobSteps();
  JobSteps(const JobSteps&) = delete;
  JobSteps& operator=(const JobSteps&) = delete;

  void setTreeFillers(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree);
  // The learnt device list, for the names of the read-back folders.
  void setLearntDevices(const DeviceList& devices);
  // Clears the stop flags and byte counters and takes the copy of the mode block
  // and the selection list that the next runs work on.
  void prepareRun(const ModeBlock& mode, const SelectionList& selection);

  // Asks the run on deviceIndex to end at its next safe point.
  void requestStop(uint32_t deviceIndex);
  // Bytes the runs on a device have moved over the link so far (files,
  // firmware, images), for a front end's throughput display: both directions,
  // and each on its own.
  uint64_t bytesMoved(uint32_t deviceIndex) const { return bytesSent(deviceIndex) + bytesReceived(deviceIndex); }
  uint64_t bytesSent(uint32_t deviceIndex) const;
  uint64_t bytesReceived(uint32_t deviceIndex) const;

  // ---- the steps (steps_isp.cpp, steps_firmware.cpp, steps_folders.cpp,
  // steps_images.cpp, steps_verify.cpp) ----
  int32_t inputCheck(bool firmwareToo) const;
  // The ISP core check; *bootMethod receives the device's boot method.
  int32_t ispCheck(uint32_t device, uint32_t* bootMethod);
  // "Judge burn size": 0 or KIV_RES_SIZE_BIGGER_ERROR.
  int32_t sizeCheck();
  int32_t firmwareStep(uint32_t device);
  int32_t programAll(uint32_t mode, uint32_t device);
  // What Program All writes after the firmware: the images or the folders, then
  // the firmware read-back check and the user folders the settings ask for.
  int32_t updateRsv(uint32_t mode, uint32_t device);
  int32_t folderCopy(uint32_t device);
  int32_t userFolders(uint32_t device);
  int32_t readVerify(uint32_t mode, uint32_t device);
  int32_t firmwareReadBackCheck(uint32_t device);
  // The read-back folder name of a device: "Temp" and its device number, or
  // "TempIndex" and its device index when it has no number.
  std::string tempFolderName(uint32_t device) const;

  struct RunInputs {
    ModeBlock mode;
    SelectionList selection;
  };
  std::shared_ptr<const RunInputs> inputs();

  // ---- before a unit is touched (steps_names.cpp) ----
  // What a run writes onto a unit from the PC: a folder or a file, and the device
  // path it goes to (PC text: "A:", "A:\MUSIC\song.wav").
  struct CopySource {
    std::string pcPath;
    std::string devicePath;
  };
  // What a programming mode writes: the working folder's A and B (Program All, RSV
  // Only, reallocation) or the selection (F/W + Partial RSV).
  std::vector<CopySource> copySources(uint32_t mode, const RunInputs& in) const;
  // Every name of what the sources hold that the unit's FAT drives cannot keep as
  // it is, each named in the log (KIV_ERR_FILE_PATH), and a drive's root folder that
  // cannot hold its names (KIV_RES_SIZE_BIGGER_ERROR); with readBack, a read-back
  // folder of the device that is a link (KIV_READ_VERIFY_PATH_ERROR).
  int32_t copyCheck(uint32_t device, const std::vector<CopySource>& sources, bool readBack);
  // The programming mode's check: copyCheck of its sources, read back when it verifies.
  int32_t copyCheck(uint32_t device, const RunInputs& in);
  // A folder that read-back copies go into: refused when it is a link (named in the
  // log, KIV_READ_VERIFY_PATH_ERROR), else emptied (fresh) or created.
  int32_t readBackFolder(uint32_t device, const std::string& path, bool fresh);
  // True, with a log line, when path is a link, which read-back copies are never
  // written through.
  bool refusedLink(uint32_t device, const std::string& path) const;
  void line(uint32_t device, const std::string& text) const { ReportProgressLine(device, text); }
  void step(uint32_t device) const { ReportProgressStep(device); }
  // A step of the run begins; it ends with its outcome and, when given, its log line.
  void begin(uint32_t device, const std::string& title) const { ReportStepStarted(device, title); }
  void end(uint32_t device, const std::string& title, Outcome outcome, const std::string& text = {}) const {
    if (!text.empty()) line(device, text);
    ReportStepEnded(device, title, outcome);
  }
  // The step's end by its result code: "title -- SUCCESS --", or failText (default
  // "title -- FAIL --"); returns code.
  int32_t ended(uint32_t device, int32_t code, const std::string& title, const char* failText = nullptr) const;
  bool stopped(uint32_t device) const { return device < stop_.size() && stop_[device].load(); }
  const std::atomic<bool>* stopFlag(uint32_t device) const { return device < stop_.size() ? &stop_[device] : nullptr; }
  // Read-verify differences of a device, appended under the job's lock.
  void addDifference(uint32_t device, const std::string& name);
  void clearDifferences(uint32_t device);
  VerifyErrorList takeDifferences(uint32_t device);
  int32_t refreshRsvTree(uint32_t device, bool sendRepaint);
  int32_t formatFlash(uint32_t mode, uint32_t device);
  int32_t rsvHeaderCheck(uint32_t device);
  int32_t fwPartialRsv(uint32_t device, const RunInputs& in);
  int32_t firmwareCompare(uint32_t device, bool* different);
  int32_t compareTrees(const std::string& pcFolder, const std::string& readFolder, uint32_t device);
  int32_t rsvFoldersCheck(uint32_t device, const std::string& temp, bool* different);
  // The fast check of Program All: images A and B read back whole into temp and
  // compared on the PC with the folders A and B, file by file.
  int32_t fastRsvCheck(uint32_t device, const std::string& temp, bool* different);
  // Reads images A and B back and compares them with AIMG and BIMG; a differing
  // image is named in the differences and sets *different.
  int32_t imagesCompare(uint32_t device, const std::string& temp, bool* different);
  // Reads image 0 (drive A) or 1 (drive B) of the device whole into pcPath, with the
  // image key; what it read counts as received. false when the library fails.
  bool readImage(uint32_t image, const std::string& pcPath, uint32_t device);
  // The end of a comparison: its differences reported and KIV_READ_DIFFERENT_ERROR
  // when it found any, else success.
  int32_t verdict(uint32_t device, bool different);
  int32_t partialCheck(uint32_t device, const std::string& temp, const RunInputs& in, bool* different);

  // Byte counters of a device: what was sent to it and what was read from it.
  std::atomic<uint64_t>* sentOf(uint32_t device) { return device < sent_.size() ? &sent_[device] : nullptr; }
  std::atomic<uint64_t>* receivedOf(uint32_t device) {
    return device < received_.size() ? &received_[device] : nullptr;
  }
  void addSent(uint32_t device, uint64_t n) {
    if (device < sent_.size()) sent_[device].fetch_add(n, std::memory_order_relaxed);
  }
  void addReceived(uint32_t device, uint64_t n) {
    if (device < received_.size()) received_[device].fetch_add(n, std::memory_order_relaxed);
  }
  const JobFrontEnd& page() const { return page_; }
  SettingsRecord* settings() const { return settings_; }
  WorkTreeFiller* workTree() const { return workTree_; }
  RsvTreeFiller* rsvTree() const { return rsvTree_; }

 private:
  JobFrontEnd page_;
  SettingsRecord* settings_;
  WorkTreeFiller* workTree_ = nullptr;
  RsvTreeFiller* rsvTree_ = nullptr;
  std::mutex mu_;  // the job's lock: differences and the run inputs
  std::array<VerifyErrorList, kMaxDeviceIndex> differences_;  // guarded by mu_
  std::shared_ptr<const RunInputs> inputs_;                    // guarded by mu_
  DeviceList learnt_;  // set while no run goes on
  mutable std::array<std::atomic<bool>, kMaxDeviceIndex> stop_{};
  std::array<std::atomic<uint64_t>, kMaxDeviceIndex> sent_{};
  std::array<std::atomic<uint64_t>, kMaxDeviceIndex> received_{};
};

}  // namespace kiv
