#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/log/log_sink.h"
#include "app/log/tests/log_test_util.h"

namespace kiv {
namespace {

using testing::ReadFile;
using testing::RecordingView;

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_log_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / LogSink::kDefaultFileName).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  RecordingView view_;
  LogSink sink_;
};

TEST_F(LogSinkTest, LineEndsWithBlankAndIsStoredWithCrLf) {
  ASSERT_TRUE(sink_.bind(path_, &view_));
  sink_ << "abc" << LogSink::kEndLine;
  EXPECT_EQ(view_.text(), "abc \n");
  EXPECT_EQ(ReadFile(path_), "abc \r\n");
}

TEST_F(LogSinkTest, PiecesSeparatorsAndNumbers) {
  struct Case {
    const char* name;
    void (*write)(LogSink&);
    const char* shown;
  } cases[] = {
      {"numbers", [](LogSink& s) { s << 0u << LogSink::kSpace << 7 << LogSink::kSpace << 4294967295u << LogSink::kEndLine; },
       "0 7 4294967295 \n"},
      {"count line", [](LogSink& s) { s << 25 << " devices Detected !" << LogSink::kEndLine; },
       "25 devices Detected ! \n"},
      {"tab", [](LogSink& s) { s << LogSink::kTab << "A:\\X.BIN" << LogSink::kEndLine; }, " \tA:\\X.BIN \n"},
      {"chained calls", [](LogSink& s) { s.text("[Dev NO.").number(12).text("]: ").text("step...").separator(LogSink::kEndLine); },
       "[Dev NO.12]: step... \n"},
      {"two lines in one piece", [](LogSink& s) { s << "[Dev NO.2] -- FAIL -- \nKIV_ERR_FAILED(57) -- !  \n"; },
       "[Dev NO.2] -- FAIL -- \nKIV_ERR_FAILED(57) -- !  \n"},
  };
  for (const Case& c : cases) {
    RecordingView view;
    ASSERT_TRUE(sink_.bind(path_, &view)) << c.name;
    c.write(sink_);
    EXPECT_EQ(view.text(), c.shown) << c.name;
    std::string stored;
    for (char ch : std::string(c.shown)) {
      if (ch == '\n') stored += '\r';
      stored += ch;
    }
    EXPECT_EQ(ReadFile(path_), stored) << c.name;
  }
  sink_.unbind();
}

TEST_F(LogSinkTest, UnboundDropsTextAndNullViewChangesNothing) {
  sink_ << "before bind" << LogSink::kEndLine;
  EXPECT_FALSE(sink_.bind(path_, nullptr));
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_TRUE(sink_.bind(path_, &view_));
  sink_ << "kept" << LogSink::kEndLine;
  EXPECT_FALSE(sink_.bind((dir_ / "other.log").string(), nullptr));
  sink_ << "still kept" << LogSink::kEndLine;
  EXPECT_EQ(view_.text(), "kept \nstill kept \n");
  EXPECT_EQ(ReadFile(path_), "kept \r\nstill kept \r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.log"));
}

TEST_F(LogSinkTest, SecondRunTruncatesTheFile) {
  { std::ofstream(path_) << "first run line \r\n"; }
  LogSink second;
  ASSERT_TRUE(second.bind(path_, &view_));
  EXPECT_EQ(ReadFile(path_), "");
  second << "second run" << LogSink::kEndLine;
  EXPECT_EQ(ReadFile(path_), "second run \r\n");
}

TEST_F(LogSinkTest, ClearEmptiesTheViewOnly) {
  ASSERT_TRUE(sink_.bind(path_, &view_));
  sink_ << "one" << LogSink::kEndLine;
  sink_.clear();
  EXPECT_EQ(view_.text(), "");
  sink_ << "two" << LogSink::kEndLine;
  EXPECT_EQ(view_.text(), "two \n");
  EXPECT_EQ(ReadFile(path_), "one \r\ntwo \r\n");
}

// A file that cannot be opened is said on stderr once, however often the front
// end binds, and named for the front end to show; the view keeps the log.
TEST_F(LogSinkTest, UnopenableFileIsSaidOnceAndKeepsTheView) {
  const std::string missing = (dir_ / "missing" / "DEFAULT.LOG").string();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sink_.bind(missing, &view_));
  ASSERT_TRUE(sink_.bind(missing, &view_));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, missing + " cannot be written (No such file or directory); the log is not kept in a file\n");
  EXPECT_EQ(sink_.fileProblem() + "\n", said);
  sink_ << "shown" << LogSink::kEndLine;
  EXPECT_EQ(view_.text(), "shown \n");
  ASSERT_TRUE(sink_.bind(path_, &view_));
  EXPECT_EQ(sink_.fileProblem(), "");
}

TEST_F(LogSinkTest, UnfinishedLineWaitsForItsEndOrFlush) {
  ASSERT_TRUE(sink_.bind(path_, &view_));
  sink_ << "Format Flash...";
  EXPECT_EQ(view_.text(), "");
  sink_ << " -- SUCCESS --" << LogSink::kEndLine << "tail";
  EXPECT_EQ(view_.text(), "Format Flash... -- SUCCESS -- \n");
  sink_.flush();
  EXPECT_EQ(ReadFile(path_), "Format Flash... -- SUCCESS -- \r\ntail");
}

// What was written reaches the file even when the line never got its end: the
// sink is rebound to another file, unbound, or destroyed.
TEST_F(LogSinkTest, UnfinishedLineSurvivesRebindUnbindAndDestruction) {
  const std::string second = (dir_ / "second.log").string();
  ASSERT_TRUE(sink_.bind(path_, &view_));
  sink_ << "done" << LogSink::kEndLine << "Format Flash...";
  RecordingView other;
  ASSERT_TRUE(sink_.bind(second, &other));
  EXPECT_EQ(ReadFile(path_), "done \r\nFormat Flash...");
  EXPECT_EQ(view_.text(), "done \nFormat Flash...");
  sink_ << "next" << LogSink::kEndLine;
  EXPECT_EQ(other.text(), "next \n") << "the old line does not follow into the new file";
  sink_ << "half";
  sink_.unbind();
  EXPECT_EQ(ReadFile(second), "next \r\nhalf");
  {
    LogSink local;
    ASSERT_TRUE(local.bind(path_, &view_));
    local << "Create disk image A" << LogSink::kSpace << 42;
  }
  EXPECT_EQ(ReadFile(path_), "Create disk image A 42");
}

}  // namespace
}  // namespace kiv
