// 25 workers each send 10,000 progress texts through the dispatcher; the owner
// thread writes each as a log line to a file. The peer writes the same lines to
// the same kind of log from one thread. Prints the ratio of the two times.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/dispatcher.h"
#include "app/devices/report_channel.h"
#include "app/log/log_sink.h"

namespace {

// 25 workers times 10,000 texts makes 250,000 log lines in each timed run.
constexpr uint32_t kWorkers = 25;
constexpr uint32_t kTexts = 10000;

// The log sink's view; it drops every text it is given.
class NullView final : public kiv::LogView {
 public:
  void append(std::string_view) override {}
  void clear() override {}
};

// For i = 7 this gives "Write File A:\RES\FILE7.BIN...".
std::string Text(uint32_t i) { return "Write File A:\\RES\\FILE" + std::to_string(i) + ".BIN..."; }

// Both paths format their lines here, so with every line delivered the two log files hold the same
// text and have equal sizes.
void WriteLine(kiv::LogSink& log, uint64_t device, const char* text) {
  log << "[Dev NO." << device << "]: " << text << kiv::LogSink::kEndLine;
}

// Writes every progress line as a log line with its text, as the device manager does.
class LogReceiver final : public kiv::WorkerEventSink {
 public:
  explicit LogReceiver(kiv::LogSink& log) : log_(log) {}
  // Counting RunEnded events lets the loop in ThroughDispatcher stop once each worker has posted
  // its last event.
  void deliver(const kiv::WorkerEvent& e) override {
    if (const auto* line = std::get_if<kiv::Line>(&e.event)) {
      WriteLine(log_, e.device, line->text.c_str());
    } else if (std::holds_alternative<kiv::RunEnded>(e.event)) {
      ++done;
    }
  }
  uint32_t done = 0;

 private:
  kiv::LogSink& log_;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThroughDispatcher(const std::string& path) {
  NullView view;
  kiv::LogSink log;
  log.bind(path, &view);
  kiv::LoopDispatcher d;
  LogReceiver r(log);
  d.attach(&r);
  // Progress lines from any thread now go to this dispatcher and receiver; it is set before the
  // workers start and cleared only after they are joined.
  kiv::SetReportTarget({&d, &r});
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < kWorkers; ++w) {
    // Worker w reports as device w, so the lines carry devices 0 to 24, as in OneThread.
    workers.emplace_back([w] {
      for (uint32_t i = 0; i < kTexts; ++i) {
        std::string text = Text(i);
        kiv::ReportProgressLine(w, text);
      }
      kiv::PostEvent(w, kiv::RunEnded{0});
    });
  }
  // Timing stops when all 25 end events have been delivered; t1 is taken before the joins, so
  // thread teardown is not counted.
  d.runUntil([&] { return r.done == kWorkers; });
  auto t1 = std::chrono::steady_clock::now();
  for (auto& t : workers) t.join();
  kiv::ClearReportTarget({&d, &r});
  d.detach(&r);
  return Seconds(t1 - t0);
}

// The same 250,000 lines in worker order, written straight from this thread without the
// dispatcher.
double OneThread(const std::string& path) {
  NullView view;
  kiv::LogSink log;
  log.bind(path, &view);
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t w = 0; w < kWorkers; ++w) {
    for (uint32_t i = 0; i < kTexts; ++i) {
      std::string text = Text(i);
      WriteLine(log, w, text.c_str());
    }
  }
  return Seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main() {
  // The process id in the folder name keeps concurrent runs from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("kiv_bench_report_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string a = (dir / "dispatch.log").string(), b = (dir / "direct.log").string();
  // Starting at 1e9 seconds makes the first round's times replace both values.
  double best = 1e9, peer = 1e9;
  for (int round = 0; round < 3; ++round) {
    best = std::min(best, ThroughDispatcher(a));
    peer = std::min(peer, OneThread(b));
  }
  // Equal file sizes show that the dispatcher path wrote as much text as the direct one; the
  // program exits with 1 otherwise.
  bool same = std::filesystem::file_size(a) == std::filesystem::file_size(b);
  std::filesystem::remove_all(dir);
  std::printf("report path: %u workers x %u texts through the dispatcher into the log file\n", kWorkers, kTexts);
  std::printf("  dispatcher %.3f s, one thread %.3f s (best of 3); files of equal size: %s\n", best, peer,
              same ? "yes" : "NO");
  // A ratio above 1 means the dispatcher path took longer than one thread.
  std::printf("  ratio to one thread: %.2f\n", best / peer);
  return same ? 0 : 1;
}
