/*
 * Builds the application's small dialogs and the helper that gives several of them a shared
 * OK/Cancel row. Each constructor lays out its widgets and wires button clicks to private
 * handlers. The handlers pass the entered values to the front-end checks, then close the dialog or
 * show the check's message and stay open. The results are read back through accessors after exec()
 * returns Accepted, or through the code passed to done() in File Replace. WaitBox differs from the
 * others: it is non-modal and repaints itself at once, so it shows while the UI thread stays busy.
 */
#include "app/ui/dialogs.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/devices/questions.h"
#include "app/settings/settings.h"
#include "app/ui/path_label.h"

namespace kiv::ui {

// Both buttons are parented to the dialog, but the returned row layout has no parent until the
// caller adds it to one. onOk is connected with the dialog as context, so the connection ends when
// the dialog is destroyed.
DialogButtons MakeDialogButtons(QDialog* dialog, const QString& okText, const char* okId, std::function<void()> onOk) {
  DialogButtons b{new QHBoxLayout, new QPushButton(okText, dialog), new QPushButton(QCoreApplication::translate("Dialogs", "Cancel"), dialog)};
  b.ok->setObjectName(okId);
  // As the default button, OK is what Enter presses.
  b.ok->setDefault(true);
  b.cancel->setObjectName("cancelButton");
  QObject::connect(b.ok, &QPushButton::clicked, dialog, std::move(onOk));
  QObject::connect(b.cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  b.row->addStretch(1);
  b.row->addWidget(b.ok);
  b.row->addWidget(b.cancel);
  return b;
}

// SetFixedSize at the end sizes the box to its icon and text and stops the user resizing it.
AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName("aboutBox");
  setWindowTitle(tr("About KivPro"));
  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(":/icons/kivpro.svg").pixmap(48, 48));
  auto* text = new QLabel(QString::fromStdString(front::AboutText()), this);
  text->setObjectName("aboutText");
  auto* ok = new QPushButton(tr("OK"), this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addSpacing(12);
  row->addWidget(text, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Non-modal, so the rest of the window still paints and takes input while the box is up.
WaitBox::WaitBox(QWidget* parent) : QDialog(parent), text_(new QLabel(this)) {
  setObjectName("waitBox");
  setWindowTitle(tr("KIV"));
  setModal(false);
  text_->setObjectName("waitText");
  text_->setMinimumWidth(280);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->addWidget(text_);
}

void WaitBox::setText(const QString& text) {
  text_->setText(text);
  // Paints the label now instead of on a later event-loop turn, which may not come while the UI
  // thread is busy.
  text_->repaint();
}

void WaitBox::showText(const QString& text) {
  setText(text);
  adjustSize();
  // Placed relative to the top left of the parent's top-level window. Without a parent it is
  // placed relative to its own current position.
  QPoint at = parentWidget() ? parentWidget()->window()->geometry().topLeft() : pos();
  move(at + QPoint(65, 100));
  show();
  repaint();
}

void WaitBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;  // the work it waits for cannot be cancelled
  QDialog::keyPressEvent(event);
}

// Every close request is refused, including a call to close(), so only hide() takes the box away.
void WaitBox::closeEvent(QCloseEvent* event) { event->ignore(); }

FileReplaceDialog::FileReplaceDialog(const QString& name, QWidget* parent) : QDialog(parent) {
  setObjectName("fileReplaceDialog");
  setWindowTitle(tr("File Replace"));
  auto* text = new QLabel(QString::fromStdString(front::FileReplaceText(name.toStdString())), this);
  text->setObjectName("replaceText");
  text->setWordWrap(false);
  // Each button's label, object name and the code that exec() returns for it. QT_TR_NOOP only
  // marks the labels for translation, and tr() translates them when the buttons are made.
  struct B {
    const char* label;
    const char* id;
    int answer;
  } buttons[] = {{QT_TR_NOOP("&Yes"), "yesButton", REPLACE_YES},
                 {QT_TR_NOOP("&No"), "noButton", REPLACE_NO},
                 {QT_TR_NOOP("Y&es to All"), "yesToAllButton", REPLACE_YES_TO_ALL},
                 {QT_TR_NOOP("N&o to All"), "noToAllButton", REPLACE_NO_TO_ALL}};
  auto* row = new QHBoxLayout;
  for (const B& b : buttons) {
    auto* button = new QPushButton(tr(b.label), this);
    button->setObjectName(b.id);
    if (b.answer == REPLACE_YES) button->setDefault(true);
    // The answer is copied out because the lambda outlives b, which refers into the array.
    const int answer = b.answer;
    connect(button, &QPushButton::clicked, this, [this, answer] { done(answer); });
    row->addWidget(button);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addSpacing(8);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

// done() is used so that closing returns the REPLACE_NO code, not QDialog's Rejected value.
void FileReplaceDialog::reject() { done(REPLACE_NO); }

RsvInfoDialog::RsvInfoDialog(const front::RsvInfo& info, QWidget* parent) : QDialog(parent), info_(info) {
  setObjectName("rsvInfoDialog");
  setWindowTitle(tr("Rsv Info"));
  auto* grid = new QGridLayout;
  // Lays out one label, value and "KB" row, and returns the edit so the caller can keep the
  // editable ones.
  auto addRow = [&](int row, const QString& label, const char* id, uint32_t value, bool editable) {
    auto* edit = new QLineEdit(QString::number(value), this);
    edit->setObjectName(id);
    edit->setAlignment(Qt::AlignRight);
    edit->setReadOnly(!editable);
    edit->setMinimumWidth(120);
    if (editable) {
      // Editable sizes accept only whole numbers from 0 up to the largest signed 32-bit value.
      edit->setValidator(new QIntValidator(0, 2147483647, edit));
    } else {
      edit->setFocusPolicy(Qt::NoFocus);
      // Read-only fields take the window colour as their base and lose focus, so they read as
      // plain figures.
      QPalette p = edit->palette();
      p.setColor(QPalette::Base, p.color(QPalette::Window));
      edit->setPalette(p);
    }
    grid->addWidget(new QLabel(label, this), row, 0);
    grid->addWidget(edit, row, 1);
    grid->addWidget(new QLabel(tr("KB"), this), row, 2);
    return edit;
  };
  // Only the A and B edits are kept, because onSetSize reads nothing else.
  a_ = addRow(0, tr("ASize:"), "aSize", info.aSize, true);
  b_ = addRow(1, tr("BSize:"), "bSize", info.bSize, true);
  addRow(2, tr("FwStart:"), "fwStart", info.fwStart, false);
  addRow(3, tr("FwSize:"), "fwSize", info.fwSize, false);
  addRow(4, tr("Rsv Size:"), "rsvSize", info.rsvSize(), false);
  addRow(5, tr("Nand Size:"), "nandSize", info.nandSize, false);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addSpacing(8);
  layout->addLayout(MakeDialogButtons(this, tr("Set Size"), "setSizeButton", [this] { onSetSize(); }).row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void RsvInfoDialog::onSetSize() {
  // toUInt gives 0 for empty or non-numeric text, so a cleared field is checked as size 0.
  const uint32_t a = a_->text().toUInt(), b = b_->text().toUInt();
  switch (front::CheckRsvInfo(info_, a, b)) {
    case front::RsvInfoVerdict::kUnchanged:
      reject();  // nothing to reallocate
      return;
    // The warnings return without closing, which leaves the dialog open so the user can correct
    // the sizes.
    case front::RsvInfoVerdict::kIllegal:
      QMessageBox::warning(this, tr("Rsv Info"), front::kRsvIllegal);
      return;
    case front::RsvInfoVerdict::kTooLarge:
      QMessageBox::warning(this, tr("Rsv Info"), front::kRsvTooLarge);
      return;
    case front::RsvInfoVerdict::kReallocate:
      // The sizes are stored only on this path, so aKB() and bKB() are 0 unless the dialog was
      // accepted.
      aKB_ = a;
      bKB_ = b;
      accept();
      return;
  }
}

SetFileDialog::SetFileDialog(const QString& workingFolder, uint32_t limitKB, QWidget* parent)
    : QDialog(parent), folder_(workingFolder), limitKB_(limitKB) {
  setObjectName("setFileDialog");
  setWindowTitle(tr("Set File"));
  auto* group = new QGroupBox(tr("Set File"), this);
  auto* working = new PathLabel(group);
  working->setObjectName("setFileWorkingFolder");
  working->setPath(workingFolder);
  list_ = new QListWidget(group);
  list_->setObjectName("fileList");
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  selected_ = new PathLabel(group);
  selected_->setObjectName("selectedFile");
  // Names come back as local 8-bit strings from the folder given in the same encoding.
  const std::vector<std::string> names = front::ListBinFiles(workingFolder.toLocal8Bit().toStdString());
  QIcon icon;
  for (const std::string& n : names) {
    const QString name = QString::fromLocal8Bit(n.c_str());
    // The icon is looked up once, for the first file, and shared by every row, since all the files
    // are of the same type.
    if (icon.isNull()) {
      icon = QFileIconProvider().icon(QFileInfo(QString::fromLocal8Bit(JoinPath(folder_.toLocal8Bit().toStdString(), n).c_str())));
    }
    list_->addItem(new QListWidgetItem(icon, name));
  }
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(item); });
  // Double-clicking picks the file and confirms it in one step, with the same check as OK but
  // tagged as a double-click.
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    choose(item);
    const std::string msg = front::CheckFirmwareFile(path_.toLocal8Bit().toStdString(), limitKB_,
                                                     front::SetFileTrigger::kDoubleClick);
    if (!msg.empty()) {
      QMessageBox::information(this, tr("Set File"), QString::fromStdString(msg));
      return;
    }
    accept();
  });
  auto* grid = new QGridLayout(group);
  grid->addWidget(new QLabel(tr("Working Folder:"), group), 0, 0);
  grid->addWidget(working, 0, 1);
  grid->addWidget(list_, 1, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Select File:"), group), 2, 0);
  grid->addWidget(selected_, 2, 1);
  grid->setColumnStretch(1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(MakeDialogButtons(this, tr("OK"), "okButton", [this] { onOk(); }).row);
  resize(440, 360);
}

// A null item is ignored. Otherwise the chosen name and its full path are kept for chosenName()
// and chosenPath() and shown below the list.
void SetFileDialog::choose(QListWidgetItem* item) {
  if (!item) return;
  name_ = item->text();
  path_ = QString::fromLocal8Bit(JoinPath(folder_.toLocal8Bit().toStdString(), name_.toLocal8Bit().toStdString()).c_str());
  selected_->setPath(path_);
}

void SetFileDialog::onOk() {
  // Nothing happens until a file has been picked.
  if (!list_->currentItem() || path_.isEmpty()) return;
  const std::string msg =
      front::CheckFirmwareFile(path_.toLocal8Bit().toStdString(), limitKB_, front::SetFileTrigger::kOkButton);
  if (!msg.empty()) {
    QMessageBox::information(this, tr("Set File"), QString::fromStdString(msg));
    return;
  }
  accept();
}

}  // namespace kiv::ui
