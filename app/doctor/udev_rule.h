// The udev rule lines that give a family's USB devices to users, as
// `kivpro-cli udev-rule` prints them, and the reading of installed rule lines
// that `kivpro-cli doctor` compares with them.
//
// Thread rule: every function here is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/vendor_table.h"

namespace kiv::doctor {

// The rule line of one identity: the user at the seat (uaccess) and group may use
// the device, mode 0660.
std::string UdevRuleLine(const travox::UsbId& id, const std::string& group);
// The whole rule of a family: a comment naming familyPath and group, then one
// line per identity.
std::string UdevRuleText(const std::string& familyPath, const std::vector<travox::UsbId>& ids,
                         const std::string& group);

// One "KEY{attr}OP\"value\"" term of a rule line.
struct RuleTerm {
  std::string key;  // "ATTR{idVendor}", "GROUP", ...
  std::string op;   // "==", "!=", "=", "+=", "-=", ":="
  std::string value;
};
// The terms of one rule line, in order; none for a comment, a blank line or a
// line that is not a rule (reading stops at the first term it cannot read).
std::vector<RuleTerm> ParseRuleLine(std::string_view line);

// What an installed rule line does for one identity.
struct RuleGrant {
  bool covers = false;      // it matches the identity as UdevRuleLine does, and gives access
  std::string group;        // its GROUP=, "" when it names none
  bool seat = false;        // it tags the device "uaccess"
};
RuleGrant GrantOf(const std::vector<RuleTerm>& line, const travox::UsbId& id);

}  // namespace kiv::doctor
