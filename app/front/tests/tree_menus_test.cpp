/*
 * Checks the context menus of the reserved-area and working-folder trees: for each kind of item,
 * the entry texts in order with their separators, and the command or action each entry starts.
 */
#include "app/front/tree_menus.h"

#include <gtest/gtest.h>

namespace kiv::front {
namespace {

// Renders a menu as its entry texts, each followed by "|", with "-" for a separator's empty text.
// The whole menu then compares as one string, such as "&Get|-|Get A &Image|".
std::string Texts(const std::vector<MenuEntry>& menu) {
  std::string s;
  for (const MenuEntry& e : menu) s += (e.text.empty() ? "-" : e.text) + "|";
  return s;
}

// Returns the argument of the first transfer entry with this text, and 100 plus the action's enum
// value for any other entry. It returns 999 when no entry has the text, as for "&Get" on the root
// menu.
uint32_t CommandOf(const std::vector<MenuEntry>& menu, const std::string& text) {
  for (const MenuEntry& e : menu) {
    if (e.text == text) return e.action == MenuAction::kTransfer ? e.argument : 100 + static_cast<uint32_t>(e.action);
  }
  return 999;
}

TEST(TreeMenus, ReservedAreaTree) {
  using K = RsvMenuItem::Kind;
  struct Case {
    K kind;
    std::string texts;
    uint32_t get;  // the command of "&Get"
  } cases[] = {
      {K::kRoot, "Rs&v Info|&Set Working Folder|-|Get RSV &Image|-|&Refresh RSV|", 999},
      {K::kDriveA, "&Get|-|Get A &Image|", kGetFolder},  // no "&Delete" on A
      {K::kDriveB, "&Get|-|Get B &Image|", kGetFolder},
      {K::kFolder, "&Get|&Delete|", kGetFolder},
      {K::kFile, "&Get|&Delete|", kGetFile},
      {K::kFirmware, "&Get|-|Set &File|", kUploadFirmware},
  };
  for (const Case& c : cases) {
    const auto menu = RsvTreeMenu({c.kind});
    EXPECT_EQ(Texts(menu), c.texts) << c.kind;
    EXPECT_EQ(CommandOf(menu, "&Get"), c.get) << c.kind;
  }
  // The root menu has no "&Get", so its transfer entries are checked one by one here.
  const auto root = RsvTreeMenu({K::kRoot});
  EXPECT_EQ(CommandOf(root, "Rs&v Info"), kReadRsvInfo);
  EXPECT_EQ(CommandOf(root, "Get RSV &Image"), kGetImage);
  EXPECT_EQ(CommandOf(root, "&Refresh RSV"), kReadRsvTree);
  EXPECT_EQ(CommandOf(RsvTreeMenu({K::kFile}), "&Delete"), kDeleteOnDevice);
  EXPECT_EQ(CommandOf(RsvTreeMenu({K::kDriveB}), "Get B &Image"), kGetImage);
}

TEST(TreeMenus, WorkingFolderTree) {
  struct Case {
    WorkMenuItem item;
    std::string texts;
  } cases[] = {
      {{.root = true, .folder = true},
       "&Create Card ISP|Create Rsv &Image|-|&Refresh Work Tree|"},
      {{.folder = true, .parentIsRoot = true, .volume = 'A'},
       "Burn &All|&Burn Selected|&Select All|&UnSelect All|-|Create A &Image|"},
      {{.folder = true, .parentIsRoot = true, .volume = 'B'},
       "Burn &All|&Burn Selected|&Select All|&UnSelect All|-|Create B &Image|"},
      {{.folder = true}, "Burn &All|&Burn Selected|&Select All|&UnSelect All|-|&Delete|"},
      {{}, "Se&lect|Bur&n|-|&Delete|"},
      {{.marked = true}, "&UnSelect|Bur&n|-|&Delete|"},
      {{.parentIsRoot = true}, "Se&lect|Bur&n|"},
      {{.parentIsRoot = true, .firmware = true}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(WorkTreeMenu(c.item)), c.texts);
  const auto folder = WorkTreeMenu({.folder = true});
  EXPECT_EQ(CommandOf(folder, "Burn &All"), kBurnFolder);
  EXPECT_EQ(CommandOf(folder, "&Burn Selected"), kBurnSelected);
  EXPECT_EQ(CommandOf(WorkTreeMenu({}), "Bur&n"), kBurnFile);
  const auto root = WorkTreeMenu({.root = true, .folder = true});
  // The second root entry, "Create Rsv &Image", carries argument 3, where a single volume's entry
  // carries 1 or 2.
  EXPECT_EQ(root[1].action, MenuAction::kCreateImage);
  EXPECT_EQ(root[1].argument, 3u);
}

}  // namespace
}  // namespace kiv::front
