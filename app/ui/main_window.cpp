#include "app/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QShortcut>
#include <QTabWidget>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cstring>

#include "app/front/dialog_rules.h"
#include "app/job/front_end.h"
#include "app/log/log_sink.h"
#include "app/settings/library_setup.h"
#include "app/settings/result_codes.h"
#include "app/ui/advanced_page.h"
#include "app/ui/basic_page.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/dialogs.h"
#include "app/ui/log_window.h"
#include "app/ui/qt_dispatcher.h"
#include "app/ui/resources.h"
#include "app/settings/program_folder.h"
#include "travox.h"

namespace kiv::ui {

MainWindow::MainWindow(const StartOptions& options, QWidget* parent)
    : QWidget(parent), dispatcher_(new QtDispatcher(this)) {
  InitResources();
  setObjectName("mainWindow");
  setWindowIcon(QIcon(":/icons/kivpro.svg"));

  // The system menu: About (a localisable text; an empty translation leaves it out)
  // and Quit, which closes the window as its close button does.
  auto* menuBar = new QMenuBar(this);
  QMenu* menu = menuBar->addMenu(tr("KivPro"));
  menu->setObjectName("systemMenu");
  const QString aboutText = tr("关于 KivPro(&A)...");
  if (!aboutText.isEmpty()) {
    QAction* about = menu->addAction(aboutText, this, [this] { showAbout(); });
    about->setObjectName("aboutAction");
  }
  menu->addSeparator();
  quit_ = menu->addAction(tr("&Quit"), this, [this] { close(); });
  quit_->setObjectName("quitAction");
  // The platform's Quit key; Ctrl+Q where the platform names none.
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (quitKeys.isEmpty()) quitKeys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
  quit_->setShortcuts(quitKeys);
  quit_->setShortcutContext(Qt::WindowShortcut);
  addAction(quit_);  // the key works while the menu bar is hidden too

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  progress_ = new QProgressBar(this);
  progress_->setObjectName("progressBar");
  progress_->setRange(0, static_cast<int>(ProgressTracker::kRange));
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(20);

  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(menuBar);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(5);
  layout->addWidget(tabs_, 3);
  layout->addWidget(progress_);
  panel_ = new DevicePanelView(this);
  auto* panelTitle = new QLabel(tr("Devices"), this);
  panelTitle->setObjectName("devicePanelTitle");
  summary_ = new QLabel(this);
  summary_->setObjectName("runSummary");
  summary_->setAccessibleName(tr("Run summary"));
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont big = summary_->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.25);
  summary_->setFont(big);
  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(panelTitle);
  titleRow->addStretch(1);
  titleRow->addWidget(summary_);
  status_ = new QLabel(this);
  status_->setObjectName("statusLabel");
  titleRow->addSpacing(12);
  titleRow->addWidget(status_);
  layout->addSpacing(4);
  layout->addLayout(titleRow);
  // The panel takes the window's extra height: a line of units matters more than
  // the pages' controls, which keep their own height.
  layout->setStretch(0, 0);
  layout->addWidget(panel_, 1);

  // Settings, the vendor-command table and the transport.
  std::string folder = options.programFolder.empty() ? DefaultProgramFolder() : options.programFolder;
  reader_.setPaths(&settings_, folder);
  reader_.readRsvSettings();
  const int settingsCode = reader_.readMainSettings();
  reader_.readPlatformMap();
  ApplyToLibrary(settings_, reader_.travoxPath());
  bool simOk = true;
  if (!options.simSocket.empty()) simOk = Sys_SetTransport(("sim:" + options.simSocket).c_str()) == 0;

  // Device manager with the progress bar.
  DeviceManager::Options dm;
  dm.dispatcher = dispatcher_;
  dm.frontEnd = this;
  dm.progressBar = this;
  dm.programFolder = folder;
  const int32_t dmCode = DeviceManager::Create(dm, &devices_);

  // Log window on "DEFAULT.LOG".
  logWindow_ = new LogWindow(this);
  LogSink& log = LogSink::Instance();
  log.bind(LogSink::kDefaultFileName, logWindow_);
  logWindow_->show();
  if (const std::string problem = log.fileProblem(); !problem.empty()) log << problem << LogSink::kEndLine;
  if (settingsCode != KIV_SUCCESS) {
    log << ResultName(settingsCode) << "(" << settingsCode << "): " << reader_.settingsPath() << LogSink::kEndLine;
  }
  if (!simOk) log << "Cannot use the simulator socket " << options.simSocket << LogSink::kEndLine;
  if (dmCode != KIV_SUCCESS) log << "Device manager: " << ResultName(dmCode) << LogSink::kEndLine;

