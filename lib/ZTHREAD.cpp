// Detached and joinable threads.
#include "ZTHREAD.h"

#include <errno.h>

#include <atomic>

#include "ZLOG.h"

namespace {

// Lives in the constructor's frame; shared with the new thread until it
// clears pending, its last touch.
struct StartBlock {
  HANDLE handle;
  std::atomic<bool> pending;
  void *argument;
  ZThreadRoutine routine;
};

void StartThread(ZThreadRoutine routine, void *argument, unsigned stackSize) {
  if (_beginthread(routine, stackSize, argument) == (uintptr_t)-1L)
    gLog->Fatal("Could not create thread: %d\n", errno);
}

void StartStub(void *blockAddress) {
  StartBlock *block = static_cast<StartBlock *>(blockAddress);
  ZThreadRoutine routine = block->routine;
  void *argument = block->argument;
  HANDLE self = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    self = INVALID_HANDLE_VALUE;
  block->handle = self;
  block->pending.store(false);
  routine(argument);
}

}  // namespace

void ZStartThread(ZThreadRoutine routine, void *argument, unsigned stackSize) {
  StartThread(routine, argument, stackSize);
}

ZThread::ZThread(ZThreadRoutine routine, void *argument, unsigned stackSize) {
  StartBlock block;
  block.handle = INVALID_HANDLE_VALUE;
  block.pending.store(true);
  block.argument = argument;
  block.routine = routine;
  StartThread(StartStub, &block, stackSize);
  while (block.pending.load()) Sleep(5);
  handle_ = block.handle;
}

ZThread::~ZThread() {
  if (handle_ != INVALID_HANDLE_VALUE) ZAssert(CloseHandle(handle_) != FALSE, "ZTHREAD", __LINE__);
}

// Without a handle there is nothing to wait on (on Windows the invalid value is
// the process itself, a wait that never ends): a broken invariant.
void ZThread::Join() {
  ZAssert(handle_ != INVALID_HANDLE_VALUE, "ZTHREAD", __LINE__);
  ZAssert(WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0, "ZTHREAD", __LINE__);
}
