// kivpro-cli devices: lists the attached devices as the library enumerates them.
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "travox.h"

namespace kiv::cli {
namespace {

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string family;
  TakeOption(args, "--family", family);
  if (!args.empty()) throw UsageError{"devices takes no argument '" + args[0] + "'"};
  if (!family.empty() && Load_IniFile(family.c_str()) != TRAVOX_OK) {
    std::fprintf(stderr, "kivpro-cli: cannot open vendor-command file '%s'\n", family.c_str());
    return 2;
  }
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return 2;
  }
  if (Sys_EnumDevice() != TRAVOX_OK) {
    std::fprintf(stderr, "kivpro-cli: no devices found\n");
    return 1;
  }
  for (int32_t i = 0; Sys_ChkDevValide(static_cast<uint32_t>(i)); ++i) {
    uint8_t name[8];
    Sys_GetDevNmESCById(i, name);
    char path[256] = "";
    Travox_GetDevicePath(i, path, sizeof path);
    std::printf("%d %.8s %s\n", i, reinterpret_cast<const char*>(name), path);
  }
  return 0;
}

const bool registered = Register({
    "devices", "list the attached devices",
    "usage: kivpro-cli [--sim SOCKET] devices [--family TRAVOX.ini]\n\n"
    "Enumerates the family's devices and prints one line per device:\n"
    "'INDEX NAME PATH', the device index, the 8-character name taken from\n"
    "positions 34 to 41 of the interface path, and the interface path.\n"
    "--family loads the family's TRAVOX.ini first (its BULKGUID selects the\n"
    "interface class). Exits with status 1 when no device is found.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
