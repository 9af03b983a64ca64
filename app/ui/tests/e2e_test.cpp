// kivpro against kivsim with three devices: "ISP" programs all three at once; each
// device's result line reaches the log view and DEFAULT.LOG, the device panel shows
// three green rows naming their last steps, and a menu command given during the run
// starts nothing.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "app/devices/device_manager.h"
#include "app/front/device_panel.h"
#include "app/front/tree_menus.h"
#include "app/settings/result_codes.h"
#include "app/ui/advanced_page.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/resources.h"
#include "common/ini.h"
#include "testing/kivsim.h"

using namespace kiv;
using namespace kiv::ui;
namespace fs = std::filesystem;

namespace {

// Three simulated devices and, beside them, a copy of the sample program folder and
// working folder with the settings pointing at it; the current folder (where
// DEFAULT.LOG goes) is there too.
struct ThreeDevices {
  explicit ThreeDevices(const char* name)
      : dir(name), sim(dir.path(), 3), program(kiv::testing::CopyProgramFolder(dir.path())) {
    fs::copy(kiv::testing::SourcePath("data/work"), dir / "work", fs::copy_options::recursive);
    setKey("RsvSetting", "WorkingPath", dir / "work");
    setKey("RsvSetting", "F/W Name", dir / "work/fw.bin");
    QDir::setCurrent(QString::fromStdString(dir.path()));
    const QString config = QString::fromStdString(dir / "config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
  }
  void setKey(const char* section, const char* key, const std::string& value) const {
    ini::WritePrivateProfileString(section, key, value.c_str(), program + "/Kiv_Setting.ini");
  }

  kiv::testing::TempDir dir;
  kiv::testing::Kivsim sim;
  const std::string program;
};

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void programThreeDevices() {
    InitResources();
    ThreeDevices bench("kivpro_e2e");
    QVERIFY(bench.sim.ok());
    bench.setKey("UI_flag", "ISP_Mode", "0x0");
    bench.setKey("UI_flag", "DskImgMode", "0x0");

    const QString result = QString::fromStdString(DeviceResultLine(KIV_SUCCESS, -1));
    {
      MainWindow w({bench.program, bench.sim.socket()});
      w.show();
      QCOMPARE(w.devicePanel()->rowCount(), 3);
      w.findChild<QPushButton*>("ispButton")->click();
      QCOMPARE(IdleFlag(), 0);

      // A menu command while the run goes on starts nothing.
      AdvancedPage* adv = w.advancedPage();
      adv->runRsvEntry(front::RsvTreeMenu({front::RsvMenuItem::kRoot}).back(), adv->rsvView()->topLevelItem(0));

      QVERIFY(QTest::qWaitFor([] { return IdleFlag() == 1; }, 240000));
      const QString view = w.logWindow()->shownText();
      QCOMPARE(view.count(result), 3);
      QVERIFY(view.contains("Please do it after the pre-function been finished !"));
      QCOMPARE(w.summaryLabel()->text(), QString::fromUtf8("3 passed \u00b7 0 failed"));
      QVERIFY2(w.progressBar()->value() >= w.progressBar()->maximum() * 9 / 10, "the overall bar keeps its final state");

      DevicePanelView* panel = w.devicePanel();
      QCOMPARE(panel->rowCount(), 3);
      for (int row = 0; row < 3; ++row) {
        // The step column names the last step each run took, never a wait.
        const QString step = panel->item(row, 2)->text();
        QVERIFY2(!step.isEmpty() && !front::IsWaitText(step.toStdString()), qPrintable(step));
        QTableWidgetItem* item = panel->item(row, DevicePanelView::kResult);
        QCOMPARE(item->text(), QString("Passed"));
        QCOMPARE(item->toolTip(), QString("KIV_SUCCESS(0)"));
        const QColor bg = item->background().color();
        QVERIFY2(bg.green() > bg.red() && bg.green() > bg.blue(), qPrintable(bg.name()));
      }
    }
    // The log file is complete once the program has closed it; lines end in CR LF.
    QString file = QString::fromStdString(kiv::testing::ReadText(bench.dir / "DEFAULT.LOG"));
    file.replace("\r\n", "\n");
    QCOMPARE(file.count(result), 3);
  }

  // Closing the window during a run asks first. No goes on with the run; Yes stops
  // the run, says so, and closes once the workers have ended: no worker is left
  // waiting on a page that is gone.
  void closeDuringRun() {
    ThreeDevices bench("kivpro_e2e_close");
    QVERIFY(bench.sim.ok());
    MainWindow w({bench.program, bench.sim.socket()});
    w.show();
    w.findChild<QPushButton*>("ispButton")->click();
    QVERIFY(QTest::qWaitFor([&] { return w.progressBar()->value() > 0; }, 60000));
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
      QString asked;
      QTimer::singleShot(10, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          asked = box->text();
          box->button(answer)->click();
        }
      });
      QVERIFY(!w.close());  // not yet, either way
      QCOMPARE(asked, QString("A run is in progress. Stop it and quit?"));
      QCOMPARE(w.closing(), answer == QMessageBox::Yes);
    }
    QCOMPARE(w.statusLabel()->text(), QString("Stopping..."));
    QVERIFY(w.isVisible());
    QVERIFY(QTest::qWaitFor([&] { return !w.isVisible(); }, 60000));
    QVERIFY(w.devices()->threads().allFinished());
  }
};

QTEST_MAIN(EndToEndTest)
#include "e2e_test.moc"