  // Pages.
  basicPage_ = new BasicPage(*this);
  advancedPage_ = new AdvancedPage(*this);
  tabs_->addTab(basicPage_, tr("Basic"));
  tabs_->addTab(advancedPage_, tr("Advanced"));
  showPage(0);

  // MB/s and time left of the devices while a run goes on.
  rates_ = new QTimer(this);
  rates_->setInterval(500);
  connect(rates_, &QTimer::timeout, this, [this] { sampleRates(); });
  panelRedraw_ = new QTimer(this);
  panelRedraw_->setSingleShot(true);
  panelRedraw_->setInterval(100);
  connect(panelRedraw_, &QTimer::timeout, this, [this] { redrawPanel(); });

  setWindowTitle(QString::fromStdString(front::MainTitle()));
  refreshAttached();

  // Keys of the main window and both pages.
  auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
  f2->setContext(Qt::WindowShortcut);
  connect(f2, &QShortcut::activated, this, [] { LogSink::Instance().clear(); });
  auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), this);
  connect(next, &QShortcut::activated, this, [this] {
    showPage(tabs_->currentIndex() + 1 > tabs_->count() - 1 ? 0 : tabs_->currentIndex() + 1);
  });
  auto* prev = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), this);
  connect(prev, &QShortcut::activated, this, [this] {
    showPage(tabs_->currentIndex() - 1 < 0 ? tabs_->count() - 1 : tabs_->currentIndex() - 1);
  });
  // Tall enough for a line of 25 units in the panel without scrolling, on a line PC's
  // 1080-line screen; a smaller screen's window manager fits it to the screen.
  resize(720, 900);
  restoreWindowState();
}

MainWindow::~MainWindow() {
  // Pages first, then the log window, then the device manager (which waits for
  // its workers: nobody may wait for an answer from a page by then).
  delete basicPage_;
  basicPage_ = nullptr;
  delete advancedPage_;
  advancedPage_ = nullptr;
  LogSink::Instance().unbind();
  delete logWindow_;
  logWindow_ = nullptr;
  devices_.reset();
}

void MainWindow::showPage(int index) {
  if (index < 0 || index >= tabs_->count()) index = 0;
  tabs_->setCurrentIndex(index);
}

void MainWindow::setPosition(uint32_t position) {
  // The device manager empties the bar as a run ends; the window keeps the bar's
  // final state in sight until the next run starts.
  if (position == 0 && !IdleFlag() && progress_->value() > 0) return;
  progress_->setValue(static_cast<int>(position));
}

void MainWindow::sampleRates() {
  if (!runningJob_) return;
  const auto now = front::PanelClock::now();
  for (const front::DeviceRow& r : panel_->panel().rows()) {
    if (r.state == front::DeviceRow::State::kRunning) {
      panel_->panel().bytesMoved(r.identity, runningJob_->bytesMoved(r.index), now);
    }
  }
  schedulePanelRedraw();
}

void MainWindow::bindTrees(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree) {
  if (basicPage_) basicPage_->bindTrees(workTree, rsvTree);
}

void MainWindow::setIdle(bool idle) {
  // The background refresh of the reserved-area tree still uses the device.
  if (idle && advancedPage_ && advancedPage_->refreshing()) idle = false;
  SetIdleFlag(idle ? 1 : 0);
  if (!idle && progress_) progress_->setValue(0);
  if (basicPage_) basicPage_->setIdle(idle);
  if (advancedPage_) advancedPage_->setIdle(idle);
  if (idle && rates_) {
    rates_->stop();
    sampleRates();
    runningJob_ = nullptr;
    redrawPanel();  // the run's last results show as the controls come back
  }
  if (idle) QTimer::singleShot(0, this, [this] { refreshAttached(); });
  applyRunState(!idle);
}

void MainWindow::refreshAttached() {
  if (!devices_) return;
  std::vector<front::DevicePanel::Attached> attached;
  for (const Unit& u : devices_->attachedUnits()) attached.push_back({u.index, u.path, devices_->numberOfIndex(u.index)});
  panel_->panel().setAttached(attached);
  redrawPanel();
}

