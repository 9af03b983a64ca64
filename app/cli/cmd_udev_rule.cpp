// kivpro-cli udev-rule: the udev rule lines that give a family's devices to the user.
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "app/doctor/udev_rule.h"
#include "common/ini.h"
#include "wire/vendor_table.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
  std::string family, group = "kivpro";
  if (!TakeOption(args, "--family", family)) throw UsageError{"udev-rule: --family TRAVOX.ini is needed"};
  TakeOption(args, "--group", group);
  if (!args.empty()) throw UsageError{"udev-rule: unexpected argument '" + args[0] + "'"};
  if (group.empty() || group.find_first_of("\" \t\n\\") != std::string::npos) {
    throw UsageError{"udev-rule: --group takes a group name"};
  }
  ini::Profile profile;
  if (profile.load(family) != ini::LoadStatus::ok) {
    std::fprintf(stderr, "kivpro-cli: cannot read vendor-command file '%s'\n", family.c_str());
    return 2;
  }
  const std::vector<travox::UsbId> ids = travox::ReadUsbFamily(profile).ids();
  if (ids.empty()) {
    std::fprintf(stderr, "kivpro-cli: %s names no USB identity (section USB, VID and PID)\n", family.c_str());
    return 2;
  }
  std::fputs(doctor::UdevRuleText(family, ids, group).c_str(), stdout);
  return 0;
}

const bool registered = Register({
    "udev-rule", "print the udev rule lines of a device family",
    "usage: kivpro-cli udev-rule --family TRAVOX.ini [--group NAME]\n\n"
    "Prints one udev rule line for every USB identity of the family (section USB:\n"
    "VID/PID and each VID:PID of MORE_IDS), in the form of the installed rule: the\n"
    "user at the seat (uaccess) and the group NAME (default kivpro) may use the\n"
    "devices. Save the lines as /etc/udev/rules.d/71-kivpro-FAMILY.rules, then\n"
    "'udevadm control --reload-rules && udevadm trigger'.\n"
    "Exit status 0, 2 when the file cannot be read or names no identity.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
