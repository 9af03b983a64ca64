/*
 * Shows the device's reserved area and the PC working folder side by side and turns right-clicks
 * on either tree into actions. The reserved-area tree is a fixed RSV root with A, B and Firmware
 * items, and A and B are redrawn from a ListingRsvTree filler. The working folder is a WorkTree
 * shown through a model and view. Menus come from front::RsvTreeMenu and front::WorkTreeMenu, and
 * transfers all go through one TransferJob started on device 0. The fillers are rebuilt when the
 * working folder or firmware file changes and are handed to both the job and the main window. A
 * reserved-area refresh runs on a worker thread that posts its end back through the dispatcher.
 */
#include "app/ui/advanced_page.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "app/cardisp/burn_file.h"
#include "app/devices/questions.h"
#include "app/image/image_builder.h"
#include "app/job/front_end.h"
#include "app/log/log_sink.h"
#include "app/settings/result_codes.h"
#include "app/ui/dialogs.h"
#include "app/ui/image_dialogs.h"
#include "app/ui/main_window.h"
#include "app/ui/path_label.h"
#include "app/ui/qt_dispatcher.h"
#include "app/ui/user_settings.h"
#include "app/ui/work_tree_view.h"
#include "travox.h"

namespace kiv::ui {

using Node = front::WorkTree::Node;
using Kind = front::RsvMenuItem::Kind;

namespace {
// Each reserved-area item stores its Kind as an int under this role. rsvMenu and runRsvEntry cast
// it back.
constexpr int kKindRole = Qt::UserRole + 1;

// Constructing the item with a parent appends it to that parent, which owns it from then on.
// redrawRsvTree frees the children of A and B with takeChildren and qDeleteAll.
QTreeWidgetItem* AddRsvItem(QTreeWidgetItem* parent, const QString& label, Kind kind, const QIcon& icon) {
  auto* item = new QTreeWidgetItem(parent, {label});
  item->setData(0, kKindRole, static_cast<int>(kind));
  item->setIcon(0, icon);
  return item;
}

// A tree's context menu at a point of the screen (an entry without text is a
// separator); the entry chosen, or null when the menu was closed.
const front::MenuEntry* ChooseEntry(QWidget* parent, const std::vector<front::MenuEntry>& entries, QPoint at) {
  QMenu menu(parent);
  // One action per entry, separators included, so an action's index is also its entry's index.
  std::vector<QAction*> actions;
  for (const auto& e : entries) {
    if (e.text.empty()) {
      actions.push_back(menu.addSeparator());
    } else {
      actions.push_back(menu.addAction(QCoreApplication::translate("TreeMenu", e.text.c_str())));
    }
  }
  // exec returns null when the menu is closed. Null matches no action, which yields nullptr.
  const auto chosen = std::find(actions.begin(), actions.end(), menu.exec(at));
  // The pointer refers into the caller's vector, so it stays valid only while that vector lives.
  return chosen == actions.end() ? nullptr : &entries[static_cast<std::size_t>(chosen - actions.begin())];
}
}  // namespace

AdvancedPage::AdvancedPage(MainWindow& main) : main_(main), workTree_(main.settings(), main.selection()) {
  setObjectName("advancedPage");
  SettingsRecord& s = main_.settings();

  rsvView_ = new QTreeWidget(this);
  rsvView_->setObjectName("rsvTree");
  rsvView_->setHeaderLabel(tr("No unit"));
  rsvView_->setToolTip(tr("The reserved area of the unit named above; right-click for its commands"));
  rsvView_->setAccessibleName(tr("Reserved area of the device"));
  rsvView_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The root and its three children are fixed. Only A and B receive children, in redrawRsvTree.
  rsvRoot_ = new QTreeWidgetItem(rsvView_, {"RSV"});
  rsvRoot_->setData(0, kKindRole, static_cast<int>(Kind::kRoot));
  rsvRoot_->setIcon(0, QIcon(":/icons/rsv_root.svg"));
  rsvA_ = AddRsvItem(rsvRoot_, "A", Kind::kDriveA, QIcon(":/icons/drive.svg"));
  rsvB_ = AddRsvItem(rsvRoot_, "B", Kind::kDriveB, QIcon(":/icons/drive.svg"));
  rsvFirmware_ = AddRsvItem(rsvRoot_, "Firmware", Kind::kFirmware, QIcon(":/icons/firmware.svg"));
  rsvView_->expandAll();

  // The tree is filled before the model is made, so the model starts from the full tree.
  workTree_.fill();
  workModel_ = new WorkTreeModel(workTree_, this);
  workView_ = new WorkTreeView(workModel_, this);
  workView_->expand(workModel_->indexOf(workTree_.root()));
  if (workTree_.a()) workView_->setCurrentIndex(workModel_->indexOf(workTree_.a()));
  // Callbacks for a dropped file that already exists, for a yes/no question and for a warning.
  // Each opens a modal dialog over this page.
  workView_->setDropQuestions({
      [this](const std::string& name) {
        FileReplaceDialog dlg(QString::fromLocal8Bit(name.c_str()), this);
        return dlg.exec();
      },
      [this](const std::string& question) {
        return QMessageBox::question(this, tr("KIV"), QString::fromLocal8Bit(question.c_str()),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
      },
      [this](const std::string& text) { QMessageBox::warning(this, tr("KIV"), QString::fromLocal8Bit(text.c_str())); },
  });

  workingLabel_ = new PathLabel(this);
  workingLabel_->setObjectName("advancedWorkingFolderLabel");

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);
  split->addWidget(rsvView_);
  split->addWidget(workView_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split, 1);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(new QLabel(tr("Working Folder:"), this));
  workView_->setToolTip(tr("The working folder as the device will see it; right-click for its commands, drop files "
                           "here to add them"));
  workView_->setAccessibleName(tr("Working folder"));
  workingLabel_->setAccessibleName(tr("Working folder"));
  pathRow->addWidget(workingLabel_, 1);
  layout->addLayout(pathRow);
  // Needs workingLabel_, which is created just above.
  refreshPaths();

  // The page is registered with the dispatcher as a JobPage, and the job's front end carries the
  // same dispatcher and page.
  main_.dispatcher().attach(static_cast<JobPage*>(this));
  job_ = std::make_unique<TransferJob>(JobFrontEnd{&main_.dispatcher(), this}, &s);
  // Must follow the job's creation, because resetFillers hands the new fillers to job_.
  resetFillers();

  // A click on empty space shows nothing. Otherwise the clicked item becomes current before its
  // menu opens.
  connect(rsvView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* item = rsvView_->itemAt(at);
    if (!item) return;
    rsvView_->setCurrentItem(item);
    const auto entries = rsvMenu(item);
    if (const front::MenuEntry* e = ChooseEntry(this, entries, rsvView_->viewport()->mapToGlobal(at))) {
      runRsvEntry(*e, item);
    }
  });
  connect(workView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = workView_->indexAt(at);
    Node* node = workModel_->node(index);
    // Placeholder nodes get no menu.
    if (!node || node->placeholder) return;
    const auto entries = workMenu(node);
    if (entries.empty()) return;
    if (const front::MenuEntry* e = ChooseEntry(this, entries, workView_->viewport()->mapToGlobal(at))) {
      runWorkEntry(*e, node);
    }
  });
}

