// kivpro-cli doctor: why a unit is not seen. One line per check of this machine
// (app/doctor/usb_doctor.h), each with what to do when it fails.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cli/cli.h"
#include "app/cli/settings_option.h"
#include "app/doctor/usb_doctor.h"
#include "app/settings/program_folder.h"
#include "app/settings/settings.h"
#include "common/ini.h"
#include "wire/vendor_table.h"

namespace kiv::cli {
namespace {

int Run(Context& ctx, std::vector<std::string>& args) {
  std::string dir, units;
  dir = TakeOption(args, "--program-dir", dir) ? AbsolutePath(dir) : DefaultProgramFolder();
  doctor::Request request;
  if (TakeOption(args, "--units", units)) {
    request.units = static_cast<unsigned>(ParseNumber("--units", units, 100000));
    if (request.units == 0) throw UsageError{"--units takes 1 or more"};
  }
  const bool asJson = TakeFlag(args, "--json");
  if (!args.empty()) throw UsageError{"doctor takes no argument '" + args[0] + "'"};
  if (!ctx.sim.empty()) throw UsageError{"doctor looks at the USB devices of this machine: --sim does not apply"};
  request.familyPath = dir + "/" + SettingsReader::kTravoxName;
  ini::Profile profile;
  if (profile.load(request.familyPath) != ini::LoadStatus::ok) {
    std::fprintf(stderr, "kivpro-cli: cannot read vendor-command file '%s'\n", request.familyPath.c_str());
    return kExitUsage;
  }
  request.family = travox::ReadUsbFamily(profile);
  if (request.family.ids().empty()) {
    std::fprintf(stderr, "kivpro-cli: %s names no USB identity (section USB, VID and PID)\n",
                 request.familyPath.c_str());
    return kExitUsage;
  }
  const std::vector<doctor::Check> checks = doctor::Examine(request, doctor::ThisMachine());
  bool allOk = true;
  nlohmann::ordered_json out = {{"checks", nlohmann::json::array()}};
  for (const doctor::Check& c : checks) {
    allOk = allOk && c.ok;
    if (asJson) {
      out["checks"].push_back({{"name", c.name}, {"ok", c.ok}, {"text", c.text}, {"fix", c.fix}});
    } else if (c.ok) {
      std::printf("OK %s: %s\n", c.name.c_str(), c.text.c_str());
    } else {
      std::printf("FAIL %s: %s. Fix: %s\n", c.name.c_str(), c.text.c_str(), c.fix.c_str());
    }
  }
  if (asJson) std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return allOk ? kExitOk : kExitFailed;
}

const bool registered = Register({
    "doctor", "say why a USB unit is not seen, and what to do",
    "usage: kivpro-cli doctor [--program-dir DIR] [--units N] [--json]\n\n"
    "Checks what the library needs to see the units of the family (TRAVOX.ini of\n"
    "the program folder, or of DIR), one line per check: 'OK name: what was\n"
    "found', or 'FAIL name: what is wrong. Fix: what to run'.\n"
    "  devices    the family's USB devices on the bus, by port (sysfs)\n"
    "  nodes      their nodes in /dev/bus/usb, readable and writable by this user\n"
    "  udev-rule  an installed udev rule for every identity of the family\n"
    "  group      this user in the group the rule gives the units to\n"
    "  driver     no kernel driver bound to a unit's vendor interface\n"
    "  usbfs      the kernel's usbfs memory limit against N units (default: the\n"
    "             units found, at least 1) of 512 KiB each\n"
    "  discovery  how the library finds units here (events or sysfs) and why\n"
    "--json prints one JSON object instead: checks, each with name, ok, text and\n"
    "fix.\n"
    "Exit status 0 when every check is OK, 1 when one fails, 2 when TRAVOX.ini\n"
    "cannot be read or names no USB identity.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
