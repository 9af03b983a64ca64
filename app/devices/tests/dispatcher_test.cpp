/*
 * Tests the loop dispatcher, the report channel and the device event source, with the test thread
 * acting as the dispatcher's owner. Worker threads post or send closures to an attached target,
 * and the test thread runs them through runUntil or processPending. The tests then check their
 * order, the thread they ran on, and what happens once the target is detached. The report channel
 * tests route typed events through SetReportTarget into a RecordingSink. The last test checks that
 * subscriptions are counted while they live.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/devices/device_event_source.h"
#include "app/devices/dispatcher.h"
#include "app/devices/report_channel.h"
#include "app/devices/tests/test_jobs.h"

namespace kiv {
namespace {

using testing::RecordingSink;

// A worker's posts and sends run in the order it made them; a send returns only
// after its work has run, on the owner thread.
TEST(Dispatcher, PostsAndSendsKeepTheirOrder) {
  LoopDispatcher d;
  int target = 0;
  // A target must be attached before it accepts work; the detached-target test shows post and send
  // both return false without it.
  d.attach(&target);
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  bool sendRan = false;
  std::atomic<bool> sendDone{false};
  std::thread worker([&] {
    d.post(&target, [&] { seen.push_back(1); threads.push_back(std::this_thread::get_id()); });
    // send blocks the worker until the owner thread has run the closure, so the third post cannot
    // be queued before 2 is recorded.
    sendRan = d.send(&target, [&] { seen.push_back(2); threads.push_back(std::this_thread::get_id()); });
    sendDone = true;
    d.post(&target, [&] { seen.push_back(3); });
  });
  // runUntil serves the queue on this thread and returns true once the predicate holds; seen is
  // only touched by closures running here.
  ASSERT_TRUE(d.runUntil([&] { return seen.size() == 3; }));
  worker.join();
  EXPECT_TRUE(sendDone);
  EXPECT_TRUE(sendRan);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Every closure, posted or sent, ran on the thread that served runUntil.
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Dispatcher, SendOnOwnerThreadRunsAtOnce) {
  LoopDispatcher d;
  int target = 0;
  d.attach(&target);
  int ran = 0;
  // On the owner thread send runs the work at once; queuing it would leave the caller waiting on
  // itself, and pendingCount 0 shows nothing was queued.
  EXPECT_TRUE(d.send(&target, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(d.pendingCount(), 0u);
}

TEST(Dispatcher, DetachedTargetGetsNothingAndReleasesSenders) {
  LoopDispatcher d;
  int target = 0;
  int ran = 0;
  // Before attach both calls return false and the closure never runs.
  EXPECT_FALSE(d.post(&target, [&] { ++ran; }));
  EXPECT_FALSE(d.send(&target, [&] { ++ran; }));
  d.attach(&target);
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  // The closure holds the only reference left to payload, so watch expires exactly when the queued
  // closure is destroyed.
  EXPECT_TRUE(d.post(&target, [&ran, p = std::move(payload)] { ran += *p; }));
  bool answered = true;
  std::thread worker([&] { answered = d.send(&target, [&] { ++ran; }); });
  while (d.pendingCount() < 2) std::this_thread::yield();
  // Detaching drops both queued closures and releases the blocked sender, whose send returns
  // false.
  d.detach(&target);
  worker.join();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(watch.expired()) << "dropped work frees what it held";
  // Nothing is left to process, and ran stays 0 because neither dropped closure ran.
  EXPECT_EQ(d.processPending(), 0u);
  EXPECT_EQ(ran, 0);
}

TEST(Dispatcher, ReportChannelWithoutTargetDoesNothing) {
  SetReportTarget({});
  // With no target set, PostEvent and SendEvent return false; the Report helpers return nothing
  // and must simply not fail.
  EXPECT_FALSE(PostEvent(0, RunEnded{0}));
  EXPECT_FALSE(SendEvent(0, StepDone{}));
  ReportProgressLine(0, "text");
  ReportVerifyErrors(0, {"a"});
}

// Events arrive as typed values, in order: the text copied before the send
// returns, the list handed over, an empty list not sent at all.
TEST(Dispatcher, ReportChannelCarriesTypedEvents) {
  LoopDispatcher d;
  RecordingSink r;
  d.attach(&r);
  // Reports from any thread now reach r through d.
  SetReportTarget({&d, &r});
  std::thread worker([] {
    std::string text = "Format Flash...";
    ReportProgressLine(3, text);
    // The recorded Line must still read the earlier text, which proves ReportProgressLine copied
    // it before returning.
    text.assign("overwritten");
    ReportStepStarted(3, "Format Flash");
    ReportProgressStep(3);
    ReportStepEnded(3, "Format Flash", Outcome::fail);
    ReportVerifyErrors(3, {"A:\\X.BIN", "A:\\Y.BIN"});
    // An empty list sends no event, so six events arrive, not seven.
    ReportVerifyErrors(3, {});
    PostEvent(4, RunEnded{-7});
  });
  ASSERT_TRUE(d.runUntil([&] { return r.seen.size() == 6; }));
  worker.join();
  // Anything still queued would be delivered now, so the size check of six below also shows no
  // extra event was sent.
  d.processPending();
  // Clearing with the same target leaves none set, as the last check confirms.
  ClearReportTarget({&d, &r});
  ASSERT_EQ(r.seen.size(), 6u);
  EXPECT_EQ(std::get<Line>(r.seen[0].event).text, "Format Flash...");
  EXPECT_EQ(std::get<StepStarted>(r.seen[1].event).title, "Format Flash");
  EXPECT_TRUE(std::holds_alternative<StepDone>(r.seen[2].event));
  EXPECT_EQ(std::get<StepEnded>(r.seen[3].event).outcome, Outcome::fail);
  EXPECT_EQ(std::get<VerifyDifferences>(r.seen[4].event).items, (VerifyErrorList{"A:\\X.BIN", "A:\\Y.BIN"}));
  EXPECT_EQ(r.seen[5].device, 4u);
  EXPECT_EQ(std::get<RunEnded>(r.seen[5].event).result, -7);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.seen[i].device, 3u);
  EXPECT_FALSE(CurrentReportTarget().valid());
}

// The event source sets the library's hook while anyone subscribes, and a
// subscription that ended receives nothing more.
TEST(Dispatcher, DeviceEventSourceCountsItsSubscribers) {
  LoopDispatcher d;
  int a = 0, b = 0;
  d.attach(&a);
  d.attach(&b);
  // Counting from the earlier value allows for subscriptions made elsewhere in the process.
  const std::size_t before = DeviceEventSource::SubscriberCount();
  {
    auto first = DeviceEventSource::Subscribe(d, &a, [](const DeviceChange&) {});
    auto second = DeviceEventSource::Subscribe(d, &b, [](const DeviceChange&) {});
    EXPECT_EQ(DeviceEventSource::SubscriberCount(), before + 2);
    // Assigning an empty Subscription ends the one it replaces, and the count drops by one.
    second = DeviceEventSource::Subscription{};
    EXPECT_EQ(DeviceEventSource::SubscriberCount(), before + 1);
  }
  EXPECT_EQ(DeviceEventSource::SubscriberCount(), before);
}

}  // namespace
}  // namespace kiv