AdvancedPage::~AdvancedPage() {
  // Detached first so nothing more is posted to this page. The join then waits for a running
  // refresh thread, whose lambda captures this.
  main_.dispatcher().detach(static_cast<JobPage*>(this));
  if (refresher_.joinable()) refresher_.join();
}

// Both fillers are rebuilt from the current working path and firmware name and handed to the job
// and the main window. The A and B items are then redrawn from the new reserved-area filler.
void AdvancedPage::resetFillers() {
  const SettingsRecord& s = main_.settings();
  workFiller_ = std::make_unique<FileSystemWorkTree>(s.workingPath, workTree_.firmwareName());
  rsvFiller_ = std::make_unique<ListingRsvTree>(s.workingPath);
  job_->setTreeFillers(workFiller_.get(), rsvFiller_.get());
  main_.bindTrees(workFiller_.get(), rsvFiller_.get());
  redrawRsvTree();
}

void AdvancedPage::refreshPaths() {
  workingLabel_->setPath(QString::fromLocal8Bit(main_.settings().workingPath.c_str()));
}

void AdvancedPage::setIdle(bool idle) {
  if (sizeDialog_) sizeDialog_->setIdle(idle);
  // A redraw deferred by confirmDeviceDelete happens on the first idle after the run.
  if (idle && redrawAfterRun_) {
    redrawAfterRun_ = false;
    redrawRsvTree();
  }
}

