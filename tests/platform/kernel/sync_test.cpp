// Threads, events, waits and critical sections.
#include "win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

TEST(Events, ManualResetStaysSignalledUntilReset) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(SetEvent(e));  // setting a set event changes nothing
  // Waiting does not use up a manual-reset event, so the wait without a time limit after this one
  // returns at once; if the first wait had consumed the signal, the second would hang.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CloseHandle(e));
}

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  // The 10-second limit lets a waiter end uncounted when its signal is lost, so a failure shows in
  // the count and join still returns.
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++released;
    });
  // Each round waits for the count before it sets the event again. Setting an auto-reset event
  // that is still signalled adds nothing, so four sets in quick succession could release fewer
  // than four waiters.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return released.load() >= i; }));
    EXPECT_EQ(released.load(), i);  // the signal was used up by the one it released
  }
  for (auto &t : waiters) t.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CloseHandle(e));
}

TEST(Events, InitialStateAndTimeout) {
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  // The initial signal satisfies this wait and is consumed by it, which is why the 60 ms wait
  // below has to run into its timeout.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  // The bound is 50 and not 60 because the tick count moves in coarse steps and may show slightly
  // less than the time waited.
  EXPECT_GE(GetTickCount() - start, 50u);
  CloseHandle(e);
}

TEST(Threads, BeginThreadRunsAndItsHandleClosesWhenItEnds) {
  // Static storage keeps the address handed to the thread valid however long the thread runs, and
  // lets the captureless lambda below read it. It is set to 0 here because a repeated run in the
  // same process would still find 1.
  static std::atomic<int> ran;
  ran = 0;
  uintptr_t h = _beginthread([](void *arg) { *static_cast<std::atomic<int> *>(arg) = 1; }, 0, &ran);
  ASSERT_NE(h, static_cast<uintptr_t>(-1));
  ASSERT_TRUE(testsupport::WaitUntil([] { return ran.load() == 1; }));
  // Once the thread has ended the runtime has closed the handle itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // Only the call's failure matters, as it shows that the handle is no longer open; the flags
    // are not looked at.
    DWORD flags;
    return !GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags);
  }));
}

TEST(Threads, BeginThreadFailureGivesMinusOneAndErrno) {
  // Cleared first, so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(_beginthread(nullptr, 0, nullptr), static_cast<uintptr_t>(-1));
  EXPECT_EQ(errno, EINVAL);
}

TEST(Threads, CreateThreadIsWaitableWithItsExitCode) {
  // The thread blocks on this event until the test sets it, so the checks for STILL_ACTIVE and for
  // the 20 ms timeout do not depend on timing.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 42;
  }, go, 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(h);
  // Closed only after the wait on the thread has succeeded, since the thread itself waits on this
  // handle.
  CloseHandle(go);
}

// A thread that has ended before anyone waits for it is signalled at once,
// to every later wait.
TEST(Threads, AThreadThatEndedBeforeTheWaitIsSignalled) {
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 5; }, nullptr, 0, nullptr);
  ASSERT_NE(h, nullptr);
  DWORD code = STILL_ACTIVE;
  // Polling the exit code instead of waiting makes sure that the first wait on the handle comes
  // after the thread has ended.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return GetExitCodeThread(h, &code) && code != STILL_ACTIVE; }));
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST(Threads, ExitThreadEndsWithItsCode) {
  HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    // ExitThread does not return, so the lambda needs no return statement although its type is
    // DWORD.
    ExitThread(7);
  }, nullptr, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(h);
}

TEST(Threads, LastErrorIsPerThread) {
  SetLastError(1234);
  // The new thread must start with 0 instead of inheriting 1234, and the 5 it stores must not
  // reach the thread that made it.
  std::thread t([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  });
  t.join();
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(CriticalSections, AreRecursiveAndExclude) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the owner may enter again
  std::atomic<bool> other_entered{false};
  std::thread t([&] {
    EnterCriticalSection(&cs);
    other_entered = true;
    LeaveCriticalSection(&cs);
  });
  LeaveCriticalSection(&cs);
  // Gives the other thread time to reach its EnterCriticalSection. Two enters and one leave keep
  // the section owned, so it must still be blocked there.
  Sleep(20);
  EXPECT_FALSE(other_entered.load());  // still held once
  LeaveCriticalSection(&cs);
  // Joining first makes sure that the other thread has left the section before it is deleted.
  t.join();
  EXPECT_TRUE(other_entered.load());
  DeleteCriticalSection(&cs);
}

TEST(Time, TickCountAdvancesWithSleep) {
  DWORD a = GetTickCount();
  Sleep(30);
  DWORD b = GetTickCount();
  EXPECT_GE(b - a, 25u);  // an unsigned difference holds across the 32-bit wrap too
  // A tick count that ran backwards would give a huge unsigned difference and fail here.
  EXPECT_LT(b - a, 5000u);
}

}  // namespace
