// The main window of kivpro: the "Basic" and "Advanced" pages in a tab control,
// the overall progress bar, the device panel; it owns the settings record, the
// log window and the device manager, and routes the UI messages 2024-2033.
//
// Thread rule: UI thread only. Workers reach it through the dispatcher.
#pragma once

#include <QCoreApplication>
#include <QWidget>
#include <memory>
#include <string>

#include "app/devices/device_manager.h"
#include "app/devices/dispatcher.h"
#include "app/devices/progress.h"
#include "app/job/programming_job.h"
#include "app/job/tree_fillers.h"
#include "app/settings/settings.h"

class QAction;
class QLabel;
class QProgressBar;
class QTimer;
class QTabWidget;

namespace kiv::ui {

class QtDispatcher;
class LogWindow;
class BasicPage;
class DevicePanelView;
class AdvancedPage;

struct StartOptions {
  std::string programFolder;  // default: the executable's folder
  std::string simSocket;      // non-empty: the devices of a running kivsim
};

class MainWindow final : public QWidget, public Receiver, public ProgressBar {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)

 public:
  explicit MainWindow(const StartOptions& options, QWidget* parent = nullptr);
  ~MainWindow() override;

  int64_t handle(const Message& msg) override;
  void setPosition(uint32_t position) override;

  // Posts a UI message to this window (as F2 does with MSG_CLEAR_LOG).
  void postToSelf(uint32_t message, uint64_t wParam = 0);
  void showPage(int index);  // an index outside the pages shows page 0

  SettingsRecord& settings() { return settings_; }
  SettingsReader& settingsReader() { return reader_; }
  QtDispatcher& dispatcher() { return *dispatcher_; }
  DeviceManagerWindow* devices() { return devices_.get(); }
  LogWindow* logWindow() { return logWindow_; }
  BasicPage* basicPage() { return basicPage_; }
  QTabWidget* tabs() { return tabs_; }
  QProgressBar* progressBar() { return progress_; }

  void showAbout();
  // MSG_SET_IDLE's handling: the job controls, the idle flag, an open Set Image Size dialog.
  void setIdle(bool idle);
  // A job has started through the device manager, on all devices or on one.
  void runStarted(bool allDevices, ProgrammingJob* job);
  // The Advanced page's tree fillers reach the Basic page's job.
  void bindTrees(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree);
  AdvancedPage* advancedPage() { return advancedPage_; }
  // Re-reads the attached devices into the device panel (while no job runs).
  void refreshAttached();
  DevicePanelView* devicePanel() { return panel_; }
  // True once the window is closing: questions of workers still running are
  // answered No (No to All for File Replace) while their runs are stopped.
  bool closing() const { return closing_; }
  // A job's question, put to the operator over the page that received it:
  // MSG_ASK_REPLACE (a file name; REPLACE_YES .. REPLACE_NO_TO_ALL) or kMsgAskYesNo
  // (a question; kAnswerYes or 0). While the window closes, no one is asked.
  int64_t askOperator(const Message& msg, QWidget* over);

  // What a run's start and end change in the controls: the platform list and the
  // path buttons wait for the run, and the ISP button has the focus once it ends.
  void applyRunState(bool running);
  // The line under the pages that says what the window is doing ("Stopping...").
  QLabel* statusLabel() { return status_; }
  QAction* quitAction() { return quit_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void followMessage(Receiver* to, const Message& msg);
  void sampleRates();
  // Closing while workers run: asks the operator, stops the run and closes once the
  // workers have ended; true when the window may close now.
  bool readyToClose();
  void restoreWindowState();
  void saveWindowState();

  SettingsRecord settings_;
  SettingsReader reader_;
  QtDispatcher* dispatcher_;
  QTabWidget* tabs_;
  QProgressBar* progress_;
  DevicePanelView* panel_;
  LogWindow* logWindow_ = nullptr;
  BasicPage* basicPage_ = nullptr;
  AdvancedPage* advancedPage_ = nullptr;
  ProgrammingJob* runningJob_ = nullptr;  // the job of the run the panel shows
  QTimer* rates_ = nullptr;
  std::unique_ptr<DeviceManagerWindow> devices_;
  bool savedOnClose_ = false;
  bool closing_ = false;
  QLabel* status_ = nullptr;
  QAction* quit_ = nullptr;
  QTimer* stopWatch_ = nullptr;  // while stopping: closes once the workers have ended
  qint64 stopStarted_ = 0;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace kiv::ui