std::vector<front::MenuEntry> AdvancedPage::rsvMenu(QTreeWidgetItem* item) const {
  if (!item) return {};
  return front::RsvTreeMenu({static_cast<Kind>(item->data(0, kKindRole).toInt())});
}

std::vector<front::MenuEntry> AdvancedPage::workMenu(Node* node) const {
  if (!node || node->placeholder) return {};
  front::WorkMenuItem m;
  m.root = node->isRoot();
  m.folder = node->folder;
  m.parentIsRoot = node->parent && node->parent->isRoot();
  m.firmware = node->firmware;
  m.marked = node->marked;
  // The volume is set only for a folder named A or B directly under the root.
  if (m.parentIsRoot && node->folder && (node->label == "A" || node->label == "B")) m.volume = node->label[0];
  return front::WorkTreeMenu(m);
}

// Walks up to the item whose parent is the RSV root, collecting labels on the way. ONE.WAV under
// MUSIC under A gives "A:\MUSIC\ONE.WAV", A itself gives "A:", and the RSV root gives "", because
// its parent is null and the walk runs off the top.
std::string AdvancedPage::rsvDevicePath(QTreeWidgetItem* item) const {
  std::vector<QString> labels;
  QTreeWidgetItem* volume = item;
  while (volume && volume->parent() != rsvRoot_) {
    labels.push_back(volume->text(0));
    volume = volume->parent();
  }
  if (!volume) return {};
  QString path = volume->text(0) + ":";
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) path += "\\" + *it;
  return path.toLocal8Bit().toStdString();
}

void AdvancedPage::runRsvEntry(const front::MenuEntry& entry, QTreeWidgetItem* item) {
  switch (entry.action) {
    case front::MenuAction::kTransfer: {
      // The item by its device path: "" for the whole reserved area, "A:" or "B:" for a drive.
      std::string target;
      const auto kind = static_cast<Kind>(item->data(0, kKindRole).toInt());
      if (kind == Kind::kDriveA) target = "A:";
      if (kind == Kind::kDriveB) target = "B:";
      if (kind == Kind::kFile || kind == Kind::kFolder) target = rsvDevicePath(item);
      // Only a delete on the device asks first. Declining it starts nothing.
      if (entry.argument == front::kDeleteOnDevice && !confirmDeviceDelete(item)) return;
      startTransfer(entry.argument, target);
      return;
    }
    case front::MenuAction::kSetWorkingFolder:
      chooseWorkingFolder();
      return;
    case front::MenuAction::kSetFile:
      chooseFirmwareFile();
      return;
    default:
      return;
  }
}

void AdvancedPage::runWorkEntry(const front::MenuEntry& entry, Node* node) {
  switch (entry.action) {
    case front::MenuAction::kTransfer:
      startTransfer(entry.argument, workTree_.pcPath(node));
      return;
    case front::MenuAction::kSelect:
      workTree_.select(node);
      return;
    case front::MenuAction::kUnselect:
      workTree_.unselect(node);
      return;
    case front::MenuAction::kSelectAll:
      workTree_.selectAll(node);
      return;
    case front::MenuAction::kUnselectAll:
      workTree_.unselectAll(node);
      return;
    case front::MenuAction::kDelete:
      deleteWorkItem(node);
      return;
    case front::MenuAction::kRefreshWorkTree:
      workTree_.refresh();
      workView_->expand(workModel_->indexOf(workTree_.root()));
      return;
    case front::MenuAction::kCreateCardIsp:
      createCardIsp();
      return;
    case front::MenuAction::kCreateImage:
      createImages(static_cast<int>(entry.argument));
      return;
    default:
      return;
  }
}

// Nothing happens without a device manager. While not idle, the job's request is left as it is and
// startOnOne is still called, leaving the refusal to the device manager. runStarted is called only
// when the start succeeds.
void AdvancedPage::startTransfer(uint32_t command, const std::string& target) {
  if (DeviceManager* devices = main_.devices()) {
    if (IdleFlag()) {
      job_->setRequest(TransferRequest{command, target, main_.selection()});
      // The numbers learnt by Dev Detect name the read-back folders, as in a programming run.
      job_->setLearntDevices(devices->devices());
      job_->prepareRun();
    }
    if (devices->startOnOne(job_.get(), 0) == KIV_SUCCESS) main_.runStarted(false, job_.get());
  }
}

