/*
 * Builds the context menus of the reserved-area and working-folder trees as plain lists of
 * entries. Each entry is a text with its accelerator, an action and, for transfers and image
 * creation, an argument. The reserved-area menu depends only on the item's kind, and the
 * working-folder menu only on the item's flags.
 */
#include "app/front/tree_menus.h"

namespace kiv::front {
namespace {
// A default entry has empty text and the separator action, which is how every separator is
// represented.
const MenuEntry kSep{};
// A transfer entry: the action says to run a transfer, and the argument names the command.
MenuEntry Transfer(const char* text, uint32_t command) { return {text, MenuAction::kTransfer, command}; }
}  // namespace

std::vector<MenuEntry> RsvTreeMenu(const RsvMenuItem& item) {
  using K = RsvMenuItem::Kind;
  if (item.kind == K::kRoot) {
    return {Transfer("Rs&v Info", kReadRsvInfo), {"&Set Working Folder", MenuAction::kSetWorkingFolder, 0},
            kSep, Transfer("Get RSV &Image", kGetImage), kSep, Transfer("&Refresh RSV", kReadRsvTree)};
  }
  std::vector<MenuEntry> menu;
  // Drives A and B and folders all fetch with kGetFolder, while a file and the firmware entry each
  // have their own command.
  switch (item.kind) {
    case K::kFile:
      menu.push_back(Transfer("&Get", kGetFile));
      break;
    case K::kFirmware:
      menu.push_back(Transfer("&Get", kUploadFirmware));
      break;
    default:
      menu.push_back(Transfer("&Get", kGetFolder));
      break;
  }
  // Anything inside A or B can be deleted on the device.
  if (item.kind == K::kFile || item.kind == K::kFolder) menu.push_back(Transfer("&Delete", kDeleteOnDevice));
  if (item.kind == K::kDriveA) menu.insert(menu.end(), {kSep, Transfer("Get A &Image", kGetImage)});
  if (item.kind == K::kDriveB) menu.insert(menu.end(), {kSep, Transfer("Get B &Image", kGetImage)});
  if (item.kind == K::kFirmware) menu.insert(menu.end(), {kSep, {"Set &File", MenuAction::kSetFile, 0}});
  return menu;
}

std::vector<MenuEntry> WorkTreeMenu(const WorkMenuItem& item) {
  std::vector<MenuEntry> menu;
  // The firmware entry of the working tree gets an empty menu.
  if (item.firmware) return menu;
  if (item.folder) {
    // Every folder but the root gets the burn and select entries. Delete is left off the
    // first-level folders, which get their volume's image entry instead.
    if (!item.root) {
      menu.insert(menu.end(), {Transfer("Burn &All", kBurnFolder), Transfer("&Burn Selected", kBurnSelected),
                               {"&Select All", MenuAction::kSelectAll, 0},
                               {"&UnSelect All", MenuAction::kUnselectAll, 0}});
    }
    if (!item.root && !item.parentIsRoot) menu.insert(menu.end(), {kSep, {"&Delete", MenuAction::kDelete, 0}});
    if (item.parentIsRoot && item.volume == 'A') {
      menu.insert(menu.end(), {kSep, {"Create A &Image", MenuAction::kCreateImage, 1}});
    }
    if (item.parentIsRoot && item.volume == 'B') {
      menu.insert(menu.end(), {kSep, {"Create B &Image", MenuAction::kCreateImage, 2}});
    }
    if (item.root) {
      menu.insert(menu.end(), {{"&Create Card ISP", MenuAction::kCreateCardIsp, 0},
                               {"Create Rsv &Image", MenuAction::kCreateImage, 3}, kSep,
                               {"&Refresh Work Tree", MenuAction::kRefreshWorkTree, 0}});
    }
    return menu;
  }
  // A file's first entry toggles with its mark, and files directly under the root offer no Delete.
  menu.push_back(item.marked ? MenuEntry{"&UnSelect", MenuAction::kUnselect, 0}
                             : MenuEntry{"Se&lect", MenuAction::kSelect, 0});
  menu.push_back(Transfer("Bur&n", kBurnFile));
  if (!item.parentIsRoot) menu.insert(menu.end(), {kSep, {"&Delete", MenuAction::kDelete, 0}});
  return menu;
}

}  // namespace kiv::front
