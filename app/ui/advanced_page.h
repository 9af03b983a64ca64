// The "Advanced" page: the reserved-area tree of a device beside the working-folder
// tree, with their context menus. Commands that touch a device run as the transfer
// job on one device through the device manager; work on the PC alone (marks,
// deletes, drops, disk images, card-ISP files, the working folder and the
// firmware file) runs here on the UI thread.
//
// Thread rule: UI thread only, except the background refresh of the reserved-area
// tree, which fills the tree's filler on a thread of its own (the filler guards
// itself) and hands the redraw back through the dispatcher.
#pragma once

#include <QCoreApplication>
#include <QWidget>
#include <memory>
#include <thread>

#include "app/devices/dispatcher.h"
#include "app/front/tree_menus.h"
#include "app/front/work_tree.h"
#include "app/image/image_sizing.h"
#include "app/job/transfer_job.h"
#include "app/job/tree_fillers.h"

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace kiv::ui {

class MainWindow;
class PathLabel;
class SetImageSizeDialog;
class WorkTreeModel;
class WorkTreeView;

class AdvancedPage final : public QWidget, public JobPage {
  Q_DECLARE_TR_FUNCTIONS(AdvancedPage)

 public:
  explicit AdvancedPage(MainWindow& main);
  ~AdvancedPage() override;

  // The transfer job's page: its questions and what it asks the page to show.
  bool askYesNo(const std::string& question) override;
  ReplaceAnswer askReplace(const std::string& name) override;
  void rsvTreeFilled() override;
  void refreshRsvTree(uint32_t deviceIndex) override;
  void refreshWorkTree() override;
  void showRsvInfo(const RsvLayout& layout) override;
  void setIdle(bool idle);
  void refreshPaths();

  front::WorkTree& workTree() { return workTree_; }
  WorkTreeView* workView() { return workView_; }
  QTreeWidget* rsvView() { return rsvView_; }
  WorkTreeFiller* workFiller() { return workFiller_.get(); }
  RsvTreeFiller* rsvFiller() { return rsvFiller_.get(); }
  TransferJob* job() { return job_.get(); }

  // The menu offered for an item of either tree (empty when none).
  std::vector<front::MenuEntry> rsvMenu(QTreeWidgetItem* item) const;
  std::vector<front::MenuEntry> workMenu(front::WorkTree::Node* node) const;
  // Runs a menu entry on an item, as choosing it in the menu does.
  void runRsvEntry(const front::MenuEntry& entry, QTreeWidgetItem* item);
  void runWorkEntry(const front::MenuEntry& entry, front::WorkTree::Node* node);
  // Redraws the reserved-area tree from its filler.
  void redrawRsvTree();
  // While the background refresh of the reserved-area tree runs, no job may start.
  bool refreshing() const;

  // "Set Working Folder" and "Set File" wait for the run (the log says so when asked
  // during one); the working folder comes from the desktop's folder dialog over
  // `over` (this page when null), the firmware file from anywhere the caller chose.
  bool pathsChangeable();
  void chooseWorkingFolder(QWidget* over = nullptr);
  void applyFirmwareFile(const QString& path);
  // The unit the reserved-area tree shows, as its header names it.
  QString rsvUnitText() const;

 private:
  // The transfer job's command on the item at target (a device path or a PC path).
  void startTransfer(uint32_t command, const std::string& target);
  // The background refresh has ended (its thread posts this to the page).
  void rsvRefreshDone();
  void createImages(int which);
  void createCardIsp();
  void chooseFirmwareFile();
  // New fillers for the trees after the working folder or the firmware changed; the
  // reserved-area tree keeps the device's listing.
  void rebindFillers(bool workingFolderChanged);
  bool confirmDeviceDelete(QTreeWidgetItem* item);
  void nameRsvUnit();
  void deleteWorkItem(front::WorkTree::Node* node);
  void resetFillers();
  std::string rsvDevicePath(QTreeWidgetItem* item) const;

  MainWindow& main_;
  front::WorkTree workTree_;
  WorkTreeModel* workModel_;
  WorkTreeView* workView_;
  QTreeWidget* rsvView_;
  QTreeWidgetItem* rsvRoot_;
  QTreeWidgetItem* rsvA_;
  QTreeWidgetItem* rsvB_;
  QTreeWidgetItem* rsvFirmware_;
  PathLabel* workingLabel_;
  std::unique_ptr<FileSystemWorkTree> workFiller_;
  std::unique_ptr<ListingRsvTree> rsvFiller_;
  std::unique_ptr<TransferJob> job_;
  image::SizingState sizing_;
  SetImageSizeDialog* sizeDialog_ = nullptr;
  std::thread refresher_;
  bool refreshing_ = false;
  bool redrawAfterRun_ = false;  // a delete on the device ends by redrawing the tree
};

}  // namespace kiv::ui
