// The windows offscreen: main window, Basic page, log window and the small dialogs,
// driven as an operator drives them.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QAction>
#include <vector>

#include "app/devices/questions.h"
#include "app/front/dialog_rules.h"
#include "app/job/front_end.h"
#include "app/log/log_sink.h"
#include "app/settings/result_codes.h"
#include "app/ui/advanced_page.h"
#include "app/ui/basic_page.h"
#include "app/ui/device_panel_view.h"
#include "app/ui/dialogs.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/path_label.h"
#include "app/ui/qt_dispatcher.h"
#include "app/ui/resources.h"
#include "app/ui/tests/ui_test_util.h"

using namespace kiv;
using namespace kiv::ui;

namespace {

// Answers the next file dialog with a path (or cancels it with an empty one).
void AnswerFileDialog(const QString& path, QString* openedIn = nullptr) {
  // The timer fires inside the dialog's modal loop once the button below has opened it; until a
  // file dialog is the active modal window it re-arms every 10 ms.
  QTimer::singleShot(10, [path, openedIn] {
    auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dlg) {
      AnswerFileDialog(path, openedIn);
      return;
    }
    // Records the folder the dialog opened in before anything changes it, so tests can check which
    // folder was remembered.
    if (openedIn) *openedIn = dlg->directory().absolutePath();
    if (path.isEmpty()) {
      dlg->reject();
      return;
    }
    // The file system tells a folder from a file, so the path must exist when the timer fires.
    if (QFileInfo(path).isDir()) {
      dlg->setDirectory(path);  // a folder chooser chooses the folder it shows
      QMetaObject::invokeMethod(dlg, "accept");  // as the Choose button does
      return;
    }
    // The dialog lists its folder in the background: a file is chosen by typing its
    // whole path into the name field, as a person may, which needs no listing.
    auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
    // With no field of that name there is nothing to type into, so the dialog is rejected, as a
    // cancel.
    if (!name) {
      dlg->reject();
      return;
    }
    name->setText(path);
    QMetaObject::invokeMethod(dlg, "accept");  // as the Open button does
  });
}

// Accepts the next message box; records its text.
void AcceptMessage(QString* text) {
  // Re-arms every 10 ms until a message box is the active modal window, then accepts it.
  QTimer::singleShot(10, [text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      AcceptMessage(text);
      return;
    }
    *text = box->text();
    box->accept();
  });
}

}  // namespace

class WindowsTest : public QObject {
  Q_OBJECT

 private slots:
  void mainWindowStartsAsGiven() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    QCOMPARE(w.windowTitle(), QString::fromStdString(front::MainTitle()));
    // The title comes from front::MainTitle and starts with the product name and a bracket.
    QVERIFY(w.windowTitle().startsWith("KivPro ["));
    QCOMPARE(w.progressBar()->minimum(), 0);
    // The overall progress bar runs from 0 to 20000.
    QCOMPARE(w.progressBar()->maximum(), 20000);
    QCOMPARE(w.tabs()->tabText(0), QString("Basic"));
    QVERIFY(w.logWindow()->isVisible());
    auto* platform = w.findChild<QComboBox*>("platform");
    // The three platforms of the sample settings, in this order.
    QCOMPARE(platform->count(), 3);
    QCOMPARE(platform->itemText(0), QString("VELD742"));
    QCOMPARE(platform->itemText(1), QString("TORQ5518"));
    QCOMPARE(platform->itemText(2), QString("PELM8023"));
    // The working folder label's tooltip is the full working path that ProgramFolder set.
    QCOMPARE(w.findChild<PathLabel*>("workingFolderLabel")->toolTip(), QString::fromStdString(folder.work()));

    // The About item: a translatable text, English shipped.
    auto* about = w.findChild<QAction*>("aboutAction");
    QVERIFY(about);
    QCOMPARE(about->text(), QString("&About KivPro..."));

