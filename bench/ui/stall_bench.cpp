// The window's longest event-loop stall while a Program All run goes on on 25 kivsim
// units (offscreen): a 5 ms timer records the largest gap between its firings from
// the press of ISP until the run has ended. That gap is what an operator feels as a
// frozen window; the figure is given as a ratio to the 50 ms the window may take.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/devices/device_manager.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/main_window.h"
#include "app/ui/resources.h"
#include "testing/kivsim.h"

namespace {

constexpr int kUnits = 25;
constexpr double kTargetMs = 50;

// The calling thread's CPU time in ms.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the event loop until cond holds or ms pass; whether it holds.
template <typename F>
bool WaitFor(F cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  kiv::ui::InitResources();
  kiv::testing::TempDir dir("kivpro_stall_bench");
  kiv::testing::Kivsim sim(dir.path(), kUnits);
  if (!sim.ok()) {
    std::fprintf(stderr, "stall_bench: kivsim did not start\n");
    return 1;
  }
  const std::string program = kiv::testing::CopyProgramAndWorkingFolder(dir.path());
  QDir::setCurrent(QString::fromStdString(dir.path()));
  const QString config = QString::fromStdString(dir / "config");
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);

  kiv::ui::MainWindow w({program, sim.socket()});
  w.show();
  if (!WaitFor([&] { return w.devicePanel()->rowCount() == kUnits; }, 10000)) {
    std::fprintf(stderr, "stall_bench: %d of %d units in the panel\n", w.devicePanel()->rowCount(), kUnits);
    return 1;
  }
  WaitFor([] { return false; }, 200);

  QEventLoop loop;
  QElapsedTimer gap, run;
  qint64 longestMs = 0;
  double cpuAtTick = 0, longestCpuMs = 0;  // the UI thread's own CPU time in the longest gap
  int over = 0;
  bool started = false;
  QTimer tick;
  tick.setInterval(5);
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 ms = gap.restart();
    const double cpu = ThreadCpuMs();
    if (ms > longestMs) {
      longestMs = ms;
      longestCpuMs = cpu - cpuAtTick;
    }
    cpuAtTick = cpu;
    if (ms > kTargetMs) ++over;
    if (!started) started = kiv::IdleFlag() == 0;
    if (started && kiv::IdleFlag() == 1) loop.quit();
  });
  QTimer::singleShot(0, [&] { w.findChild<QPushButton*>("ispButton")->click(); });
  QTimer::singleShot(600000, [&] { loop.quit(); });
  cpuAtTick = ThreadCpuMs();
  gap.start();
  run.start();
  tick.start();
  loop.exec();
  tick.stop();
  const double runMs = static_cast<double>(run.elapsed());
  if (kiv::IdleFlag() != 1) {
    std::fprintf(stderr, "stall_bench: the run did not end within 10 minutes\n");
    return 1;
  }
  std::printf("longest event-loop stall during a %d-unit run: %lld ms (target <= %.0f ms)\n", kUnits,
              static_cast<long long>(longestMs), kTargetMs);
  std::printf("ratio to the target: %.2f; the UI thread's own CPU time in that gap %.0f ms (the rest it waited "
              "or was not scheduled); %d gaps over the target in a run of %.1f s (summary: %s)\n",
              static_cast<double>(longestMs) / kTargetMs, longestCpuMs, over, runMs / 1000,
              w.summaryLabel()->text().toUtf8().constData());
  return 0;
}
