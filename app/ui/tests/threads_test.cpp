// The UI's cross-thread paths: the dispatcher's queued and blocking calls, and
// the log window fed by many threads at once.
#include <QApplication>
#include <QTest>
#include <QThread>
#include <thread>
#include <vector>

#include "app/devices/questions.h"
#include "app/log/log_sink.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_dispatcher.h"
#include "app/ui/tests/ui_test_util.h"

using namespace kiv;
using namespace kiv::ui;

class ThreadsTest : public QObject {
  Q_OBJECT

 private slots:
  void logWindowTakesManyThreadsInOrder() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    LogWindow* log = w.logWindow();
    log->clear();
    // 25 threads of 400 lines each make 10000 lines, all of which the view must show, none lost or
    // merged.
    constexpr int kThreads = 25, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LogSink::Instance() << "dev " << t << " line " << i << LogSink::kEndLine;
      });
    }
    for (auto& t : threads) t.join();
    // A line reads "dev T line I", so after splitting on spaces parts[1] is the thread and
    // parts[3] its line number.
    const QStringList lines = log->shownText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), kThreads * kLines);
    // Threads may interleave, but each thread's own numbers must come 0, 1, 2 and so on.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
      const QStringList parts = line.split(' ');
      const int t = parts[1].toInt();
      QCOMPARE(parts[3].toInt(), next[t]++);
    }
  }

  void dispatcherBlocksSenderUntilHandled() {
    QtDispatcher d;
    int target = 0;
    d.attach(&target);
    std::vector<int> seen;  // UI thread only
    const Qt::HANDLE ui = QThread::currentThreadId();
    bool onUi = true;
    int answer = -1;
    std::thread worker([&] {
      d.post(&target, [&] { seen.push_back(1); onUi = onUi && QThread::currentThreadId() == ui; });
      d.send(&target, [&] {
        seen.push_back(2);
        onUi = onUi && QThread::currentThreadId() == ui;
        answer = 42;
      });
    });
    // The event loop must spin here: the worker's entries only run when the loop handles the wake
    // event.
    QVERIFY(testing::WaitFor([&] { return seen.size() == 2; }));
    worker.join();
    QCOMPARE(answer, 42);
    QVERIFY(onUi);
    QCOMPARE(seen, (std::vector<int>{1, 2}));

    // A target detached while a worker waits releases the worker, its work not run.
    bool ran = true;
    std::thread waiting([&] { ran = d.send(&target, [] {}); });
    // The first pass posts and detaches, and the second finds the target gone and leaves. The loop
    // never spins the event loop, so the worker's send cannot run: queued before the detach, it is
    // dropped and woken; coming after it, it is refused at once. Either way it returns false.
    while (true) {
      QThread::msleep(1);
      if (!d.post(&target, [] {})) break;  // still attached: keep the queue busy
      d.detach(&target);
    }
    waiting.join();
    QVERIFY(!ran);
  }

};

QTEST_MAIN(ThreadsTest)
#include "threads_test.moc"
