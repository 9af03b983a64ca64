// The "Basic" page: the programming mode, read verify, disk image mode and the
// platform; "ISP" starts the programming job on every device; device detection
// on and off; the log window.
//
// Thread rule: UI thread only.
#pragma once

#include <QWidget>

#include "app/settings/settings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;

namespace kiv::ui {

class MainWindow;
class PathLabel;

class BasicPage final : public QWidget {
 public:
  explicit BasicPage(MainWindow& main);
  ~BasicPage() override;

  int mode() const;
  bool readVerify() const;
  bool diskImageMode() const;
  int platform() const;

  // Mode, read verify and disk image mode into the settings record (on close).
  void storeSettings();
  void setIdle(bool idle);
  void refreshPaths();

 private:
  void onModeClicked();
  void onPlatformChanged(int index);
  void onDetect();

  MainWindow& main_;
  QButtonGroup* modes_;
  QCheckBox* readVerify_;
  QCheckBox* diskImage_;
  QComboBox* platform_;
  PathLabel* workingLabel_;
  PathLabel* firmwareLabel_;
  QPushButton* isp_ = nullptr;
  QPushButton* detect_;
  QPushButton* logButton_;
  bool detecting_ = false;
  bool idle_ = true;
};

}  // namespace kiv::ui
