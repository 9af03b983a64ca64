// The UI's cross-thread paths: the dispatcher's queued and blocking calls, and
// the log window fed by many threads at once.
#include <QApplication>
#include <QTest>
#include <QThread>
#include <thread>
#include <vector>

#include "app/devices/front_end_messages.h"
#include "app/log/log_sink.h"
#include "app/ui/log_window.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_dispatcher.h"
#include "app/ui/tests/ui_test_util.h"

using namespace kiv;
using namespace kiv::ui;

namespace {

class Receiving final : public Receiver {
 public:
  int64_t handle(const Message& msg) override {
    seen.push_back(msg.id);
    return static_cast<int64_t>(msg.wParam) * 2;
  }
  std::vector<uint32_t> seen;
};

}  // namespace

class ThreadsTest : public QObject {
  Q_OBJECT

 private slots:
  void logWindowTakesManyThreadsInOrder() {
    testing::ProgramFolder folder;
    MainWindow w({folder.program(), {}});
    LogWindow* log = w.logWindow();
    log->clear();
    constexpr int kThreads = 25, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LogSink::Instance() << "dev " << t << " line " << i << LogSink::kEndLine;
      });
    }
    for (auto& t : threads) t.join();
    const QStringList lines = log->shownText().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
      const QStringList parts = line.split(' ');
      const int t = parts[1].toInt();
      QCOMPARE(parts[3].toInt(), next[t]++);
    }
  }

  void dispatcherBlocksSenderUntilHandled() {
    QtDispatcher d;
    Receiving r;
    d.attach(&r);
    int64_t answer = -1;
    std::thread worker([&] {
      d.post(&r, Message{MSG_REFRESH_WORK_TREE, 1, 0, nullptr});
      answer = d.send(&r, Message{MSG_ASK_REPLACE, 21, 0, nullptr});
    });
    QVERIFY(testing::WaitFor([&] { return r.seen.size() == 2; }));
    worker.join();
    QCOMPARE(answer, int64_t{42});
    QCOMPARE(r.seen, (std::vector<uint32_t>{MSG_REFRESH_WORK_TREE, MSG_ASK_REPLACE}));

    // A receiver detached while a worker waits releases the worker with 0.
    answer = -1;
    std::thread waiting([&] { answer = d.send(&r, Message{MSG_ASK_REPLACE, 5, 0, nullptr}); });
    while (true) {
      QThread::msleep(1);
      if (!d.post(&r, Message{0, 0, 0, nullptr})) break;  // still attached: keep the queue busy
      d.detach(&r);
    }
    waiting.join();
    QCOMPARE(answer, int64_t{0});
  }

};

QTEST_MAIN(ThreadsTest)
#include "threads_test.moc"
