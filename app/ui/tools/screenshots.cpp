// kivpro-screenshots: renders kivpro's windows without a display into PNG files.
//   kivpro-screenshots --out DIR --program-dir DIR [--sim SOCKET] [--suffix TEXT] [--run-only NAME]
// Each window is drawn under a title strip with its own title. With --sim, the Advanced page's reserved-area tree is filled from the first
// simulated device and a programming run on every device is shown while it runs
// and when it has ended. With --run-only, only the main window after a programming
// run on every simulated device is drawn, as NAME (a line of 25 units, one of them
// faulted by the caller).
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <string>

#include "app/front/dialog_rules.h"
#include "app/log/log_sink.h"
#include "app/ui/advanced_page.h"
#include "app/ui/basic_page.h"
#include "app/ui/work_tree_view.h"
#include "app/front/tree_menus.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/dialogs.h"
#include "app/ui/image_dialogs.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/resources.h"

using namespace kiv;
using namespace kiv::ui;

namespace {

QString g_out, g_suffix;

// A window as a desktop frames it: a title strip with the window's icon and its own
// title (an offscreen window has no frame to grab) above what the window draws.
QPixmap Framed(QWidget* w) {
  const QPixmap body = w->grab();
  const qreal ratio = body.devicePixelRatio();
  const int width = qRound(body.width() / ratio);
  QFont font = w->font();
  font.setBold(true);
  const int strip = QFontMetrics(font).height() + 12;
  QPixmap out(body.width(), body.height() + qRound(strip * ratio));
  out.setDevicePixelRatio(ratio);
  QPainter p(&out);
  const QPalette palette = w->palette();
  p.fillRect(QRect(0, 0, width, strip), palette.color(QPalette::Highlight).darker(140));
  int x = 8;
  const QIcon icon = w->windowIcon();
  if (!icon.isNull()) {
    const int side = strip - 8;
    icon.paint(&p, QRect(x, 4, side, side));
    x += side + 6;
  }
  p.setFont(font);
  p.setPen(palette.color(QPalette::HighlightedText));
  const QRect text(x, 0, width - x - 8, strip);
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(w->windowTitle(), Qt::ElideRight, text.width()));
  p.drawPixmap(QPointF(0, strip), body);
  return out;
}

void Save(QWidget* w, const char* name) {
  w->show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QString path = g_out + "/" + name + g_suffix + ".png";
  if (!Framed(w).save(path)) std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
  std::printf("%s\n", path.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InitResources();
  StartOptions options;
  QString runOnly;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--out") g_out = args[i + 1];
    if (args[i] == "--program-dir") options.programFolder = args[i + 1].toStdString();
    if (args[i] == "--sim") options.simSocket = args[i + 1].toStdString();
    if (args[i] == "--suffix") g_suffix = args[i + 1];
    if (args[i] == "--run-only") runOnly = args[i + 1];
  }
  if (g_out.isEmpty() || options.programFolder.empty()) {
    std::fprintf(stderr, "usage: kivpro-screenshots --out DIR --program-dir DIR [--sim SOCKET] [--suffix TEXT]\n");
    return 2;
  }
  QDir().mkpath(g_out);

  MainWindow w(options);
  w.show();
  w.logWindow()->hide();
  if (!runOnly.isEmpty()) {
    // The line as an operator finds it after the run: every result and the summary
    // seen at the window's default size.
    QApplication::processEvents();
    w.findChild<QPushButton*>("ispButton")->click();
    (void)QTest::qWaitFor([] { return IdleFlag() == 0; }, 10000);
    (void)QTest::qWaitFor([] { return IdleFlag() == 1; }, 300000);
    QTest::qWait(600);
    Save(&w, runOnly.toUtf8().constData());
    return 0;
  }
  Save(&w, "main-basic");

  AboutBox about(&w);
  Save(&about, "dialog-about");
  about.hide();
  WaitBox wait(&w);
  wait.showText("Waiting for Creating RSV Image ...");
  Save(&wait, "dialog-wait");
  wait.hide();
  FileReplaceDialog replace(QString(60, 'n').replace(0, 8, "MUSIC\\A_"), &w);
  Save(&replace, "dialog-file-replace");
  replace.hide();
  RsvInfoDialog rsv({8192, 4096, 0, 16384, 131072}, &w);
  Save(&rsv, "dialog-rsv-info");
  rsv.hide();
  SetFileDialog setFile(QString::fromStdString(w.settings().workingPath), w.settings().fwSizeLimit, &w);
  Save(&setFile, "dialog-set-file");
  setFile.hide();
  image::SizingState sizing;
  SetImageSizeDialog size(w.settings(), w.settingsReader(), sizing, 640, 1024, 3, {}, &w);
  Save(&size, "dialog-set-image-size");
  size.hide();
  CardIspDialog card("/home/operator/VELD742.BRN", 0, &w);  // as the first proposal reads for that user
  Save(&card, "dialog-card-isp");
  card.hide();

  if (!options.simSocket.empty()) {
    // A programming run on every simulated device: during and after.
    w.findChild<QPushButton*>("ispButton")->click();
    const front::DevicePanel& panel = w.devicePanel()->panel();
    auto anyRow = [&](auto pred) {
      for (const front::DeviceRow& r : panel.rows()) {
        if (pred(r)) return true;
      }
      return false;
    };
    (void)QTest::qWaitFor([&] {
      return anyRow([](const front::DeviceRow& r) {
        return r.state == front::DeviceRow::State::kRunning && r.permille() >= 300;
      });
    }, 120000);
    Save(&w, "main-run-during");
    (void)QTest::qWaitFor([&] { return IdleFlag() == 1; }, 300000);
    QTest::qWait(600);
    Save(&w, "main-run-after");

    // The Advanced page with the reserved-area tree of the first device.
    w.showPage(1);
    AdvancedPage* adv = w.advancedPage();
    adv->runRsvEntry(front::RsvTreeMenu({front::RsvMenuItem::kRoot}).back(), adv->rsvView()->topLevelItem(0));
    (void)QTest::qWaitFor([&] { return IdleFlag() == 1 && !adv->refreshing(); }, 60000);
    QTest::qWait(300);
    adv->rsvView()->expandAll();
    // The working folder filled out, with one file selected for a selective burn (red).
    front::WorkTree& tree = adv->workTree();
    if (tree.a()) tree.fillAll(tree.a());
    if (tree.b()) tree.fillAll(tree.b());
    if (tree.a() && !tree.a()->children.empty()) {
      for (auto& c : tree.a()->children) {
        if (!c->folder) {
          tree.select(c.get());
          break;
        }
      }
    }
    adv->workView()->expandAll();
    Save(&w, "main-advanced");
  } else {
    w.showPage(1);
    Save(&w, "main-advanced");
  }
  w.showPage(0);
  w.logWindow()->show();
  Save(w.logWindow(), "log-window");
  return 0;
}
