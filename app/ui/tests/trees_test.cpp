// The Advanced page's trees offscreen: the menus offered per item, marks drawn red,
// deleting with its question, drops from the desktop through the File Replace
// dialog, hover expansion, and the folder chooser cancelled.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/front/tree_menus.h"
#include "app/ui/advanced_page.h"
#include "app/ui/main_window.h"
#include "app/ui/resources.h"
#include "app/ui/tests/ui_test_util.h"
#include "app/ui/work_tree_view.h"

using namespace kiv;
using namespace kiv::ui;
namespace fs = std::filesystem;

namespace {

// Joins the texts with '|' after each, a separator (empty text) shown as '-'; e.g. {"&Get", "",
// "Get A &Image"} gives "&Get|-|Get A &Image|".
std::string Texts(const std::vector<front::MenuEntry>& menu) {
  std::string s;
  for (const auto& e : menu) s += (e.text.empty() ? "-" : e.text) + "|";
  return s;
}

// Presses a button of the next modal window (by object name, or a message box
// button by its text) as soon as it shows; records the box's text.
void AnswerModal(const QString& button, QString* text = nullptr) {
  // If the modal window is not up yet, the lambda re-arms itself every 10 ms until one is.
  QTimer::singleShot(10, [button, text] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) {
      AnswerModal(button, text);
      return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      if (text) *text = box->text();
      for (QAbstractButton* b : box->buttons()) {
        // Mnemonic ampersands are dropped before comparing, so "Yes" matches "&Yes".
        if (b->text().remove('&') == button) b->click();
      }
      return;
    }
    // An empty name, or no push button of that name, rejects a QDialog instead; a modal window
    // that is neither kind is left open.
    if (QPushButton* b = button.isEmpty() ? nullptr : w->findChild<QPushButton*>(button)) {
      b->click();
    } else if (auto* d = qobject_cast<QDialog*>(w)) {
      d->reject();
    }
  });
}

// The contrast ratio of two colours (1 to 21) by their relative luminance.
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    // The sRGB channel curve, then the weighted sum of relative luminance; e.g. white gives 1 and
    // black 0, so their contrast is 1.05 / 0.05 = 21.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

class TreesTest : public QObject {
  Q_OBJECT

 private slots:
  // Once for all cases, so the resources the windows load are reachable.
  void initTestCase() { InitResources(); }

