#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <thread>
#include <vector>

#include "app/log/log_sink.h"
#include "app/log/tests/log_test_util.h"

namespace kiv {
namespace {

// Several threads write lines piece by piece; every line must arrive whole, and
// each thread's lines in the order written.
TEST(LogSinkThreads, LinesAreNeverTorn) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kiv_log_threads_" + std::to_string(::getpid()) + ".log");
  testing::RecordingView view;
  LogSink sink;
  ASSERT_TRUE(sink.bind(path.string(), &view));
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        sink << "[Dev NO." << t << "]: " << "line" << LogSink::kSpace << i << LogSink::kTab << "end"
             << LogSink::kEndLine;
      }
    });
  }
  for (auto& th : threads) th.join();
  sink.unbind();

  for (const std::string& content : {view.text(), testing::ReadFile(path.string())}) {
    std::istringstream in(content);
    std::string line;
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      int t = -1, i = -1;
      char tail[8] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "[Dev NO.%d]: line %d \t%3s ", &t, &i, tail), 3) << line;
      ASSERT_EQ(std::string(tail), "end") << line;
      ASSERT_EQ(line, "[Dev NO." + std::to_string(t) + "]: line " + std::to_string(i) + " \tend ");
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]++) << "thread " << t;
      ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
  }
  std::filesystem::remove(path);
}

// A piece that ends a line and begins the next: its unfinished tail waits for its
// line end while another thread writes a whole line.
TEST(LogSinkThreads, TheUnfinishedTailOfAPieceWaitsForItsLine) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kiv_log_tail_" + std::to_string(::getpid()) + ".log");
  testing::RecordingView view;
  LogSink sink;
  ASSERT_TRUE(sink.bind(path.string(), &view));
  sink << "first \nours";
  std::thread([&sink] { sink << "theirs" << LogSink::kEndLine; }).join();
  sink << " end" << LogSink::kEndLine;
  EXPECT_EQ(view.text(), "first \ntheirs \nours end \n");
  sink.unbind();
  std::filesystem::remove(path);
}

// Threads that leave their lines unfinished: rebinding writes every one of them
// out to the old file, in the order the lines were begun.
TEST(LogSinkThreads, UnfinishedLinesOfAllThreadsAreKeptInOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv_log_order_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testing::RecordingView view, next;
  LogSink sink;
  ASSERT_TRUE(sink.bind((dir / "a.log").string(), &view));
  for (int t = 0; t < 3; ++t) {
    std::thread([&sink, t] { sink << "thread " << t << " begun;"; }).join();
  }
  sink << "ours...";
  ASSERT_TRUE(sink.bind((dir / "b.log").string(), &next));
  EXPECT_EQ(testing::ReadFile((dir / "a.log").string()), "thread 0 begun;thread 1 begun;thread 2 begun;ours...");
  EXPECT_EQ(view.text(), "thread 0 begun;thread 1 begun;thread 2 begun;ours...");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv
