#include "common/pc_path.h"

#include <filesystem>

namespace kiv {
namespace {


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

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsPcSeparator(path.back()) && path[path.size() - 2] != ':') path.pop_back();
  return path;
}

std::string PathBelow(const std::string& path, const std::string& folder) {
  const std::string base = StripTrailingSeparators(folder);
  const bool rootBase = !base.empty() && IsPcSeparator(base.back());
  const std::size_t skip = rootBase ? base.size() : base.size() + 1;
  if (path.size() <= skip || path.compare(0, base.size(), base) != 0) return {};
  if (!rootBase && !IsPcSeparator(path[base.size()])) return {};
  return path.substr(skip);
}

std::string ToPcSeparators(std::string path) {
  for (char& c : path) c = c == '\\' ? kPcSeparator : c;
  return path;
}

std::string FolderOf(const std::string& path) {
  std::size_t k = path.size();
  while (k > 0 && !IsPcSeparator(path[k - 1])) --k;
  if (k == 0) return ".";
  // The root ("/", "C:\\") keeps its separator.
  while (k > 1 && IsPcSeparator(path[k - 1]) && path[k - 2] != ':') --k;
  return path.substr(0, k);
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