    // Escape never closes the main window.
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(w.isVisible());
  }

  // The disk image box is enabled only under Program All; the steps visit each mode and come back
  // to Program All.
  void modeButtonsAndDiskImage() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    auto* disk = w.findChild<QCheckBox*>("diskImageMode");
    struct Step {
      const char* radio;
      bool enabled;
    } steps[] = {{"modeProgramAll", true}, {"modeRsvOnly", false}, {"modeFwOnly", false},
                 {"modeFwPartialRsv", false}, {"modeProgramAll", true}};
    w.findChild<QRadioButton*>("modeProgramAll")->click();
    // Checked under Program All first, so every later step also shows that the check survives the
    // box being disabled and enabled again.
    disk->setChecked(true);
    for (const Step& s : steps) {
      w.findChild<QRadioButton*>(s.radio)->click();
      QCOMPARE(disk->isEnabled(), s.enabled);
      QVERIFY(disk->isChecked());  // keeps its state while disabled
    }
  }

  void settingsWrittenBackOnClose() {
    testing::ProgramFolder folder;
    {
      // Mode, read-verify and platform are changed, and close writes them back; the second window,
      // built from the same folder, reads them again, Rsv Only being mode 3.
      MainWindow w({folder.program(), {}});
      w.show();
      w.findChild<QRadioButton*>("modeRsvOnly")->click();
      w.findChild<QCheckBox*>("readVerify")->setChecked(true);
      w.findChild<QComboBox*>("platform")->setCurrentIndex(2);
      w.close();
    }
    MainWindow again({folder.program(), {}});
    QCOMPARE(again.basicPage()->mode(), 3);
    QVERIFY(again.basicPage()->readVerify());
    QCOMPARE(again.basicPage()->platform(), 2);
  }

  void detectionToggleAndKeys() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* detect = w.findChild<QPushButton*>("detectButton");
    // The button toggles between Begin and End; ending writes a banner line to the log, ending in
    // a space before the newline.
    detect->click();
    QCOMPARE(detect->text(), QString("Dev Detect End"));
    detect->click();
    QCOMPARE(detect->text(), QString("Dev Detect Begin"));
    const QString shown = w.logWindow()->shownText();
    QVERIFY(shown.endsWith(" \t--------------------- Dev Detect End -------------------- \n"));

    // F2 clears the view; the file keeps the text.
    w.activateWindow();
    QTest::keyClick(w.basicPage(), Qt::Key_F2);
    QVERIFY(testing::WaitFor([&] { return w.logWindow()->shownText().isEmpty(); }));
    // Flushing puts what was logged into the file; the line may end in CR LF or LF, so both are
    // accepted.
    LogSink::Instance().flush();
    QVERIFY(folder.logText().contains("Dev Detect End -------------------- \r\n") ||
            folder.logText().contains("Dev Detect End -------------------- \n"));

    // Ctrl+Page Down / Up wrap around the pages.
    const int pages = w.tabs()->count();
    // From page 0 Ctrl+PageDown goes to 1, or stays at 0 when there is one page; PageUp goes back
    // to 0, and a second PageUp wraps to the last page.
    QTest::keyClick(w.basicPage(), Qt::Key_PageDown, Qt::ControlModifier);
    QCOMPARE(w.tabs()->currentIndex(), pages > 1 ? 1 : 0);
    QTest::keyClick(w.basicPage(), Qt::Key_PageUp, Qt::ControlModifier);
    QCOMPARE(w.tabs()->currentIndex(), 0);
    QTest::keyClick(w.basicPage(), Qt::Key_PageUp, Qt::ControlModifier);
    QCOMPARE(w.tabs()->currentIndex(), pages - 1);
    w.showPage(7);
    QCOMPARE(w.tabs()->currentIndex(), 0);
  }

  void idleMessageDisablesControls() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    auto* detect = w.findChild<QPushButton*>("detectButton");
    auto* isp = w.findChild<QPushButton*>("ispButton");
    // The ISP button holds the focus before the toggles and must hold it again after the last one,
    // back to idle.
    isp->setFocus();
    // The platform chooses the ISP file the workers read, and the paths their trees:
    // all wait for the run to end; then the ISP button has the focus again, so that
    // Space starts the next run rather than opening the log window.
    const char* waiting[] = {"detectButton", "platform", "workingFolderButton", "firmwareButton"};
    for (bool idle : {false, true}) {
      // setIdle drives the global IdleFlag along with the controls: 0 while a run goes on, 1 when
      // idle.
      w.setIdle(idle);
      QCOMPARE(detect->isEnabled(), idle);
      QCOMPARE(IdleFlag(), idle ? 1 : 0);
      for (const char* name : waiting) QVERIFY2(w.findChild<QWidget*>(name)->isEnabled() == idle, name);
    }
    QCOMPARE(QApplication::focusWidget(), isp);
  }

  // A run that ends with a failure (57) tints its unit's row with the failure red
  // mixed into the palette's base, the text in the palette's text colour; a passed
  // unit's row is not tinted so.
  void panelTintsAFailedRowRed() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    // The two unit paths differ only in PASS0001 and FAIL0001, which the loop below expects as the
    // rows' port text.
    const Unit passed{0, "\\\\?\\kivsim#vid_1209&pid_0001#port&PASS0001#{x}"};
    const Unit failed{1, "\\\\?\\kivsim#vid_1209&pid_0001#port&FAIL0001#{x}"};
    // Both units' runs are started and ended by hand, one with KIV_SUCCESS and one with
    // KIV_ERR_FAILED, with no device or worker involved.
    w.runStarted({passed, failed}, 1);
    w.runEvent(passed, RunEnded{KIV_SUCCESS});
    w.runEvent(failed, RunEnded{KIV_ERR_FAILED});
    DevicePanelView* panel = w.devicePanel();
    const QPalette pal = panel->palette();
    const QColor base = pal.color(QPalette::Base), red(0xc6, 0x28, 0x28);
    // The red's weight follows the base: 0.5 on a dark base (lightness below 0.5), 0.3 on a light
    // one; e.g. on white the green becomes 1 * 0.7 + 0.157 * 0.3, about 0.747, and the red 0.7 +
    // 0.776 * 0.3, about 0.933.
    const double t = base.lightnessF() < 0.5 ? 0.5 : 0.3;
    const QColor failTint = QColor::fromRgbF(static_cast<float>(base.redF() * (1 - t) + red.redF() * t),
                                             static_cast<float>(base.greenF() * (1 - t) + red.greenF() * t),
                                             static_cast<float>(base.blueF() * (1 - t) + red.blueF() * t));
    int checked = 0;
    for (int row = 0; row < panel->rowCount(); ++row) {
      const bool isFailed = panel->item(row, DevicePanelView::kPort)->text() == "FAIL0001";
      QCOMPARE(panel->item(row, DevicePanelView::kResult)->toolTip(),
               isFailed ? QString("KIV_ERR_FAILED(57)") : QString("KIV_SUCCESS(0)"));
      for (int column = 0; column < DevicePanelView::kColumns; ++column) {
        const QTableWidgetItem* cell = panel->item(row, column);
        const QColor background = cell->data(Qt::BackgroundRole).value<QBrush>().color();
        // Names compare as #rrggbb, so rounding below one step per channel does not fail the test.
        QCOMPARE(background.name() == failTint.name(), isFailed);
        // Every cell, tinted or not, keeps the palette's text colour as its foreground.
        QCOMPARE(cell->data(Qt::ForegroundRole).value<QBrush>().color(), pal.color(QPalette::Text));
        ++checked;
      }
    }
    // Every cell of both rows was checked.
    QCOMPARE(checked, 2 * DevicePanelView::kColumns);
    // And the overall bar ends red, not in the colour of a passed run.
    const QProgressBar* bar = w.findChild<QProgressBar*>("progressBar");
    QVERIFY(bar);
    // QTRY_COMPARE keeps spinning the event loop until the highlight matches, since the colour may
    // be applied after the calls above return.
    QTRY_COMPARE(bar->palette().color(QPalette::Highlight).name(), QColor(0xc6, 0x28, 0x28).name());
  }

  // Every control an operator uses says what it does and has a name for a screen reader.
  void controlsHaveTooltipsAndNames() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    const char* controls[] = {"ispButton",       "detectButton",        "modeProgramAll", "modeFwPartialRsv",
                              "modeFwOnly",      "modeRsvOnly",         "readVerify",     "diskImageMode",
                              "platform",        "logWindowButton",     "workingFolderButton", "firmwareButton",
                              "rsvTree"};
    for (const char* name : controls) {
      auto* c = w.findChild<QWidget*>(name);
      // A missing control fails the test with its name as the message.
      QVERIFY2(c, name);
      QVERIFY2(!c->toolTip().isEmpty(), name);
      QVERIFY2(!c->accessibleName().isEmpty(), name);
    }
    for (const char* name : {"workingFolderLabel", "firmwareLabel"}) {
      auto* label = w.findChild<PathLabel*>(name);
      // Each path label's tooltip is its whole path, whatever part the label elides.
      QCOMPARE(label->toolTip(), label->path());
      QVERIFY2(!label->accessibleName().isEmpty(), name);
    }
  }

  // The window's place, the log window's and the folders of the file dialogs are
  // kept from one session to the next; Ctrl+Q closes as the close button does.
  void placesAndFoldersKeptBetweenSessions() {
    testing::ProgramFolder folder;
    const QString other = QString::fromStdString(folder.work()) + "/B";
    {
      MainWindow w({folder.program(), {}});
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      // Sizes and a position the second window must come back with.
      w.resize(812, 694);
      w.logWindow()->resize(431, 287);
      w.logWindow()->move(55, 66);
      QString openedIn;
      // Armed before the file is written and the button clicked; the timer only acts once the
      // dialog's modal loop runs.
      AnswerFileDialog(other + "/song.bin", &openedIn);
      QFile fw(other + "/song.bin");
      QVERIFY(fw.open(QIODevice::WriteOnly));
      fw.write("fw");
      fw.close();
      w.findChild<QPushButton*>("firmwareButton")->click();
      // With no folder remembered yet, the dialog opens in the working folder.
      QCOMPARE(openedIn, QString::fromStdString(folder.work()));  // nothing remembered yet
      QCOMPARE(w.findChild<PathLabel*>("firmwareLabel")->path(), other + "/song.bin");
      w.findChild<QRadioButton*>("modeRsvOnly")->click();
      w.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&w));
      // Ctrl+Q needs the window active; it hides the log window as well.
      QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
      QVERIFY(!w.isVisible());
      QVERIFY(!w.logWindow()->isVisible());
    }
    MainWindow again({folder.program(), {}});
    again.show();
    QCOMPARE(again.size(), QSize(812, 694));
    QCOMPARE(again.logWindow()->size(), QSize(431, 287));
    QCOMPARE(again.logWindow()->pos(), QPoint(55, 66));
    QCOMPARE(again.basicPage()->mode(), 3);  // written back by Ctrl+Q's close
    QCOMPARE(QString::fromStdString(again.settings().fwPath), other + "/song.bin");
    QString openedIn;
    // An empty answer cancels; only the folder it opened in matters here, which is B, the folder
    // of the last chosen file.
    AnswerFileDialog({}, &openedIn);
    again.findChild<QPushButton*>("firmwareButton")->click();
    QCOMPARE(openedIn, other);
  }

  // The Basic page's path buttons follow the Advanced page's rules: a new working
  // folder drops the firmware file; a firmware file over the size limit is refused.
  void pathsChosenFromTheBasicPage() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    const QString work = QString::fromStdString(folder.work());
    QFile big(work + "/B/big.bin");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // 3 KB plus one byte is just over the limit of 3 set below; the limit counts 1024-byte units.
    big.write(QByteArray(3 * 1024 + 1, 'x'));
    big.close();
    w.settings().fwSizeLimit = 3;
    QString message;
    AcceptMessage(&message);
    AnswerFileDialog(work + "/B/big.bin");
    w.findChild<QPushButton*>("firmwareButton")->click();
    QCOMPARE(message, QString("F/w size limitation is 3 KB!"));
    // The refused file leaves the firmware path as ProgramFolder set it.
    QCOMPARE(QString::fromStdString(w.settings().fwPath), work + "/fw.bin");

    // A new working folder shows on both pages' labels and empties the firmware label.
    AnswerFileDialog(work + "/A");
    w.findChild<QPushButton*>("workingFolderButton")->click();
    QCOMPARE(QString::fromStdString(w.settings().workingPath), work + "/A");
    QCOMPARE(w.findChild<PathLabel*>("workingFolderLabel")->path(), work + "/A");
    QCOMPARE(w.findChild<PathLabel*>("advancedWorkingFolderLabel")->path(), work + "/A");
    QCOMPARE(w.findChild<PathLabel*>("firmwareLabel")->path(), QString());
  }

  // Beside each line the log view shows the time it came and the device it names;
  // the lines themselves, in the view and in DEFAULT.LOG, are the log's own.
  void logLinesStampedInTheViewOnly() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    LogWindow* log = w.logWindow();
    log->clear();
    const struct {
      const char* line;
      // The text the stamp must end with after the time: two spaces and the device's number or
      // "Undefined", or nothing for a line naming no device.
      const char* port;
    } cases[] = {{"[Dev NO.2]: Detected ! ", "  NO.2"},
                 {"[Dev NO.Undefined]: Removed ! ", "  Undefined"},
                 {"Refresh Rsv tree -- SUCCESS -- !", ""}};
    for (const auto& c : cases) LogSink::Instance() << c.line << LogSink::kEndLine;
    const QStringList lines = log->shownText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
      // The view shows each line as logged, plus the space the log adds before the line's end.
      QCOMPARE(lines[i], QString(cases[i].line) + " ");
      // A stamp is hh:mm:ss followed by the port text; escaping keeps the port's dot literal.
      const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d" + QRegularExpression::escape(cases[i].port) + "$");
      QVERIFY2(stamp.match(log->view()->stampOf(i)).hasMatch(), qPrintable(log->view()->stampOf(i)));
    }
    LogSink::Instance().flush();
    QVERIFY(folder.logText().contains("[Dev NO.2]: Detected !  \r\n[Dev NO.Undefined]: Removed !  \r\n") ||
            folder.logText().contains("[Dev NO.2]: Detected !  \n[Dev NO.Undefined]: Removed !  \n"));
    log->clear();
    QVERIFY(log->shownText().isEmpty());
    QCOMPARE(log->view()->stampOf(0), QString());
  }

  // The shipped English translation is complete: every text has its translation.
  void englishTranslationComplete() {
    QFile ts(KIV_SOURCE_DIR "/app/ui/i18n/kivpro_en.ts");
    QVERIFY(ts.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&ts);
    int messages = 0;
    QString source;
    while (!xml.atEnd()) {
      // Each source text is kept until its translation element comes, so a failure names the text
      // left untranslated.
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      if (xml.name() == u"source") source = xml.readElementText();
      if (xml.name() != u"translation") continue;
      ++messages;
      // A type attribute (such as unfinished or obsolete) marks a translation not done; none may
      // carry one, and none may be empty.
      QVERIFY2(xml.attributes().value("type").isEmpty(), qPrintable(source));
      QVERIFY2(!xml.readElementText().isEmpty(), qPrintable(source));
    }
    QVERIFY(!xml.hasError());
    // More than 60 messages, so an empty or cut-short file does not pass.
    QVERIFY(messages > 60);
  }

  void logWindowSizeAndClear() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    LogWindow* log = w.logWindow();
    // The log window keeps a minimum of 200 by 200: 120 by 90 becomes 200 by 200, and 320 by 150
    // keeps its width but gets a height of 200.
    log->resize(120, 90);
    QCOMPARE(log->width(), 200);
    QCOMPARE(log->height(), 200);
    log->resize(320, 150);
    QCOMPARE(log->size(), QSize(320, 200));
    LogSink::Instance() << "abc" << LogSink::kEndLine;
    QVERIFY(log->shownText().endsWith("abc \n"));
    log->close();  // only hides
    QVERIFY(!log->isVisible());
    // Lines logged while the window is hidden still reach the view and show once the button brings
    // it back.
    LogSink::Instance() << "while hidden" << LogSink::kEndLine;
    w.findChild<QPushButton*>("logWindowButton")->click();
    QVERIFY(log->isVisible());
    QVERIFY(log->shownText().endsWith("while hidden \n"));
    log->clear();
    QVERIFY(log->shownText().isEmpty());
    LogSink::Instance().flush();
    QVERIFY(folder.logText().contains("abc \r\nwhile hidden \r\n") || folder.logText().contains("abc \nwhile hidden \n"));
  }

  // A job's questions reach the operator from either page; once the main window is
  // closing, they are answered No (No to All) and no one is asked.
  void jobQuestionsOnBothPages() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    w.show();
    struct Case {
      bool replace;     // the File Replace question, else a Yes/No one
      const char* text;
      int open;         // the answer given by Yes (Yes to All)
      int closing;      // the answer once the window is closing
    } cases[] = {{true, "MUSIC/A_1.MP3", REPLACE_YES_TO_ALL, REPLACE_NO_TO_ALL},
                 {false, "Format the disk?", 1, 0}};
    // Both pages put their questions through JobPage.
    JobPage* pages[] = {w.basicPage(), w.advancedPage()};
    for (bool closing : {false, true}) {
      // Closing succeeds since no run goes on; after it, every question is answered without a box.
      if (closing) QVERIFY(w.close());
      for (JobPage* page : pages) {
        for (const Case& c : cases) {
          QString asked;
          // A zero-delay timer fires inside the question's modal loop; it collects the text of
          // every label in the box, then answers Yes or Yes to All. Once closing, no box opens and
          // the timer finds nothing.
          QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return;
            const QList<QLabel*> labels = box->findChildren<QLabel*>();
            for (QLabel* l : labels) asked += l->text();
            if (auto* question = qobject_cast<QMessageBox*>(box)) {
              question->button(QMessageBox::Yes)->click();
            } else {
              box->findChild<QPushButton*>("yesToAllButton")->click();
            }
          });
          // The replace answer is an enum and the yes/no answer a bool, both turned into int to
          // compare with the case.
          const int answer = c.replace ? static_cast<int>(page->askReplace(c.text)) : page->askYesNo(c.text) ? 1 : 0;
          // Once closing, Yes to All becomes No to All and Yes becomes No.
          QCOMPARE(answer, closing ? c.closing : c.open);
          if (!closing) QVERIFY2(asked.contains(c.text), qPrintable(asked));
          QTest::qWait(0);  // the timer of a question not asked fires here, with no box open
          QCOMPARE(asked.isEmpty(), closing);
        }
      }
    }
  }

  void fileReplaceAnswers() {
    struct Case {
      const char* button;  // null: closed
      int answer;
    } cases[] = {{"yesButton", REPLACE_YES}, {"yesToAllButton", REPLACE_YES_TO_ALL},
                 {"noButton", REPLACE_NO}, {"noToAllButton", REPLACE_NO_TO_ALL}, {nullptr, REPLACE_NO}};
    // A 60-character name is shown cut to its first 46 characters plus an ellipsis.
    const QString name(60, 'n');
    for (const Case& c : cases) {
      // A fresh dialog for each case, since exec ends it with one answer.
      FileReplaceDialog dlg(name);
      QCOMPARE(dlg.findChild<QLabel*>("replaceText")->text(),
               "The file " + QString(46, 'n') + "... is existed, \nDo you want to cover it?");
      QTimer::singleShot(0, [&] {
        if (c.button) {
          dlg.findChild<QPushButton*>(c.button)->click();
        } else {
          // Escape closes the dialog, which counts as No.
          QTest::keyClick(&dlg, Qt::Key_Escape);
        }
      });
      QCOMPARE(dlg.exec(), c.answer);
    }
  }

  void rsvInfoHalfNand() {
    const front::RsvInfo info{300, 50, 8, 100, 1001};
    struct Case {
      const char* a;
      const char* b;
      int result;
      bool message;
    } cases[] = {{"300", "100", QDialog::Accepted, false},  // 500 = half of 1001
                 {"301", "100", -1, true},                   // refused, stays open
                 {"300", "50", QDialog::Rejected, false}};   // unchanged: no reallocation
    for (const Case& c : cases) {
      RsvInfoDialog dlg(info);
      // Before any change the rsvSize field shows 450.
      QCOMPARE(dlg.findChild<QLineEdit*>("rsvSize")->text(), QString("450"));
      QString boxText;
      int result = -1;
      // The sizes are typed and Set Size clicked inside the dialog's modal loop; the inner timer
      // accepts a refusal message if one opens. A dialog still open after the click is ended with
      // done(-1), the result the refused case expects.
      QTimer::singleShot(0, [&] {
        dlg.findChild<QLineEdit*>("aSize")->setText(c.a);
        dlg.findChild<QLineEdit*>("bSize")->setText(c.b);
        QTimer::singleShot(0, [&] {
          if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
          }
        });
        dlg.findChild<QPushButton*>("setSizeButton")->click();
        if (dlg.isVisible()) dlg.done(-1);
      });
      result = dlg.exec();
      QCOMPARE(result, c.result);
      QCOMPARE(boxText, c.message ? QString(front::kRsvIllegal) : QString());
      if (c.result == QDialog::Accepted) {
        // An accepted dialog reports the sizes typed, in KB.
        QCOMPARE(dlg.aKB(), 300u);
        QCOMPARE(dlg.bKB(), 100u);
      }
    }
  }

  void setFileLimits() {
    testing::ProgramFolder folder;
    const QString work = QString::fromStdString(folder.work());
    QFile big(work + "/big.bin");
    QVERIFY(big.open(QIODevice::WriteOnly));
    // One file a byte over 3 KB and one of exactly 3 KB: the limit lets the exact size through.
    big.write(QByteArray(3 * 1024 + 1, 'x'));
    big.close();
    QFile exact(work + "/exact.bin");
    QVERIFY(exact.open(QIODevice::WriteOnly));
    exact.write(QByteArray(3 * 1024, 'x'));
    exact.close();
    // The refusal's wording depends on how the file was chosen: F/w after OK, F/W after a double
    // click.
    struct Case {
      const char* name;
      bool doubleClick;
      QString message;
      int result;
    } cases[] = {{"big.bin", false, "F/w size limitation is 3 KB!", -1},
                 {"big.bin", true, "F/W size limitation is 3 KB!", -1},
                 {"exact.bin", false, "", QDialog::Accepted},
                 {"exact.bin", true, "", QDialog::Accepted}};
    for (const Case& c : cases) {
      SetFileDialog dlg(work, 3);
      auto* list = dlg.findChild<QListWidget*>("fileList");
      QString boxText;
      QTimer::singleShot(0, [&] {
        // OK without a selection does nothing.
        dlg.findChild<QPushButton*>("okButton")->click();
        QVERIFY(dlg.isVisible());
        QListWidgetItem* item = list->findItems(c.name, Qt::MatchExactly).value(0);
        QVERIFY(item);
        const QRect r = list->visualItemRect(item);
        // The inner timer accepts the size message, if one opens, while the click below waits in
        // it.
        QTimer::singleShot(0, [&] {
          if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
          }
        });
        // The single click selects the item first; the double click then chooses it with no OK.
        if (c.doubleClick) {
          QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
          QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, r.center());
        } else {
          QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
          dlg.findChild<QPushButton*>("okButton")->click();
        }
        // A refused file leaves the dialog open; done(-1) ends it so exec returns the -1 the case
        // expects.
        if (dlg.isVisible()) dlg.done(-1);
      });
      QCOMPARE(dlg.exec(), c.result);
      QCOMPARE(boxText, c.message);
      // The chosen name and the selected-file label show the clicked file even when it was
      // refused.
      QCOMPARE(dlg.chosenName(), QString(c.name));
      QCOMPARE(dlg.findChild<PathLabel*>("selectedFile")->toolTip(), work + "/" + c.name);
    }
  }

  void aboutAndWaitBox() {
    AboutBox about;
    QCOMPARE(about.windowTitle(), QString("About KivPro"));
    QCOMPARE(about.findChild<QLabel*>("aboutText")->text(), QString::fromStdString(front::AboutText()));
    QWidget parent;
    parent.setGeometry(100, 100, 400, 300);
    WaitBox wait(&parent);
    wait.showText("Waiting for Creating RSV Image ...");
    QCOMPARE(wait.windowTitle(), QString("KIV"));
    // The wait box sits 65 pixels right of and 100 below its parent's top left corner.
    QCOMPARE(wait.pos(), parent.geometry().topLeft() + QPoint(65, 100));
    QCOMPARE(wait.findChild<QLabel*>("waitText")->text(), QString("Waiting for Creating RSV Image ..."));
  }
};

// Its own main in place of QTEST_MAIN, so the compiled-in English translation is loaded and
// installed before any test builds a window; a failed load ends with 1.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Resources come first, since the translation is read from them.
  kiv::ui::InitResources();
  QTranslator english;
  if (!english.load(":/i18n/kivpro_en.qm")) return 1;
  app.installTranslator(&english);
  WindowsTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "windows_test.moc"
