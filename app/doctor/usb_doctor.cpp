// The checks of `kivpro-cli doctor`. Each one reads what the library depends on
// when it looks for the family's devices (link/usb_discovery.cpp, usb_hold.cpp)
// and says, in the operator's words, what stands in the way and what to run.
#include "app/doctor/usb_doctor.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

#include "app/doctor/udev_rule.h"

namespace kiv::doctor {
namespace {

// Both paths are suffixes joined to Machine::sys, so a test tree can stand in for /sys; for
// example, sys "/tmp/t" gives "/tmp/t/bus/usb/devices".
constexpr char kUsbDevices[] = "/bus/usb/devices";
constexpr char kUsbfsParameter[] = "/module/usbcore/parameters/usbfs_memory_mb";
// 1 << 20 = 1048576 bytes, used to turn usbfs_memory_mb into bytes and to print byte counts as
// MiB.
constexpr uint64_t kMiB = 1u << 20;
// RuleLines stops reading a rule file once about this many bytes of lines have been read, so
// anything past the first MiB of a file is never seen.
constexpr std::size_t kRuleFileMax = 1u << 20;

// The first line of a (sysfs) file, without its line break; "" when unreadable.
std::string ReadLine(const std::string& file) {
  // A file that cannot be opened leaves the stream failed, getline stores nothing, and "" comes
  // back, which every caller's parser then rejects.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Accepts only 1 to 9 ASCII digits, so stoul never sees a sign, a space or a value it cannot hold
// and cannot throw; "016" gives 16, while "" and "-1" return false and leave *out unchanged.
bool ParseDecimal(const std::string& text, unsigned long* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoul(text);
  return true;
}

// A port text ("3-1.4") as numbers to sort by; false for anything else ("usb3",
// an interface "3-1.4:1.0").
bool PortKey(const std::string& name, std::vector<unsigned long>* key) {
  // Splits at '-' for the first number and at '.' for the rest, so "3-1.4" gives {3, 1, 4}; "usb3"
  // fails because the whole text is not decimal, and "3-1.4:1.0" fails on the part "4:1".
  key->clear();
  std::size_t at = 0;
  while (at <= name.size()) {
    // When no separator is left, end is npos and substr takes the rest of the name, which ends the
    // loop after that part.
    const std::size_t end = name.find_first_of(key->empty() ? "-" : ".", at);
    unsigned long n;
    // Every part must be decimal and at most 255; an empty part, as in "3-" or "3-1..2", fails
    // here.
    if (!ParseDecimal(name.substr(at, end - at), &n) || n > 255) return false;
    key->push_back(n);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Two numbers at least means a bus and one port, for example "3-1"; a lone number such as "3" is
  // refused.
  return key->size() >= 2;
}

std::string IdText(const travox::UsbId& id) {
  char text[16];
  // Lower-case, zero-padded four hex digits each, for example vid 0x1A2B and pid 0x3 give
  // "1a2b:0003".
  std::snprintf(text, sizeof text, "%04x:%04x", id.vid, id.pid);
  return text;
}

std::string Join(const std::vector<std::string>& parts, const char* between = ", ") {
  std::string text;
  // The separator goes only between parts: {"a", "b"} gives "a, b", and an empty list gives "".
  for (const std::string& p : parts) text += (text.empty() ? "" : between) + p;
  return text;
}

// Words made only of the listed characters pass unchanged; anything else, the empty word included,
// is put in single quotes with each ' written as '\'' so the shell reads it back literally, for
// example "my file" becomes "'my file'".
std::string ShellQuote(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:+@%,=") ==
                           std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string MiBText(uint64_t bytes) {
  char text[32];
  // A whole number of MiB prints without decimals ("16 MiB"); anything else gets one decimal, so
  // 1572864 bytes prints "1.5 MiB".
  if (bytes % kMiB == 0) {
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  }
  return text;
}

struct Device {
  std::vector<unsigned long> key;  // for the order of ports
  std::string port;                // "3-1.4"
  travox::UsbId id;
  bool hub = false;
  // The node is "/bus/usb/BBB/DDD" joined to Machine::dev, for example "/dev/bus/usb/003/012".
  std::string node;  // under machine.dev
};

// Every USB device sysfs lists, root hubs left out, by port; false when the list
// cannot be read.
bool ScanDevices(const Machine& m, std::vector<Device>* devices) {
  const std::string dir = m.sys + kUsbDevices;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  // Entries that are not ports, or whose idVendor, idProduct, busnum or devnum cannot be read, are
  // skipped rather than making the scan fail.
  while (const dirent* e = ::readdir(d)) {
    Device dev;
    dev.port = e->d_name;
    // PortKey refuses root hubs ("usb1"), interfaces ("3-1:1.0") and the "." and ".." entries, so
    // only devices behind a port remain.
    if (!PortKey(dev.port, &dev.key)) continue;
    const std::string at = dir + "/" + dev.port + "/";
    unsigned long bus, address;
    if (!travox::ParseHex16(ReadLine(at + "idVendor"), &dev.id.vid) ||
        !travox::ParseHex16(ReadLine(at + "idProduct"), &dev.id.pid) || !ParseDecimal(ReadLine(at + "busnum"), &bus) ||
        !ParseDecimal(ReadLine(at + "devnum"), &address)) {
      continue;
    }
    // Class 09 is the USB hub class; CheckDevices leaves hubs out of its list of other devices.
    dev.hub = ReadLine(at + "bDeviceClass") == "09";
    char node[48];
    // Three zero-padded digits as /dev/bus/usb names them: bus 3 and address 12 give
    // "/bus/usb/003/012"; the % 1000 keeps each number to three digits.
    std::snprintf(node, sizeof node, "/bus/usb/%03lu/%03lu", bus % 1000, address % 1000);
    dev.node = m.dev + node;
    devices->push_back(std::move(dev));
  }
  ::closedir(d);
  // readdir gives no order, and the numeric keys put "3-2" before "3-10", which a text sort would
  // not.
  std::sort(devices->begin(), devices->end(), [](const Device& a, const Device& b) { return a.key < b.key; });
  return true;
}

// ---- udev rules ----

struct RuleFinding {
  // Set by FindRules when m.udevControl exists; CheckRules and CheckDiscovery both decide on it.
  bool udevRunning = false;
  std::vector<travox::UsbId> missing;  // identities no installed line gives access to
  std::vector<std::string> files;      // the files whose lines cover identities
  bool covered = false;                // some line covers some identity
  std::string group;                   // the group the first covering line names
  // Whether that same first covering line tags the device "uaccess".
  bool seat = false;
};

// The rule files udev reads, by file name; a name in an earlier folder hides the
// same name in a later one (a link to /dev/null hides it with nothing).
std::map<std::string, std::string> RuleFiles(const Machine& m) {
  // std::map keeps file names sorted, and emplace keeps the first folder's entry for a name, so
  // the earlier folder in ruleDirs wins; a folder that cannot be opened is skipped.
  std::map<std::string, std::string> files;
  for (const std::string& dir : m.ruleDirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Only names longer than ".rules" that end with it count, so a file named just ".rules" is
      // ignored.
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0) files.emplace(name, dir + "/" + name);
    }
    ::closedir(d);
  }
  return files;
}

// The rule lines of a file, continuation lines joined.
std::vector<std::string> RuleLines(const std::string& path) {
  std::vector<std::string> lines;
  // Binary mode together with the '\r' strip below lets files with CRLF line ends read like plain
  // ones.
  std::ifstream in(path, std::ios::binary);
  std::string joined;
  std::size_t read = 0;
  for (std::string line; read < kRuleFileMax && std::getline(in, line);) {
    // The count includes each line break, so the cap follows the file's bytes rather than the
    // number of lines.
    read += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A trailing backslash joins this line, without the backslash, to the next one: "A==\"1\", \"
    // followed by "B=\"2\"" becomes one rule line.
    if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    lines.push_back(joined + line);
    joined.clear();
  }
  // A backslash on the file's last line still keeps the text gathered so far rather than dropping
  // it.
  if (!joined.empty()) lines.push_back(joined);
  return lines;
}

RuleFinding FindRules(const Machine& m, const std::vector<travox::UsbId>& ids) {
  RuleFinding f;
  // F_OK tests only that the control path exists, which Machine takes as the sign that udev runs.
  f.udevRunning = ::access(m.udevControl.c_str(), F_OK) == 0;
  // covered[i] follows ids[i] across every file, so an identity covered by any line in any file is
  // not reported missing.
  std::vector<bool> covered(ids.size(), false);
  // Files are read in file-name order; a link to /dev/null reads as empty and so covers nothing.
  for (const auto& [name, path] : RuleFiles(m)) {
    bool used = false;
    for (const std::string& line : RuleLines(path)) {
      const std::vector<RuleTerm> terms = ParseRuleLine(line);
      // Comments, blank lines and lines that are not rules give no terms and are passed over.
      if (terms.empty()) continue;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const RuleGrant g = GrantOf(terms, ids[i]);
        if (!g.covers) continue;
        // Only the first covering line, in file-name then line order, sets group and seat; later
        // lines that name another group do not change them.
        if (!f.covered) f.group = g.group, f.seat = g.seat;
        f.covered = used = true;
        covered[i] = true;
      }
    }
    // A file is listed once, however many of its lines cover identities.
    if (used) f.files.push_back(path);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!covered[i]) f.missing.push_back(ids[i]);
  }
  return f;
}

// ---- device nodes ----

// Whether the mode bits let user read and write the node (root always may).
bool ModeAllows(const struct stat& st, const User& user) {
  if (user.uid == 0) return true;
  // When the user owns the node, only the owner bits decide, even if the group or other bits would
  // allow more.
  if (st.st_uid == user.uid) return (st.st_mode & 0600) == 0600;
  // user.groups holds the primary group and the supplementary ones, so either may match the node's
  // group.
  if (std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end()) {
    return (st.st_mode & 060) == 060;
  }
  // The other bits apply when neither owner nor group matches; mode 0666 passes, mode 0660 does
  // not.
  return (st.st_mode & 06) == 06;
}

std::string GroupText(const Machine& m, gid_t gid) {
  // Without a lookup, or for an unknown gid, the number itself is shown, for example "46".
  std::string name = m.groupName ? m.groupName(gid) : "";
  return name.empty() ? std::to_string(gid) : name;
}

struct NodeFinding {
  Check check;
  bool allReachable = false;  // nodes present, each one reachable by the user
};

// Stats each found device's node and sorts problems into missing nodes and nodes that neither the
// mode bits nor mayOpen let the user open; the fix is then chosen in order: replug for a missing
// node, join the group, or install or apply the rule.
NodeFinding CheckNodes(const std::vector<Device>& found, const RuleFinding& rules, const std::string& ruleGroup,
                       const Machine& m) {
  NodeFinding n;
  n.check.name = "nodes";
  if (found.empty()) {
    n.check.text = "no device to check";
    return n;
  }
  std::vector<std::string> missing, closed;
  // Stays true only while every closed node belongs to ruleGroup and has group read and write
  // bits, so joining that one group would open them all.
  bool groupWouldDo = true;
  for (const Device& d : found) {
    struct stat st;
    if (::stat(d.node.c_str(), &st) != 0) {
      missing.push_back(d.node);
      continue;
    }
    // mayOpen sees access that the mode bits do not show, such as the ACL the uaccess tag gives;
    // when it is null only the bits decide.
    if (ModeAllows(st, m.user) || (m.mayOpen && m.mayOpen(d.node))) continue;
    char mode[8];
    // Four octal digits, with the setuid, setgid and sticky bits included, for example "0664".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string group = GroupText(m, st.st_gid);
    closed.push_back(d.node + " (group " + group + ", mode " + mode + ")");
    groupWouldDo = groupWouldDo && !ruleGroup.empty() && group == ruleGroup && (st.st_mode & 060) == 060;
  }
  if (missing.empty() && closed.empty()) {
    n.allReachable = true;
    // A single node is named; several are counted, as in "3 device nodes readable and writable by
    // alice".
    n.check.text = (found.size() == 1 ? found[0].node : std::to_string(found.size()) + " device nodes") +
                   " readable and writable by " + m.user.name;
    return n;
  }
  n.check.ok = false;
  std::vector<std::string> wrong;
  if (!missing.empty()) wrong.push_back("no node " + Join(missing));
  if (!closed.empty()) wrong.push_back(Join(closed) + " not readable and writable by " + m.user.name);
  n.check.text = Join(wrong, "; ");
  // A missing node comes first because no group or rule can open a node that does not exist.
  if (!missing.empty()) {
    n.check.fix = "replug the unit; in a container, pass /dev/bus/usb in with the devices' nodes";
  } else if (groupWouldDo) {
    n.check.fix = "sudo usermod -aG " + ruleGroup + " $USER, then log in again";
  } else {
    // When installed rules already cover every identity yet nodes stay closed, the rule only needs
    // applying to present nodes; otherwise it must be installed first.
    n.check.fix = std::string(rules.covered && rules.missing.empty() ? "apply the udev rule: "
                                                                      : "install the udev rule (see udev-rule), then: ") +
                  "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=usb, or replug the unit";
  }
  return n;
}

// ---- the checks ----

Check CheckDevices(bool listed, const std::vector<Device>& all, const std::vector<Device>& found, const Request& r,
                   const Machine& m) {
  Check c{"devices", true, "", ""};
  std::vector<std::string> ids;
  for (const travox::UsbId& id : r.family.ids()) ids.push_back(IdText(id));
  // listed is false only when ScanDevices could not open the device folder.
  if (!listed) {
    c.ok = false;
    c.text = "cannot read " + m.sys + kUsbDevices;
    c.fix = "mount sysfs at /sys (a container needs it)";
    return c;
  }
  if (!found.empty()) {
    std::vector<std::string> seen;
    for (const Device& d : found) seen.push_back(d.port + " (" + IdText(d.id) + ")");
    c.text = Join(seen);
    return c;
  }
  c.ok = false;
  c.text = "no device of " + Join(ids) + " on the USB bus";
  std::vector<std::string> others;
  for (const Device& d : all) {
    if (!d.hub) others.push_back(d.port + " (" + IdText(d.id) + ")");
  }
  // At most six other devices are shown, then "...": nine non-hub devices show six names and
  // "...".
  if (others.size() > 6) others.resize(6), others.push_back("...");
  if (!others.empty()) c.text += "; others: " + Join(others);
  c.fix = "check the cable and that the unit is in its USB mode; if it shows another VID:PID, add it to "
          "MORE_IDS of [USB] in " + r.familyPath;
  return c;
}

Check CheckRules(const RuleFinding& f, const Request& r, const std::string& group) {
  Check c{"udev-rule", true, "", ""};
  // Without udev no rule applies at all, so a missing rule is noted but does not fail the check.
  if (!f.udevRunning) {
    c.text = "udev is not running: no rule applies, the nodes keep the permissions they are given";
    return c;
  }
  std::vector<std::string> missing;
  for (const travox::UsbId& id : f.missing) missing.push_back(IdText(id));
  if (missing.empty()) {
    std::vector<std::string> to;
    if (!group.empty()) to.push_back("the group " + group);
    if (f.seat) to.push_back("the user at the seat");
    // For example, group "plugdev" with the seat tag reads "... gives the units to the group
    // plugdev and the user at the seat".
    c.text = Join(f.files) + (to.empty() ? " gives users the units" : " gives the units to " + Join(to, " and "));
    return c;
  }
  c.ok = false;
  c.text = "no installed rule gives " + Join(missing) + " to users";
  if (!f.files.empty()) c.text += " (" + Join(f.files) + " covers the others)";
  // --group is added only when the group is neither empty nor "kivpro", the group Examine assumes
  // when no installed line covers an identity.
  c.fix = "kivpro-cli udev-rule --family " + ShellQuote(r.familyPath) +
          (group.empty() || group == "kivpro" ? "" : " --group " + ShellQuote(group)) +
          " | sudo tee /etc/udev/rules.d/70-kivpro.rules && sudo udevadm control --reload && "
          "sudo udevadm trigger --subsystem-match=usb";
  return c;
}

Check CheckGroup(const RuleFinding& f, const std::string& group, const NodeFinding& nodes, const Machine& m) {
  Check c{"group", true, "", ""};
  const std::string& user = m.user.name;
  if (m.user.uid == 0) {
    c.text = "root needs no group";
    return c;
  }
  // A covering rule without GROUP= gives access some other way, such as the seat tag, so no
  // membership is checked.
  if (f.covered && group.empty()) {
    c.text = "the rule names no group to join";
    return c;
  }
  // A null groupByName is treated like a group that does not exist.
  const std::optional<Group> g = m.groupByName ? m.groupByName(group) : std::nullopt;
  if (!g) {
    c.ok = false;
    c.text = "the group " + group + " does not exist";
    c.fix = "sudo groupadd --system " + group + " && sudo usermod -aG " + group + " $USER, then log in again";
    return c;
  }
  // user.groups comes from this login, so a gid found here is already in effect.
  if (std::find(m.user.groups.begin(), m.user.groups.end(), g->gid) != m.user.groups.end()) {
    c.text = user + " is in " + group;
    return c;
  }
  // Named in the group database but absent from the login's groups means the user was added after
  // logging in.
  if (std::find(g->members.begin(), g->members.end(), user) != g->members.end()) {
    c.ok = false;
    c.text = user + " was added to " + group + " after logging in";
    c.fix = "log out and in again (or run: newgrp " + group + ")";
    return c;
  }
  // When every node already opens, for example through the seat ACL, not being in the group is not
  // a failure.
  if (nodes.allReachable) {
    c.text = user + " is not in " + group + " but may use the units' nodes";
    return c;
  }
  c.ok = false;
  c.text = user + " is not in " + group + ", the group the rule gives the units to";
  c.fix = "sudo usermod -aG " + group + " $USER, then log in again";
  return c;
}

// For each found device, reads its active configuration, finds the vendor interface among the
// sysfs entries "<port>:<configuration>.<number>", and reports any driver bound to it.
Check CheckDrivers(const std::vector<Device>& found, const Request& r, const Machine& m) {
  Check c{"driver", true, "", ""};
  if (found.empty()) {
    c.text = "no device to check";
    return c;
  }
  const std::string dir = m.sys + kUsbDevices;
  std::vector<std::string> bound, fixes;
  for (const Device& d : found) {
    const std::string configuration = ReadLine(dir + "/" + d.port + "/bConfigurationValue");
    // An empty value means the device has no active configuration or it cannot be read; there are
    // no interfaces to look at.
    if (configuration.empty()) continue;
    // The vendor interface: the one numbered in [USB] Interface, else the first of class 0xFF.
    const std::string prefix = d.port + ":" + configuration + ".";
    std::map<unsigned long, std::string> vendor;  // by interface number: its sysfs name
    if (DIR* ds = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(ds)) {
        const std::string name = e->d_name;
        unsigned long number;
        // With prefix "3-1.4:1.", the entry "3-1.4:1.0" gives number 0; the rest of the name must
        // be decimal or the entry is skipped.
        if (name.compare(0, prefix.size(), prefix) != 0 || !ParseDecimal(name.substr(prefix.size()), &number)) continue;
        // A negative interfaceNumber means the family names none, so class ff decides.
        const bool wanted = r.family.interfaceNumber >= 0
                                ? number == static_cast<unsigned long>(r.family.interfaceNumber)
                                : ReadLine(dir + "/" + name + "/bInterfaceClass") == "ff";
        if (wanted) vendor.emplace(number, name);
      }
      ::closedir(ds);
    }
    if (vendor.empty()) continue;
    // The map is sorted by number, so this is the lowest wanted interface: with interfaces 1 and 3
    // both of class ff, only 1 is checked.
    const auto& [number, name] = *vendor.begin();
    char target[256];
    // With no driver bound there is no driver link, readlink fails, and the device counts as free;
    // one byte is kept back for the terminator.
    const ssize_t n = ::readlink((dir + "/" + name + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const std::string full = target;
    // The last path part is the driver's name; with no slash, rfind gives npos and npos + 1 wraps
    // to 0, keeping the whole text.
    const std::string driver = full.substr(full.rfind('/') + 1);
    const std::string where = d.port + " interface " + std::to_string(number);
    if (driver == "usbfs") {
      bound.push_back(where + " is held by another program");
      fixes.push_back("close the program that holds it (another kivpro or kivpro-cli, or a kivpro-station service)");
    } else {
      bound.push_back(where + " is bound to the kernel driver " + driver);
      // The fix writes the interface's sysfs name to that driver's unbind file.
      fixes.push_back("echo -n " + name + " | sudo tee /sys/bus/usb/drivers/" + driver + "/unbind");
    }
  }
  if (bound.empty()) {
    c.text = "no kernel driver on the vendor interface";
    return c;
  }
  c.ok = false;
  c.text = Join(bound, "; ");
  c.fix = Join(fixes, "; ");
  return c;
}

Check CheckUsbfs(std::size_t found, const Request& r, const Machine& m) {
  Check c{"usbfs", true, "", ""};
  // Given units win, else the devices found, at least 1: three found devices need 3 × 512 KiB =
  // 1.5 MiB.
  const uint64_t units = r.units > 0 ? r.units : std::max<std::size_t>(found, 1);
  const uint64_t need = units * kUnitUsbfsBytes;
  const std::string unitsText = std::to_string(units) + (units == 1 ? " unit" : " units") + " of " +
                                std::to_string(kUnitUsbfsBytes >> 10) + " KiB";
  unsigned long limitMb;
  std::string note;
  // An unreadable or non-decimal parameter falls back to kDefaultUsbfsMb, and the text notes it.
  if (!ParseDecimal(ReadLine(m.sys + kUsbfsParameter), &limitMb)) {
    limitMb = kDefaultUsbfsMb;
    note = " (" + m.sys + kUsbfsParameter + " unreadable: the kernel's default)";
  }
  // usbfs_memory_mb = 0 removes the limit, so any number of units fits.
  if (limitMb == 0) {
    c.text = "no limit (usbfs_memory_mb=0)";
    return c;
  }
  const uint64_t limit = static_cast<uint64_t>(limitMb) * kMiB;
  if (need <= limit) {
    c.text = "limit " + MiBText(limit) + note + " holds " + unitsText;
    return c;
  }
  // Need is rounded up to whole MiB but never below 256: 3 units (1.5 MiB) give 256, and 600 units
  // (300 MiB) give 300.
  const uint64_t raise = std::max<uint64_t>(256, (need + kMiB - 1) / kMiB);
  c.ok = false;
  c.text = "limit " + MiBText(limit) + note + " is less than " + unitsText + " need (" + MiBText(need) + ")";
  c.fix = "echo " + std::to_string(raise) + " | sudo tee /sys/module/usbcore/parameters/usbfs_memory_mb; to keep it, "
          "add usbcore.usbfs_memory_mb=" + std::to_string(raise) + " to the kernel command line";
  return c;
}

Check CheckDiscovery(const RuleFinding& rules, const Machine& m) {
  Check c{"discovery", true, "", ""};
  // A TRAVOX_TRANSPORT value starting with "sim:" fails this check regardless of the other
  // settings.
  if (m.transport && m.transport->compare(0, 4, "sim:") == 0) {
    c.ok = false;
    c.text = "TRAVOX_TRANSPORT=" + *m.transport + ": the library uses kivsim, not USB";
    c.fix = "unset TRAVOX_TRANSPORT";
    return c;
  }
  // As the library decides (link/usb_discovery.cpp): the variable, else sysfs where
  // sysfs lists USB devices and udev does not run, else libusb's hotplug events
  // (which libusb has on Linux).
  const bool sysfsUsb = ::access((m.sys + kUsbDevices).c_str(), R_OK) == 0;
  // sysfs is chosen only when sysfs lists USB devices and udev is not running; in every other case
  // the choice is events.
  const char* automatic = sysfsUsb && !rules.udevRunning ? "sysfs" : "events";
  const std::string why = rules.udevRunning ? "udev is running" : "udev is not running (no " + m.udevControl + ")";
  const std::string set = m.discovery.value_or("");
  // Unset, or set to "" (value_or gives "" for both), means the automatic choice.
  if (set.empty()) {
    c.text = std::string(automatic) + ": " + why;
    // With neither sysfs nor udev, libusb has no way to hear of later plugs, so this fails.
    if (!sysfsUsb && !rules.udevRunning) {
      c.ok = false;
      c.text += " and " + m.sys + kUsbDevices + " cannot be read: libusb reads its list once and hears of no unit "
                "plugged in later";
      c.fix = "mount sysfs at /sys (a container needs it)";
    }
    return c;
  }
  if (set != "events" && set != "list" && set != "sysfs") {
    c.ok = false;
    c.text = "TRAVOX_USB_DISCOVERY=" + set + " is none of events, list, sysfs: the library takes " + automatic +
             " (" + why + ")";
    c.fix = "unset TRAVOX_USB_DISCOVERY";
    return c;
  }
  c.text = set + ": TRAVOX_USB_DISCOVERY=" + set + ", " + why;
  // events or list without udev sees only the devices present at start.
  if (set != "sysfs" && !rules.udevRunning) {
    c.ok = false;
    c.text += ": libusb reads its list once and hears of no unit plugged in later";
    c.fix = "unset TRAVOX_USB_DISCOVERY (the library then reads sysfs)";
  } else if (set == "sysfs" && !sysfsUsb) {
    c.ok = false;
    c.text += ", but " + m.sys + kUsbDevices + " cannot be read";
    c.fix = "unset TRAVOX_USB_DISCOVERY";
  }
  return c;
}

}  // namespace

Machine ThisMachine() {
  Machine m;
  // Both variables are kept exactly as set, empty included; CheckDiscovery treats an empty
  // discovery like an unset one.
  if (const char* v = std::getenv("TRAVOX_USB_DISCOVERY")) m.discovery = v;
  if (const char* v = std::getenv("TRAVOX_TRANSPORT")) m.transport = v;
  m.user.uid = ::getuid();
  // 16 KiB for getpwuid_r's strings; if the lookup fails or finds no entry, the uid number becomes
  // the name.
  std::vector<char> buf(16384);
  passwd pw, *pwp = nullptr;
  if (::getpwuid_r(m.user.uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) {
    m.user.name = pw.pw_name;
  } else {
    m.user.name = std::to_string(m.user.uid);
  }
  // The primary group goes first, then getgroups(2); a first call with 0 asks only for the count,
  // and a gid listed twice does no harm to the find calls.
  m.user.groups.push_back(::getgid());
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, more.data());
    if (got > 0) m.user.groups.insert(m.user.groups.end(), more.begin(), more.begin() + got);
  }
  // The lookups are stored as functions so a test Machine can supply its own; a failed or empty
  // lookup gives nullopt.
  m.groupByName = [](const std::string& name) -> std::optional<Group> {
    std::vector<char> b(65536);
    group gr, *grp = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, b.data(), b.size(), &grp) != 0 || grp == nullptr) return std::nullopt;
    Group g;
    g.gid = grp->gr_gid;
    // gr_mem is a null-terminated list of names; a null list yields no members.
    for (char** member = grp->gr_mem; member != nullptr && *member != nullptr; ++member) g.members.emplace_back(*member);
    return g;
  };
  m.groupName = [](gid_t gid) -> std::string {
    std::vector<char> b(65536);
    group gr, *grp = nullptr;
    if (::getgrgid_r(gid, &gr, b.data(), b.size(), &grp) != 0 || grp == nullptr) return "";
    return grp->gr_name;
  };
  // access(2) checks with the process's real ids and counts ACL entries, such as the one the
  // uaccess tag gives.
  m.mayOpen = [](const std::string& node) { return ::access(node.c_str(), R_OK | W_OK) == 0; };
  return m;
}

// Scans sysfs once and filters by family, reads the rules once, picks the group, then builds each
// check from these shared findings in a fixed order.
std::vector<Check> Examine(const Request& r, const Machine& m) {
  std::vector<Device> all, found;
  const bool listed = ScanDevices(m, &all);
  for (const Device& d : all) {
    if (r.family.matches(d.id.vid, d.id.pid)) found.push_back(d);
  }
  const RuleFinding rules = FindRules(m, r.family.ids());
  // The group the rule gives the nodes to; the installed rule's default without one.
  const std::string group = rules.covered ? rules.group : "kivpro";
  // Nodes are checked first because CheckGroup needs allReachable and the suggested fixes depend
  // on the rules found.
  const NodeFinding nodes = CheckNodes(found, rules, group, m);
  return {CheckDevices(listed, all, found, r, m),
          nodes.check,
          CheckRules(rules, r, group),
          CheckGroup(rules, group, nodes, m),
          CheckDrivers(found, r, m),
          CheckUsbfs(found.size(), r, m),
          CheckDiscovery(rules, m)};
}

}  // namespace kiv::doctor
