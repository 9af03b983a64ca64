// The main window's desktop habits: its place and the log window's kept between
// sessions, closing during a run, and what a run's start and end change in the
// controls.
#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include "app/ui/advanced_page.h"
#include "app/ui/basic_page.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/user_settings.h"

namespace kiv::ui {

namespace {
constexpr qint64 kStopLimitMs = 30000;  // then the window closes anyway; the device manager waits
}

void MainWindow::restoreWindowState() {
  QSettings s(kSettingsOrganisation, kSettingsApplication);
  restoreGeometry(s.value("mainWindow/geometry").toByteArray());
  if (logWindow_) logWindow_->restoreGeometry(s.value("logWindow/geometry").toByteArray());
}

void MainWindow::saveWindowState() {
  QSettings s(kSettingsOrganisation, kSettingsApplication);
  s.setValue("mainWindow/geometry", saveGeometry());
  if (logWindow_) s.setValue("logWindow/geometry", logWindow_->saveGeometry());
}

bool MainWindow::readyToClose() {
  if (!devices_ || devices_->threads().allFinished()) return true;
  if (stopping_) return QDateTime::currentMSecsSinceEpoch() - stopStarted_ > kStopLimitMs;
  if (QMessageBox::question(this, tr("KivPro"), tr("A run is in progress. Stop it and quit?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
    return false;
  }
  // From here on the job's questions are answered No; the workers end their runs
  // while the event loop answers their reports, and the window closes after them.
  closing_ = true;
  stopping_ = true;
  stopStarted_ = QDateTime::currentMSecsSinceEpoch();
  if (runningJob_) {
    for (const front::DeviceRow& r : panel_->panel().rows()) {
      if (r.state == front::DeviceRow::State::kRunning) runningJob_->requestStop(r.index);
    }
  }
  status_->setText(tr("Stopping..."));
  if (!stopWatch_) {
    stopWatch_ = new QTimer(this);
    stopWatch_->setInterval(50);
    connect(stopWatch_, &QTimer::timeout, this, [this] {
      if (!readyToClose()) return;
      stopWatch_->stop();
      close();
    });
  }
  stopWatch_->start();
  return false;
}

void MainWindow::applyRunState(bool running) {
  const bool ended = running_ && !running;
  running_ = running;
  if (basicPage_) basicPage_->applyRunState(running);
  if (ended && basicPage_) basicPage_->ispButton()->setFocus(Qt::OtherFocusReason);
}

}  // namespace kiv::ui