void MainWindow::schedulePanelRedraw() {
  if (!panelRedraw_->isActive()) panelRedraw_->start();
}

void MainWindow::redrawPanel() {
  panelRedraw_->stop();
  panel_->redraw();
  const front::DevicePanel& p = panel_->panel();
  const QString summary = QString::fromStdString(p.summary());
  if (summary != summary_->text()) {
    summary_->setText(summary);
    // The label's name stays "Run summary"; a screen reader reads the line itself as
    // its description.
    summary_->setAccessibleDescription(summary);
  }
  const bool failed = !p.failedPorts().empty();
  QPalette pal = summary_->palette();
  pal.setColor(QPalette::WindowText, failed ? QColor(0xc6, 0x28, 0x28).lighter(palette().color(QPalette::Window).lightnessF() < 0.5 ? 160 : 100)
                                            : palette().color(QPalette::WindowText));
  summary_->setPalette(pal);
  // The overall bar ends red when a unit failed: full is not the same as passed.
  QPalette bar = progress_->palette();
  bar.setColor(QPalette::Highlight, failed ? QColor(0xc6, 0x28, 0x28) : palette().color(QPalette::Highlight));
  progress_->setPalette(bar);
}

void MainWindow::runStarted(bool allDevices, DeviceJob* job) {
  runningJob_ = job;
  rates_->start();
  if (allDevices || !devices_) return;
  // A transfer of the Advanced page: it shows in the unit's own transfer field.
  const uint32_t index = devices_->indexOfNumber(0);
  panel_->panel().transferStarted(devices_->unitOfIndex(index == kNoDevice ? 0 : index));
  redrawPanel();
}

void MainWindow::runStarted(const std::vector<Unit>& units, uint32_t stepsPerDevice) {
  panel_->panel().runStarted(units, stepsPerDevice, front::PanelClock::now());
  redrawPanel();
}

void MainWindow::runEvent(const Unit& unit, const RunEvent& event) {
  const auto now = front::PanelClock::now();
  // Each event samples its unit's byte counter too, between the timer's samples.
  if (runningJob_) panel_->panel().bytesMoved(unit.path, runningJob_->bytesMoved(unit.index), now);
  panel_->panel().event(unit, event, now);
  // The run's last result shows at once (it comes after the controls are back).
  if (IdleFlag() || !panel_->panel().running()) {
    redrawPanel();
  } else {
    schedulePanelRedraw();
  }
}

void MainWindow::deviceChanged(const DeviceChange& change) {
  if (const auto* gone = std::get_if<Left>(&change)) {
    panel_->panel().left(gone->identity);
    schedulePanelRedraw();
  }
  // The link's table follows the bus after the event; the panel reads it then.
  QTimer::singleShot(0, this, [this] {
    if (IdleFlag()) refreshAttached();
  });
}

void MainWindow::refreshPaths(int which) {
  if ((which == 0 || which == 1) && basicPage_) basicPage_->refreshPaths();
  if ((which == 0 || which == 2) && advancedPage_) advancedPage_->refreshPaths();
}

void MainWindow::showAbout() {
  AboutBox box(this);
  box.exec();
}

ReplaceAnswer MainWindow::askReplace(const std::string& name, QWidget* over) {
  if (closing_) return REPLACE_NO_TO_ALL;
  FileReplaceDialog dlg(QString::fromLocal8Bit(name.c_str()), over);
  const int answer = dlg.exec();
  return answer >= REPLACE_YES && answer <= REPLACE_NO_TO_ALL ? static_cast<ReplaceAnswer>(answer) : REPLACE_NO;
}

bool MainWindow::askYesNo(const std::string& question, QWidget* over) {
  if (closing_) return false;
  return QMessageBox::question(over, "KIV", QString::fromLocal8Bit(question.c_str()),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();  // never closes the window
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A run still going on is stopped first, and its workers are let finish while the
  // event loop answers their reports: a worker must never be left waiting for an
  // answer from a page that is gone (a detached page would answer 0, which is Yes).
  if (!readyToClose()) {
    event->ignore();
    return;
  }
  closing_ = true;
  saveWindowState();
  if (!savedOnClose_) {
    if (basicPage_) basicPage_->storeSettings();
    reader_.writeBack();
    savedOnClose_ = true;
  }
  logWindow_->hide();
  event->accept();
}

}  // namespace kiv::ui
