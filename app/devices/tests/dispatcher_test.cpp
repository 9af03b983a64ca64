#include <gtest/gtest.h>

#include <thread>

#include "app/devices/dispatcher.h"
#include "app/devices/front_end_messages.h"
#include "app/devices/messages.h"
#include "app/devices/report_channel.h"
#include "app/devices/tests/test_jobs.h"

namespace kiv {
namespace {

using testing::RecordingReceiver;

TEST(Dispatcher, MessageNumbers) {
  EXPECT_EQ(kMsgThreadDone, 1124u);
  EXPECT_EQ(kMsgProgressStep, 1125u);
  EXPECT_EQ(kMsgDeviceText, 1126u);
  EXPECT_EQ(kMsgVerifyErrors, 1127u);
  EXPECT_EQ(MSG_SET_IDLE, 2024u);
  EXPECT_EQ(MSG_REFRESH_PATHS, 2025u);
  EXPECT_EQ(MSG_ASK_REPLACE, 2032u);
  EXPECT_EQ(MSG_CLEAR_LOG, 2033u);
  EXPECT_EQ(static_cast<uint32_t>(ReportKind::kThreadDone), 1124u);
  EXPECT_EQ(static_cast<uint32_t>(ReportKind::kVerifyErrors), 1127u);
}

// The data of a message is read back only as the type it was given as.
TEST(Dispatcher, PayloadIsReadAsItsOwnType) {
  const Message text{MSG_ASK_REPLACE, 6, 0, std::make_shared<std::string>("x.bin")};
  ASSERT_NE(text.as<std::string>(), nullptr);
  EXPECT_EQ(*text.as<std::string>(), "x.bin");
  EXPECT_EQ(text.as<Report>(), nullptr);
  EXPECT_EQ(Message(MSG_CLEAR_LOG).as<std::string>(), nullptr);
  const Message untyped{1, 0, 0, std::shared_ptr<void>(std::make_shared<int>(3))};
  EXPECT_EQ(untyped.as<int>(), nullptr);
}

// A worker's posts and sends reach the receiver in the order it made them; a
// send returns the receiver's answer only after it was handled.
TEST(Dispatcher, PostsAndSendsKeepTheirOrder) {
  LoopDispatcher d;
  RecordingReceiver r;
  r.result = 42;
  d.attach(&r);
  int64_t answer = 0;
  std::atomic<bool> sendDone{false};
  std::thread worker([&] {
    d.post(&r, Message{1, 0, 0, nullptr});
    answer = d.send(&r, Message{2, 0, 0, nullptr});
    sendDone = true;
    d.post(&r, Message{3, 0, 0, nullptr});
  });
  ASSERT_TRUE(d.runUntil([&] { return r.seen.size() == 3; }));
  worker.join();
  EXPECT_TRUE(sendDone);
  EXPECT_EQ(answer, 42);
  ASSERT_EQ(r.seen.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(r.seen[i].id, i + 1);
}

TEST(Dispatcher, SendOnOwnerThreadIsHandledAtOnce) {
  LoopDispatcher d;
  RecordingReceiver r;
  d.attach(&r);
  EXPECT_EQ(d.send(&r, Message{MSG_SET_IDLE, 1, 0, nullptr}), 1);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(d.pendingCount(), 0u);
}

TEST(Dispatcher, DetachedReceiverGetsNothingAndReleasesSenders) {
  LoopDispatcher d;
  RecordingReceiver r;
  EXPECT_FALSE(d.post(&r, Message{1, 0, 0, nullptr}));
  EXPECT_EQ(d.send(&r, Message{1, 0, 0, nullptr}), 0);
  d.attach(&r);
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  EXPECT_TRUE(d.post(&r, Message{2, 0, 0, std::move(payload)}));
  int64_t answer = -1;
  std::thread worker([&] { answer = d.send(&r, Message{3, 0, 0, nullptr}); });
  while (d.pendingCount() < 2) std::this_thread::yield();
  d.detach(&r);
  worker.join();
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(watch.expired()) << "a dropped message frees what it carried";
  EXPECT_EQ(d.processPending(), 0u);
  EXPECT_TRUE(r.seen.empty());
}

TEST(Dispatcher, ReportChannelWithoutWindowDoesNothing) {
  SetReportWindow({});
  EXPECT_FALSE(ReportPost(kMsgThreadDone, 0, 0));
  EXPECT_EQ(ReportSend(kMsgProgressStep, 0, 0), 0);
  ReportProgressLine(0, "text");
  ReportVerifyErrors(0, {"a"});
}

// Reports arrive as typed values with their kind's number: the text copied before
// the send returns, the list handed over; the generic forms by number give the same.
TEST(Dispatcher, ReportChannelCarriesTypedReports) {
  LoopDispatcher d;
  RecordingReceiver r;
  d.attach(&r);
  SetReportWindow({&d, &r});
  std::thread worker([] {
    std::string text = "Format Flash...";
    ReportProgressLine(3, text.c_str());  // text may go once the send returns
    text.assign("overwritten");
    ReportProgressStep(3);
    ReportVerifyErrors(3, {"A:\\X.BIN", "A:\\Y.BIN"});
    ReportVerifyErrors(3, {});
    ReportPost(kMsgThreadDone, 4, -7);
    const char* line = "by number";
    ReportSend(kMsgDeviceText, 5, static_cast<int64_t>(reinterpret_cast<intptr_t>(line)));
    ReportPost(MSG_SET_IDLE, 1, 0);  // not a report: goes as it is
  });
  ASSERT_TRUE(d.runUntil([&] { return r.seen.size() == 6; }));
  worker.join();
  d.processPending();
  ClearReportWindow({&d, &r});
  ASSERT_EQ(r.seen.size(), 6u);
  struct Want {
    uint32_t id;
    uint32_t device;
    ReportKind kind;
    std::variant<std::monostate, int32_t, std::string, VerifyErrorList> payload;
  } want[] = {
      {kMsgDeviceText, 3, ReportKind::kDeviceText, std::string("Format Flash...")},
      {kMsgProgressStep, 3, ReportKind::kProgressStep, std::monostate{}},
      {kMsgVerifyErrors, 3, ReportKind::kVerifyErrors, VerifyErrorList{"A:\\X.BIN", "A:\\Y.BIN"}},
      {kMsgThreadDone, 4, ReportKind::kThreadDone, int32_t{-7}},
      {kMsgDeviceText, 5, ReportKind::kDeviceText, std::string("by number")},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.seen[i].id, want[i].id);
    const Report* report = r.seen[i].as<Report>();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->device, want[i].device);
    EXPECT_EQ(report->kind, want[i].kind);
    EXPECT_EQ(report->payload, want[i].payload);
  }
  EXPECT_EQ(r.seen[5].id, MSG_SET_IDLE);
  EXPECT_EQ(r.seen[5].as<Report>(), nullptr);
  EXPECT_FALSE(CurrentReportWindow().valid());
}

}  // namespace
}  // namespace kiv
