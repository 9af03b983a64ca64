// The context menus of the Advanced page's two trees, free of any UI toolkit: the
// entries offered for an item, with their texts and accelerators, and the command
// each one starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::front {

// Transfer commands of the transfer job, run on one device.
enum TransferCommand : uint32_t {
  kGetFile = 0,
  kUploadFirmware = 1,
  kGetFolder = 2,
  kDeleteOnDevice = 3,
  kBurnFile = 4,
  kBurnFolder = 5,
  kBurnSelected = 6,
  kReadRsvTree = 8,
  kReadRsvInfo = 9,
  kReallocate = 10,
  kGetImage = 11,
  kDetectBlockSize = 12,
};

enum class MenuAction {
  kSeparator,
  kTransfer,          // argument: the transfer command
  kSetWorkingFolder,
  kSetFile,
  kSelect,
  kUnselect,
  kSelectAll,
  kUnselectAll,
  kDelete,
  kRefreshWorkTree,
  kCreateCardIsp,
  kCreateImage,       // argument: 1 A, 2 B, 3 both
};

struct MenuEntry {
  std::string text;  // empty for a separator
  MenuAction action = MenuAction::kSeparator;
  uint32_t argument = 0;
  bool operator==(const MenuEntry&) const = default;
};

// An item of the reserved-area tree as the menu sees it.
struct RsvMenuItem {
  enum Kind { kRoot, kDriveA, kDriveB, kFolder, kFile, kFirmware } kind = kRoot;
};
std::vector<MenuEntry> RsvTreeMenu(const RsvMenuItem& item);

// An item of the working-folder tree as the menu sees it.
struct WorkMenuItem {
  bool root = false;
  bool folder = false;
  bool parentIsRoot = false;
  bool firmware = false;
  bool marked = false;
  char volume = 0;  // 'A' or 'B' for the first-level folders, else 0
};
std::vector<MenuEntry> WorkTreeMenu(const WorkMenuItem& item);

}  // namespace kiv::front
