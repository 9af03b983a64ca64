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
#include <unordered_map>
#include <vector>

namespace kiv::ini {

enum class LoadStatus {
  ok,
  not_found,   // no such file
  unreadable,  // exists but cannot be read (permissions, a folder, I/O error)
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
  struct Entry {
    std::string name;   // as in the file, trimmed
    std::string value;  // as in the file, trimmed (quotes kept)
    bool hasEquals = false;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;  // every entry line, in file order
    std::unordered_map<std::string, std::size_t> first;  // folded name -> first entry
  };
  const Section* findSection(std::string_view name) const;
  const Entry* findEntry(const Section& s, std::string_view key) const;

  std::vector<Section> sections_;  // in file order, duplicates included
  std::unordered_map<std::string, std::size_t> firstSection_;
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
