// Detached and joinable threads, started through the runtime's thread start.
#ifndef ZTHREAD_H
#define ZTHREAD_H

#include "win32.h"

// A thread routine takes the caller's untyped argument and returns nothing.
typedef void (*ZThreadRoutine)(void *argument);

// Starts a detached thread running routine(argument); stackSize 0 is the
// platform default. A thread that cannot be started ends the process
// (ZLog::Fatal, "Could not create thread: %d\n").
void ZStartThread(ZThreadRoutine routine, void *argument, unsigned stackSize);

// A thread its creator waits for. The constructor returns once the new thread
// holds a real handle of itself; the creator joins, then destroys the object.
class ZThread {
 public:
  ZThread(ZThreadRoutine routine, void *argument, unsigned stackSize);
  ~ZThread();  // closes the handle; neither waits for nor stops the thread
  ZThread(const ZThread &) = delete;
  ZThread &operator=(const ZThread &) = delete;

  // Waits without limit until the thread has ended.
  void Join();

 private:
  HANDLE handle_;  // INVALID_HANDLE_VALUE when the thread could not copy it
};

#endif
