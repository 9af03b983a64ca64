#include <gtest/gtest.h>

#include <thread>

#include "app/devices/dispatcher.h"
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
  EXPECT_EQ(MSG_ASK_REPLACE, 2032u);
  EXPECT_EQ(MSG_CLEAR_LOG, 2033u);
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

TEST(Dispatcher, ReportChannelCarriesTextAndHandsOverTheList) {
  LoopDispatcher d;
  RecordingReceiver r;
  std::string shown;
  r.onMessage = [&](const Message& m) {
    if (m.id == kMsgDeviceText) shown = reinterpret_cast<const char*>(static_cast<intptr_t>(m.lParam));
  };
  d.attach(&r);
  SetReportWindow({&d, &r});
  std::thread worker([] {
    std::string text = "Format Flash...";
    ReportProgressLine(3, text.c_str());  // text may go once the send returns
    text.assign("overwritten");
    ReportProgressStep(3);
    ReportVerifyErrors(3, {"A:\\X.BIN", "A:\\Y.BIN"});
    ReportVerifyErrors(3, {});
  });
  ASSERT_TRUE(d.runUntil([&] { return r.seen.size() == 3; }));
  worker.join();
  d.processPending();
  ClearReportWindow({&d, &r});
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(shown, "Format Flash...");
  EXPECT_EQ(r.seen[1].id, kMsgProgressStep);
  EXPECT_EQ(r.seen[2].id, kMsgVerifyErrors);
  EXPECT_EQ(r.seen[2].wParam, 3u);
  auto list = std::static_pointer_cast<VerifyErrorList>(r.seen[2].payload);
  EXPECT_EQ(*list, (VerifyErrorList{"A:\\X.BIN", "A:\\Y.BIN"}));
  EXPECT_FALSE(CurrentReportWindow().valid());
}

}  // namespace
}  // namespace kiv
