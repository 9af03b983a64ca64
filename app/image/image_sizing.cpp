/*
 * Estimates how large the A and B images must be and checks the sizes typed into the size dialog.
 * A FolderWalker pass sums each file and sub-folder rounded up to a cluster size.
 * EstimateImageSizes keeps those sums in SizingState and picks a size class for each image.
 * ResizeForBlockSize and BuildClusterSectors later read the class that estimate chose, so the
 * estimate must run first.
 */
#include "app/image/image_sizing.h"

#include <algorithm>
#include <vector>

#include "app/image/folder_walker.h"

namespace kiv::image {
namespace {

// A unit of 0 leaves v as it is; otherwise v rounds up, so 100000 with 8192 gives 106496.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return unit == 0 ? v : (v + unit - 1) / unit * unit; }

// Walks folder adding, per cluster size, what each file and sub-folder takes.
// A sub-folder takes 64 bytes per listed entry, "." and ".." included.
bool AddFolder(const std::string& folder, const std::vector<uint64_t>& clusters, std::vector<uint64_t>& sums) {
  FolderWalker walker;
  if (!walker.start(folder)) return false;
  FolderWalker::Entry e;
  while (walker.next(e)) {
    if (e.kind == FolderWalker::Kind::file) {
      for (std::size_t i = 0; i < clusters.size(); ++i) sums[i] += RoundUp(e.size, clusters[i]);
    } else {
      std::vector<FolderWalker::Entry> listing;
      ListFolder(e.path, listing);
      // n listed entries take 64*(n+2) bytes: one entry gives 192 bytes (one 8192 cluster), 127
      // entries give 8256 bytes (two clusters).
      const uint64_t dirBytes = 64 * (listing.size() + 2);
      for (std::size_t i = 0; i < clusters.size(); ++i) {
        // With a cluster of 0 folders add nothing, while files still add their exact size.
        if (clusters[i] > 0) sums[i] += RoundUp(dirBytes, clusters[i]);
      }
    }
  }
  // Success depends only on the walker, not on each sub-folder's listing.
  return !walker.failed();
}

}  // namespace

bool RawEstimate(const std::string& folder, const SettingsRecord& s, std::array<uint64_t, 7>& raw) {
  std::vector<uint64_t> clusters, sums;
  for (const SizeClass& c : s.sizeClasses) {
    clusters.push_back(c.clustSize);
    // Each class starts from its sectSize before any file is added.
    sums.push_back(c.sectSize);
  }
  bool ok = AddFolder(folder, clusters, sums);
  // Sums are copied even when the walk failed, so raw then holds a partial estimate.
  std::copy(sums.begin(), sums.end(), raw.begin());
  return ok;
}

void EstimateImageSizes(const SettingsRecord& s, SizingState& state, uint32_t& aBytes, uint32_t& bBytes) {
  const uint64_t block = s.blockSize, swap = s.swapBlocks;
  auto propose = [&](const char* name, ImageSizing& sizing) -> uint32_t {
    std::string folder = FindSubfolder(s.workingPath, name);
    // No folder gives 0 and leaves that image's sizing as it was.
    if (folder.empty()) return 0;
    RawEstimate(folder, s, sizing.raw);
    std::array<uint64_t, 7> t{};
    for (std::size_t i = 0; i < 7; ++i) {
      // Raw 139264 with 131072-byte blocks and 3 swap blocks gives 2+3+1 blocks, 786432.
      t[i] = sizing.raw[i] == 0 || block == 0 ? sizing.raw[i]
                                              : block * ((sizing.raw[i] + block - 1) / block + swap + 1);
    }
    // When no class is large enough, class 6's total is used and classIndex keeps its earlier
    // value.
    uint64_t total = t[6];
    for (std::size_t i = 0; i < 7; ++i) {
      if (uint64_t{s.sizeClasses[i].maxMegaByte} * 1048576 >= t[i]) {
        sizing.classIndex = static_cast<int>(i);
        sizing.clusterSectors = s.sizeClasses[i].clustSize / 512;
        total = t[i];
        break;
      }
    }
    // 786432 is raised to a minimum of 1048576, then 393216 of swap is taken off, which proposes
    // 655360.
    total = std::max<uint64_t>(total, s.minPartitionSize);
    uint64_t reserve = block * swap;
    uint64_t proposed = total > reserve ? total - reserve : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(proposed, 0xFFFFFFFFu));
  };
  aBytes = propose("A", state.a);
  bBytes = propose("B", state.b);
}

