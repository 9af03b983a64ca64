// The working-folder tree as the device will see it, free of any UI toolkit: the
// first-level folders A and B, the firmware entry, lazy filling, refresh and
// rebuild, the marks of a selective burn (kept in step with the selection list),
// deleting PC files, and dropping files and folders in from the desktop. A view
// draws it and hears of every change through its Observer.
//
// Thread rule: the tree and its selection list belong to the UI thread. A job
// that reads the selection list works on a copy taken when it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/settings/settings.h"

namespace kiv::front {

class WorkTree {
 public:
  struct Node {
    std::string label;  // as shown: A and B upper case, folders dropped in upper case
    std::string name;   // the name on the PC (differs from label only for a and b)
    bool folder = false;
    bool firmware = false;
    bool placeholder = false;  // the empty child that gives an unfilled folder its expand button
    bool marked = false;       // selected for a selective burn (drawn red)
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;

    int row() const;
    bool isRoot() const { return parent == nullptr; }
  };

  // A view follows the structure through these calls (row ranges are inclusive).
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void beginInsert(Node* parent, int first, int last) = 0;
    virtual void endInsert() = 0;
    virtual void beginRemove(Node* parent, int first, int last) = 0;
    virtual void endRemove() = 0;
    virtual void changed(Node* node) = 0;
  };

  // What a drop asks the operator; the view shows the boxes.
  struct DropQuestions {
    // The File Replace dialog: REPLACE_YES .. REPLACE_NO_TO_ALL.
    std::function<int(const std::string& name)> replace;
    // A Yes/No box with the question; true for Yes.
    std::function<bool(const std::string& question)> yesNo;
    // A warning box: a folder dropped into itself, or a path that cannot be copied
    // ("Cannot copy SOURCE to TARGET: reason"; the drop goes on with the next path).
    std::function<void(const std::string& text)> warn;
  };

  static constexpr const char* kRootLabel = "Working Folder";
  static constexpr const char* kDefaultFirmwareName = "DefaultFw.bin";
  static constexpr const char* kDropIntoItself = "Can't drag this folder, please select another one!";

  // selection: the files marked for a selective burn, which the front end keeps
  // for its requests (the tree marks and unmarks them).
  WorkTree(SettingsRecord& settings, SelectionList& selection);
  ~WorkTree();
  void setObserver(Observer* observer) { observer_ = observer; }

  Node* root() { return root_.get(); }
  Node* a() { return a_; }
  Node* b() { return b_; }
  Node* firmwareEntry() { return firmware_; }

  // Path of an item on the PC: the working folder, then the names from the
  // first level down.
  std::string pcPath(const Node* node) const;
  // "A:\MUSIC\SONG.MP3" for working folder/A/MUSIC/SONG.MP3; "A:" for A itself.
  std::string devicePath(const Node* node) const;
  // The item that shows a PC path, matched name by name without regard to case.
  Node* find(const std::string& pcPath);
  // The firmware entry's label, or "DefaultFw.bin" without one.
  std::string firmwareName() const;
  // Whether the working folder is an existing folder.
  bool workingFolderValid() const;

  // When the page opens: the first level and the firmware entry, A and B one level deep.
  void fill();
  // After a change of working folder: everything unmarked and removed, filled again.
  void rebuild();
  // Re-synchronises with the PC: gone items leave (and the selection list), missing
  // ones are added, every folder filled completely.
  void refresh();
  // Expansion of a folder: an unfilled one (no children, or a placeholder among its
  // first two) is filled one level.
  void expand(Node* folder);
  // Fills a folder one level: entries not shown yet are added.
  void fillOneLevel(Node* folder);
  // Fills a folder and everything below it.
  void fillAll(Node* folder);

  void select(Node* file);
  void unselect(Node* file);
  void selectAll(Node* folder);
  void unselectAll(Node* folder);
  // "&Delete" after the operator said yes: deletes the PC file or folder. On
  // failure the item stays and *failure holds the log line.
  bool remove(Node* node, std::string* failure);

  // Sets the firmware entry's label, adding it as the root's last child when there is none.
  void setFirmwareEntry(const std::string& label);

  // Drops PC paths onto a folder item; returns the last item added (null when none).
  Node* drop(Node* target, const std::vector<std::string>& paths, const DropQuestions& ask);

 private:
  Node* addChild(Node* parent, std::unique_ptr<Node> child);
  void removeChild(Node* parent, int row);
  void removeChildren(Node* parent);
  void addFirstLevel();
  void unmarkBelow(Node* node);
  void markAllFiles(Node* node);
  void refreshNode(Node* node);
  void completeNode(Node* node);
  void setMarked(Node* node, bool marked);
  Node* childNamed(Node* parent, const std::string& name) const;  // without regard to case
  // What could not be copied in a drop, and why.
  struct CopyFailure {
    std::string source, dest;
    std::error_code error;
  };
  // Copies source (a file, or a folder and what is in it) into target's folder and adds
  // an item for each path copied, none for one that was not. Stops at the first
  // failure and describes it in *failure; null when source itself was not copied.
  Node* copyInto(Node* target, const std::string& source, bool folder, CopyFailure* failure);

  SettingsRecord& settings_;
  SelectionList& selection_;
  Observer* observer_ = nullptr;
  std::unique_ptr<Node> root_;
  Node* a_ = nullptr;
  Node* b_ = nullptr;
  Node* firmware_ = nullptr;
};

// The hover expansion during a drag: a tick every 100 ms with the item under the
// cursor; true on the tick that should expand it (the ninth in a row on it).
class HoverExpander {
 public:
  bool tick(const void* item);
  void reset() {
    last_ = nullptr;
    count_ = 0;
  }

 private:
  const void* last_ = nullptr;
  int count_ = 0;
};

// Edge scrolling during a drag: lines (dy) and columns (dx) to scroll, -1, 0 or 1,
// for a cursor at (x, y) in a view of width w and height h.
struct EdgeScroll {
  int dx = 0;
  int dy = 0;
};
EdgeScroll EdgeScrollAt(int x, int y, int w, int h);

}  // namespace kiv::front
