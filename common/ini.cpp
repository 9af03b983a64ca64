#include "common/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/platform/file_io.h"

#include "common/pc_file.h"

namespace kiv::ini {
namespace {

bool IsBlank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x1A; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsBlank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Arguments lose their spaces only (a tab in an argument is kept).
std::string_view StripSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

enum class LineKind { section, entry, comment, other };

// One line of the raw text: [start, end) is its content, [end, next) its line breaks.
struct RawLine {
  std::size_t start, contentStart, end, next;
  LineKind kind;
  std::string_view name;   // section name, or entry name
  std::string_view value;  // entry value
  bool hasEquals;
};

// The line that starts at pos (pos < text.size()); kind other for a blank line.
RawLine LineAt(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  std::size_t next = end;
  while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) ++next;
  std::string_view raw = text.substr(pos, end - pos);
  std::string_view line = Trim(raw);
  RawLine l{pos, pos + static_cast<std::size_t>(line.data() - raw.data()), end, next, LineKind::other, {}, {}, false};
  if (line.empty()) {
    l.contentStart = pos;
    return l;
  }
  if (line.front() == '[') {
    std::string_view inner = line.substr(1);
    std::size_t close = inner.find(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    l.kind = LineKind::section;
    l.name = Trim(inner);
  } else if (line.front() == ';') {
    l.kind = LineKind::comment;
  } else {
    l.kind = LineKind::entry;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      l.name = line;
    } else {
      l.hasEquals = true;
      l.name = Trim(line.substr(0, eq));
      l.value = Trim(line.substr(eq + 1));
    }
  }
  return l;
}

// Calls fn(line) for every non-blank line in order; fn returns false to stop.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  for (std::size_t pos = 0; pos < text.size();) {
    const RawLine l = LineAt(text, pos);
    if (l.kind != LineKind::other && !fn(l)) return;
    pos = l.next;
  }
}

// FNV-1a over the case-folded bytes, salted by the entries' section.
uint64_t FoldHash(std::string_view s, uint64_t salt = 0) {
  uint64_t h = 1469598103934665603ull ^ (salt * 0x9E3779B97F4A7C15ull);
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // Mixed so that the low bits (the table position) depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// UTF-16LE (with its BOM) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out("\xFF\xFE", 2);
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3F);
      n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

bool IsUtf16(std::string_view raw) {
  return raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
         static_cast<unsigned char>(raw[1]) == 0xFE;
}

// Reads a whole file, refusing anything over the size limit and anything that is
// not a regular file (a FIFO or a device is refused before it can block or stream).
LoadStatus ReadFile(const std::string& path, std::string& out) {
  PcFileStatus why;
  uint64_t size = 0;
  int fd = OpenRegularFile(path, &why, &size);
  if (fd < 0) {
    return why == PcFileStatus::missing       ? LoadStatus::not_found
           : why == PcFileStatus::not_regular ? LoadStatus::not_regular
                                               : LoadStatus::unreadable;
  }
  if (size > kMaxFileSize) {
    ::close(fd);
    return LoadStatus::too_large;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return LoadStatus::unreadable;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileSize) {  // grew while reading
      ::close(fd);
      return LoadStatus::too_large;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return LoadStatus::ok;
}

// Copies src into buf[size] with the cut of a single string; returns characters copied.
uint32_t CopyString(std::string_view src, char* buf, uint32_t size) {
  if (size == 0 || buf == nullptr) return 0;
  std::size_t n = std::min<std::size_t>(src.size(), size - 1);
  if (n > 0) std::memcpy(buf, src.data(), n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Copies a double-NUL list (items each followed by NUL) with the list cut:
// when it does not fit with both terminators, size-2 characters and "\0\0".
uint32_t CopyList(const std::string& items, char* buf, uint32_t size) {
  if (size == 0 || buf == nullptr) return 0;
  if (items.size() + 2 <= size || (items.empty() && size >= 2)) {
    std::memcpy(buf, items.data(), items.size());
    buf[items.size()] = '\0';
    if (items.empty()) buf[1] = '\0';
    return static_cast<uint32_t>(items.size());
  }
  if (size < 2) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, items.data(), size - 2);
  buf[size - 2] = '\0';
  buf[size - 1] = '\0';
  return size - 2;
}

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

const char* LoadStatusText(LoadStatus s) {
  switch (s) {
    case LoadStatus::ok: return "ok";
    case LoadStatus::not_found: return "file not found";
    case LoadStatus::unreadable: return "file cannot be read";
    case LoadStatus::not_regular: return "is not a regular file";
    case LoadStatus::too_large: return "file too large for a settings file";
  }
  return "unknown";
}

uint32_t ParseProfileInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    switch (text[i + 1]) {
      case 'x': base = 16; i += 2; break;
      case 'o': base = 8; i += 2; break;
      case 'b': base = 2; i += 2; break;
      default: break;
    }
  }
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else break;
    if (d >= base) break;
    value = value * base + d;  // wraps modulo 2^32, as the platform does
  }
  return negative ? 0u - value : value;
}

