/*
 * Reads a command's settings from --program-dir or the default program folder, removing both
 * options from args first; reserved settings, main settings and platform map are read in that
 * order.
 */
#include "app/cli/settings_option.h"

#include <cstdio>
#include <filesystem>

#include "app/cli/cli.h"
#include "app/settings/program_folder.h"
#include "app/settings/result_codes.h"

namespace kiv::cli {

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  // On a filesystem error the given path is returned unchanged.
  return ec ? path : p.lexically_normal().string();
}

bool LoadCommandSettings(std::vector<std::string>& args, SettingsRecord& record, SettingsReader& reader) {
  std::string dir, working;
  dir = TakeOption(args, "--program-dir", dir) ? AbsolutePath(dir) : DefaultProgramFolder();
  const bool overrideWorking = TakeOption(args, "--working-folder", working);
  reader.setPaths(&record, dir);
  reader.readRsvSettings();
  int rc = reader.readMainSettings();
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "%s(%d): %s\n", ResultName(rc), rc, reader.settingsPath().c_str());
    return false;
  }
  // A file that failed to load stops the command even when the result code is a success.
  if (reader.fileStatus() != ini::LoadStatus::ok) {
    std::fprintf(stderr, "kivpro-cli: %s: %s\n", reader.settingsPath().c_str(), ini::LoadStatusText(reader.fileStatus()));
    return false;
  }
  reader.readPlatformMap();
  // Applied after all reads, so the file's working path cannot overwrite the option.
  if (overrideWorking) record.workingPath = AbsolutePath(working);
  return true;
}

}  // namespace kiv::cli
