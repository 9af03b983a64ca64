// Test helpers: temporary folders, image files, and the outside-tool check of an image.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fat/fat_engine.h"
#include "fat/sector_device.h"
#include "tools/fat/fat_check.h"

namespace kiv::fat::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the folder it created.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kivfat.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // The error_code form of remove_all makes a failed cleanup report into ec instead of throwing
    // from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// An image file of a fixed size, registered as a host stream.
class ImageFile {
 public:
  ImageFile(const std::string& path, uint64_t sectors) : path_(path) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, sectors * kSectorSize);
    id_ = streams::OpenFile(path, true);
  }
  ~ImageFile() { streams::Close(id_); }
  const std::string& path() const { return path_; }
  // The stream id as decimal text is the device name that the shell, FsFormat and FsMount take.
  std::string dev() const { return std::to_string(id_); }
  int id() const { return id_; }
  std::vector<uint8_t> Sector(uint32_t n) const {
    std::vector<uint8_t> b(kSectorSize);
    streams::Find(id_)->ReadAt(static_cast<uint64_t>(n) * kSectorSize, b.data(), b.size());
    return b;
  }

 private:
  std::string path_;
  int id_ = 0;
};

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  // Parent folders are made first, so nested paths like "src0/Folder 1/file number 1.bin" can be
  // written.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// "OK" when fsck.fat and strict mtools accept the image and its tree equals `src`;
// otherwise the tools' complaint.
inline std::string OracleCheck(const std::string& img, const std::string& src, bool stale_fat2 = false) {
  return kivtest::FatCheck(img, src, kivtest::FatCheckOptions{.allowStaleFat2 = stale_fat2});
}

// Deterministic bytes.
inline std::string Bytes(size_t n, uint32_t salt) {
  std::string s(n, '\0');
  // The state is a 32-bit xorshift with shifts 13, 17 and 5, and each byte is the low 8 bits of
  // the state. For the same salt, a shorter result is a prefix of a longer one, so Bytes(1000, s)
  // starts Bytes(2000, s).
  uint32_t x = salt * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A formatted and mounted image with a host folder that mirrors what the test puts in it.
class TestVolume {
 public:
  TestVolume(FatEngine& eng, const TempDir& tmp, const std::string& name, uint64_t sectors, int type,
             int spc, int copy_mode = kCopyBoth)
      : eng_(eng), image_(tmp / (name + ".img"), sectors), src_(tmp / (name + ".src")) {
    fs::create_directories(src_);
    // The format result is kept. When it fails, no mount is tried and letter_ stays -1.
    format_rc_ = eng_.FsFormat(ImageFileDevice(), image_.dev().c_str(), nullptr, type, spc);
    if (format_rc_ < 0) return;
    letter_ = eng_.FsMount(ImageFileDevice(), image_.dev().c_str(), nullptr);
    // FsSetCopyMode is called only for modes other than kCopyFirst.
    if (letter_ > 0 && copy_mode != kCopyFirst) eng_.FsSetCopyMode(letter_, copy_mode);
  }
  ~TestVolume() {
    // Check clears mounted_, so the volume is unmounted at most once.
    if (letter_ > 0 && mounted_) eng_.FsUnmount(letter_);
  }
  int format_rc() const { return format_rc_; }
  int letter() const { return letter_; }
  const ImageFile& image() const { return image_; }
  const std::string& src() const { return src_; }
  std::string P(const std::string& rel) const {
    return std::string(1, static_cast<char>(letter_)) + ":/" + rel;
  }
  // A file on the volume and in the mirror; returns the engine's result.
  int Put(const std::string& rel, const std::string& bytes, uint32_t chunk = 16384) {
    // Data is written in pieces of chunk bytes: 40000 bytes give 16384, 16384 and 7232. Empty
    // bytes make an empty file. The mirror is written only after every write succeeded, and the
    // result is FsClose's.
    int h = eng_.FsCreate(P(rel).c_str());
    if (h < 0) return h;
    for (size_t off = 0; off < bytes.size(); off += chunk) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, bytes.size() - off));
      int rc = eng_.FsWrite(h, n, bytes.data() + off);
      if (rc < 0) {
        eng_.FsClose(h);
        return rc;
      }
    }
    WriteHostFile(src_ + "/" + rel, bytes);
    return eng_.FsClose(h);
  }
  int Mkdir(const std::string& rel) {
    int rc = eng_.FsMkdir(P(rel).c_str());
    // The mirror folder is made only when the engine's mkdir succeeded.
    if (rc >= 0) fs::create_directories(src_ + "/" + rel);
    return rc;
  }
  std::string Read(const std::string& rel) {
    int h = eng_.FsOpen(P(rel).c_str(), 0);
    if (h < 0) return "<open " + std::to_string(h) + ">";
    std::string out;
    char buf[7000];
    int n;
    while ((n = eng_.FsRead(h, sizeof buf, buf)) > 0) out.append(buf, static_cast<size_t>(n));
    eng_.FsClose(h);
    return n < 0 ? "<read " + std::to_string(n) + ">" : out;
  }
  // Unmounts and runs the outside tools on the image.
  std::string Check(bool stale_fat2 = false) {
    // The volume is unmounted before the outside tools read the image file.
    if (mounted_ && letter_ > 0) eng_.FsUnmount(letter_);
    mounted_ = false;
    return OracleCheck(image_.path(), src_, stale_fat2);
  }

 private:
  FatEngine& eng_;
  ImageFile image_;
  std::string src_;
  int format_rc_ = 0;
  int letter_ = -1;
  bool mounted_ = true;
};

}  // namespace kiv::fat::testing
