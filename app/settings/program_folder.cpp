#include "app/settings/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "app/settings/settings.h"
#include "common/file_digest.h"
#include "common/pc_file.h"
#include "common/platform/file_io.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Copies from into to: the copy gets its name when it is whole, with from's
// permissions; false with the reason when it fails (nothing is left under the final
// name then, and no temporary).
bool CopyWhole(const fs::path& from, const fs::path& to, std::string* problem) {
  auto fail = [&](const std::string& why) {
    *problem = "cannot copy " + from.string() + " to " + to.string() + ": " + why;
    return false;
  };
  PcFileStatus status;
  const int in = OpenRegularFile(from.string(), &status);
  if (in < 0) return fail(std::string("it ") + PcFileStatusText(status));
  struct stat st {};
  ReplacementFile out(to.string());
  bool ok = ::fstat(in, &st) == 0 && out.fd() >= 0 && platform::SetFileMode(out.fd(), st.st_mode & 07777) == 0;
  char buf[65536];
  for (ssize_t n = 1; ok && n > 0;) {
    n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ok = n >= 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.fd(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
  }
  const int error = errno;
  ::close(in);
  if (!ok) return fail(std::strerror(error));
  if (!out.commit()) return fail(std::strerror(errno));
  return true;
}

// The record of what was copied from the installed sample: "SHA256  NAME" lines.
constexpr const char* kShippedName = ".shipped";
constexpr std::size_t kHexLength = 64;

std::map<std::string, std::string> ReadShipped(const fs::path& folder) {
  std::map<std::string, std::string> shipped;
  std::ifstream in(folder / kShippedName);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > kHexLength + 2 && line.compare(kHexLength, 2, "  ") == 0) {
      shipped[line.substr(kHexLength + 2)] = line.substr(0, kHexLength);
    }
  }
  return shipped;
}

bool WriteShipped(const fs::path& folder, const std::map<std::string, std::string>& shipped) {
  std::string text;
  for (const auto& [name, hex] : shipped) text += hex + "  " + name + "\n";
  ReplacementFile out((folder / kShippedName).string());
  if (out.fd() < 0) return false;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(out.fd(), text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return out.commit();
}

// Brings the per-user copies of the installed sample up to date (see the header):
// a copy is replaced only while it is what was copied, a file is added only when
// it was never copied (one the user deleted stays deleted), Kiv_Setting.ini is the
// user's.
void RefreshFromSample(const fs::path& sample, const fs::path& folder, ProgramFolderChoice* c) {
  std::map<std::string, std::string> shipped = ReadShipped(folder);
  bool changed = false;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sample, ec)) {
    if (entry.is_regular_file(ec) && entry.path().filename() != SettingsReader::kSettingsName) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& from : files) {
    const std::string name = from.filename().string();
    const fs::path to = folder / name;
    std::string now, copy;
    if (!Sha256OfFile(from.string(), &now)) continue;
    const auto known = shipped.find(name);
    const fs::file_status st = fs::symlink_status(to, ec);
    if (!fs::exists(st)) {
      if (known != shipped.end()) continue;  // the user deleted it
    } else {
      // Only a plain file that is still the copy it was is ours to replace.
      if (!fs::is_regular_file(st) || !Sha256OfFile(to.string(), &copy)) continue;
      if (known == shipped.end()) {
        // Copied before this record was kept: adopted when it is the sample's.
        if (copy == now) shipped[name] = now, changed = true;
        continue;
      }
      if (copy != known->second || copy == now) continue;
    }
    if (!CopyWhole(from, to, &c->problem)) break;
    shipped[name] = now;
    changed = true;
    c->refreshed.push_back(name);
  }
  if (changed && !WriteShipped(folder, shipped) && c->problem.empty()) {
    c->problem = "cannot write " + (folder / kShippedName).string();
  }
}

bool HoldsSettings(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / SettingsReader::kSettingsName, ec);
}

// An instance names one folder under the system-wide one: a plain name.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}