void AdvancedPage::redrawRsvTree() {
  // Only the children of A and B are cleared. The Firmware item keeps its place.
  for (QTreeWidgetItem* volume : {rsvA_, rsvB_}) qDeleteAll(volume->takeChildren());
  if (!rsvFiller_) return;
  for (const ListingRsvTree::Node& n : rsvFiller_->nodes()) {
    // "A:\MUSIC\ONE.WAV": the volume, then the names down to the item.
    const QString path = QString::fromLocal8Bit(n.devicePath.c_str());
    // "A:\MUSIC\ONE.WAV" splits into "A:", "MUSIC" and "ONE.WAV". A path with fewer than two parts
    // names only a volume and draws nothing.
    QStringList parts = path.split('\\', Qt::SkipEmptyParts);
    if (parts.size() < 2) continue;
    QTreeWidgetItem* parent = parts[0].startsWith('A') ? rsvA_ : parts[0].startsWith('B') ? rsvB_ : nullptr;
    if (!parent) continue;
    // Descends through the children already drawn, matching names exactly. If a folder on the way
    // is not drawn yet, parent becomes null and the node is dropped, so parents must come before
    // their children.
    for (int i = 1; i < parts.size() - 1 && parent; ++i) {
      QTreeWidgetItem* next = nullptr;
      for (int c = 0; c < parent->childCount() && !next; ++c) {
        if (parent->child(c)->text(0) == parts[i]) next = parent->child(c);
      }
      parent = next;
    }
    if (!parent) continue;
    if (n.folder) {
      AddRsvItem(parent, parts.back(), Kind::kFolder, QIcon(":/icons/folder_closed.svg"));
    } else {
      AddRsvItem(parent, parts.back(), Kind::kFile, QIcon(":/icons/file.svg"));
    }
  }
  rsvRoot_->setExpanded(true);
  nameRsvUnit();
  rsvView_->viewport()->update();
}

bool AdvancedPage::refreshing() const { return refreshing_; }

void AdvancedPage::refreshRsvTree(uint32_t device) {
  // A previous refresh thread is joined before a new one starts.
  if (refresher_.joinable()) refresher_.join();
  refreshing_ = true;
  main_.setIdle(false);
  ListingRsvTree* filler = rsvFiller_.get();
  QtDispatcher* dispatcher = &main_.dispatcher();
  try {
    refresher_ = std::thread([filler, dispatcher, device, this] {
      LogSink& log = LogSink::Instance();
      uint32_t count = 0;
      if (Sys_EnumDevice() == 0) {
        while (Sys_ChkDevValide(count)) ++count;
      }
      if (count == 0) {
        log << "No device detected !" << LogSink::kEndLine;
      } else {
        filler->clearDrives();
        int32_t rc = filler->fill("A:\\", device);
        if (rc == KIV_SUCCESS) rc = filler->fill("B:\\", device);
        if (rc == KIV_SUCCESS) log << "Refresh Rsv tree -- SUCCESS -- !" << LogSink::kEndLine;
      }
      dispatcher->post(static_cast<JobPage*>(this), [this] { rsvRefreshDone(); });
    });
  } catch (const std::system_error&) {
    refreshing_ = false;
    main_.setIdle(true);
  }
}

