// Writing PC files into the reserved-area file system of one device: one file,
// a folder tree, or the entries of a selection list.
//
// Overwrite policies: kOverwrite (no question), kAskYesNo (a Yes/No question),
// kAskReplace (the File Replace question with a shared answer that the caller
// keeps for one command, starting at kNoAnswer). Questions are only asked for
// files that the reserved-area tree shows.
//
// A write deletes nothing on the device before it can go ahead: the PC file is
// opened and the free space (the old file's size counted) checked first.
//
// Thread rule: a DeviceWriter belongs to one worker thread and one device; the
// settings record, the front end and the tree are shared read-only (the tree
// guards itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/job/front_end.h"
#include "app/job/tree_fillers.h"
#include "app/settings/settings.h"

namespace kiv {

enum OverwritePolicy : int { kOverwrite = 0, kAskYesNo = 1, kAskReplace = 2 };
inline constexpr int kNoAnswer = -1;

class DeviceWriter {
 public:
  // rsvTree may be null (no device file is shown, so nothing is asked);
  // stop, when given, ends a walk between files with KIV_ERR_FAILED.
  // bytes, when given, counts the bytes sent.
  DeviceWriter(const SettingsRecord& settings, const JobFrontEnd& frontEnd, RsvTreeFiller* rsvTree,
               uint32_t device, const std::atomic<bool>* stop = nullptr, std::atomic<uint64_t>* bytes = nullptr);

  // Writes the PC file pcPath as deviceFolder\name (device folder in PC text).
  int32_t writeFile(const std::string& name, const std::string& pcPath, const std::string& deviceFolder,
                    int policy, int* sharedAnswer);
  // Writes every entry of a PC folder into a device folder, creating folders;
  // one progress step per entry.
  int32_t writeTree(const std::string& pcFolder, const std::string& deviceFolder, int policy = kOverwrite,
                    int* sharedAnswer = nullptr);
  // Writes the entries whose PC path lies within the folder filter, by whole names (all when it is empty),
  // creating missing device folders; one progress step per entry written.
  // Entries without a device path (files outside "A" and "B") are left out.
  int32_t writeSelection(const SelectionList& list, const std::string& filter, int policy, int* sharedAnswer);

 private:
  bool stopped() const { return stop_ && stop_->load(); }
  void line(const std::string& text) const;

  const SettingsRecord& settings_;
  JobFrontEnd frontEnd_;
  RsvTreeFiller* rsvTree_;
  const uint32_t device_;
  const std::atomic<bool>* stop_;
  std::atomic<uint64_t>* bytes_;
};

// The question of policy kAskYesNo.
std::string CoverQuestion(const std::string& name);

}  // namespace kiv
