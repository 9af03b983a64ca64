// Sizing of the reserved-area images A and B from the working folder, and the
// checks of the image-size dialog, free of any UI toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/settings/settings.h"

namespace kiv::image {

// What the last estimate found for one image.
struct ImageSizing {
  std::array<uint64_t, 7> raw{};  // raw estimate per size class, bytes
  int classIndex = 0;             // the class chosen
  uint32_t clusterSectors = 0;    // that class's cluster size in sectors
};

struct SizingState {
  ImageSizing a, b;
};

// Raw estimate of a source folder for all seven classes (bytes). False when the
// folder cannot be walked.
bool RawEstimate(const std::string& folder, const SettingsRecord& settings,
                 std::array<uint64_t, 7>& raw);

// Proposed sizes in bytes of images A and B; a missing folder proposes 0.
// Updates state with each image's sizing.
void EstimateImageSizes(const SettingsRecord& settings, SizingState& state, uint32_t& aBytes,
                        uint32_t& bBytes);

// Sectors per cluster of the FAT12 table for a volume of `sectors` sectors (0 above the table).
uint32_t Fat12ClusterSectors(uint64_t sectors);

// Sectors per cluster used to build an image of sizeKB with its sizing.
uint32_t BuildClusterSectors(uint32_t sizeKB, const ImageSizing& sizing);

// The "Save blk size" recomputation of one image size, in KB.
uint32_t ResizeForBlockSize(const ImageSizing& sizing, uint32_t blockSize, const SettingsRecord& settings);

// The OK button of the image-size dialog.
struct SizeDialog {
  uint32_t aKB = 0, bKB = 0;            // the fields
  uint32_t aShownKB = 0, bShownKB = 0;  // the values shown on opening or after the last correction
};
struct SizeDialogResult {
  bool close = false;    // true: the dialog closes with OK
  std::string message;   // shown when it stays open
};
// blockSizeKB is the current block size; the folders are the working folder's A and B.
SizeDialogResult CheckSizeDialog(SizeDialog& dialog, uint32_t blockSizeKB, const std::string& aFolder,
                                 const std::string& bFolder);

}  // namespace kiv::image