void AdvancedPage::deleteWorkItem(Node* node) {
  const QString question = tr("Sure to Delete %1?").arg(QString::fromLocal8Bit(node->label.c_str()));
  if (QMessageBox::question(this, tr("KIV"), question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::No) return;
  std::string failure;
  // A failed removal is only logged.
  if (!workTree_.remove(node, &failure)) LogSink::Instance() << failure << LogSink::kEndLine;
}

void AdvancedPage::createImages(int which) {
  SettingsRecord& s = main_.settings();
  uint32_t aBytes = 0, bBytes = 0;
  // Sizes are estimated in bytes, and the dialog receives KB: 0x400000 bytes becomes 4096.
  image::EstimateImageSizes(s, sizing_, aBytes, bBytes);
  SetImageSizeDialog::Detection detection{
      [this] {
        job_->setRequest(TransferRequest{front::kDetectBlockSize, {}, {}});
        job_->prepareRun();
        if (!main_.devices() || main_.devices()->startOnOne(job_.get(), 0) != KIV_SUCCESS) return false;
        main_.runStarted(false, job_.get());
        return true;
      },
      [this] { return static_cast<int64_t>(job_->blockSize()); }};
  SetImageSizeDialog dlg(s, main_.settingsReader(), sizing_, aBytes / 1024, bBytes / 1024, which, detection, this);
  // sizeDialog_ points at the stack dialog only while exec runs, so setIdle can reach it. It is
  // cleared before the dialog goes out of scope.
  sizeDialog_ = &dlg;
  const int result = dlg.exec();
  sizeDialog_ = nullptr;
  if (result != QDialog::Accepted) return;
  WaitBox wait(this);
  wait.showText(tr("Waiting for Creating RSV Image ..."));
  // Lets the wait box paint before the blocking work, without accepting user input.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  image::BuildHooks hooks;
  hooks.log = [](const std::string& line) { LogSink::Instance() << line << LogSink::kEndLine; };
  hooks.engineText = hooks.log;  // the FAT engine's lines go to the log too
  hooks.message = [this](const std::string& text) {
    QMessageBox::information(this, tr("KIV"), QString::fromLocal8Bit(text.c_str()));
  };
  image::CreateImages(s, sizing_, which, dlg.aKB(), dlg.bKB(), hooks);
  wait.hide();
}

void AdvancedPage::createCardIsp() {
  cardisp::CardIspChoice& choice = cardisp::CurrentChoice();
  CardIspDialog dlg(QString::fromLocal8Bit(choice.fileName.c_str()), choice.mode, this);
  if (dlg.exec() != QDialog::Accepted) return;
  choice.fileName = dlg.fileName().toLocal8Bit().toStdString();
  // The choice is stored before the empty-name check, so an emptied name is remembered too.
  choice.mode = dlg.mode();
  if (choice.fileName.empty()) return;
  WaitBox wait(this);
  wait.showText(tr("Waiting for creating Card ISP ..."));
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  std::string message;
  cardisp::CreateCardIsp(
      main_.settings(), choice.mode, choice.fileName, main_.selection(),
      [](const std::string& line) { LogSink::Instance() << line << LogSink::kEndLine; }, message);
  wait.hide();
  QMessageBox::information(this, tr("KIV"), QString::fromStdString(message));
}

bool AdvancedPage::pathsChangeable() {
  if (IdleFlag()) return true;
  // The running job reads the working folder and the trees' fillers.
  LogSink::Instance() << "Please do it after the pre-function been finished !" << LogSink::kEndLine;
  return false;
}

void AdvancedPage::chooseWorkingFolder(QWidget* over) {
  if (!pathsChangeable()) return;
  SettingsRecord& s = main_.settings();
  const QString current = QString::fromLocal8Bit(s.workingPath.c_str());
  const QString dir = QFileDialog::getExistingDirectory(over ? over : this, tr("Working Folder Set:"),
                                                        current.isEmpty() ? LastFolder("workingFolder", {}) : current);
  if (dir.isEmpty()) return;
  RememberFolder("workingFolder", dir);
  s.workingPath = dir.toLocal8Bit().toStdString();
  // Setting a new working folder clears the firmware path.
  s.fwPath.clear();
  main_.refreshPaths(1);
  refreshPaths();
  workTree_.rebuild();
  workView_->expand(workModel_->indexOf(workTree_.root()));
  // true rebuilds the reserved-area filler as well, because it also depends on the working folder.
  rebindFillers(true);
}

void AdvancedPage::chooseFirmwareFile() {
  if (!pathsChangeable()) return;
  SettingsRecord& s = main_.settings();
  SetFileDialog dlg(QString::fromLocal8Bit(s.workingPath.c_str()), s.fwSizeLimit, this);
  if (dlg.exec() != QDialog::Accepted) return;
  applyFirmwareFile(dlg.chosenPath());
}

void AdvancedPage::applyFirmwareFile(const QString& path) {
  main_.settings().fwPath = path.toLocal8Bit().toStdString();
  main_.refreshPaths(1);
  workTree_.setFirmwareEntry(QFileInfo(path).fileName().toLocal8Bit().toStdString());
  rebindFillers(false);
}

void AdvancedPage::rebindFillers(bool workingFolderChanged) {
  const SettingsRecord& s = main_.settings();
  // Rebuilt on every change, since the firmware name is part of it.
  workFiller_ = std::make_unique<FileSystemWorkTree>(s.workingPath, workTree_.firmwareName());
  // The old filler is read by make_unique before the assignment replaces it, so the new one is
  // built from a live object.
  if (workingFolderChanged) rsvFiller_ = std::make_unique<ListingRsvTree>(s.workingPath, *rsvFiller_);
  job_->setTreeFillers(workFiller_.get(), rsvFiller_.get());
  main_.bindTrees(workFiller_.get(), rsvFiller_.get());
}

bool AdvancedPage::confirmDeviceDelete(QTreeWidgetItem* item) {
  // While a run is going, no question is asked.
  if (!IdleFlag()) return true;  // the device manager refuses it and says why
  const QString path = QString::fromLocal8Bit(rsvDevicePath(item).c_str());
  const QString question = tr("Delete %1 on %2?").arg(path, rsvUnitText());
  if (QMessageBox::question(this, tr("KIV"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return false;
  }
  // The reserved-area tree is redrawn on the next idle, after the delete has run.
  redrawAfterRun_ = true;
  return true;
}

QString AdvancedPage::rsvUnitText() const { return rsvView_->headerItem()->text(0); }

void AdvancedPage::nameRsvUnit() {
  // The unit a transfer on "device 0" reaches: the first numbered one, else the first.
  DeviceManager* devices = main_.devices();
  // Nothing is renamed while a refresh or a run is going. rsvRefreshDone clears refreshing_ before
  // it redraws, so the name is updated then.
  if (!devices || refreshing_ || !devices->allFinished()) return;  // the device is busy
  const uint32_t count = devices->deviceCount();
  if (count == 0) {
    rsvView_->setHeaderLabel(tr("No unit"));
    return;
  }
  uint32_t index = devices->indexOfNumber(0);
  // Falls back to index 0 when no device holds number 0, or when the index is out of range.
  if (index == kNoDevice || index >= count) index = 0;
  uint8_t name[9] = {};
  Sys_GetDevNmESCById(static_cast<int32_t>(index), name);
  const QString shownName =
      QString::fromLocal8Bit(reinterpret_cast<const char*>(name), static_cast<qsizetype>(strnlen(reinterpret_cast<const char*>(name), 8)));
  const uint32_t number = devices->numberOfIndex(index);
  rsvView_->setHeaderLabel(number == kNoDevice ? tr("Unit %1").arg(shownName)
                                               : tr("Unit %1 (No. %2)").arg(shownName).arg(number));
}

void AdvancedPage::showRsvInfo(const RsvLayout& l) {
  RsvInfoDialog dlg({l.aKb, l.bKb, l.fwStartKb, l.fwSizeKb, l.nandKb}, this);
  if (dlg.exec() != QDialog::Accepted) return;
  // The dialog works in KB and the settings in bytes: 4096 KB becomes 0x400000.
  main_.settings().aSize = dlg.aKB() * 1024;
  main_.settings().bSize = dlg.bKB() * 1024;
  // Reallocation starts once this dialog's call has returned to the event loop.
  QTimer::singleShot(0, this, [this] { startTransfer(front::kReallocate, {}); });
}

bool AdvancedPage::askYesNo(const std::string& question) { return main_.askYesNo(question, this); }

ReplaceAnswer AdvancedPage::askReplace(const std::string& name) { return main_.askReplace(name, this); }

void AdvancedPage::rsvTreeFilled() {
  redrawRsvTree();
  update();
}

void AdvancedPage::refreshWorkTree() { workTree_.refresh(); }

void AdvancedPage::rsvRefreshDone() {
  // Runs on the UI thread. It joins the finished worker and clears refreshing_ before redrawing,
  // so nameRsvUnit inside the redraw can rename the unit.
  if (refresher_.joinable()) refresher_.join();
  refreshing_ = false;
  redrawRsvTree();
  main_.setIdle(true);
}

}  // namespace kiv::ui