  void menusOfTheReservedAreaTree() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    AdvancedPage* adv = w.advancedPage();
    QTreeWidgetItem* root = adv->rsvView()->topLevelItem(0);
    QCOMPARE(root->text(0), QString("RSV"));
    QCOMPARE(root->childCount(), 3);
    struct Case {
      QTreeWidgetItem* item;
      const char* texts;
    } cases[] = {{root, "Rs&v Info|&Set Working Folder|-|Get RSV &Image|-|&Refresh RSV|"},
                 {root->child(0), "&Get|-|Get A &Image|"},
                 {root->child(1), "&Get|-|Get B &Image|"},
                 {root->child(2), "&Get|-|Set &File|"}};
    // Each item's menu is compared whole: the root's differs from its children's, and the third
    // child offers Set File where A and B offer an image.
    for (const Case& c : cases) QCOMPARE(QString::fromStdString(Texts(adv->rsvMenu(c.item))), QString(c.texts));
    QCOMPARE(root->child(2)->text(0), QString("Firmware"));
  }

  void marksDeleteAndMenusOfTheWorkingFolderTree() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    AdvancedPage* adv = w.advancedPage();
    front::WorkTree& tree = adv->workTree();
    WorkTreeModel* model = adv->workView()->workModel();
    QVERIFY(tree.a() && tree.b() && tree.firmwareEntry());
    // The firmware entry offers no menu: an empty string means zero entries.
    QCOMPARE(QString::fromStdString(Texts(adv->workMenu(tree.firmwareEntry()))), QString());
    QCOMPARE(QString::fromStdString(Texts(adv->workMenu(tree.root()))),
             QString("&Create Card ISP|Create Rsv &Image|-|&Refresh Work Tree|"));

    front::WorkTree::Node* readme = tree.find(folder.work() + "/A/readme.txt");
    QVERIFY(readme);
    const auto menu = adv->workMenu(readme);
    QCOMPARE(QString::fromStdString(menu[0].text), QString("Se&lect"));
    // Running Select marks the file; the checks below read the mark back as the model's foreground
    // colour.
    adv->runWorkEntry(menu[0], readme);
    // Shown red, and readable on a light and on a dark palette alike.
    const QPalette original = QApplication::palette();
    // The colour is read under a light and then a dark palette; it must stay clearly red (red
    // channel over 80 above green and blue) with a contrast of at least 3 against that palette's
    // base.
    for (bool dark : {false, true}) {
      QPalette p = original;
      p.setColor(QPalette::Base, dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white));
      p.setColor(QPalette::Text, dark ? QColor(0xe6, 0xe6, 0xe6) : QColor(Qt::black));
      QApplication::setPalette(p);
      const QColor c = model->data(model->indexOf(readme), Qt::ForegroundRole).value<QColor>();
      QVERIFY2(c.red() > c.green() + 80 && c.red() > c.blue() + 80, qPrintable(c.name()));
      QVERIFY2(Contrast(c, p.color(QPalette::Base)) >= 3.0, qPrintable(c.name()));
    }
    // Restored so the later checks and tests see the usual palette.
    QApplication::setPalette(original);
    // One marked file, whose menu now offers UnSelect in place of Select.
    QCOMPARE(w.selection().size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(adv->workMenu(readme)[0].text), QString("&UnSelect"));

    // "&Delete" asks "Sure to Delete readme.txt?"; Yes deletes the file and its mark.
    QString question;
    // Armed before runWorkEntry, since the question is answered by the timer while the call waits.
    AnswerModal("Yes", &question);
    adv->runWorkEntry({"&Delete", front::MenuAction::kDelete, 0}, readme);
    QCOMPARE(question, QString("Sure to Delete readme.txt?"));
    QVERIFY(!fs::exists(folder.work() + "/A/readme.txt"));
    QVERIFY(w.selection().empty());
    QVERIFY(!tree.find(folder.work() + "/A/readme.txt"));
  }

  void dropsAskThroughTheFileReplaceDialog() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    AdvancedPage* adv = w.advancedPage();
    front::WorkTree& tree = adv->workTree();
    QTemporaryDir desk;
    const std::string d = desk.path().toStdString();
    // Three files written as "new" in a temporary folder; one.txt and two.txt already exist in B
    // as "old", three.txt does not, and refresh lets the tree see the old ones.
    for (const char* n : {"one.txt", "two.txt", "three.txt"}) {
      std::ofstream(d + "/" + n) << "new";
      if (std::string(n) != "three.txt") std::ofstream(folder.work() + "/B/" + n) << "old";
    }
    tree.refresh();
    // Two existing names: the File Replace dialog for the first; Yes to All covers the second.
    AnswerModal("yesToAllButton");
    WorkTreeView* view = adv->workView();
    view->dropPaths(view->workModel()->indexOf(tree.b()),
                    {QString::fromStdString(d + "/one.txt"), QString::fromStdString(d + "/two.txt"),
                     QString::fromStdString(d + "/three.txt")});
    for (const char* n : {"one.txt", "two.txt", "three.txt"}) {
      QCOMPARE(testing::ReadFile(folder.work() + "/B/" + n), QByteArray("new"));
    }
    // No dialog is left open, so a single answer covered both clashes.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // The last item added is the current one.
    QCOMPARE(view->workModel()->node(view->currentIndex())->label, std::string("three.txt"));
  }

  void hoverExpandsAfterNineTicks() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.showPage(1);
    w.show();
    AdvancedPage* adv = w.advancedPage();
    WorkTreeView* view = adv->workView();
    front::WorkTree& tree = adv->workTree();
    const QModelIndex b = view->workModel()->indexOf(tree.b());
    // Collapsed first, with a short wait so the view is laid out before visualRect is read.
    view->collapse(b);
    QTest::qWait(10);
    const QRect r = view->visualRect(b);
    QVERIFY(r.isValid());
    // The hover point is set directly and the ticks are driven by hand, so no real timer or mouse
    // is involved.
    view->setHoverPosition(r.center());
    // Ticks one to eight leave the folder shut; the ninth opens it.
    for (int i = 1; i <= 8; ++i) {
      view->hoverTick();
      QVERIFY(!view->isExpanded(b));
    }
    view->hoverTick();
    QVERIFY(view->isExpanded(b));
  }

  void cancelledFolderChooserChangesNothing() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    AdvancedPage* adv = w.advancedPage();
    // Both paths are recorded first; rejecting the chooser must leave them as they were.
    const std::string working = w.settings().workingPath, fw = w.settings().fwPath;
    AnswerModal("");  // rejects the chooser
    adv->runRsvEntry({"&Set Working Folder", front::MenuAction::kSetWorkingFolder, 0}, adv->rsvView()->topLevelItem(0));
    QCOMPARE(QString::fromStdString(w.settings().workingPath), QString::fromStdString(working));
    QCOMPARE(QString::fromStdString(w.settings().fwPath), QString::fromStdString(fw));
  }
};

QTEST_MAIN(TreesTest)
#include "trees_test.moc"