LoadStatus Profile::load(const std::string& path) {
  parse(std::string());
  std::string raw;
  LoadStatus st = ReadFile(path, raw);
  if (st != LoadStatus::ok) return st;
  parse(IsUtf16(raw) ? Utf16LeToUtf8(raw) : std::move(raw));
  return LoadStatus::ok;
}

namespace {

// A slot: index + 1 in the low bits, the hash's top bits above (see FirstTable).
uint32_t SlotOf(uint32_t index, uint64_t hash, uint32_t indexBits) {
  if (indexBits >= 32) return index + 1;
  return static_cast<uint32_t>(hash >> (32 + indexBits)) << indexBits | (index + 1);
}
uint32_t IndexOf(uint32_t slot, uint32_t indexBits) {
  return (indexBits >= 32 ? slot : slot & ((1u << indexBits) - 1)) - 1;
}

// Inserts index unless the table already holds one with the same key; sameKey(i)
// compares the key of an index held. makeHashOf() gives a function that hashes
// the keys of the indices held, called in ascending order of index.
template <typename Table, typename MakeHashOf, typename SameKey>
void InsertFirst(Table& t, uint32_t index, uint64_t hash, const MakeHashOf& makeHashOf, const SameKey& sameKey) {
  if ((t.used + 1) * 4 > t.cells.size() * 3) {
    std::vector<uint32_t> held;
    held.reserve(t.used);
    for (uint32_t v : t.cells) {
      if (v != 0) held.push_back(v);
    }
    std::sort(held.begin(), held.end(),
              [&](uint32_t a, uint32_t b) { return IndexOf(a, t.indexBits) < IndexOf(b, t.indexBits); });
    std::vector<uint32_t>().swap(t.cells);
    std::vector<uint32_t> grown(held.empty() ? 16 : std::bit_ceil(held.size() * 2 + 2), 0);
    const std::size_t mask = grown.size() - 1;
    auto hashOf = makeHashOf();
    for (uint32_t v : held) {
      std::size_t i = static_cast<std::size_t>(hashOf(IndexOf(v, t.indexBits))) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = v;
    }
    t.cells.swap(grown);
  }
  const uint32_t slot = SlotOf(index, hash, t.indexBits);
  const uint32_t tagMask = t.indexBits >= 32 ? 0 : ~((1u << t.indexBits) - 1);
  const std::size_t mask = t.cells.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    if (t.cells[i] == 0) {
      t.cells[i] = slot;
      ++t.used;
      return;
    }
    if ((t.cells[i] & tagMask) == (slot & tagMask) && sameKey(IndexOf(t.cells[i], t.indexBits))) return;
  }
}

template <typename Table, typename SameKey>
uint32_t FindFirst(const Table& t, uint64_t hash, const SameKey& sameKey) {
  if (t.cells.empty()) return 0xFFFFFFFFu;
  const uint32_t tag = SlotOf(0, hash, t.indexBits);
  const uint32_t tagMask = t.indexBits >= 32 ? 0 : ~((1u << t.indexBits) - 1);
  const std::size_t mask = t.cells.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask; t.cells[i] != 0; i = (i + 1) & mask) {
    if ((t.cells[i] & tagMask) == (tag & tagMask) && sameKey(IndexOf(t.cells[i], t.indexBits))) {
      return IndexOf(t.cells[i], t.indexBits);
    }
  }
  return 0xFFFFFFFFu;
}

}  // namespace

