// Why a unit is not seen: the checks of `kivpro-cli doctor`, read from this
// machine's sysfs, device nodes, udev rules, groups and environment.
//
// Everything the checks read comes through Machine, so that they run against any
// tree: the real /sys and /dev, a umockdev testbed (which stands in for both), or a
// folder of files, with the user, the groups and the environment given.
//
// Thread rule: Examine reads files and calls Machine's functions; it may run on
// any thread, several at once when the functions allow it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wire/vendor_table.h"

namespace kiv::doctor {

// The buffer one unit's transfers hold in usbfs at once: the library moves bulk
// data in pieces of at most 512 KiB, one piece in flight per unit
// (link/usb_hold.h, kUsbfsPiece).
inline constexpr uint64_t kUnitUsbfsBytes = 512u << 10;
// The kernel's usbfs limit when its parameter cannot be read.
inline constexpr uint64_t kDefaultUsbfsMb = 16;

struct User {
  uid_t uid = 0;
  std::string name;
  std::vector<gid_t> groups;  // of this login: the primary group and getgroups(2)
};

struct Group {
  gid_t gid = 0;
  std::vector<std::string> members;  // named in the group database
};

struct Machine {
  std::string sys = "/sys";
  std::string dev = "/dev";
  // udev's rule folders, the one that wins for a file name first.
  std::vector<std::string> ruleDirs = {"/etc/udev/rules.d", "/run/udev/rules.d", "/lib/udev/rules.d",
                                       "/usr/lib/udev/rules.d"};
  std::string udevControl = "/run/udev/control";  // exists while udev runs
  std::optional<std::string> discovery;           // $TRAVOX_USB_DISCOVERY
  std::optional<std::string> transport;           // $TRAVOX_TRANSPORT
  User user;
  std::function<std::optional<Group>(const std::string& name)> groupByName;
  std::function<std::string(gid_t)> groupName;  // "" when unknown
  // Whether this process may read and write a node (access(2), which also sees the
  // ACL that udev's uaccess tag gives the user at the seat); null for a user that is
  // not this process's.
  std::function<bool(const std::string& node)> mayOpen;
};

// This process's machine: the real folders, the environment, the user, getgrnam.
Machine ThisMachine();

struct Check {
  std::string name;  // "devices", "nodes", "udev-rule", "group", "driver", "usbfs", "discovery"
  bool ok = true;
  std::string text;  // what was found
  std::string fix;   // what to do, "" when ok
};

struct Request {
  std::string familyPath;  // as the operator names it in commands
  travox::UsbFamily family;
  unsigned units = 0;  // 0: the number of devices found, at least 1
};

// Every check, in the order above.
std::vector<Check> Examine(const Request& request, const Machine& machine);

}  // namespace kiv::doctor
