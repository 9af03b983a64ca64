// 100,000 log lines from 25 worker threads into the log window (offscreen): the time
// until the window shows them all, against the floor of the same lines through the
// log sink into a view that only counts; and the longest event-loop turn meanwhile,
// which is what an operator feels as a frozen window.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/log/log_sink.h"
#include "app/ui/log_window.h"

namespace {

constexpr int kThreads = 25;
constexpr int kLines = 4000;

class CountingView final : public kiv::LogView {
 public:
  void append(std::string_view text) override { bytes += text.size(); }
  void clear() override {}
  std::size_t bytes = 0;
};

void Write(kiv::LogSink& sink) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        sink << "[Dev NO." << t << "]: Write file A:\\MUSIC\\TRACK" << i << ".WAV -- SUCCESS --" << kiv::LogSink::kEndLine;
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const std::string file = (dir.path() + "/DEFAULT.LOG").toStdString();

  double floorMs = 0;
  {
    kiv::LogSink sink;
    CountingView view;
    sink.bind(file, &view);
    QElapsedTimer t;
    t.start();
    Write(sink);
    floorMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    sink.unbind();
  }

  kiv::LogSink sink;
  kiv::ui::LogWindow window;
  window.show();
  sink.bind(file, &window);
  QElapsedTimer turn, total;
  qint64 longestTurnMs = 0;
  QTimer tick;
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longestTurnMs = std::max(longestTurnMs, turn.restart());
  });
  std::atomic<bool> written{false};
  total.start();
  turn.start();
  tick.start();
  std::thread writer([&] {
    Write(sink);
    written = true;
  });
  while (!(written && window.view()->document()->blockCount() > kThreads * kLines)) {
    app.processEvents(QEventLoop::AllEvents, 50);
  }
  const double shownMs = static_cast<double>(total.nsecsElapsed()) / 1e6;
  writer.join();
  sink.unbind();
  std::printf("log window: %d lines from %d threads shown in %.0f ms; floor (sink into a counting view) %.0f ms; "
              "ratio %.2f; longest event-loop turn %lld ms\n",
              kThreads * kLines, kThreads, shownMs, floorMs, shownMs / floorMs, static_cast<long long>(longestTurnMs));
  return 0;
}