void Profile::parse(std::string text) {
  text_ = std::move(text);
  sections_.clear();
  entries_.clear();
  sectionTable_ = {};
  entryTable_ = {};
  if (text_.size() >= npos) text_.clear();  // offsets are 32-bit; files are far smaller
  // Counted first, so that each vector is allocated once at its final size.
  std::size_t sectionCount = 0, entryCount = 0;
  ForEachLine(text_, [&](const RawLine& l) {
    if (l.kind == LineKind::section) ++sectionCount;
    if (l.kind == LineKind::entry && sectionCount > 0) ++entryCount;
    return true;
  });
  sections_.reserve(sectionCount);
  entries_.reserve(entryCount);
  sectionTable_.indexBits = static_cast<uint32_t>(std::bit_width(sectionCount + 1));
  entryTable_.indexBits = static_cast<uint32_t>(std::bit_width(entryCount + 1));
  ForEachLine(text_, [&](const RawLine& l) {
    if (l.kind == LineKind::section) {
      const uint32_t index = static_cast<uint32_t>(sections_.size());
      sections_.push_back({static_cast<uint32_t>(l.contentStart), static_cast<uint32_t>(entries_.size())});
      InsertFirst(
          sectionTable_, index, FoldHash(l.name),
          [&] { return [&](uint32_t i) { return sectionHash(i); }; }, [&](uint32_t i) { return FoldEqual(sectionName(i), l.name); });
    } else if (l.kind == LineKind::entry && !sections_.empty()) {
      const uint32_t section = static_cast<uint32_t>(sections_.size() - 1);
      const uint32_t index = static_cast<uint32_t>(entries_.size());
      entries_.push_back(static_cast<uint32_t>(l.contentStart));
      InsertFirst(
          entryTable_, index, FoldHash(l.name, section),
          [&] {
            return [&, cursor = uint32_t{0}](uint32_t i) mutable {
              while (cursor + 1 < sections_.size() && sections_[cursor + 1].firstEntry <= i) ++cursor;
              return entryHash(i, cursor);
            };
          },
          [&](uint32_t i) { return i >= sections_[section].firstEntry && FoldEqual(LineAt(text_, entries_[i]).name, l.name); });
    }
    return true;
  });
}

std::string_view Profile::sectionName(uint32_t section) const { return LineAt(text_, sections_[section].line).name; }

uint32_t Profile::entryEnd(uint32_t section) const {
  return section + 1 < sections_.size() ? sections_[section + 1].firstEntry : static_cast<uint32_t>(entries_.size());
}

uint64_t Profile::sectionHash(uint32_t section) const { return FoldHash(sectionName(section)); }

uint64_t Profile::entryHash(uint32_t entry, uint32_t section) const {
  return FoldHash(LineAt(text_, entries_[entry]).name, section);
}

uint32_t Profile::findSection(std::string_view name) const {
  const std::string_view want = StripSpaces(name);
  return FindFirst(sectionTable_, FoldHash(want), [&](uint32_t i) { return FoldEqual(sectionName(i), want); });
}

uint32_t Profile::findEntry(uint32_t section, std::string_view key) const {
  const std::string_view want = StripSpaces(key);
  return FindFirst(entryTable_, FoldHash(want, section), [&](uint32_t i) {
        return i >= sections_[section].firstEntry && i < entryEnd(section) &&
           FoldEqual(LineAt(text_, entries_[i]).name, want);
  });
}

uint32_t Profile::getString(const char* section, const char* key, const char* def, char* buf,
                            uint32_t size) const {
  if (size == 0 || buf == nullptr) return 0;
  std::string_view defText = def ? std::string_view(def) : std::string_view();
  while (!defText.empty() && defText.back() == ' ') defText.remove_suffix(1);

  // Lists stop growing once they are longer than the buffer: the cut is the same.
  if (section == nullptr) {
    std::string names;
    for (uint32_t i = 0; i < sections_.size() && names.size() + 2 <= size; ++i) {
      names += sectionName(i);
      names += '\0';
    }
    return CopyList(names, buf, size);
  }
  const uint32_t s = findSection(section);
  if (key == nullptr) {
    if (s == npos) return CopyString(defText, buf, size);
    std::string keys;
    for (uint32_t i = sections_[s].firstEntry; i < entryEnd(s) && keys.size() + 2 <= size; ++i) {
      const RawLine e = LineAt(text_, entries_[i]);
      if (!e.hasEquals) continue;
      keys += e.name;
      keys += '\0';
    }
    return CopyList(keys, buf, size);
  }
  const uint32_t e = s == npos ? npos : findEntry(s, key);
  if (e == npos) return CopyString(defText, buf, size);
  const RawLine l = LineAt(text_, entries_[e]);
  if (!l.hasEquals) return CopyString(defText, buf, size);
  return CopyString(StripQuotes(l.value), buf, size);
}

std::string Profile::getText(const char* section, const char* key, const char* def,
                             uint32_t bufSize) const {
  std::string buf(bufSize ? bufSize : 1, '\0');
  uint32_t n = getString(section, key, def, buf.data(), bufSize);
  buf.resize(n);
  return buf;
}

uint32_t Profile::getInt(const char* section, const char* key, int32_t def) const {
  char buf[30];
  uint32_t n = getString(section, key, "", buf, sizeof buf);
  if (n == 0) return static_cast<uint32_t>(def);
  return ParseProfileInt(std::string_view(buf, n));
}

