// The two trees a job reads: the working-folder tree (PC side) and the
// reserved-area tree (device side). A front end shows them; the job only asks
// them questions through these interfaces, so the CLI and the desktop program
// share one engine. The plain implementations work over the file system and
// over the device's listings.
//
// Thread rule: a job calls a filler from its worker thread while the front end
// may read it too: every implementation guards its state (the plain ones with a
// lock of their own). Item handles stay valid until the item is removed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv {

// An item of the reserved-area tree.
enum class RsvItemKind { root, drive, folder, file };
struct RsvItem {
  RsvItemKind kind = RsvItemKind::root;
  std::string devicePath;    // PC text: "A:", "A:\MUSIC\ONE.WAV"; "" for the root
  std::string pcPath;        // its counterpart in the working folder
  uint32_t entriesBelow = 0; // files and folders below it, counted recursively
};

inline constexpr uint32_t kRsvRootItem = 0;
inline constexpr uint32_t kRsvDriveAItem = 1;
inline constexpr uint32_t kRsvDriveBItem = 2;

class RsvTreeFiller {
 public:
  virtual ~RsvTreeFiller() = default;
  virtual bool item(uint32_t handle, RsvItem* out) = 0;
  // The handle of a shown device path (root "", "A:", "B:" always); false when
  // the tree does not show it.
  virtual bool find(const std::string& devicePath, uint32_t* handle) = 0;
  // Whether the tree shows this device path (PC text).
  virtual bool shows(const std::string& devicePath) = 0;
  // Empties the items below drives A and B.
  virtual void clearDrives() = 0;
  // Fills the tree from a device folder ("A:\"), a result code: the device
  // changes into each folder it lists (KIV_CHANGE_VFS_FOLDER_ERROR when it
  // cannot); a folder or sub-folder whose listing size cannot be read gives
  // KIV_GET_FILE_INFO_PACK_ERROR, an unreadable listing KIV_GET_FILE_INFO_ERROR.
  // What fails inside a sub-folder leaves that sub-folder short; the fill goes on.
  virtual int32_t fill(const std::string& deviceFolder, uint32_t device) = 0;
  virtual void remove(uint32_t handle) = 0;
};

// An item of the working-folder tree.
struct WorkItem {
  std::string pcPath;
  std::string devicePath;  // PC text, "A:\MUSIC\ONE.WAV"; "" outside A and B
  std::string name;
  bool folder = false;
};

class WorkTreeFiller {
 public:
  virtual ~WorkTreeFiller() = default;
  virtual bool item(uint32_t handle, WorkItem* out) = 0;
  // The handle of a PC path of the tree; false when the tree does not show it.
  virtual bool find(const std::string& pcPath, uint32_t* handle) = 0;
  // Whether the tree shows this PC path.
  virtual bool shows(const std::string& pcPath) = 0;
  // The label of the tree's firmware entry ("" when it has none).
  virtual std::string firmwareName() = 0;
};

// The reserved-area tree filled from the device's listings. Paths are kept as
// the device listed them, turned into PC text; names a PC cannot hold safely are
// left out. Folders deeper than kMaxDepth are not entered.
class ListingRsvTree final : public RsvTreeFiller {
 public:
  static constexpr int kMaxDepth = 32;
  explicit ListingRsvTree(std::string workingFolder);
  // The same device listing, with its handles, over another working folder (the
  // device did not change when the PC's folder did).
  ListingRsvTree(std::string workingFolder, ListingRsvTree& listing);

  bool item(uint32_t handle, RsvItem* out) override;
  bool shows(const std::string& devicePath) override;
  void clearDrives() override;
  int32_t fill(const std::string& deviceFolder, uint32_t device) override;
  void remove(uint32_t handle) override;

  bool find(const std::string& devicePath, uint32_t* handle) override;
  // Every shown path below a drive, in listing order, with kind and size.
  struct Node {
    std::string devicePath;
    bool folder = false;
    uint32_t size = 0;
  };
  std::vector<Node> nodes();

 private:
  int32_t fillFolder(const std::string& pcFolder, const std::string& deviceFolder, uint32_t device, int depth);
  RsvItem makeItem(const std::string& devicePath, RsvItemKind kind) const;

  const std::string working_;
  std::mutex mu_;
  std::vector<Node> nodes_;                 // guarded by mu_
  std::map<std::string, uint32_t> handles_;  // path -> handle, guarded by mu_
  std::vector<std::string> byHandle_;       // guarded by mu_
};

// The working-folder tree over the file system: it shows what exists on the PC;
// items are PC paths registered with add().
class FileSystemWorkTree final : public WorkTreeFiller {
 public:
  explicit FileSystemWorkTree(std::string workingFolder, std::string firmwareName = {});

  bool item(uint32_t handle, WorkItem* out) override;
  bool find(const std::string& pcPath, uint32_t* handle) override;
  bool shows(const std::string& pcPath) override;
  std::string firmwareName() override;

  // The handle of a PC path (registered on first use).
  uint32_t add(const std::string& pcPath);

 private:
  const std::string working_;
  const std::string firmware_;
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

// The device path (PC text, "A:\...") of a PC path in the working folder's "A"
// or "B" (either case); "" for anything else.
std::string WorkingDevicePath(const std::string& workingFolder, const std::string& pcPath);
// The PC counterpart of a device path in the working folder.
std::string WorkingPcPath(const std::string& workingFolder, const std::string& devicePath);

// Files and folders below a PC folder, counted recursively (0 when it is missing).
uint32_t CountEntries(const std::string& folder);
// The same for the working folder's "A" and "B" together.
uint32_t CountResourceEntries(const std::string& workingFolder);
// The working folder's sub-folder named letter in either case; "" when missing.
std::string ResourceFolder(const std::string& workingFolder, const std::string& letter);

}  // namespace kiv
