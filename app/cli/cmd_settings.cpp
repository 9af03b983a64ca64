// kivpro-cli settings: shows Kiv_Setting.ini as the program reads it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "app/cli/settings_option.h"
#include "app/settings/result_codes.h"
#include "app/settings/program_folder.h"
#include "app/settings/settings.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
  std::string dir;
  dir = TakeOption(args, "--program-dir", dir) ? AbsolutePath(dir) : DefaultProgramFolder();
  const bool asJson = TakeFlag(args, "--json");
  if (!args.empty()) throw UsageError{"settings: unexpected argument '" + args[0] + "'"};

  SettingsRecord record;
  SettingsReader reader;
  reader.setPaths(&record, dir);
  std::vector<std::string> lines;
  reader.setObserver([&](const std::string& line) { lines.push_back(line); });
  reader.readRsvSettings();
  int rc = reader.readMainSettings();
  if (rc != KIV_SUCCESS) {
    std::fprintf(stderr, "%s(%d): %s\n", ResultName(rc), rc, reader.settingsPath().c_str());
    return 2;
  }
  reader.readPlatformMap();
  if (asJson) {
    // Keys in read order ("Section/Key": value as read), the user folders, the paths.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    nlohmann::json userFolders = nlohmann::json::array();
    const std::string userPrefix = "user folder/";
    for (const std::string& l : lines) {
      if (l.rfind(userPrefix, 0) == 0) {
        userFolders.push_back(l.substr(userPrefix.size()));
        continue;
      }
      const std::size_t eq = l.find('=');
      keys[l.substr(0, eq)] = eq == std::string::npos ? std::string() : l.substr(eq + 1);
    }
    const nlohmann::ordered_json out = {
        {"keys", keys},
        {"user_folders", userFolders},
        {"program_folder", reader.programFolder()},
        {"settings_file", reader.settingsPath()},
        {"vendor_command_file", reader.travoxPath()},
        {"first_isp_core", record.ispPath1},
        {"second_isp_core", record.ispPath2},
        {"working_folder", record.workingPath},
        {"firmware", record.fwPath},
        {"warnings", CheckSettings(record, reader.settingsPath())},
        {"file_problem", reader.fileStatus() == ini::LoadStatus::ok
                             ? nlohmann::json(nullptr)
                             : nlohmann::json(ini::LoadStatusText(reader.fileStatus()))},
    };
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return reader.fileStatus() == ini::LoadStatus::ok ? 0 : 1;
  }
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  std::printf("program folder: %s\n", reader.programFolder().c_str());
  std::printf("settings file: %s\n", reader.settingsPath().c_str());
  std::printf("vendor-command file: %s\n", reader.travoxPath().c_str());
  std::printf("first ISP core: %s\n", record.ispPath1.c_str());
  std::printf("second ISP core: %s\n", record.ispPath2.c_str());
  std::printf("working folder: %s\n", record.workingPath.c_str());
  std::printf("firmware: %s\n", record.fwPath.c_str());
  for (const std::string& problem : CheckSettings(record, reader.settingsPath())) {
    std::fprintf(stderr, "warning: %s\n", problem.c_str());
  }
  if (reader.fileStatus() != ini::LoadStatus::ok) {
    std::fprintf(stderr, "kivpro-cli: %s: %s; every key above is its default\n", reader.settingsPath().c_str(),
                 ini::LoadStatusText(reader.fileStatus()));
    return 1;
  }
  return 0;
}

const bool registered = Register({
    "settings", "show the settings as read from Kiv_Setting.ini",
    "usage: kivpro-cli settings [--program-dir DIR] [--json]\n\n"
    "Reads Kiv_Setting.ini from the program folder and prints every key as read, one Section/Key=value line each, in read order\n"
    "(integers in decimal, each \"user folder\" entry as user folder/<entry>), followed by\n"
    "the resolved paths. A missing settings file exits with status 2; one that cannot be\n"
    "read (over 16 MiB, a folder, a FIFO, no permission) is read as empty, every key at its\n"
    "default, as the platform reads it, and exits with status 1 after saying why.\n"
    "--json prints one JSON object instead: keys (in read order), user_folders, the\n"
    "paths, warnings and file_problem (null when the file was read).\n\n"
    "The program folder is DIR when --program-dir is given; else the folder of the\n"
    "executable when it holds Kiv_Setting.ini; else the per-user folder\n"
    "$XDG_CONFIG_HOME/kivpro (~/.config/kivpro), filled on first use from the\n"
    "sample device family installed in <prefix>/share/kivpro/program.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
