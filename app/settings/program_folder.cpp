#include "app/settings/program_folder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/settings/settings.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Copies from into to under a temporary name, then renames it; false with the
// reason when it fails (nothing is left under the final name then).
bool CopyWhole(const fs::path& from, const fs::path& to, std::string* problem) {
  const fs::path part = to.string() + ".part" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    fs::remove(part, ec);
    *problem = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::string InstalledSampleFolder(const std::string& exeFolder) {
  return (fs::path(exeFolder) / ".." / "share" / "kivpro" / "program").lexically_normal().string();
}

ProgramFolderChoice ChooseProgramFolder(const std::string& exeFolder, const std::string& xdgConfigHome,
                                        const std::string& home) {
  ProgramFolderChoice c;
  std::error_code ec;
  if (fs::is_regular_file(fs::path(exeFolder) / SettingsReader::kSettingsName, ec)) {
    c.folder = exeFolder;
    return c;
  }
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
  if (fs::is_regular_file(folder / SettingsReader::kSettingsName, ec)) return c;

  const fs::path sample = InstalledSampleFolder(exeFolder);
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
  return c;
}

std::string DefaultProgramFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  ProgramFolderChoice c = ChooseProgramFolder(ExecutableFolder(), xdg ? xdg : "", home ? home : "");
  if (!c.problem.empty()) std::fprintf(stderr, "kivpro: %s\n", c.problem.c_str());
  if (c.seeded) std::fprintf(stderr, "kivpro: program folder %s made from the installed sample family\n", c.folder.c_str());
  return c.folder;
}

}  // namespace kiv
