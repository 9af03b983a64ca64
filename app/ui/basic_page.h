// The "Basic" page: the programming mode, read verify, disk image mode and the
// platform; "ISP" starts the programming job on every device; device detection
// on and off; the log window.
//
// Thread rule: UI thread only.
#pragma once

#include <QCoreApplication>
#include <QWidget>
#include <memory>

#include "app/devices/dispatcher.h"
#include "app/job/programming_job.h"
#include "app/settings/settings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;

namespace kiv::ui {

class MainWindow;
class PathLabel;

class BasicPage final : public QWidget, public JobPage {
  Q_DECLARE_TR_FUNCTIONS(BasicPage)

 public:
  explicit BasicPage(MainWindow& main);
  ~BasicPage() override;

  int mode() const;
  bool readVerify() const;
  bool diskImageMode() const;
  bool fastVerify() const;
  int platform() const;

  // Mode, read verify and disk image mode into the settings record (on close).
  void storeSettings();
  void setIdle(bool idle);
  void refreshPaths();
  // The Advanced page's tree fillers, for the programming job.
  void bindTrees(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree);
  // The programming job's page: its questions and its refreshes of the Advanced page.
  bool askYesNo(const std::string& question) override;
  ReplaceAnswer askReplace(const std::string& name) override;
  void rsvTreeFilled() override;
  void refreshRsvTree(uint32_t deviceIndex) override;
  ProgrammingJob* job() { return job_.get(); }
  // The mode block that the last "ISP" handed to the job.
  const ModeBlock& modeBlock() const { return modeBlock_; }
  // The controls a run must not change wait for its end.
  void applyRunState(bool running);
  QPushButton* ispButton() { return isp_; }
  // The working folder and the firmware file, chosen with the desktop's file dialogs
  // under the rules of the Advanced page's "Set Working Folder" and "Set File".
  void chooseWorkingFolder();
  void chooseFirmwareFile();

 private:
  void onModeClicked();
  void onPlatformChanged(int index);
  void onDetect();
  void onIsp();

  MainWindow& main_;
  ModeBlock modeBlock_;
  std::unique_ptr<ProgrammingJob> job_;
  QButtonGroup* modes_;
  QCheckBox* readVerify_;
  QCheckBox* fastVerify_;
  QCheckBox* diskImage_;
  QComboBox* platform_;
  PathLabel* workingLabel_;
  PathLabel* firmwareLabel_;
  QPushButton* isp_;
  QPushButton* detect_;
  QPushButton* logButton_;
  QPushButton* workingButton_ = nullptr;
  QPushButton* firmwareButton_ = nullptr;
  bool detecting_ = false;
  bool idle_ = true;
};

}  // namespace kiv::ui
