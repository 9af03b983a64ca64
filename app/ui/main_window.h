// The main window of kivpro: the "Basic" and "Advanced" pages in a tab control,
// the overall progress bar, the device panel; it owns the settings record, the
// log window and the device manager, and is the device manager's front end: the
// run state, the runs' events and the units' arrivals and departures come here.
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
#include "app/job/front_end.h"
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

class MainWindow final : public QWidget, public FrontEnd, public ProgressBar {
  Q_DECLARE_TR_FUNCTIONS(MainWindow)

 public:
  explicit MainWindow(const StartOptions& options, QWidget* parent = nullptr);
  ~MainWindow() override;

  void setPosition(uint32_t position) override;
  // ---- FrontEnd: what the device manager tells the window ----
  // The job controls, an open Set Image Size dialog, the panel's run state.
  void setIdle(bool idle) override;
  void runStarted(const std::vector<Unit>& units, uint32_t stepsPerDevice) override;
  void runEvent(const Unit& unit, const RunEvent& event) override;
  void deviceChanged(const DeviceChange& change) override;

  // The pages re-read their paths: 0 both, 1 Basic, 2 Advanced.
  void refreshPaths(int which);
  void showPage(int index);  // an index outside the pages shows page 0

  SettingsRecord& settings() { return settings_; }
  // The files marked for a selective burn (F/W + Partial RSV, burn selected, card ISP).
  SelectionList& selection() { return selection_; }
  SettingsReader& settingsReader() { return reader_; }
  QtDispatcher& dispatcher() { return *dispatcher_; }
  DeviceManager* devices() { return devices_.get(); }
  LogWindow* logWindow() { return logWindow_; }
  BasicPage* basicPage() { return basicPage_; }
  QTabWidget* tabs() { return tabs_; }
  QProgressBar* progressBar() { return progress_; }

  void showAbout();
  // A job has started through the device manager, on all devices (a programming
  // run) or on one (a transfer of the Advanced page).
  void runStarted(bool allDevices, DeviceJob* job);
  // The Advanced page's tree fillers reach the Basic page's job.
  void bindTrees(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree);
  AdvancedPage* advancedPage() { return advancedPage_; }
  // Re-reads the attached devices into the device panel (while no job runs).
  void refreshAttached();
  DevicePanelView* devicePanel() { return panel_; }
  // True once the window is closing: questions of workers still running are
  // answered No (No to All for File Replace) while their runs are stopped.
  bool closing() const { return closing_; }
  // A job's questions, put to the operator over the page that received them: the
  // File Replace question about a file name, and a Yes/No question. While the
  // window closes, no one is asked (No to All, No).
  ReplaceAnswer askReplace(const std::string& name, QWidget* over);
  bool askYesNo(const std::string& question, QWidget* over);
  // The line above the panel: "24 passed · 1 failed: KS000022".
  QLabel* summaryLabel() { return summary_; }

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
  // Redraws the panel and the summary now; schedulePanelRedraw() within 100 ms, once
  // for every event that came meanwhile (25 units report hundreds of events a second).
  void redrawPanel();
  void schedulePanelRedraw();
  void sampleRates();
  // Closing while workers run: asks the operator, stops the run and closes once the
  // workers have ended; true when the window may close now.
  bool readyToClose();
  void restoreWindowState();
  void saveWindowState();

  SettingsRecord settings_;
  SelectionList selection_;
  SettingsReader reader_;
  QtDispatcher* dispatcher_;
  QTabWidget* tabs_;
  QProgressBar* progress_;
  DevicePanelView* panel_;
  LogWindow* logWindow_ = nullptr;
  BasicPage* basicPage_ = nullptr;
  AdvancedPage* advancedPage_ = nullptr;
  DeviceJob* runningJob_ = nullptr;  // the job of the run the panel shows
  QTimer* rates_ = nullptr;
  QTimer* panelRedraw_ = nullptr;
  QLabel* summary_ = nullptr;
  std::unique_ptr<DeviceManager> devices_;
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
