/*
 * Builds the texts and runs the checks that the small dialogs show: version lines, the File
 * Replace question with long names cut by character count, the reserved-area size verdict, a
 * folder's .bin listing and the firmware size limit. Each function keeps no state, and the
 * filesystem ones take failures as error codes instead of exceptions.
 */
#include "app/front/dialog_rules.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/version.h"
#include "travox.h"

namespace kiv::front {

std::string VersionText() { return kiv::kVersionText; }

std::string MainTitle() { return "KivPro [" + VersionText() + "]"; }

std::string AboutText() { return std::string("KivPro  Version") + " " + VersionText(); }

std::string VersionLines(const std::string& program) {
  std::string text = program + " " + VersionText() + "\n";
  // The library line is added only when the loaded libtravox reports a version other than the
  // program's; equal versions give one line.
  if (const std::string library = Travox_Version(); library != VersionText()) text += "libtravox " + library + "\n";
  return text;
}

namespace {

// Byte offset of the n-th character of UTF-8 text (its size when shorter).
std::size_t CharOffset(const std::string& s, std::size_t n) {
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes and are skipped, so the offset
  // returned always falls on a lead byte and never splits a character.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return i;
    ++count;
  }
  return s.size();
}

std::size_t CharCount(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string FileReplaceText(const std::string& name) {
  std::string shown = name;
  // For 50 two-byte characters, the count is 50 and the 46th character starts at byte 92, so 92
  // bytes and "..." remain; 49 characters stay whole.
  if (CharCount(name) >= 50) shown = name.substr(0, CharOffset(name, 46)) + "...";
  return "The file " + shown + " is existed, \nDo you want to cover it?";
}

RsvInfoVerdict CheckRsvInfo(const RsvInfo& info, uint32_t aKB, uint32_t bKB) {
  // Checked first, so sizes equal to the record's close as unchanged even before the cap applies.
  if (aKB == info.aSize && bKB == info.bSize) return RsvInfoVerdict::kUnchanged;
  if (aKB > kMaxRsvKB || bKB > kMaxRsvKB) return RsvInfoVerdict::kTooLarge;
  // Sums in 64 bits: sizes typed by an operator must not wrap into a small value.
  const uint64_t need = uint64_t{aKB} + bKB + info.fwSize;
  // Half the NAND uses integer division: with nandSize 1001 the bound is 500, so 300 + 100 + 100
  // passes and 301 + 100 + 100 does not.
  return need <= info.nandSize / 2 ? RsvInfoVerdict::kReallocate : RsvInfoVerdict::kIllegal;
}

std::vector<std::string> ListBinFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec in the constructor and gives an empty list; an error while advancing
  // ends the listing early.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::string name = it->path().filename().string();
    if (name.size() >= 4) {
      std::string ext = name.substr(name.size() - 4);
      // The extension is compared in lowercase, so "over.BIN" is listed too.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".bin") names.push_back(name);
    }
  }
  return names;
}

std::string CheckFirmwareFile(const std::string& path, uint32_t limitKB, SetFileTrigger trigger) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size lookup, such as a missing file, passes, and so does a file exactly at the limit:
  // with limitKB 2, 2048 bytes pass and 2049 fail.
  if (ec || size <= uint64_t{limitKB} * 1024) return {};
  char text[80];
  std::snprintf(text, sizeof text,
                trigger == SetFileTrigger::kDoubleClick ? "F/W size limitation is %d KB!"
                                                        : "F/w size limitation is %d KB!",
                static_cast<int>(limitKB));
  return text;
}

}  // namespace kiv::front
