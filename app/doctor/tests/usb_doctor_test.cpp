// The doctor's checks on USB trees emulated under umockdev (its preload library
// stands in for /sys and /dev), with the udev rules, the control socket, the user
// and the group database given: one case per way a unit goes unseen, and the case
// where nothing stands in the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/doctor/tests/usb_tree.h"
#include "app/doctor/usb_doctor.h"
#include "common/ini.h"
#include "link/usb_discovery.h"
#include "link/usb_hold.h"

namespace {

using kiv::doctor::Check;
using kiv::doctor::Group;
using kiv::doctor::Machine;
using kivtest::UsbTree;
namespace fs = std::filesystem;

// The sample rule from the source tree, copied into the bench's packaged rule folder so every case
// starts from the rule as it is shipped.
const std::string kSampleRule = std::string(KIV_SOURCE_DIR) + "/data/udev/70-kivpro.rules";

// A fresh folder of the test's own, removed with what it holds.
class Folder {
 public:
  Folder() {
    std::string name = ::testing::TempDir() + "kivdoctor.XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns null when it fails; the path then stays
    // empty, so the destructor removes nothing.
    path_ = ::mkdtemp(name.data()) != nullptr ? name : "";
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    // The parent folders are made first, so a name with subfolders such as
    // lib/udev/rules.d/70-kivpro.rules takes one call; an existing file is replaced.
    fs::create_directories(fs::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A machine where a unit is seen: a udev that runs, the sample rule in the
// packaged rule folder, usbfs's default limit, and the operator, not the owner of
// the nodes, in the group kivpro that owns them (the group of the tree's files).
struct Bench {
  UsbTree tree;
  Folder dir;
  Machine machine;
  kiv::doctor::Request request;
  // The family file's text; cases append keys such as MORE_IDS or Interface, and examine writes it
  // out afterwards.
  std::string family = "[USB]\nVID=0x1209\nPID=0x0001\n";
  std::map<std::string, Group> groups;
  // Node paths of the plugged units in plug order, so a case can reach the first unit as nodes[0].
  std::vector<std::string> nodes;
  // The owner and group of the tree's files, read in the constructor; the operator's uid is kept
  // off owner, so only the group decides access.
  uid_t owner = 0;
  gid_t nodeGid = 0;

  Bench() {
    struct stat st;
    // Sets the limit to 16, the figure the passing case expects in its usbfs text.
    tree.write("/sys/module/usbcore/parameters/usbfs_memory_mb", "16\n");
    // When the tree's /sys cannot be stat'ed, the process's own uid and gid are used instead.
    owner = ::stat(tree.real("/sys").c_str(), &st) == 0 ? st.st_uid : ::geteuid();
    nodeGid = ::stat(tree.real("/sys").c_str(), &st) == 0 ? st.st_gid : ::getegid();
    // Only the packaged folder holds the rule; etc/udev/rules.d comes first in ruleDirs but stays
    // empty unless a case writes there, as RuleHiddenByAnEmptyFileOfItsName does.
    dir.write("lib/udev/rules.d/70-kivpro.rules", ReadAll(kSampleRule));
    // An empty file at the control path stands for a running udev; NoUdevRunning and
    // HotplugEventsAskedForWithoutUdev remove it.
    dir.write("control", "");
    machine.ruleDirs = {dir / "etc/udev/rules.d", dir / "lib/udev/rules.d"};
    machine.udevControl = dir / "control";
    // owner + 1000 keeps the operator from owning the nodes, and the single supplementary group is
    // the nodes' group.
    machine.user = {owner + 1000, "operator", {nodeGid}};
    groups["kivpro"] = {nodeGid, {}};
    // plugdev gets a gid other than the nodes', so a rule that names plugdev does not give the
    // operator the nodes through the group.
    groups["plugdev"] = {nodeGid + 1, {}};
    // Both lookups capture this and read groups live, so a case may change or clear the map after
    // construction and Examine sees the change.
    machine.groupByName = [this](const std::string& name) -> std::optional<Group> {
      const auto it = groups.find(name);
      if (it == groups.end()) return std::nullopt;
      return it->second;
    };
    // Reverse lookup by gid; a gid that no group has gives an empty name.
    machine.groupName = [this](gid_t gid) -> std::string {
      for (const auto& [name, g] : groups) {
        if (g.gid == gid) return name;
      }
      return "";
    };
  }

  // By default it plugs a family unit with interface 0 of class 0x08 bound to usb-storage and an
  // unbound interface 1 of class 0xff.
  std::string plug(const std::string& port, uint16_t vid = 0x1209, uint16_t pid = 0x0001,
                   const std::vector<UsbTree::Interface>& interfaces = {{0, 0x08, "usb-storage"}, {1, 0xff, ""}}) {
    const std::string node = tree.plug(port, vid, pid, interfaces);
    // 0660 gives read and write to the owner and the group and nothing to others;
    // NodeClosedToTheUser narrows it to 0600.
    chmod(node, 0660);
    nodes.push_back(node);
    return node;
  }
  // A failed ASSERT here returns only from this helper; the test checks HasFatalFailure after
  // arrange so the case stops there.
  void chmod(const std::string& node, mode_t mode) { ASSERT_EQ(::chmod(tree.real(node).c_str(), mode), 0) << node; }

  std::vector<Check> examine() {
    // The family file is written at examine time, so the keys that arrange appended are included.
    dir.write("TRAVOX.ini", family);
    request.familyPath = dir / "TRAVOX.ini";
    kiv::ini::Profile profile;
    // EXPECT rather than ASSERT because the function returns a value; after a failed load Examine
    // still runs.
    EXPECT_EQ(profile.load(request.familyPath), kiv::ini::LoadStatus::ok);
    request.family = travox::ReadUsbFamily(profile);
    return kiv::doctor::Examine(request, machine);
  }
};

// What a case expects of one check: ok or not, and texts its text and its fix hold.
struct Expect {
  std::string check;
  bool ok;
  // Substrings the check's text must contain, with DIR standing for the bench's folder; an empty
  // fix list asks nothing of the fix.
  std::vector<std::string> text;
  std::vector<std::string> fix = {};
};

struct Case {
  const char* name;
  int devices;  // units of the family plugged at 1-1, 1-2, ... before arrange
  // Runs after the units are plugged; it may plug more units or change modes, the user, the
  // groups, files, the family or the request.
  std::function<void(Bench&)> arrange;
  std::vector<Expect> expect;  // every check not named here is OK
};

// Texts naming the bench's folder say "DIR" for it.
std::string InBench(const Bench& b, std::string text) {
  // base ends in a slash, so "DIR/control" with the folder /tmp/k becomes "/tmp/k/control".
  const std::string base = b.dir / "";
  // The search resumes after the inserted folder, so a folder path that itself holds DIR/ is not
  // replaced again.
  for (std::size_t at = text.find("DIR/"); at != std::string::npos; at = text.find("DIR/", at + base.size())) {
    text.replace(at, 4, base);
  }
  return text;
}

// One entry per way a unit goes unseen, plus the clean machine; each name becomes a test name, so
// names must be unique identifiers.
const Case kCases[] = {
    {"NothingStandsInTheWay", 2, [](Bench&) {},
     {{"devices", true, {"1-1 (1209:0001), 1-2 (1209:0001)"}},
      {"nodes", true, {"2 device nodes readable and writable by operator"}},
      {"udev-rule", true, {"DIR/lib/udev/rules.d/70-kivpro.rules gives the units to the group kivpro and the user at the seat"}},
      {"group", true, {"operator is in kivpro"}},
      {"driver", true, {"no kernel driver on the vendor interface"}},
      {"usbfs", true, {"limit 16 MiB holds 2 units of 512 KiB"}},
      {"discovery", true, {"events: udev is running"}}}},

    {"NoUnitOnTheBus", 0, [](Bench& b) { b.plug("1-3", 0x046d, 0xc52b, {}); },
     {{"devices", false, {"no device of 1209:0001 on the USB bus; others: 1-3 (046d:c52b)"},
       {"check the cable", "MORE_IDS of [USB] in DIR/TRAVOX.ini"}},
      {"nodes", true, {"no device to check"}},
      {"driver", true, {"no device to check"}},
      {"usbfs", true, {"1 unit of 512 KiB"}}}},

    {"NodeClosedToTheUser", 1, [](Bench& b) { b.chmod(b.nodes[0], 0600); },
     {{"nodes", false, {"/dev/bus/usb/001/002 (group kivpro, mode 0600) not readable and writable by operator"},
       {"apply the udev rule: sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=usb"}}}},

    {"UserNotInTheGroup", 1, [](Bench& b) { b.machine.user.groups = {}; },
     {{"nodes", false, {"(group kivpro, mode 0660) not readable and writable"}, {"sudo usermod -aG kivpro $USER, then log in again"}},
      {"group", false, {"operator is not in kivpro, the group the rule gives the units to"},
       {"sudo usermod -aG kivpro $USER, then log in again"}}}},

    {"AddedToTheGroupSinceLoggingIn", 1,
     [](Bench& b) {
       // The group database lists the operator while the user's current groups do not, which
       // models a login made before the usermod.
       b.machine.user.groups = {};
       b.groups["kivpro"].members = {"someone", "operator"};
     },
     {{"nodes", false, {"not readable and writable"}},
      {"group", false, {"operator was added to kivpro after logging in"}, {"log out and in again (or run: newgrp kivpro)"}}}},

    {"NoSuchGroup", 1,
     [](Bench& b) {
       // With no groups at all, the rule's group kivpro cannot be looked up by name.
       b.machine.user.groups = {};
       b.groups.clear();
     },
     {{"nodes", false, {"not readable and writable"}},
      {"group", false, {"the group kivpro does not exist"},
       {"sudo groupadd --system kivpro && sudo usermod -aG kivpro $USER, then log in again"}}}},

    {"SeatAccessWithoutTheGroup", 1,
     [](Bench& b) {
       // Without the group but with mayOpen always true, the group check is still expected to
       // pass.
       b.machine.user.groups = {};
       b.machine.mayOpen = [](const std::string&) { return true; };  // the ACL of uaccess
     },
     {{"group", true, {"operator is not in kivpro but may use the units' nodes"}}}},

    {"RootNeedsNoGroup", 1,
     [](Bench& b) {
       // The node is closed to everyone but its owner, and the user is uid 0 with no groups; both
       // nodes and group are expected to pass.
       b.chmod(b.nodes[0], 0600);
       b.machine.user = {0, "root", {}};
     },
     {{"nodes", true, {"/dev/bus/usb/001/002 readable and writable by root"}}, {"group", true, {"root needs no group"}}}},

    {"NoRuleInstalled", 1, [](Bench& b) { fs::remove(b.dir / "lib/udev/rules.d/70-kivpro.rules"); },
     {{"udev-rule", false, {"no installed rule gives 1209:0001 to users"},
       {"kivpro-cli udev-rule --family DIR/TRAVOX.ini | sudo tee /etc/udev/rules.d/70-kivpro.rules && "
        "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=usb"}}}},

    {"RuleLacksAnIdentity", 1, [](Bench& b) { b.family += "MORE_IDS=1209:0b01\n"; },
     {{"udev-rule", false,
       {"no installed rule gives 1209:0b01 to users (DIR/lib/udev/rules.d/70-kivpro.rules covers the others)"},
       {"kivpro-cli udev-rule --family DIR/TRAVOX.ini |"}}}},

    {"RuleHiddenByAnEmptyFileOfItsName", 1, [](Bench& b) { b.dir.write("etc/udev/rules.d/70-kivpro.rules", ""); },
     {{"udev-rule", false, {"no installed rule gives 1209:0001 to users"}}}},

    {"RuleWrittenByHand", 1,
     [](Bench& b) {
       // The hand rule covers 0001 with ATTRS and GROUP, and 0b01 over a backslash-continued line
       // with upper-case hex and MODE, after a commented-out line for 0b01.
       b.family += "MORE_IDS=1209:0b01\n";
       fs::remove(b.dir / "lib/udev/rules.d/70-kivpro.rules");
       b.dir.write("etc/udev/rules.d/99-local.rules",
                   "# ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0b01\", MODE=\"0666\"\n"
                   "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0001\", GROUP=\"plugdev\"\n"
                   "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1209\", \\\n  ATTR{idProduct}==\"0B01\", MODE=\"0666\"\n");
     },
     {{"udev-rule", true, {"DIR/etc/udev/rules.d/99-local.rules gives the units to the group plugdev"}},
      {"group", true, {"operator is not in plugdev but may use the units' nodes"}}}},

    {"RuleWithACommentedIdentity", 1,
     [](Bench& b) {
       b.family += "MORE_IDS=1209:0b01\n";
       // Of the three lines that name 0b01, one is a comment, one matches with != and one assigns
       // nothing, so 0b01 is expected to stay uncovered.
       b.dir.write("etc/udev/rules.d/71-more.rules",
                   "# ATTRS{idVendor}==\"1209\", ATTRS{idProduct}==\"0b01\", MODE=\"0666\"\n"
                   "ATTR{idVendor}==\"1209\", ATTR{idProduct}!=\"0b01\", MODE=\"0666\"\n"
                   "ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"0b01\"\n");
     },
     {{"udev-rule", false, {"no installed rule gives 1209:0b01 to users"}}}},

    {"DriverOnTheVendorInterface", 0,
     [](Bench& b) { b.plug("1-1", 0x1209, 0x0001, {{0, 0x08, "usb-storage"}, {1, 0xff, "usbserial_generic"}}); },
     {{"driver", false, {"1-1 interface 1 is bound to the kernel driver usbserial_generic"},
       {"echo -n 1-1:1.1 | sudo tee /sys/bus/usb/drivers/usbserial_generic/unbind"}}}},

    {"VendorInterfaceHeldByAProgram", 0,
     [](Bench& b) { b.plug("1-1.4", 0x1209, 0x0001, {{0, 0x08, ""}, {2, 0xff, "usbfs"}}); },
     {{"driver", false, {"1-1.4 interface 2 is held by another program"}, {"close the program that holds it"}}}},

    {"VendorInterfaceNamedByTheFamily", 1, [](Bench& b) { b.family += "Interface=0\n"; },
     {{"driver", false, {"1-1 interface 0 is bound to the kernel driver usb-storage"},
       {"echo -n 1-1:1.0 | sudo tee /sys/bus/usb/drivers/usb-storage/unbind"}}}},

    {"UsbfsLimitBelowTheUnitsFound", 3,
     [](Bench& b) { b.tree.write("/sys/module/usbcore/parameters/usbfs_memory_mb", "1\n"); },
     {{"usbfs", false, {"limit 1 MiB is less than 3 units of 512 KiB need (1.5 MiB)"},
       {"echo 256 | sudo tee /sys/module/usbcore/parameters/usbfs_memory_mb",
        "add usbcore.usbfs_memory_mb=256 to the kernel command line"}}}},

    {"UsbfsLimitBelowTheUnitsAskedFor", 1, [](Bench& b) { b.request.units = 40; },
     {{"usbfs", false, {"limit 16 MiB is less than 40 units of 512 KiB need (20 MiB)"}}}},

    {"UsbfsUnlimited", 1,
     [](Bench& b) {
       // A limit of 0 is expected to read as no limit, even for 1000 units.
       b.tree.write("/sys/module/usbcore/parameters/usbfs_memory_mb", "0\n");
       b.request.units = 1000;
     },
     {{"usbfs", true, {"no limit (usbfs_memory_mb=0)"}}}},

    {"UsbfsLimitUnreadable", 1,
     [](Bench& b) {
       // With the parameter file gone, the text is expected to name the 16 MiB default; 33 units
       // at 512 KiB need 16.5 MiB, just over it.
       fs::remove(b.tree.real("/sys/module/usbcore/parameters/usbfs_memory_mb"));
       b.request.units = 33;
     },
     {{"usbfs", false, {"limit 16 MiB (/sys/module/usbcore/parameters/usbfs_memory_mb unreadable: the kernel's default) is less than 33 units"}}}},

    {"NoUdevRunning", 1, [](Bench& b) { fs::remove(b.dir / "control"); },
     {{"udev-rule", true, {"udev is not running: no rule applies"}},
      {"discovery", true, {"sysfs: udev is not running (no DIR/control)"}}}},

    {"HotplugEventsAskedForWithoutUdev", 1,
     [](Bench& b) {
       // Without the control file udev counts as not running, while the variable still asks for
       // events.
       fs::remove(b.dir / "control");
       b.machine.discovery = "events";
     },
     {{"udev-rule", true, {"udev is not running"}},
      {"discovery", false, {"events: TRAVOX_USB_DISCOVERY=events, udev is not running", "hears of no unit plugged in later"},
       {"unset TRAVOX_USB_DISCOVERY"}}}},

    {"DiscoveryMisnamed", 1, [](Bench& b) { b.machine.discovery = "hotplug"; },
     {{"discovery", false, {"TRAVOX_USB_DISCOVERY=hotplug is none of events, list, sysfs: the library takes events"},
       {"unset TRAVOX_USB_DISCOVERY"}}}},

    {"TransportIsTheSimulator", 1, [](Bench& b) { b.machine.transport = "sim:/run/kivsim.sock"; },
     {{"discovery", false, {"TRAVOX_TRANSPORT=sim:/run/kivsim.sock: the library uses kivsim, not USB"},
       {"unset TRAVOX_TRANSPORT"}}}},
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Doctor : public ::testing::TestWithParam<Case> {};

TEST_P(Doctor, SaysWhatStandsInTheWayAndWhatToRun) {
  const Case& c = GetParam();
  Bench b;
  // Family units go to 1-1, 1-2, …; the root hub takes address 1, so the first unit's node is
  // /dev/bus/usb/001/002.
  for (int i = 1; i <= c.devices; ++i) b.plug("1-" + std::to_string(i));
  c.arrange(b);
  // A failed ASSERT inside arrange, such as in chmod, stops the case before a half-built machine
  // is examined.
  if (HasFatalFailure()) return;
  const std::vector<Check> checks = b.examine();
  std::vector<std::string> names;
  for (const Check& check : checks) names.push_back(check.name);
  // All seven checks are expected in this order on every machine; the loop below then matches them
  // by name.
  ASSERT_EQ(names, (std::vector<std::string>{"devices", "nodes", "udev-rule", "group", "driver", "usbfs", "discovery"}));
  for (const Check& check : checks) {
    SCOPED_TRACE(check.name + ": " + check.text + " | fix: " + check.fix);
    const Expect* e = nullptr;
    // The last Expect that names the check wins; a check that no Expect names must be ok.
    for (const Expect& x : c.expect) e = x.check == check.name ? &x : e;
    EXPECT_EQ(check.ok, e == nullptr || e->ok);
    // Holds for every check, named or not: a check is ok exactly when its fix is empty.
    EXPECT_EQ(check.fix.empty(), check.ok) << "a failed check, and only one, says what to do";
    if (e == nullptr) continue;
    // Each expected piece is matched as a substring after DIR is expanded; the streamed text shows
    // which piece was missing.
    for (const std::string& t : e->text) EXPECT_NE(check.text.find(InBench(b, t)), std::string::npos) << t;
    for (const std::string& t : e->fix) EXPECT_NE(check.fix.find(InBench(b, t)), std::string::npos) << t;
  }
}

// The name generator gives each instantiated test its case's name.
INSTANTIATE_TEST_SUITE_P(Machines, Doctor, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The doctor reports the discovery the library takes (link/usb_discovery.cpp) for
// every setting of the variable, with and without udev and sysfs, and the usbfs
// figure of the library's bulk pieces.
TEST(DoctorAgreesWithTheLibrary, OnDiscoveryAndTheUsbfsPiece) {
  // The doctor's per-unit usbfs figure must equal the library's bulk piece, which the usbfs texts
  // give as 512 KiB.
  EXPECT_EQ(kiv::doctor::kUnitUsbfsBytes, travox::kUsbfsPiece);
  // Indexed by the discovery value minus one, so 1 gives events, 2 list and 3 sysfs.
  const char* names[] = {"events", "list", "sysfs"};
  for (const bool udev : {true, false}) {
    for (const bool sysfs : {true, false}) {
      // Unset, the three known names and one unknown name, each with udev and sysfs present or
      // absent: 20 machines in all.
      for (const char* set : {"", "events", "list", "sysfs", "bogus"}) {
        SCOPED_TRACE(std::string("udev ") + (udev ? "on" : "off") + ", sysfs " + (sysfs ? "on" : "off") + ", " + set);
        Folder dir;
        if (udev) dir.write("control", "");
        if (sysfs) fs::create_directories(dir / "sys/bus/usb/devices");
        Machine m;
        // sysfs counts as present when sys/bus/usb/devices exists under the folder given as sys.
        m.sys = dir / "sys";
        m.udevControl = dir / "control";
        // No rule folders: only the discovery check, which is taken from the end of the list, is
        // looked at.
        m.ruleDirs = {};
        m.discovery = set;
        kiv::doctor::Request r;
        r.family.vid = 0x1209;
        r.family.pid = 0x0001;
        const Check c = kiv::doctor::Examine(r, m).back();
        ASSERT_EQ(c.name, "discovery");
        travox::UsbDiscovery named;
        const bool known = travox::ParseUsbDiscovery(set, &named);
        // The expected choice is the named discovery when one is named, otherwise the library's
        // own choice given true, the machine's sysfs and its udev.
        const travox::UsbDiscovery taken =
            named != travox::UsbDiscovery::automatic ? named : travox::ChooseUsbDiscovery(true, sysfs, udev);
        const std::string name = names[static_cast<int>(taken) - 1];
        if (known) {
          // A known setting's text starts with the taken discovery's name and a colon, as in
          // "events: udev is running".
          EXPECT_EQ(c.text.substr(0, name.size() + 1), name + ":") << c.text;
        } else {
          // An unknown setting fails, and its text names the discovery the library falls back to.
          EXPECT_FALSE(c.ok);
          EXPECT_NE(c.text.find("the library takes " + name + " ("), std::string::npos) << c.text;
        }
      }
    }
  }
}

}  // namespace
