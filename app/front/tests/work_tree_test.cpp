/*
 * Runs the working-folder tree against a real scratch folder on disk. It covers how the first
 * level is chosen, lazy filling and expansion, PC and device paths, case-insensitive lookup, marks
 * kept in step with the selection list, deletion, refresh after disk changes, and drops with their
 * questions and copy failures. The fixture builds the folder before each test and removes it
 * afterwards. Each test drives a WorkTree over the fixture's settings and selection list. The
 * hover and edge-scroll helpers used while dragging are checked on their own at the end.
 */
#include "app/front/work_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "app/devices/questions.h"

namespace kiv::front {
namespace {

namespace fs = std::filesystem;

class WorkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and any leftover from an earlier run is removed
    // first.
    base_ = fs::temp_directory_path() / ("kiv_worktree_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    work_ = base_ / "work";
    desk_ = base_ / "desk";
    // "a" is lower case on disk, which shows that first-level folders match in either case. The
    // top-level "Music" is neither A nor B, so it gets no item.
    fs::create_directories(work_ / "a" / "MUSIC" / "DEEP");
    fs::create_directories(work_ / "B");
    fs::create_directories(work_ / "Music");
    fs::create_directories(desk_);
    write(work_ / "a" / "one.txt", "1");
    write(work_ / "a" / "MUSIC" / "song.mp3", "22");
    write(work_ / "a" / "MUSIC" / "DEEP" / "deep.wav", "333");
    write(work_ / "B" / "two.txt", "4444");
    // fw.bin lies directly in the working folder, so it gets the firmware entry.
    write(work_ / "fw.bin", "firmware");
    settings_.workingPath = work_.string();
    settings_.fwPath = (work_ / "fw.bin").string();
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Labels of a node's children in order, with "" standing for a placeholder child.
  static std::vector<std::string> labels(const WorkTree::Node* n) {
    std::vector<std::string> out;
    for (auto& c : n->children) out.push_back(c->placeholder ? "" : c->label);
    return out;
  }
  std::vector<std::string> selection() const {
    std::vector<std::string> out;
    for (auto& e : selection_) out.push_back(e.devicePath);
    return out;
  }

  fs::path base_, work_, desk_;
  SettingsRecord settings_;
  SelectionList selection_;
};

TEST_F(WorkTreeTest, FirstLevelPathsAndLazyFill) {
  WorkTree tree(settings_, selection_);
  tree.fill();
  // Only A and B (either case, shown upper case), then the firmware entry.
  EXPECT_EQ(labels(tree.root()), (std::vector<std::string>{"A", "B", "fw.bin"}));
  WorkTree::Node* a = tree.a();
  // Children are sorted by byte value, so upper-case "MUSIC" comes before "one.txt".
  EXPECT_EQ(labels(a), (std::vector<std::string>{"MUSIC", "one.txt"}));
  WorkTree::Node* music = a->children[0].get();
  EXPECT_EQ(labels(music), (std::vector<std::string>{""}));  // a placeholder: not filled yet
  tree.expand(music);
  EXPECT_EQ(labels(music), (std::vector<std::string>{"DEEP", "song.mp3"}));
  WorkTree::Node* song = music->children[1].get();
  EXPECT_EQ(tree.pcPath(song), (work_ / "a" / "MUSIC" / "song.mp3").string());
  EXPECT_EQ(tree.devicePath(song), "A:\\MUSIC\\song.mp3");
  EXPECT_EQ(tree.devicePath(a), "A:");
  // Lookup ignores case, so "A/music/SONG.MP3" finds the node for a/MUSIC/song.mp3.
  EXPECT_EQ(tree.find((work_ / "A" / "music" / "SONG.MP3").string()), song);
  EXPECT_EQ(tree.firmwareName(), "fw.bin");

  // A firmware file outside the working folder has no entry.
  settings_.fwPath = (desk_ / "fw.bin").string();
  write(desk_ / "fw.bin", "x");
  // rebuild drops every item and fills the tree again from the changed settings.
  tree.rebuild();
  EXPECT_EQ(labels(tree.root()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tree.firmwareName(), "DefaultFw.bin");

  // A missing working folder shows the root alone.
  settings_.workingPath = (base_ / "gone").string();
  tree.rebuild();
  EXPECT_TRUE(tree.root()->children.empty());
}

TEST_F(WorkTreeTest, MarksAndSelectionList) {
  WorkTree tree(settings_, selection_);
  tree.fill();
  // Select all on a folder never expanded marks every file below it.
  tree.selectAll(tree.a());
  // Sorted because the order of the selection list is not what this checks.
  auto sel = selection();
  std::sort(sel.begin(), sel.end());
  EXPECT_EQ(sel, (std::vector<std::string>{"A:\\MUSIC\\DEEP\\deep.wav", "A:\\MUSIC\\song.mp3", "A:\\one.txt"}));

  // Deleting a selected file removes it from the list and the PC.
  WorkTree::Node* one = tree.find((work_ / "a" / "one.txt").string());
  ASSERT_TRUE(one && one->marked);
  std::string failure;
  EXPECT_TRUE(tree.remove(one, &failure));
  EXPECT_FALSE(fs::exists(work_ / "a" / "one.txt"));
  EXPECT_EQ(selection_.size(), 2u);

  // A folder gone from the PC leaves the tree and takes its marks along on refresh.
  fs::remove_all(work_ / "a" / "MUSIC" / "DEEP");
  write(work_ / "B" / "new.txt", "n");
  // refresh prunes DEEP together with its selected deep.wav, then reads A and B in full. new.txt
  // is appended after the existing two.txt rather than sorted in.
  tree.refresh();
  EXPECT_EQ(selection(), (std::vector<std::string>{"A:\\MUSIC\\song.mp3"}));
  EXPECT_EQ(labels(tree.b()), (std::vector<std::string>{"two.txt", "new.txt"}));

  tree.unselectAll(tree.root());
  EXPECT_TRUE(selection_.empty());
  EXPECT_FALSE(tree.find((work_ / "a" / "MUSIC" / "song.mp3").string())->marked);

  // A failed delete keeps the item and names it.
  WorkTree::Node* two = tree.find((work_ / "B" / "two.txt").string());
  // The file is removed from disk behind the tree, so the tree's own delete finds nothing and
  // fails.
  fs::remove(work_ / "B" / "two.txt");
  EXPECT_FALSE(tree.remove(two, &failure));
  EXPECT_EQ(failure, "Cann't delete file: two.txt!");
}

TEST_F(WorkTreeTest, Drops) {
  for (const char* n : {"x.txt", "y.txt", "z.txt"}) write(desk_ / n, std::string("new ") + n);
  fs::create_directories(desk_ / "Music" / "Inner");
  write(desk_ / "Music" / "Inner" / "Track.wav", "t");
  write(desk_ / "readme.txt", "r");

  struct Asked {
    std::vector<std::string> replace, yesNo, warn;
  };
  // Each case drops desktop files into B, which already holds some of them, and answers the
  // questions from a script.
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // names already in B
    std::vector<std::string> dropped;   // names on the desktop, in drop order
    std::vector<int> replaceAnswers;
    bool yesNoAnswer;
    std::vector<std::string> replaced;  // existing files that got the new content
    std::vector<std::string> added;     // new names that arrived
    // How many times the four-way replace question and the yes/no question were put.
    size_t replaceAsked, yesNoAsked;
  } cases[] = {
      {"two existing, Yes to All", {"x.txt", "y.txt"}, {"x.txt", "y.txt", "z.txt"},
       {REPLACE_YES_TO_ALL}, true, {"x.txt", "y.txt"}, {"z.txt"}, 1, 0},
      {"two existing, No then Yes", {"x.txt", "y.txt"}, {"x.txt", "y.txt", "z.txt"},
       {REPLACE_NO, REPLACE_YES}, true, {"y.txt"}, {"z.txt"}, 2, 0},
      {"No to All ends the drop", {"x.txt", "y.txt"}, {"x.txt", "z.txt", "y.txt"},
       {REPLACE_NO_TO_ALL}, true, {}, {}, 1, 0},
      {"one existing asks Yes/No", {"x.txt"}, {"x.txt", "z.txt"}, {}, true, {"x.txt"}, {"z.txt"}, 0, 1},
      {"one existing, No", {"x.txt"}, {"x.txt", "z.txt"}, {}, false, {}, {"z.txt"}, 0, 1},
  };
  // Each case gets a fresh B and a fresh tree. With more than one dropped name already in B, the
  // four-way question is used; with exactly one, the yes/no question. In "No to All ends the
  // drop", z.txt comes after x.txt in drop order, so it is never copied.
  for (const Case& c : cases) {
    fs::remove_all(work_ / "B");
    fs::create_directories(work_ / "B");
    for (auto& n : c.existing) write(work_ / "B" / n, "old");
    WorkTree tree(settings_, selection_);
    tree.fill();
    Asked asked;
    size_t next = 0;
    WorkTree::DropQuestions ask{
        [&](const std::string& n) {
          asked.replace.push_back(n);
          // Once the scripted answers are used up, later questions get Yes; the number of
          // questions asked is checked separately.
          return next < c.replaceAnswers.size() ? c.replaceAnswers[next++] : REPLACE_YES;
        },
        [&](const std::string& q) {
          asked.yesNo.push_back(q);
          return c.yesNoAnswer;
        },
        [&](const std::string& w) { asked.warn.push_back(w); }};
    std::vector<std::string> paths;
    for (auto& n : c.dropped) paths.push_back((desk_ / n).string());
    tree.drop(tree.b(), paths, ask);
    EXPECT_EQ(asked.replace.size(), c.replaceAsked) << c.name;
    EXPECT_EQ(asked.yesNo.size(), c.yesNoAsked) << c.name;
    if (c.yesNoAsked) {
      EXPECT_EQ(asked.yesNo[0], "The file x.txt is existed!\nDo you want to cover it?");
    }
    for (auto& n : c.existing) {
      const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), n) != c.replaced.end();
      EXPECT_EQ(read(work_ / "B" / n), replaced ? "new " + n : "old") << c.name << " " << n;
      // A kept file and a replaced file both keep their item.
      EXPECT_TRUE(tree.find((work_ / "B" / n).string())) << c.name << " " << n;
    }
    // z.txt is never in B beforehand, so it shows whether the drop got past the questions.
    for (auto& n : std::vector<std::string>{"z.txt"}) {
      const bool added = std::find(c.added.begin(), c.added.end(), n) != c.added.end();
      EXPECT_EQ(fs::exists(work_ / "B" / n), added) << c.name;
      EXPECT_EQ(tree.find((work_ / "B" / n).string()) != nullptr, added) << c.name;
    }
  }

