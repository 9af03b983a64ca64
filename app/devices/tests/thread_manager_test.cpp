/*
 * Tests ThreadManager, ThreadSlot, DeviceRecord and ThreadStartRoutine. The fixture makes a
 * RecordingSink on a loop dispatcher the report target. Jobs run on worker threads, and the test
 * thread collects their RunEnded reports by serving the loop. The cases cover start refusals, slot
 * reuse, cooperative and bounded stopping, terminateAll, and stopping on destruction.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/devices/tests/test_jobs.h"
#include "app/devices/thread_manager.h"
#include "app/settings/result_codes.h"

namespace kiv {
namespace {

using testing::BlockingJob;
using testing::CodeJob;
using testing::RecordingSink;

class ThreadManagerTest : public ::testing::Test {
 protected:
  // The receiver is attached before any report can be posted to it.
  ThreadManagerTest() { dispatcher_.attach(&receiver_); }
  ~ThreadManagerTest() override {
    // The constructors under test set the process-wide report target, so it is cleared here to
    // keep it from outliving the dispatcher.
    dispatcher_.detach(&receiver_);
    ClearReportTarget(window());
  }
  ReportTarget window() { return {&dispatcher_, &receiver_}; }
  // Serves the loop until n thread-done reports have arrived.
  void waitDone(std::size_t n) {
    // Each check rescans every event received so far.
    ASSERT_TRUE(dispatcher_.runUntil([&] { return done().size() >= n; }));
  }
  // The thread-done reports received, in order.
  struct Done {
    uint32_t device;
    int32_t result;
  };
  std::vector<Done> done() const {
    std::vector<Done> out;
    for (const WorkerEvent& e : receiver_.seen) {
      // Only RunEnded events count; any other event is skipped.
      if (const auto* ended = std::get_if<RunEnded>(&e.event)) out.push_back({e.device, ended->result});
    }
    return out;
  }

  LoopDispatcher dispatcher_;
  RecordingSink receiver_;
};

TEST_F(ThreadManagerTest, ConstructorsWithoutReportWindowThrow) {
  // Returns the thrown MB_ERR_CODE as an int32_t, or 0 when building throws nothing.
  auto code = [](auto build) {
    try {
      build();
    } catch (MB_ERR_CODE c) {
      return static_cast<int32_t>(c);
    }
    return 0;
  };
  // A default ReportTarget is not valid, so each constructor throws MB_ERR_ANCSTR_ILLEGAL.
  EXPECT_EQ(code([] { ThreadManager m(ReportTarget{}); }), MB_ERR_ANCSTR_ILLEGAL);
  EXPECT_EQ(code([] { ThreadSlot s(ReportTarget{}, 0); }), MB_ERR_ANCSTR_ILLEGAL);
  EXPECT_EQ(code([] { DeviceRecord r(ReportTarget{}, 0); }), MB_ERR_ANCSTR_ILLEGAL);
}

TEST_F(ThreadManagerTest, StartRefusalsCreateNoThread) {
  ThreadManager m(window());
  EXPECT_TRUE(m.allFinished()) << "no slots";
  CodeJob job(0);
  // No slot for index 0 yet; after createSlot, a null job and then index 1, which still has no
  // slot, are each refused.
  EXPECT_EQ(m.start(0, &job), MB_ERR_NO_SUITABLE_THRD);
  ASSERT_EQ(m.createSlot(0), KIV_SUCCESS);
  EXPECT_EQ(m.start(0, nullptr), MB_ERR_ISP_WRK_ILLEGAL);
  EXPECT_FALSE(m.slot(0)->isRunning());
  EXPECT_EQ(m.start(1, &job), MB_ERR_NO_SUITABLE_THRD);
  EXPECT_EQ(job.runs(), 0);
  // No run started, so no report was posted.
  EXPECT_EQ(dispatcher_.processPending(), 0u);
}

// Each run posts exactly one thread-done report with its index and result; a
// later start reuses the slot of the index.
TEST_F(ThreadManagerTest, RunsReportTheirResultsAndSlotsAreReused) {
  ThreadManager m(window());
  CodeJob job(10);
  int finishedSeen = 0;
  // This runs on the test thread during runUntil. reportReceived clears the slot's awaiting-report
  // state, so allFinished turns true only after a round's last report.
  receiver_.onEvent = [&](const WorkerEvent& e) {
    m.reportReceived(e.device);
    if (m.allFinished()) ++finishedSeen;
  };
  for (int round = 1; round <= 2; ++round) {
    for (uint32_t i = 0; i < 4; ++i) {
      // In round 2 createSlot finds the existing slot and returns success without adding one, so
      // the count stays at 4.
      ASSERT_EQ(m.createSlot(i), KIV_SUCCESS);
      ASSERT_EQ(m.start(i, &job), KIV_SUCCESS);
    }
    waitDone(4u * round);
    // The routine ends each run before posting its report, so exactly one report per round finds
    // every slot finished.
    EXPECT_EQ(finishedSeen, round) << "only the last report of a run finds it all finished";
    EXPECT_EQ(m.slotCount(), 4u);
  }
  std::map<uint64_t, int> perIndex;
  for (const Done& d : done()) {
    EXPECT_EQ(d.result, 10 + static_cast<int32_t>(d.device));
    ++perIndex[d.device];
  }
  EXPECT_EQ(perIndex, (std::map<uint64_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  EXPECT_EQ(job.runs(), 8);
}

TEST_F(ThreadManagerTest, StartRoutineEdgeCases) {
  SetReportTarget(window());
  // With a null record the routine sends RunEnded{MB_ERR_DEV_ILLEGAL} for device 0 and returns 1.
  // It is called on the owner thread here, so that send runs at once.
  EXPECT_EQ(ThreadStartRoutine(nullptr), 1);
  DeviceRecord noJob(window(), 5);
  // beginRun with a null job marks the record running; the routine then reports
  // MB_ERR_ISP_WRK_ILLEGAL for index 5 and ends the run.
  noJob.beginRun(nullptr);
  EXPECT_EQ(ThreadStartRoutine(&noJob), 0);
  EXPECT_FALSE(noJob.running());
  dispatcher_.processPending();
  auto d = done();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].device, 0u);
  EXPECT_EQ(d[0].result, MB_ERR_DEV_ILLEGAL);
  EXPECT_EQ(d[1].device, 5u);
  EXPECT_EQ(d[1].result, MB_ERR_ISP_WRK_ILLEGAL);
}

// Stopping asks the job and waits for its run to end; a run that ignores the
// request past the bound is left running and owned, never killed.
TEST_F(ThreadManagerTest, StopIsCooperativeAndBounded) {
  // A zero stop bound makes stop() give up at once on a run still going.
  ThreadManager m(window(), std::chrono::milliseconds(0));
  BlockingJob stubborn(/*honourStop=*/false);
  ASSERT_EQ(m.createSlot(2), KIV_SUCCESS);
  ASSERT_EQ(m.start(2, &stubborn), KIV_SUCCESS);
  stubborn.waitStarted(1);
  EXPECT_EQ(m.start(2, &stubborn), MB_ERR_CREATE_THRD_FAILED) << "one run per slot";
  // terminate asks the job to stop, times out and keeps the slot, whose thread is still running.
  EXPECT_EQ(m.terminate(2), MB_ERR_FAILED);
  EXPECT_TRUE(stubborn.stopRequested());
  EXPECT_EQ(m.slotCount(), 1u);
  EXPECT_FALSE(m.allFinished());
  stubborn.release();
  waitDone(1);
  // The run has ended, but the slot stays unfinished until reportReceived is called for it.
  EXPECT_FALSE(m.allFinished()) << "its report is not received yet";
  m.reportReceived(2);
  EXPECT_TRUE(m.allFinished());
  // With the run over, stop() joins the thread and the slot is erased; a second terminate finds no
  // slot.
  EXPECT_EQ(m.terminate(2), KIV_SUCCESS);
  EXPECT_EQ(m.slotCount(), 0u);
  EXPECT_EQ(m.terminate(2), MB_ERR_FAILED) << "no slot";
}

