/*
 * Builds the image builder's size dialog and the Card ISP dialog. Set Image Size edits the A and B
 * image sizes in KB, which are kept in dialog_. It can also measure the flash block size on a
 * device: onDetect starts the job through the Detection callbacks and locks the dialog, and the
 * page's setIdle(true) reports the end and reads the answer. onSave then records the answer and
 * refits the sizes to it. OK passes the sizes to image::CheckSizeDialog. Card ISP picks one of the
 * burn modes and a burn-file name, which cardisp::CheckBurnFileName must accept before the dialog
 * closes.
 */
#include "app/ui/image_dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/cardisp/burn_file.h"
#include "app/ui/dialogs.h"
#include "app/ui/user_settings.h"

namespace kiv::ui {

SetImageSizeDialog::SetImageSizeDialog(SettingsRecord& settings, SettingsReader& reader, image::SizingState& sizing,
                                       uint32_t aKB, uint32_t bKB, int which, Detection detection, QWidget* parent)
    : QDialog(parent), settings_(settings), reader_(reader), sizing_(sizing), detection_(std::move(detection)) {
  setObjectName("setImageSizeDialog");
  setWindowTitle(tr("Set Image Size"));
  // The same starting sizes are stored both as the edited values and as the shown values.
  dialog_.aKB = dialog_.aShownKB = aKB;
  dialog_.bKB = dialog_.bShownKB = bKB;

  auto field = [this](const char* id, uint32_t value) {
    auto* e = new QLineEdit(QString::number(value), this);
    e->setObjectName(id);
    e->setAlignment(Qt::AlignRight);
    e->setValidator(new QIntValidator(0, 2147483647, e));
    e->setMinimumWidth(110);
    return e;
  };
  a_ = field("aSize", aKB);
  b_ = field("bSize", bKB);
  // The field of the image that is not built is disabled.
  if (which == 2) a_->setEnabled(false);
  else if (which == 1) b_->setEnabled(false);

  auto* sizes = new QGridLayout;
  sizes->addWidget(new QLabel(tr("A Size:"), this), 0, 0);
  sizes->addWidget(a_, 0, 1);
  sizes->addWidget(new QLabel(tr("KB"), this), 0, 2);
  sizes->addWidget(new QLabel(tr("B Size:"), this), 1, 0);
  sizes->addWidget(b_, 1, 1);
  sizes->addWidget(new QLabel(tr("KB"), this), 1, 2);
  current_ = new QLabel(this);
  current_->setObjectName("currentBlockSize");
  sizes->addWidget(current_, 2, 0, 1, 3);
  showCurrentBlock();

  auto* group = new QGroupBox(tr("Blk size detect"), this);
  enable_ = new QCheckBox(tr("Enable detect"), group);
  enable_->setObjectName("enableDetect");
  detectedLabel_ = new QLabel(tr("Detected block size:"), group);
  detectedLabel_->setObjectName("detectedBlockSize");
  detectedLabel_->setMinimumWidth(220);
  detect_ = new QPushButton(tr("Detect blk size"), group);
  detect_->setObjectName("detectButton");
  save_ = new QPushButton(tr("Save blk size"), group);
  save_->setObjectName("saveButton");
  // The detection widgets start disabled and wait for the "Enable detect" box.
  for (QWidget* w : {static_cast<QWidget*>(detectedLabel_), static_cast<QWidget*>(detect_),
                     static_cast<QWidget*>(save_)}) {
    w->setEnabled(false);
  }
  auto* g = new QGridLayout(group);
  g->addWidget(enable_, 0, 0, 1, 2);
  g->addWidget(detectedLabel_, 1, 0, 1, 2);
  g->addWidget(detect_, 2, 0);
  g->addWidget(save_, 2, 1);
  connect(enable_, &QCheckBox::toggled, this, [this](bool on) {
    detectedLabel_->setEnabled(on);
    detect_->setEnabled(on);
    // Turning detection on does not enable Save; only a successful detection in setIdle does that.
    if (!on) save_->setEnabled(false);
  });
  connect(detect_, &QPushButton::clicked, this, [this] { onDetect(); });
  connect(save_, &QPushButton::clicked, this, [this] { onSave(); });

  // OK and Cancel are kept so they can be locked while a detection runs.
  const DialogButtons buttons = MakeDialogButtons(this, tr("OK"), "okButton", [this] { onOk(); });
  ok_ = buttons.ok;
  cancel_ = buttons.cancel;

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(sizes);
  layout->addWidget(group);
  layout->addLayout(buttons.row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void SetImageSizeDialog::showCurrentBlock() {
  // blockSize is in bytes and shown in KB, e.g. 131072 shows as 128 KB.
  current_->setText(tr("Current block size: %1 KB").arg(settings_.blockSize / 1024));
}

void SetImageSizeDialog::readFields() {
  // toUInt reads empty or non-numeric text as 0.
  dialog_.aKB = a_->text().toUInt();
  dialog_.bKB = b_->text().toUInt();
}

void SetImageSizeDialog::onOk() {
  readFields();
  // Passes the block size in KB and the A and B paths inside the working folder.
  const image::SizeDialogResult r =
      image::CheckSizeDialog(dialog_, settings_.blockSize / 1024, JoinPath(settings_.workingPath, "A"),
                             JoinPath(settings_.workingPath, "B"));
  // The fields are filled from dialog_ again whether or not the dialog closes.
  a_->setText(QString::number(dialog_.aKB));
  b_->setText(QString::number(dialog_.bKB));
  if (r.close) {
    accept();
    return;
  }
  QMessageBox::information(this, tr("Set Image Size"), QString::fromStdString(r.message));
}

void SetImageSizeDialog::onDetect() {
  // A missing start callback counts as a failed start. In that case nothing is locked and
  // detecting_ stays false.
  if (!detection_.start || !detection_.start()) {
    detectedLabel_->setText(tr("Can't get the right block size!"));
    return;
  }
  // From here OK and Cancel stay disabled until setIdle(true) ends the detection.
  detecting_ = true;
  for (QWidget* w : {static_cast<QWidget*>(detectedLabel_), static_cast<QWidget*>(detect_),
                     static_cast<QWidget*>(ok_), static_cast<QWidget*>(cancel_)}) {
    w->setEnabled(false);
  }
  detectedLabel_->setText(tr("Get Flash block size..."));
}

void SetImageSizeDialog::setIdle(bool idle) {
  // Idle reports while no detection of ours is running, and busy reports, are ignored.
  if (!idle || !detecting_) return;
  detecting_ = false;
  for (QWidget* w : {static_cast<QWidget*>(detectedLabel_), static_cast<QWidget*>(detect_),
                     static_cast<QWidget*>(ok_), static_cast<QWidget*>(cancel_)}) {
    w->setEnabled(true);
  }
  // The answer is in bytes, and a missing callback gives 0. Zero or less counts as a failure and
  // keeps Save disabled.
  detected_ = detection_.detected ? detection_.detected() : 0;
  if (detected_ <= 0) {
    detectedLabel_->setText(tr("Can't get the right block size!"));
    save_->setEnabled(false);
  } else {
    detectedLabel_->setText(tr("Detected block size: %1 KB").arg(detected_ / 1024));
    save_->setEnabled(true);
  }
}

void SetImageSizeDialog::onSave() {
  // Does nothing without a successful detection, even though Save is only enabled after one.
  if (detected_ <= 0) return;
  reader_.writeBlockSize(static_cast<uint32_t>(detected_));
  // Refreshes the label from settings_.blockSize after the write.
  showCurrentBlock();
  readFields();
  // Only enabled fields with a nonzero size are refitted. A zero size stays 0, and the new value
  // replaces both the edited and the shown size.
  if (a_->isEnabled() && dialog_.aKB != 0) {
    dialog_.aKB = dialog_.aShownKB = image::ResizeForBlockSize(sizing_.a, settings_.blockSize, settings_);
  }
  if (b_->isEnabled() && dialog_.bKB != 0) {
    dialog_.bKB = dialog_.bShownKB = image::ResizeForBlockSize(sizing_.b, settings_.blockSize, settings_);
  }
  a_->setText(QString::number(dialog_.aKB));
  b_->setText(QString::number(dialog_.bKB));
}

CardIspDialog::CardIspDialog(const QString& fileName, int mode, QWidget* parent) : QDialog(parent) {
  setObjectName("cardIspDialog");
  setWindowTitle(tr("Card ISP"));
  auto* group = new QGroupBox(tr("Mode"), this);
  auto* g = new QVBoxLayout(group);
  modes_ = new QButtonGroup(this);
  const char* names[] = {QT_TR_NOOP("Program All"), QT_TR_NOOP("F/W + Partial RSV"), QT_TR_NOOP("F/W Only"),
                         QT_TR_NOOP("RSV All"), QT_TR_NOOP("Partial RSV")};
  for (int i = 0; i < cardisp::kModeCount; ++i) {
    auto* r = new QRadioButton(tr(names[i]), group);
    r->setObjectName(QString("cardMode%1").arg(i));
    modes_->addButton(r, i);
    g->addWidget(r);
  }
  // A mode outside the range of buttons selects the first one.
  if (QAbstractButton* b = modes_->button(mode >= 0 && mode < cardisp::kModeCount ? mode : 0)) b->setChecked(true);
  name_ = new QLineEdit(fileName, this);
  name_->setObjectName("fileName");
  name_->setToolTip(fileName);
  name_->setMinimumWidth(260);
  connect(name_, &QLineEdit::textChanged, name_, [this](const QString& t) { name_->setToolTip(t); });
  auto* browse = new QPushButton("...", this);
  browse->setObjectName("browseButton");
  browse->setFixedWidth(32);
  connect(browse, &QPushButton::clicked, this, [this] {
    // Starts in the current name's folder, or in the remembered "cardIsp" folder when the name is
    // empty.
    const QString start = name_->text().isEmpty() ? LastFolder("cardIsp", {}) : QFileInfo(name_->text()).path();
    QFileDialog dlg(this, tr("Card ISP"), start, tr("Burn files(*.brn);;All files(*.*)"));
    // A save dialog, so a file that does not exist yet can be named. Overwrite confirmation is
    // left on.
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, false);
    dlg.selectFile("VELD742.BRN");
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) {
      name_->setText(dlg.selectedFiles().first());
      // Remembers the picked file's location for the next browse.
      RememberFolder("cardIsp", name_->text());
    }
  });
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("FileName:"), this));
  row->addWidget(name_, 1);
  row->addWidget(browse);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(row);
  layout->addLayout(MakeDialogButtons(this, tr("OK"), "okButton", [this] { onOk(); }).row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CardIspDialog::fileName() const { return name_->text(); }
// With no button checked, checkedId() is -1, and mode 0 is returned.
int CardIspDialog::mode() const { return modes_->checkedId() < 0 ? 0 : modes_->checkedId(); }

void CardIspDialog::onOk() {
  // The name is checked as a local 8-bit path.
  switch (cardisp::CheckBurnFileName(name_->text().toLocal8Bit().toStdString())) {
    case cardisp::NameCheck::ok:
      accept();
      return;
    case cardisp::NameCheck::missing_folder:
      // The pathname message, and why: the name itself may be a good 8.3 name.
      QMessageBox::information(this, tr("Card ISP"),
                               QString(cardisp::kNameErrorMessage) + "\n\n" +
                                   tr("The folder of %1 does not exist.").arg(name_->text()));
      return;
    // These cases show only the general message.
    case cardisp::NameCheck::bad_name:
    case cardisp::NameCheck::not_creatable:
      QMessageBox::information(this, tr("Card ISP"), cardisp::kNameErrorMessage);
      return;
  }
}

}  // namespace kiv::ui