ProgramFolderChoice ChoosePerUserFolder(const std::string& exeFolder, const std::string& xdgConfigHome,
                                        const std::string& home) {
  ProgramFolderChoice c;
  std::error_code ec;
  // The XDG rule: a relative XDG_CONFIG_HOME is ignored.
  fs::path base;
  if (!xdgConfigHome.empty() && fs::path(xdgConfigHome).is_absolute()) {
    base = xdgConfigHome;
  } else if (!home.empty()) {
    base = fs::path(home) / ".config";
  } else {
    c.folder = exeFolder;
    c.problem = "neither XDG_CONFIG_HOME nor HOME is set; using " + exeFolder;
    return c;
  }
  const fs::path folder = base / "kivpro";
  c.folder = folder.string();
  c.perUser = true;
  const fs::path sample = InstalledSampleFolder(exeFolder);
  if (HoldsSettings(folder)) {
    if (fs::is_directory(sample, ec)) RefreshFromSample(sample, folder, &c);
    return c;
  }
  if (!fs::is_directory(sample, ec)) {
    c.problem = "no settings in " + c.folder + " and no installed sample family in " + sample.string();
    return c;
  }
  fs::create_directories(folder, ec);
  if (ec) {
    c.problem = "cannot create " + c.folder + ": " + ec.message();
    return c;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sample, ec)) {
    if (entry.is_regular_file() && entry.path().filename() != SettingsReader::kSettingsName) {
      files.push_back(entry.path());
    }
  }
  files.push_back(sample / SettingsReader::kSettingsName);  // last: it marks the folder as filled
  for (const fs::path& from : files) {
    const fs::path to = folder / from.filename();
    if (fs::exists(to, ec)) continue;
    if (!CopyWhole(from, to, &c.problem)) return c;
  }
  c.seeded = true;
  RefreshFromSample(sample, folder, &c);  // records what was copied
  c.refreshed.clear();
  return c;
}

}  // namespace

std::string SystemProgramFolder() { return KIV_SYSCONFDIR "/kivpro"; }

std::string InstalledSampleFolder(const std::string& exeFolder) {
  return (fs::path(exeFolder) / ".." / "share" / "kivpro" / "program").lexically_normal().string();
}

ProgramFolderChoice ChooseProgramFolder(const std::string& exeFolder, const std::string& xdgConfigHome,
                                        const std::string& home, const std::string& systemFolder,
                                        const std::string& instance) {
  ProgramFolderChoice c;
  std::error_code ec;
  if (HoldsSettings(exeFolder)) {
    c.folder = exeFolder;
    return c;
  }
  std::string passedOver;  // why a named instance was not taken
  if (!systemFolder.empty()) {
    if (!instance.empty()) {
      const fs::path folder = fs::path(systemFolder) / instance;
      if (!PlainName(instance)) {
        passedOver = "KIVPRO_INSTANCE '" + instance + "' is not a plain name; ignored";
      } else if (HoldsSettings(folder)) {
        c.folder = folder.string();
        c.system = true;
        return c;
      } else {
        passedOver = "no " + std::string(SettingsReader::kSettingsName) + " in " + folder.string() +
                     " (KIVPRO_INSTANCE=" + instance + ")";
      }
    } else if (HoldsSettings(systemFolder)) {
      c.folder = systemFolder;
      c.system = true;
      return c;
    }
  }
  c = ChoosePerUserFolder(exeFolder, xdgConfigHome, home);
  if (!passedOver.empty()) c.problem = c.problem.empty() ? passedOver : passedOver + "; " + c.problem;
  return c;
}


std::string DefaultProgramFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const char* instance = std::getenv("KIVPRO_INSTANCE");
  ProgramFolderChoice c = ChooseProgramFolder(ExecutableFolder(), xdg ? xdg : "", home ? home : "",
                                              SystemProgramFolder(), instance ? instance : "");
  if (!c.problem.empty()) std::fprintf(stderr, "kivpro: %s\n", c.problem.c_str());
  if (c.seeded) std::fprintf(stderr, "kivpro: program folder %s made from the installed sample family\n", c.folder.c_str());
  if (!c.refreshed.empty()) {
    std::string names;
    for (const std::string& n : c.refreshed) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "kivpro: program folder %s: %s updated from the installed sample family\n", c.folder.c_str(),
                 names.c_str());
  }
  return c.folder;
}

}  // namespace kiv
