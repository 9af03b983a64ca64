/*
 * Builds the Basic page and starts programming runs from it. The constructor registers the page
 * with the dispatcher, creates the programming job so that the job's questions come back to this
 * page, and fills the controls from the settings record before connecting their signals. "ISP"
 * runs front::DecideIsp, fills the mode block and, when idle, gives the job a fresh request, the
 * learnt devices and a prepared run; it then starts the job on every device through the device
 * manager. Tree refreshes and path changes go to the Advanced page, and storeSettings writes the
 * controls back to the settings record.
 */
#include "app/ui/basic_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/devices/device_manager.h"
#include "app/devices/questions.h"
#include "app/front/basic_rules.h"
#include "app/job/front_end.h"
#include "app/settings/result_codes.h"
#include "app/ui/qt_dispatcher.h"
#include "app/log/log_sink.h"
#include "app/front/dialog_rules.h"
#include "app/ui/advanced_page.h"
#include "app/ui/log_window.h"
#include "app/ui/advanced_page.h"
#include "app/ui/main_window.h"
#include "app/ui/path_label.h"
#include "app/ui/user_settings.h"

namespace kiv::ui {

// Attaches the page to the dispatcher before the job is created, and the job's front end pairs
// that dispatcher with this page. SetIdleFlag(1) sets the idle flag that onIsp reads to decide
// whether a new run must be prepared.
BasicPage::BasicPage(MainWindow& main) : main_(main) {
  setObjectName("basicPage");
  SettingsRecord& s = main_.settings();
  main_.dispatcher().attach(static_cast<JobPage*>(this));
  job_ = std::make_unique<ProgrammingJob>(JobFrontEnd{&main_.dispatcher(), this}, &s);
  SetIdleFlag(1);

  auto* option = new QGroupBox(tr("Option"), this);
  auto* optionLayout = new QVBoxLayout(option);
  modes_ = new QButtonGroup(this);
  // The index into these three arrays is also the button-group id, so mode() returns this index: 0
  // is Program All and 3 is RSV Only. The loop count of 4 must match the array length.
  const QString names[] = {tr("Program All"), tr("F/W + Partial RSV"), tr("F/W Only"), tr("RSV Only")};
  const QString tips[] = {
      tr("Erase and program everything: the firmware and both reserved-area drives A and B"),
      tr("Program the firmware and only the files selected on the Advanced page"),
      tr("Program the firmware only; the reserved area is left as it is"),
      tr("Program the reserved-area drives A and B only; the firmware is left as it is")};
  const char* ids[] = {"modeProgramAll", "modeFwPartialRsv", "modeFwOnly", "modeRsvOnly"};
  for (int i = 0; i < 4; ++i) {
    auto* radio = new QRadioButton(names[i], option);
    radio->setObjectName(ids[i]);
    radio->setToolTip(tips[i]);
    // Strips any '&' mnemonic marker so the accessible name reads as plain text.
    radio->setAccessibleName(tr("Programming mode: %1").arg(QString(names[i]).remove('&')));
    modes_->addButton(radio, i);
    optionLayout->addWidget(radio);
  }
  // idClicked fires only on user clicks, so the enable state is recomputed each time the user
  // picks a mode.
  connect(modes_, &QButtonGroup::idClicked, this, [this](int) { onModeClicked(); });

  readVerify_ = new QCheckBox(tr("Read Verify"), this);
  readVerify_->setObjectName("readVerify");
  readVerify_->setToolTip(tr("Read every programmed file back and compare it"));
  readVerify_->setAccessibleName(tr("Read Verify"));
  fastVerify_ = new QCheckBox(tr("Fast verify"), this);
  fastVerify_->setObjectName("fastVerify");
  fastVerify_->setToolTip(tr("Program All: read drives A and B back whole and compare every file on the PC"));
  fastVerify_->setAccessibleName(tr("Fast verify"));
  diskImage_ = new QCheckBox(tr("Disk Img mode"), this);
  diskImage_->setObjectName("diskImageMode");
  diskImage_->setToolTip(tr("Program drives A and B from the disk images AIMG and BIMG of the working folder "
                            "(Program All only)"));
  diskImage_->setAccessibleName(tr("Disk image mode"));
  platform_ = new QComboBox(this);
  platform_->setObjectName("platform");
  platform_->setToolTip(tr("The player's platform: chooses the ISP file the run uses (fixed during a run)"));
  platform_->setAccessibleName(tr("Platform"));
  // The combo index follows the order of front::kPlatforms and is stored as s.platform, so that
  // order must stay fixed.
  for (const char* p : front::kPlatforms) platform_->addItem(p);

  auto* checks = new QGroupBox(tr("Settings"), this);
  auto* checksLayout = new QGridLayout(checks);
  checksLayout->addWidget(readVerify_, 0, 0, 1, 2);
  checksLayout->addWidget(fastVerify_, 1, 0, 1, 2);
  checksLayout->addWidget(diskImage_, 2, 0, 1, 2);
  // As the combo's buddy, the label's &P mnemonic moves focus to the combo.
  auto* platformLabel = new QLabel(tr("&Platform"), checks);
  platformLabel->setBuddy(platform_);
  checksLayout->addWidget(platformLabel, 3, 0);
  checksLayout->addWidget(platform_, 3, 1);
  checksLayout->setRowStretch(4, 1);

  auto* top = new QHBoxLayout;
  top->addWidget(option, 1);
  top->addWidget(checks, 1);

  workingLabel_ = new PathLabel(this);
  workingLabel_->setObjectName("workingFolderLabel");
  firmwareLabel_ = new PathLabel(this);
  firmwareLabel_->setObjectName("firmwareLabel");
  workingLabel_->setAccessibleName(tr("Working folder"));
  firmwareLabel_->setAccessibleName(tr("Firmware file"));
  workingButton_ = new QPushButton(tr("&Browse..."), this);
  workingButton_->setObjectName("workingFolderButton");
  workingButton_->setToolTip(tr("Choose the working folder: its folders A and B and the firmware file"));
  workingButton_->setAccessibleName(tr("Choose the working folder"));
  firmwareButton_ = new QPushButton(tr("B&rowse..."), this);
  firmwareButton_->setObjectName("firmwareButton");
  firmwareButton_->setToolTip(tr("Choose the firmware file"));
  firmwareButton_->setAccessibleName(tr("Choose the firmware file"));
  auto* paths = new QGridLayout;
  paths->addWidget(new QLabel(tr("Working Folder:"), this), 0, 0);
  paths->addWidget(workingLabel_, 0, 1);
  paths->addWidget(workingButton_, 0, 2);
  paths->addWidget(new QLabel(tr("Firmware:"), this), 1, 0);
  paths->addWidget(firmwareLabel_, 1, 1);
  paths->addWidget(firmwareButton_, 1, 2);
  paths->setColumnStretch(1, 1);

  isp_ = new QPushButton(tr("ISP"), this);
  isp_->setObjectName("ispButton");
  isp_->setToolTip(tr("Program every attached device at once with the chosen mode"));
  isp_->setAccessibleName(tr("ISP: program all devices"));
  detect_ = new QPushButton(tr("Dev Detect Begin"), this);
  detect_->setObjectName("detectButton");
  detect_->setToolTip(tr("Begin numbering devices in the order they are plugged in; press again to end and save "
                         "the numbers"));
  detect_->setAccessibleName(tr("Device detection"));
  logButton_ = new QPushButton(tr("Log Window"), this);
  logButton_->setObjectName("logWindowButton");
  logButton_->setToolTip(tr("Show the log window"));
  logButton_->setAccessibleName(tr("Log Window"));
  for (QPushButton* b : {isp_, detect_, logButton_}) b->setMinimumWidth(130);
  isp_->setMinimumHeight(36);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(isp_);
  buttons->addStretch(1);
  buttons->addWidget(detect_);
  buttons->addWidget(logButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(paths);
  layout->addStretch(1);
  layout->addLayout(buttons);

  // Values from the settings.
  platform_->setCurrentIndex(s.platform < 3 ? static_cast<int>(s.platform) : 0);
  if (QAbstractButton* b = modes_->button(s.ispMode <= 3 ? static_cast<int>(s.ispMode) : 0)) b->setChecked(true);
  readVerify_->setChecked(s.readVerify != 0);
  fastVerify_->setChecked(s.fastVerify != 0);
  diskImage_->setChecked(s.dskImgMode != 0);
  diskImage_->setEnabled(front::DiskImageEnabled(mode()));
  // These connections come after the setChecked calls above, so loading the settings triggers no
  // handler. The explicit onModeClicked call then computes the enable states for the loaded
  // values.
  connect(readVerify_, &QCheckBox::toggled, this, [this](bool) { onModeClicked(); });
  connect(diskImage_, &QCheckBox::toggled, this, [this](bool) { onModeClicked(); });
  onModeClicked();
  refreshPaths();

  // Connected only after setCurrentIndex, so loading the settings neither writes the platform back
  // nor rereads the platform map.
  connect(platform_, &QComboBox::currentIndexChanged, this, [this](int i) { onPlatformChanged(i); });
  connect(isp_, &QPushButton::clicked, this, [this] { onIsp(); });
  connect(detect_, &QPushButton::clicked, this, [this] { onDetect(); });
  connect(workingButton_, &QPushButton::clicked, this, [this] { chooseWorkingFolder(); });
  connect(firmwareButton_, &QPushButton::clicked, this, [this] { chooseFirmwareFile(); });
  connect(logButton_, &QPushButton::clicked, this, [this] {
    main_.logWindow()->show();
    main_.logWindow()->raise();
  });
}

// Detaching here matches the attach in the constructor, so the dispatcher keeps no pointer to a
// destroyed page.
BasicPage::~BasicPage() { main_.dispatcher().detach(static_cast<JobPage*>(this)); }

// Hands the Advanced page's tree fillers to the programming job.
void BasicPage::bindTrees(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree) { job_->setTreeFillers(workTree, rsvTree); }

void BasicPage::onIsp() {
  const front::IspDecision d = front::DecideIsp(mode(), diskImageMode(), main_.settings().workingPath);
  // On a refusal the reason is logged and shown, and the mode block and job are left untouched.
  if (!d.start) {
    LogSink::Instance() << d.refusal << LogSink::kEndLine;
    QMessageBox::warning(this, tr("KivPro"), QString::fromStdString(d.refusal));
    return;
  }
  modeBlock_.mode = d.mode;
  // The fast verify serves Program All from the folders; any other run verifies file by file.
  modeBlock_.readVerify = !readVerify() ? 0 : fastVerify() && d.mode == kModeProgramAll ? kVerifyFast : kVerifyFiles;
  DeviceManager* devices = main_.devices();
  // With no device manager the mode block is already updated, but nothing starts.
  if (!devices) return;
  // Only an idle page replaces the job's request and device list and prepares a new run. Otherwise
  // startOnAll gets the job as it stands.
  if (IdleFlag()) {
    // The run works on copies of the mode block and the selection list.
    job_->setRequest(ProgramRequest{modeBlock_, main_.selection()});
    job_->setLearntDevices(devices->devices());
    job_->prepareRun();
  }
  // The main window is told of the run only when every start succeeded with KIV_SUCCESS.
  if (devices->startOnAll(job_.get()) == KIV_SUCCESS) main_.runStarted(true, job_.get());
}

bool BasicPage::askYesNo(const std::string& question) { return main_.askYesNo(question, this); }

ReplaceAnswer BasicPage::askReplace(const std::string& name) { return main_.askReplace(name, this); }

// The job's tree notices are forwarded to the Advanced page. If that page does not exist, they are
// dropped.
void BasicPage::rsvTreeFilled() {
  if (AdvancedPage* page = main_.advancedPage()) page->rsvTreeFilled();
}

void BasicPage::refreshRsvTree(uint32_t deviceIndex) {
  if (AdvancedPage* page = main_.advancedPage()) page->refreshRsvTree(deviceIndex);
}

// checkedId is -1 when no button is checked, which is reported as mode 0.
int BasicPage::mode() const { return modes_->checkedId() < 0 ? 0 : modes_->checkedId(); }
bool BasicPage::readVerify() const { return readVerify_->isChecked(); }
bool BasicPage::diskImageMode() const { return diskImage_->isChecked(); }
bool BasicPage::fastVerify() const { return fastVerify_->isChecked(); }
int BasicPage::platform() const { return platform_->currentIndex(); }

// Writes all five controls, the platform included, back to the settings record.
void BasicPage::storeSettings() {
  SettingsRecord& s = main_.settings();
  s.ispMode = static_cast<uint32_t>(mode());
  s.readVerify = readVerify() ? 1 : 0;
  s.fastVerify = fastVerify() ? 1 : 0;
  s.dskImgMode = diskImageMode() ? 1 : 0;
  s.platform = static_cast<uint32_t>(platform());
}

// Only ISP and the detect button follow the idle state; the path and platform controls follow
// applyRunState.
void BasicPage::setIdle(bool idle) {
  idle_ = idle;
  isp_->setEnabled(idle);
  detect_->setEnabled(idle);
}

void BasicPage::refreshPaths() {
  workingLabel_->setPath(QString::fromLocal8Bit(main_.settings().workingPath.c_str()));
  firmwareLabel_->setPath(QString::fromLocal8Bit(main_.settings().fwPath.c_str()));
}

// For example, Program All with Read Verify on enables Fast verify when Disk Img mode is off, and
// disables it when Disk Img mode is checked. A checked disk-image box counts only while the mode
// enables that box.
void BasicPage::onModeClicked() {
  diskImage_->setEnabled(front::DiskImageEnabled(mode()));
  // Only Program All from the folders, with Read Verify, has a fast verify.
  fastVerify_->setEnabled(readVerify() && mode() == front::kProgramAll && !(diskImage_->isEnabled() && diskImageMode()));
}

// A negative index, as when the combo is emptied, is stored as 0. The platform map is then reread
// for the new platform.
void BasicPage::onPlatformChanged(int index) {
  main_.settings().platform = static_cast<uint32_t>(index < 0 ? 0 : index);
  main_.settingsReader().readPlatformMap();
}

// Each press toggles detection. ISP stays disabled from Begin to End, and the button text and flag
// change even without a device manager; only the End press writes the separator line to the log.
void BasicPage::onDetect() {
  DeviceManager* devices = main_.devices();
  if (!detecting_) {
    isp_->setEnabled(false);
    detect_->setText(tr("Dev Detect End"));
    if (devices) devices->beginDetection();
  } else {
    isp_->setEnabled(true);
    detect_->setText(tr("Dev Detect Begin"));
    if (devices) devices->endDetection();
    LogSink::Instance() << LogSink::kTab << "--------------------- Dev Detect End --------------------"
                        << LogSink::kEndLine;
  }
  detecting_ = !detecting_;
}

// ISP and detect are left to setIdle.
void BasicPage::applyRunState(bool running) {
  // The workers read the ISP path the platform chooses, and the working folder.
  platform_->setEnabled(!running);
  workingButton_->setEnabled(!running);
  firmwareButton_->setEnabled(!running);
}

// The choice and its rules live on the Advanced page, with this page as the dialog's parent.
// Nothing happens if that page is absent.
void BasicPage::chooseWorkingFolder() {
  if (AdvancedPage* advanced = main_.advancedPage()) advanced->chooseWorkingFolder(this);
}

// The Advanced page's pathsChangeable check comes first. The dialog then opens in the last
// remembered firmware folder, and otherwise in the current firmware's folder, or in the working
// folder when no firmware is set. The folder is remembered before the file is checked, so a
// rejected file still updates it. An empty refusal from CheckFirmwareFile means the file passes
// the size limit, and the Advanced page then applies it.
void BasicPage::chooseFirmwareFile() {
  AdvancedPage* advanced = main_.advancedPage();
  if (!advanced || !advanced->pathsChangeable()) return;
  const SettingsRecord& s = main_.settings();
  const QString working = QString::fromLocal8Bit(s.workingPath.c_str());
  const QString current = QString::fromLocal8Bit(s.fwPath.c_str());
  const QString start = LastFolder("firmware", current.isEmpty() ? working : QFileInfo(current).path());
  const QString path = QFileDialog::getOpenFileName(this, tr("Firmware File"), start,
                                                    tr("Firmware files (*.bin);;All files (*)"));
  if (path.isEmpty()) return;
  RememberFolder("firmware", path);
  const std::string refusal =
      front::CheckFirmwareFile(path.toLocal8Bit().toStdString(), s.fwSizeLimit, front::SetFileTrigger::kOkButton);
  if (!refusal.empty()) {
    QMessageBox::information(this, tr("Set File"), QString::fromStdString(refusal));
    return;
  }
  advanced->applyFirmwareFile(path);
}

}  // namespace kiv::ui
