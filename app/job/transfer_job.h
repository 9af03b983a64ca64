// The transfer job: the commands of the Advanced page on one device. It moves
// files between the working folder and the device's reserved-area file system,
// deletes on the device, fetches the firmware and the disk images, reads the
// reserved-area layout and refreshes the reserved-area tree. The command and its
// argument (an item handle of one of the trees) come from the settings record.
//
// What the page is told (queued): the reserved-area tree filled, the tree of a
// device to read again, the working-folder tree to read again, the layout that
// "Rsv Info" read; and the questions (File Replace, Yes/No), which wait for
// their answer.
//
// Thread rule: as ProgrammingJob; one run at a time, on one device. layout()
// and blockSize() are read by the front end after the run has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/job/programming_job.h"

namespace kiv {

class DeviceWriter;

enum TransferCommand : uint32_t {
  kCmdGetFile = 0,
  kCmdFwUpload = 1,
  kCmdGetFolder = 2,
  kCmdDelete = 3,
  kCmdBurnFile = 4,
  kCmdBurnFolder = 5,
  kCmdBurnSelected = 6,
  kCmdFwOnly = 7,
  kCmdRefreshTree = 8,
  kCmdRsvInfo = 9,
  kCmdRealloc = 10,
  kCmdGetImages = 11,
  kCmdBlockSize = 12,
};

// The wait after a delete, per item below the deleted one.
inline constexpr uint32_t kDeleteWaitPerItemMs = 500;

class TransferJob final : public DeviceJob {
 public:
  TransferJob(const JobFrontEnd& advancedPage, SettingsRecord* settings);

  int32_t run(uint32_t deviceIndex) override;
  uint32_t stepsPerDevice() const override;
  JobSteps& steps() override { return steps_; }
  using DeviceJob::steps;
  // What the next start is for (front end's thread, no run going).
  void setRequest(TransferRequest request) { request_ = std::move(request); }
  const TransferRequest& request() const { return request_; }
  void prepareRun() override { steps_.prepareRun({}, request_.selection); }
  // Whether a command works on an item of the reserved-area tree (its target a
  // device path) or of the working-folder tree (a PC path).
  static bool OnRsvItem(uint32_t command);
  static bool OnWorkItem(uint32_t command);

  int32_t blockSize() const { return blockSize_; }
  const RsvLayout& layout() const { return layout_; }

 private:
  int32_t getFile(uint32_t device);
  int32_t fwUpload(uint32_t device);
  int32_t getFolder(uint32_t device);
  int32_t remove(uint32_t device);
  // What the burn commands share: the device's tree read afresh, "title...", then
  // write through a writer of the device; once it succeeds "title -- SUCCESS --" and
  // the page's tree of the device is refreshed.
  int32_t burn(uint32_t device, const std::string& title, const std::function<int32_t(DeviceWriter&)>& write);
  int32_t burnFile(uint32_t device);
  int32_t burnFolder(uint32_t device);
  int32_t burnSelected(uint32_t device);
  int32_t rsvInfo(uint32_t device);
  int32_t getImages(uint32_t device);
  int32_t readBlockSize(uint32_t device);
  int32_t fetchImage(uint32_t image, uint32_t device);

  // The tree handle of the request's target; false when the tree does not show it.
  bool targetHandle(uint32_t command, uint32_t* handle) const;

  JobSteps steps_;
  TransferRequest request_;
  int32_t blockSize_ = -1;
  uint32_t command_ = 0;
  uint32_t argument_ = 0;
  RsvLayout layout_;
};

}  // namespace kiv
