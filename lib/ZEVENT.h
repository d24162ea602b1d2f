// A manual-reset event with a copy of its state that the owner can read.
#ifndef ZEVENT_H
#define ZEVENT_H

#include <atomic>

#include "win32.h"

class ZEvent {
 public:
  ZEvent();  // not set; a failed creation ends the process (ZLog::Fatal)
  ~ZEvent();
  ZEvent(const ZEvent &) = delete;
  ZEvent &operator=(const ZEvent &) = delete;

  void Set();    // signals the event; every waiter is released until Reset
  void Reset();  // back to not signalled
  bool IsSet() const;
  void Wait();                      // without limit
  void WaitFor(DWORD milliseconds);  // until set or the time has passed

 private:
  HANDLE handle_;  // null only after destruction
  std::atomic<bool> state_;
  CRITICAL_SECTION lock_;  // Set, Reset and destruction change flag and event together
};

#endif