uint32_t Fat12ClusterSectors(uint64_t sectors) {
  static const struct {
    uint64_t limit;
    uint32_t spc;
  } table[] = {{4085, 1}, {8170, 2}, {16340, 4}, {32680, 8}, {65360, 16}, {130720, 32}, {261440, 64}};
  for (const auto& row : table) {
    // The first row whose limit exceeds sectors wins: 1280 gives 1, 4085 gives 2, 261440 and above
    // give 0.
    if (row.limit > sectors) return row.spc;
  }
  return 0;
}

uint32_t BuildClusterSectors(uint32_t sizeKB, const ImageSizing& sizing) {
  // sizeKB*2 counts 512-byte sectors. At 640 KB the table gives 1, and a class of 16 wins.
  return std::max(Fat12ClusterSectors(uint64_t{sizeKB} * 2), sizing.clusterSectors);
}

uint32_t ResizeForBlockSize(const ImageSizing& sizing, uint32_t blockSize, const SettingsRecord& s) {
  const uint64_t r = sizing.raw[static_cast<std::size_t>(sizing.classIndex)];
  const uint64_t b = blockSize, sw = s.swapBlocks, m = s.minPartitionSize;
  uint64_t bytes;
  // Raw 139264 with 65536-byte blocks is below the minimum: 1048576-196608 gives 832 KB. Raw
  // 3000000 takes 46+1 blocks, 3008 KB.
  if (r + (sw + 1) * b < m) {
    bytes = m > sw * b ? m - sw * b : 0;
  } else {
    bytes = b == 0 ? r : b * ((r + b - 1) / b + 1);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / 1024, 0xFFFFFFFFu));
}

SizeDialogResult CheckSizeDialog(SizeDialog& d, uint32_t blockSizeKB, const std::string& aFolder,
                                 const std::string& bFolder) {
  // The check of one size V (KB) against its source folder.
  auto check = [&](uint32_t& field, uint32_t& shown, const std::string& folder, const char* which) {
    SizeDialogResult r;
    const uint32_t c = Fat12ClusterSectors(uint64_t{field} * 2);
    if (c == 0) {
      field = shown;
      r.message = "the set value is invalid!";
      return r;
    }
    // One cluster size of c sectors is tried, from a base of 65536 bytes.
    std::vector<uint64_t> clusters{uint64_t{c} * 512}, sums{65536};
    AddFolder(folder, clusters, sums);
    if (sums[0] / 1024 > field) {
      const uint32_t previous = shown;
      // The field reverts to the shown value, which the message quotes. The shown value itself
      // stays as it was.
      field = shown;
      r.message = std::string("Image ") + which + " Size should be multiples of " + std::to_string(blockSizeKB) +
                  "K and more than " + std::to_string(previous) + "K!";
      return r;
    }
    r.close = true;
    return r;
  };
  auto aligned = [&](uint32_t v) { return blockSizeKB != 0 && v % blockSizeKB == 0; };
  // Each call checks only one image: A if it changed or is unaligned, otherwise B under the same
  // test.
  if (d.aKB == d.aShownKB && aligned(d.aKB)) {
    if (d.bKB == d.bShownKB && aligned(d.bKB)) return {true, {}};
    return check(d.bKB, d.bShownKB, bFolder, "B");
  }
  return check(d.aKB, d.aShownKB, aFolder, "A");
}

}  // namespace kiv::image
