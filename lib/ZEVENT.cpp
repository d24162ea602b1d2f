// A manual-reset event with a readable state.
#include "ZEVENT.h"

#include "ZLOG.h"

ZEvent::ZEvent() : handle_(NULL), state_(false) {
  InitializeCriticalSection(&lock_);
  handle_ = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (handle_ == NULL) gLog->Fatal("Could not create Event, err=%lu.\n", GetLastError());
}

ZEvent::~ZEvent() {
  EnterCriticalSection(&lock_);
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  ZAssert(CloseHandle(handle_) != FALSE, "ZEVENT", __LINE__);
  handle_ = NULL;
  LeaveCriticalSection(&lock_);
  DeleteCriticalSection(&lock_);
}

void ZEvent::Set() {
  EnterCriticalSection(&lock_);
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  ZAssert(SetEvent(handle_) != FALSE, "ZEVENT", __LINE__);
  state_.store(true);
  LeaveCriticalSection(&lock_);
}

void ZEvent::Reset() {
  EnterCriticalSection(&lock_);
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  ZAssert(ResetEvent(handle_) != FALSE, "ZEVENT", __LINE__);
  state_.store(false);
  LeaveCriticalSection(&lock_);
}

// Reads the atomic copy without taking the lock, so it does not wait behind Set or Reset. Set
// signals the event before it stores the flag, so a thread just released by Wait may for a moment
// still read false.
bool ZEvent::IsSet() const {
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  return state_.load();
}

void ZEvent::Wait() {
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  ZAssert(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "ZEVENT", __LINE__);
}

// The result of the wait is dropped, so a time-out and a signal look the same to the caller; IsSet
// tells them apart afterwards.
void ZEvent::WaitFor(DWORD milliseconds) {
  ZAssert(handle_ != NULL, "ZEVENT", __LINE__);
  WaitForSingleObject(handle_, milliseconds);
}
