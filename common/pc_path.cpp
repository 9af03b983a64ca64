#include "common/pc_path.h"

#include <filesystem>

namespace kiv {
namespace {

constexpr char kPcSeparator = '/';

bool IsPcSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == kPcSeparator;
#endif
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (IsPcSeparator(folder.back())) return folder + name;
  return folder + kPcSeparator + name;
}

std::string BaseName(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  return p.filename().string();
}

bool PcPathWithin(const std::string& path, const std::string& folder) {
  if (folder.empty() || path == folder) return true;
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  auto separator = [](char c) { return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator); };
  return separator(folder.back()) || separator(path[folder.size()]);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

DevicePath DevicePath::Drive(char letter) { return DevicePath(std::string{AsciiUpper(letter), ':'}); }

DevicePath DevicePath::operator/(const std::string& name) const {
  if (text_.empty()) return DevicePath(name);
  if (text_.back() == kSeparator) return DevicePath(text_ + name);
  return DevicePath(text_ + kSeparator + name);
}

DevicePath DevicePath::parent() const {
  const std::size_t k = text_.rfind(kSeparator);
  return k == std::string::npos ? DevicePath() : DevicePath(text_.substr(0, k));
}

std::string DevicePath::leaf() const {
  const std::size_t k = text_.rfind(kSeparator);
  return k == std::string::npos ? text_ : text_.substr(k + 1);
}

}  // namespace kiv
