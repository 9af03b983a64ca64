// kivpro-cli devices: lists the attached devices as the library enumerates them.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include <cstring>

#include "app/cli/cli.h"
#include "app/devices/device_manager.h"
#include "app/devices/port_filter.h"
#include "travox.h"

namespace kiv::cli {
namespace {

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string family;
  TakeOption(args, "--family", family);
  PortFilter filter(TakeOptions(args, "--port"));
  const bool asJson = TakeFlag(args, "--json");
  nlohmann::ordered_json out = {{"devices", nlohmann::json::array()}, {"problems", nlohmann::json::array()}};
  if (!args.empty()) throw UsageError{"devices takes no argument '" + args[0] + "'"};
  if (!family.empty() && Load_IniFile(family.c_str()) != TRAVOX_OK) {
    std::fprintf(stderr, "kivpro-cli: cannot open vendor-command file '%s'\n", family.c_str());
    return 2;
  }
  if (!ctx.sim.empty() && Sys_SetTransport(("sim:" + ctx.sim).c_str()) != 0) {
    std::fprintf(stderr, "kivpro-cli: cannot use simulator socket '%s'\n", ctx.sim.c_str());
    return 2;
  }
  int listed = 0;
  if (Sys_EnumDevice() == TRAVOX_OK) {
    for (int32_t i = 0; Sys_ChkDevValide(static_cast<uint32_t>(i)); ++i) {
      uint8_t name[8];
      Sys_GetDevNmESCById(i, name);
      const std::string path = DevicePathOfIndex(static_cast<uint32_t>(i)).value_or("");
      if (!filter.matches(path)) continue;
      const std::string shown(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 8));
      if (asJson) {
        out["devices"].push_back({{"index", i}, {"name", shown}, {"path", path}, {"port", PortTextOfPath(path)}});
      } else {
        std::printf("%d %.8s %s\n", i, shown.c_str(), path.c_str());
      }
      ++listed;
    }
  }
  // Devices present but not usable, each with what to do about it.
  std::string problems(4096, '\0');
  int n = Travox_GetDeviceProblems(problems.data(), static_cast<uint32_t>(problems.size()));
  if (n < 0) {
    problems.assign(1 << 20, '\0');
    n = Travox_GetDeviceProblems(problems.data(), static_cast<uint32_t>(problems.size()));
  }
  for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
    const std::size_t end = problems.find('\n', at);
    if (asJson) out["problems"].push_back(problems.substr(at, end - at));
    else std::fprintf(stderr, "kivpro-cli: %s\n", problems.substr(at, end - at).c_str());
    at = end + 1;
  }
  if (asJson) {
    out["unmatched_ports"] = filter.unused();
    std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return listed == 0 ? kExitNoDevice : kExitOk;
  }
  for (const std::string& pattern : filter.unused()) {
    std::fprintf(stderr, "kivpro-cli: --port '%s' matches no attached device\n", pattern.c_str());
  }
  if (listed == 0) {
    std::fprintf(stderr, "kivpro-cli: no devices found\n");
    return kExitNoDevice;
  }
  return 0;
}

const bool registered = Register({
    "devices", "list the attached devices",
    "usage: kivpro-cli [--sim SOCKET] devices [--family TRAVOX.ini] [--port PATTERN ...] [--json]\n\n"
    "Enumerates the family's devices and prints one line per device:\n"
    "'INDEX NAME PATH', the device index, the 8-character name taken from\n"
    "positions 34 to 41 of the interface path, and the interface path.\n"
    "--family loads the family's TRAVOX.ini first (its BULKGUID selects the\n"
    "interface class). --port lists only the devices whose name or port text\n"
    "(the kernel's BUS-P1.P2... at the end of a USB interface path) matches the\n"
    "shell glob PATTERN; it may be given several times, and a pattern that\n"
    "matches no attached device is said so on stderr.\n"
    "A device of the family that is present but cannot be used is named on\n"
    "stderr with the reason and what to do (permissions, another program).\n"
    "--json prints one JSON object instead: devices (index, name, path, port),\n"
    "problems and unmatched_ports.\n"
    "Exits with status 3 when no device is listed.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
