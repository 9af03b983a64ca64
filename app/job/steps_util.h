// Small helpers the job's steps share: PC folders walked in a fixed order, sizes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/image/folder_walker.h"
#include "common/pc_path.h"

namespace kiv::steps {

namespace fs = std::filesystem;

// A PC folder without its trailing slashes ("/" stays).
inline std::string StripSlash(std::string p) { return StripTrailingSeparators(std::move(p)); }

constexpr uint32_t kRsvHeaderBytes = 512;
constexpr uint32_t kSizeCheckReserve = 0x10000;
constexpr uint32_t kDirEntryBytes = 64;

// The entries of a PC folder, sorted by name so that every run walks the same order.
inline std::vector<fs::directory_entry> SortedEntries(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

inline uint64_t RoundUp(uint64_t n, uint64_t unit) { return unit == 0 ? n : (n + unit - 1) / unit * unit; }

// Why an entry of a resource folder is left out of what goes onto a unit: the
// image builder's rule (image::ClassifyEntry), so that sizing, copying and
// verifying agree with the images: a link to a folder (it may lead back into its
// own tree), a link that leads nowhere, anything that is neither a file nor a
// folder (a FIFO would block). "" for what is written.
inline std::string LeftOut(const fs::directory_entry& e) {
  const image::EntryRule r = image::ClassifyEntry(e.path().string());
  return r.what == image::EntryRule::leftOut ? r.why : r.what == image::EntryRule::gone ? "cannot be read" : "";
}

// Bytes a folder's content needs on a volume with clusters of c bytes.
inline uint64_t NeededBytes(const std::string& folder, uint64_t c) {
  uint64_t need = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : SortedEntries(folder)) {
    if (!LeftOut(e).empty()) continue;
    if (e.is_directory(ec)) {
      std::vector<image::FolderWalker::Entry> listing;  // what is written of it
      image::ListFolder(e.path().string(), listing);
      const uint64_t count = listing.size() + 2;  // and "." and ".."
      need += RoundUp(kDirEntryBytes * count, c) + NeededBytes(e.path().string(), c);
    } else {
      uint64_t size = e.file_size(ec);
      need += RoundUp(ec ? 0 : size, c);
    }
  }
  return need;
}

inline uint64_t FileSizeOr(const std::string& path, uint64_t fallback) {
  std::error_code ec;
  uint64_t n = fs::file_size(path, ec);
  return ec ? fallback : n;
}


}  // namespace kiv::steps