// A second start on a slot whose run is still going is refused: the running job
// is not disturbed, nothing runs twice, and exactly one report arrives.
TEST_F(ThreadManagerTest, StartOnABusySlotIsRefused) {
  ThreadManager m(window());
  BlockingJob job;
  CodeJob other(0);
  ASSERT_EQ(m.createSlot(0), KIV_SUCCESS);
  ASSERT_EQ(m.start(0, &job), KIV_SUCCESS);
  job.waitStarted(1);
  EXPECT_EQ(m.start(0, &job), MB_ERR_CREATE_THRD_FAILED);
  EXPECT_EQ(m.start(0, &other), MB_ERR_CREATE_THRD_FAILED);
  EXPECT_TRUE(m.slot(0)->isRunning());
  EXPECT_FALSE(job.stopRequested());
  job.release();
  waitDone(1);
  EXPECT_EQ(other.runs(), 0);
  EXPECT_EQ(done().size(), 1u);
  EXPECT_EQ(done()[0].result, 0);
}

TEST_F(ThreadManagerTest, TerminateAllStopsEverySlotWhateverItsIndex) {
  ThreadManager m(window());
  BlockingJob job;
  // Indices 3 and 7 show that slots are found by their record's index, not by their position.
  for (uint32_t i : {3u, 7u}) {
    ASSERT_EQ(m.createSlot(i), KIV_SUCCESS);
    ASSERT_EQ(m.start(i, &job), KIV_SUCCESS);
  }
  job.waitStarted(2);
  // The stop requests wake both blocked runs, which return 57 because they were not released.
  EXPECT_EQ(m.terminateAll(), KIV_SUCCESS);
  EXPECT_EQ(m.slotCount(), 0u);
  // Each worker posted its report before terminate joined it, so both reports are already queued.
  dispatcher_.processPending();
  auto d = done();
  ASSERT_EQ(d.size(), 2u);
  for (const Done& msg : d) EXPECT_EQ(msg.result, 57) << "stopped runs report their own result";
}

TEST_F(ThreadManagerTest, DestroyingTheManagerEndsRunningJobs) {
  BlockingJob job;
  {
    ThreadManager m(window());
    ASSERT_EQ(m.createSlot(0), KIV_SUCCESS);
    ASSERT_EQ(m.start(0, &job), KIV_SUCCESS);
    job.waitStarted(1);
  }
  // The manager's destructor asked the blocked job to stop; without that, joining its thread would
  // never return.
  EXPECT_TRUE(job.stopRequested());
}

}  // namespace
}  // namespace kiv
