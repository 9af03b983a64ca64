// kivpro-cli travox-ini: shows a device family's vendor-command file as the library loads it.
#include <cstdio>

#include "app/cli/cli.h"
#include "common/pc_file.h"
#include "travox.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"travox-ini takes exactly one FILE"};
  const std::string& file = args[0];
  if (Load_IniFile(file.c_str()) != TRAVOX_OK) {
    const kiv::PcFileStatus st = kiv::CheckRegularFile(file);
    std::fprintf(stderr, "kivpro-cli: cannot open vendor-command file '%s': %s\n", file.c_str(),
                 st == kiv::PcFileStatus::ok ? "cannot be read" : kiv::PcFileStatusText(st));
    return 2;
  }
  for (uint32_t i = 0; const char* name = Travox_CommandName(i); ++i) {
    uint8_t request;
    uint16_t index, value, length;
    Travox_GetCommand(i, &request, &index, &value, &length);
    std::printf("%s %u %u %u %u\n", name, request, index, value, length);
  }
  for (uint32_t i = 0; const char* name = Travox_SettingName(i); ++i) {
    std::printf("CAMERADLL/%s=%d\n", name, Travox_GetSetting(i));
  }
  std::printf("BULKGUID/ID_NUMBER=%d\n", Travox_GetIdNumber());
  for (uint32_t i = 0; const char* name = Travox_RegisterName(i); ++i) {
    std::printf("REGISTER/%s=%u\n", name, Travox_GetRegister(i));
  }
  return 0;
}

const bool registered = Register({
    "travox-ini", "show a vendor-command file (TRAVOX.ini) as loaded",
    "usage: kivpro-cli travox-ini FILE\n\n"
    "Loads FILE as the library does and prints one line per command,\n"
    "'Name request index value length' (decimal), in load order, then the\n"
    "CAMERADLL, BULKGUID and REGISTER values as Section/Key=value.\n"
    "A file that cannot be opened exits with status 2.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
