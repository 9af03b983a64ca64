// Private-profile (INI) files with the semantics of the Windows profile calls.
//
// Both deliverables read their configuration through this module: TRAVOX its
// TRAVOX.ini, KivPro its Kiv_Setting.ini. Reading never writes; writing edits the
// file in place so that every line it does not change survives byte for byte.
//
// Rules (as the platform's reader has them):
// - a line ends at any run of CR/LF and is trimmed of blanks (0x09-0x0D, 0x20, ^Z);
// - "[name" starts a section; the name ends at the first ']' and is trimmed;
// - a line whose first non-blank is ';' is a comment; there are no inline comments;
// - an entry is split at its first '='; a line without '=' is a name-only entry;
// - section and key arguments are stripped of spaces and matched case-insensitively;
// - only the first section of a name is seen, and in it the first entry of a key;
// - lines before the first section belong to no section;
// - a file that starts with FF FE is UTF-16LE and is read as UTF-8 text.
//
// A KivPro process holds two copies of this reader: libtravox's, hidden behind its C
// interface, and the program's (see clock.h). The reader keeps no state of its own.
//
// Thread rule: a Profile is immutable after load() and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ini {

enum class LoadStatus {
  ok,
  not_found,   // no such file
  unreadable,  // exists but cannot be read (permissions, I/O error)
  not_regular,  // a folder, a FIFO, a device: refused without reading (and without blocking)
  too_large,   // larger than kMaxFileSize: refused rather than held in memory
};

const char* LoadStatusText(LoadStatus s);

// Configuration files are small; anything larger is refused with a clear status.
inline constexpr std::size_t kMaxFileSize = 16u << 20;

// A parsed snapshot of one INI file.
class Profile {
 public:
  LoadStatus load(const std::string& path);
  void parse(std::string text);  // from memory (already decoded)

  // GetPrivateProfileInt: the value converted the way the platform does it
  // (sign, lower-case 0x/0o/0b prefixes, stops at the first invalid character,
  // wraps modulo 2^32); the default when the value is missing or empty.
  uint32_t getInt(const char* section, const char* key, int32_t def) const;

  // GetPrivateProfileString into buf of size characters; returns the number of
  // characters copied, not counting the terminator. A null section lists the
  // section names, a null key the keys of the section (double-NUL lists).
  uint32_t getString(const char* section, const char* key, const char* def, char* buf,
                     uint32_t size) const;

  // GetPrivateProfileSection: "key=value\0...\0\0", returns its length without
  // the final NUL; cut to size-2 characters when it does not fit.
  uint32_t getSection(const char* section, char* buf, uint32_t size) const;

  // Convenience for C++ callers: the string value with the reader's rules,
  // as getString would return it into a buffer of bufSize characters.
  std::string getText(const char* section, const char* key, const char* def,
                      uint32_t bufSize = 260) const;

 private:
  // The parsed form stays within a few times the file's size whatever the file
  // holds: the decoded text, one offset per section or entry line (the line is
  // parsed again when it is looked at), and two open-addressing tables that
  // index the first section of each name and the first entry of each key.
  struct SectionLine {
    uint32_t line;        // offset of the header's first non-blank character
    uint32_t firstEntry;  // index in entries_ of its first entry
  };
  // The first of each key: a slot holds index + 1 in its low indexBits (0: empty)
  // and the top bits of the key's hash above them, so that a probe rarely has to
  // parse a line again. Grown at 3/4 full.
  struct FirstTable {
    std::vector<uint32_t> cells;
    std::size_t used = 0;
    uint32_t indexBits = 32;
  };
  std::string_view sectionName(uint32_t section) const;
  uint32_t entryEnd(uint32_t section) const;  // one past its last entry
  uint64_t sectionHash(uint32_t section) const;
  uint64_t entryHash(uint32_t entry, uint32_t section) const;
  // Index of the first section named name, or npos.
  uint32_t findSection(std::string_view name) const;
  // Index in entries_ of the first entry of key in section, or npos.
  uint32_t findEntry(uint32_t section, std::string_view key) const;

  static constexpr uint32_t npos = 0xFFFFFFFFu;
  std::string text_;
  std::vector<SectionLine> sections_;  // in file order, duplicates included
  std::vector<uint32_t> entries_;      // offsets of entry lines, in file order
  FirstTable sectionTable_, entryTable_;
};

// One-shot calls that read the file on every call, as the platform calls do.
uint32_t GetPrivateProfileInt(const char* section, const char* key, int32_t def,
                              const std::string& path);
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def,
                                 char* buf, uint32_t size, const std::string& path);
uint32_t GetPrivateProfileSection(const char* section, char* buf, uint32_t size,
                                  const std::string& path);

// WritePrivateProfileString: sets section/key to value, creating the file and the
// section when missing. A null value deletes the key, a null key the section.
// Returns false when section is null or the file cannot be read or written.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const std::string& path);

// The platform's integer conversion of a value text (exposed for tests).
uint32_t ParseProfileInt(std::string_view text);

}  // namespace kiv::ini