  // Folders are named in upper case down the tree; files keep their case.
  WorkTree tree(settings_, selection_);
  tree.fill();
  // No questions are given, since nothing clashes. The returned node is the item of the last path
  // copied, here the MUSIC folder.
  WorkTree::Node* last = tree.drop(tree.b(), {(desk_ / "readme.txt").string(), (desk_ / "Music").string()}, {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->label, "MUSIC");
  EXPECT_TRUE(fs::exists(work_ / "B" / "readme.txt"));
  // The sub-folder Inner arrives as INNER, while Track.wav keeps its case.
  EXPECT_TRUE(fs::exists(work_ / "B" / "MUSIC" / "INNER" / "Track.wav"));
  EXPECT_EQ(tree.devicePath(tree.find((work_ / "B" / "MUSIC" / "INNER" / "Track.wav").string())),
            "B:\\MUSIC\\INNER\\Track.wav");

  // A folder dropped onto its own sub-folder is refused, and nothing after it is copied.
  WorkTree::Node* inner = tree.find((work_ / "B" / "MUSIC" / "INNER").string());
  std::vector<std::string> warned;
  // Only the warn callback is given, because the refusal comes before any question could be put.
  tree.drop(inner, {(work_ / "B" / "MUSIC").string(), (desk_ / "z.txt").string()},
            {{}, {}, [&](const std::string& w) { warned.push_back(w); }});
  EXPECT_EQ(warned, (std::vector<std::string>{WorkTree::kDropIntoItself}));
  EXPECT_FALSE(fs::exists(work_ / "B" / "MUSIC" / "INNER" / "MUSIC"));
  EXPECT_FALSE(fs::exists(work_ / "B" / "MUSIC" / "INNER" / "z.txt"));

  // A file dropped onto the folder that holds it stays as it is.
  tree.drop(tree.b(), {(work_ / "B" / "readme.txt").string()}, {{}, [](const std::string&) { return true; }, {}});
  EXPECT_EQ(read(work_ / "B" / "readme.txt"), "r");
}

// A path that cannot be copied is named in a warning, gets no item, and the drop
// goes on with the next path. The disk changes after the tree was filled.
TEST_F(WorkTreeTest, FailedCopiesAreReported) {
  write(desk_ / "x.txt", "x");
  write(desk_ / "z.txt", "z");
  fs::create_directories(desk_ / "Music" / "Inner");
  write(desk_ / "Music" / "Inner" / "Track.wav", "t");
  write(desk_ / "Music" / "Inner" / "Later.wav", "l");
  const fs::path b = work_ / "B";
  // Each case drops one desktop path and then z.txt into B, after changing the disk under the
  // already filled tree.
  struct Case {
    const char* name;
    std::function<void()> change;  // what happens on disk after the fill
    std::string dropped;
    std::string failedSource, failedTarget;   // the paths the warning names
    std::vector<std::string> items, noItems;  // PC paths with and without an item after the drop
  } cases[] = {
      {"a folder where the file should go", [&] { fs::create_directories(b / "x.txt"); }, "x.txt",
       (desk_ / "x.txt").string(), (b / "x.txt").string(), {(b / "z.txt").string()}, {(b / "x.txt").string()}},
      {"the target folder became a file", [&] { fs::remove_all(b); write(b, "file"); }, "x.txt",
       (desk_ / "x.txt").string(), (b / "x.txt").string(), {}, {(b / "x.txt").string(), (b / "z.txt").string()}},
      {"a folder into a target that became a file", [&] { fs::remove_all(b); write(b, "file"); }, "Music",
       (desk_ / "Music").string(), (b / "MUSIC").string(), {}, {(b / "MUSIC").string()}},
      {"a file deep in a dropped folder",
       [&] { fs::create_directories(b / "MUSIC" / "INNER" / "Later.wav"); }, "Music",
       (desk_ / "Music" / "Inner" / "Later.wav").string(), (b / "MUSIC" / "INNER" / "Later.wav").string(),
       {(b / "MUSIC" / "INNER").string(), (b / "z.txt").string()},
       {(b / "MUSIC" / "INNER" / "Later.wav").string(), (b / "MUSIC" / "INNER" / "Track.wav").string()}},
  };
  // In the first case z.txt still arrives after x.txt fails. When B has become a file, neither
  // copy can land, and the first warning names x.txt. In the last case Inner's entries are copied
  // in sorted order, so Later.wav fails first and Track.wav is never copied. The INNER item made
  // before that failure stays.
  for (const Case& c : cases) {
    fs::remove_all(b);
    fs::create_directories(b);
    write(b / "two.txt", "4444");
    WorkTree tree(settings_, selection_);
    tree.fill();
    c.change();
    std::vector<std::string> warned;
    tree.drop(tree.b(), {(desk_ / c.dropped).string(), (desk_ / "z.txt").string()},
              {{}, {}, [&](const std::string& w) { warned.push_back(w); }});
    // rfind from position 0 returns 0 only when the warning starts with the expected prefix; the
    // system error text after the prefix is not compared.
    ASSERT_GE(warned.size(), 1u) << c.name;
    EXPECT_EQ(warned[0].rfind("Cannot copy " + c.failedSource + " to " + c.failedTarget + ": ", 0), 0u)
        << c.name << ": " << warned[0];
    for (const std::string& p : c.items) EXPECT_TRUE(tree.find(p)) << c.name << " " << p;
    for (const std::string& p : c.noItems) EXPECT_FALSE(tree.find(p)) << c.name << " " << p;
  }
}

// A tick on a new item only records it. The same item must then be ticked again, and the ninth
// tick in a row returns true and starts the count over.
TEST(HoverExpander, NinthTickInARow) {
  HoverExpander h;
  int x = 0, y = 0;
  EXPECT_FALSE(h.tick(&x));
  for (int i = 2; i <= 8; ++i) EXPECT_FALSE(h.tick(&x)) << i;
  EXPECT_TRUE(h.tick(&x));   // ninth
  EXPECT_FALSE(h.tick(&x));  // counting again
  EXPECT_FALSE(h.tick(&y));  // another item restarts
  for (int i = 2; i <= 8; ++i) EXPECT_FALSE(h.tick(&y));
  EXPECT_TRUE(h.tick(&y));
}

// A 300 by 200 area scrolls only when the point is less than 10 pixels from an edge. (50,195)
// scrolls down since 195 > 190, while (10,10) lies in no band.
TEST(EdgeScroll, TenPixelBands) {
  struct Case {
    int x, y, dx, dy;
  } cases[] = {{50, 5, 0, -1}, {50, 195, 0, 1}, {5, 50, -1, 0}, {295, 50, 1, 0}, {50, 50, 0, 0}, {10, 10, 0, 0}};
  for (const Case& c : cases) {
    EdgeScroll s = EdgeScrollAt(c.x, c.y, 300, 200);
    EXPECT_EQ(s.dx, c.dx) << c.x << "," << c.y;
    EXPECT_EQ(s.dy, c.dy) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kiv::front
