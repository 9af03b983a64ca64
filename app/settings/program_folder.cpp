#include "app/settings/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/settings/settings.h"
#include "common/pc_file.h"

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
  bool ok = ::fstat(in, &st) == 0 && out.fd() >= 0 && ::fchmod(out.fd(), st.st_mode & 07777) == 0;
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