uint32_t Profile::getSection(const char* section, char* buf, uint32_t size) const {
  if (section == nullptr || buf == nullptr || size == 0) return 0;
  std::string text;
  const uint32_t s = findSection(section);
  if (s != npos) {
    for (uint32_t i = sections_[s].firstEntry; i < entryEnd(s) && text.size() + 2 <= size; ++i) {
      const RawLine e = LineAt(text_, entries_[i]);
      text += e.name;
      if (e.hasEquals) {
        text += '=';
        text += e.value;
      }
      text += '\0';
    }
  }
  return CopyList(text, buf, size);
}

uint32_t GetPrivateProfileInt(const char* section, const char* key, int32_t def,
                              const std::string& path) {
  Profile p;
  p.load(path);  // a missing or unreadable file reads as empty: the default
  return p.getInt(section, key, def);
}

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def,
                                 char* buf, uint32_t size, const std::string& path) {
  Profile p;
  p.load(path);
  return p.getString(section, key, def, buf, size);
}

uint32_t GetPrivateProfileSection(const char* section, char* buf, uint32_t size,
                                  const std::string& path) {
  Profile p;
  p.load(path);
  return p.getSection(section, buf, size);
}

namespace {

// Replaces the file's content (through a link, its target's, as the platform does):
// the new text takes the old one's place in one step, so that a failed or
// interrupted write never leaves a half-written settings file or a temporary.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  ReplacementFile file(path);  // keeps an old file's permissions
  const int fd = file.fd();
  if (fd < 0) return false;
  if (!existed && platform::SetFileMode(fd, 0644) != 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return file.commit();
}

// Offset just after the first line break of a line's break run (or its end at EOF).
std::size_t AfterFirstBreak(std::string_view text, const RawLine& l) {
  if (l.end == l.next) return l.end;
  if (text[l.end] == '\r' && l.end + 1 < l.next && text[l.end + 1] == '\n') return l.end + 2;
  return l.end + 1;
}

}  // namespace

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const std::string& path) {
  if (section == nullptr) return false;
  std::string raw;
  LoadStatus st = ReadFile(path, raw);
  if (st != LoadStatus::ok && st != LoadStatus::not_found) return false;  // never replaced by a write
  const bool utf16 = IsUtf16(raw);
  std::string text = utf16 ? Utf16LeToUtf8(raw) : std::move(raw);
  const std::string before = text;

  const std::string secName(StripSpaces(section));
  const std::string keyName(key ? StripSpaces(key) : std::string_view());

  // One pass, nothing kept per line: the first section of that name (its header
  // and its last line before the next header) and the first entry of the key in it.
  std::optional<RawLine> header, last, found;
  bool inSection = false;
  ForEachLine(text, [&](const RawLine& l) {
    if (l.kind == LineKind::section) {
      if (header) return false;  // the section has ended
      inSection = FoldEqual(l.name, secName);
      if (inSection) header = last = l;
      return true;
    }
    if (!inSection) return true;
    last = l;
    if (key != nullptr && !found && l.kind == LineKind::entry && FoldEqual(l.name, keyName)) found = l;
    return true;
  });

  if (key == nullptr) {
    if (!header) return true;
    // Delete the header and its entries; comments stay, as the platform leaves them.
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = header->start; pos < last->next;) {
      const RawLine l = LineAt(text, pos);
      pos = l.next;
      if (l.kind == LineKind::comment || l.kind == LineKind::other) continue;
      out.append(text, copied, l.start - copied);
      copied = l.next;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  } else {
    if (value == nullptr) {
      if (found) text.erase(found->start, found->next - found->start);
    } else if (found) {
      // Only the value changes: the name keeps the spelling it has in the file.
      const RawLine l = *found;
      std::string line = std::string(l.name) + "=" + value;
      if (l.end == l.next) line += "\r\n";
      text.replace(l.contentStart, l.end - l.contentStart, line);
    } else if (header) {
      const RawLine l = *last;
      std::size_t at = AfterFirstBreak(text, l);
      std::string ins = keyName + "=" + value + "\r\n";
      if (l.end == l.next) ins.insert(0, "\r\n");
      text.insert(at, ins);
    } else {
      if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += "\r\n";
      text += "[" + secName + "]\r\n" + keyName + "=" + value + "\r\n";
    }
  }
  if (text == before && (st == LoadStatus::ok || text.empty())) return true;  // nothing to change
  return ReplaceFile(path, utf16 ? Utf8ToUtf16Le(text) : text);
}

}  // namespace kiv::ini
