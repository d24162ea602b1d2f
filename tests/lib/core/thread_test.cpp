// Threads and events, in the test process itself.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZTHREAD.h"
#include "testsupport.h"

// Runs thread routines and events in the test process and checks what they leave behind. Routines
// started through ZThread or ZStartThread write into atomics or an event on the test's stack, and
// the test reads them after a Join or after polling with a time limit. Those objects have to
// outlive the routines that use them, so a test waits for its routines before its body ends.
// Timing checks use wide margins to tell an immediate return from a real wait.
ZLog *gLog = new ZLog("Tarvik Library Test");

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Slot {
  std::atomic<void *> received{nullptr};
  std::atomic<bool> done{false};
};

// Stores the argument before it raises done, so a reader that sees done also sees the pointer.
void Record(void *argument) {
  Slot *slot = static_cast<Slot *>(argument);
  slot->received = argument;
  slot->done = true;
}

TEST(ZThread, JoinAfterTheRoutineHasEndedReturnsAtOnce) {
  Slot slot;
  ZThread thread(Record, &slot, 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slot.done.load(); }));
  auto start = Clock::now();
  thread.Join();
  EXPECT_LT(MillisecondsSince(start), 1000);
  thread.Join();  // the handle still names the ended thread
}

struct SlowWork {
  std::atomic<bool> finished{false};
};

// Sleeps before it sets the flag, so a Join that came back early would find finished still false.
void WorkSlowly(void *argument) {
  Sleep(200);
  static_cast<SlowWork *>(argument)->finished = true;
}

TEST(ZThread, JoinWaitsForARunningRoutine) {
  SlowWork work;
  ZThread thread(WorkSlowly, &work, 0);
  thread.Join();
  EXPECT_TRUE(work.finished.load());
}

TEST(ZThread, EachRoutineGetsExactlyItsArgument) {
  // The start block sits in the constructor's frame, which the next
  // constructor reuses at once.
  const int count = 32;
  // Sized once and not grown afterwards, so the address of each slot stays valid while its thread
  // runs.
  std::vector<Slot> slots(count);
  std::vector<std::unique_ptr<ZThread>> threads;
  for (int i = 0; i < count; ++i) threads.push_back(std::make_unique<ZThread>(Record, &slots[i], 0));
  for (auto &t : threads) t->Join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(slots[i].received.load(), &slots[i]) << i;
}

void SetTheEvent(void *argument) { static_cast<ZEvent *>(argument)->Set(); }

TEST(ZStartThread, RunsTheRoutineDetached) {
  ZEvent ran;
  ZStartThread(SetTheEvent, &ran, 0);
  // Polls with a limit first: if the routine never ran, the test fails here instead of hanging in
  // Wait.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ran.IsSet(); }));
  ran.Wait();
}

TEST(ZEvent, StateFollowsSetAndReset) {
  ZEvent event;
  EXPECT_FALSE(event.IsSet());
  event.Set();
  EXPECT_TRUE(event.IsSet());
  event.Set();
  EXPECT_TRUE(event.IsSet());
  auto start = Clock::now();
  event.Wait();
  event.Wait();  // stays signalled: manual reset
  EXPECT_LT(MillisecondsSince(start), 1000);
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

TEST(ZEvent, WaitForTimesOutUnlessSet) {
  ZEvent event;
  auto start = Clock::now();
  event.WaitFor(300);
  long long waited = MillisecondsSince(start);
  // The wait was 300 ms; the lower bound of 250 leaves slack for coarse timers.
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 2000);

  event.Set();
  start = Clock::now();
  event.WaitFor(5000);
  EXPECT_LT(MillisecondsSince(start), 1000);

  // Reset reaches the event object itself, not only the flag.
  event.Reset();
  start = Clock::now();
  event.WaitFor(300);
  EXPECT_GE(MillisecondsSince(start), 250);
}

struct Waiters {
  ZEvent event;
  std::atomic<int> started{0};
  std::atomic<int> released{0};
};

void WaitOnEvent(void *argument) {
  Waiters *w = static_cast<Waiters *>(argument);
  // Counted before the wait, so started == 2 means both threads got this far, not that they
  // already block.
  ++w->started;
  w->event.Wait();
  ++w->released;
}

TEST(ZEvent, OneSetReleasesEveryWaiter) {
  Waiters w;
  ZThread first(WaitOnEvent, &w, 0);
  ZThread second(WaitOnEvent, &w, 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.started.load() == 2; }));
  w.event.WaitFor(50);  // let both reach their wait
  EXPECT_EQ(w.released.load(), 0);
  w.event.Set();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return w.released.load() == 2; }, std::chrono::seconds(5)));
  w.event.Set();  // never leave a waiter behind
  // Join takes no time limit, so a waiter still blocked here would hang the test; hence the second
  // Set above.
  first.Join();
  second.Join();
}

}  // namespace
