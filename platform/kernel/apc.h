// Asynchronous procedure calls of the layer's threads (internal): a routine
// queued to a thread runs on that thread at its next alertable wait
// (SleepEx with bAlertable), as on Windows.
#pragma once

#include "ntlayer/base.h"

namespace ntl {

using ApcRoutine = void (*)(void *argument);

// Makes the calling thread's queue, so that routines can be queued to it
// from now on (the queue goes when the thread ends).
void apc_prepare();
// Queues routine(argument) to the thread; false when that thread has no queue.
bool queue_apc(DWORD thread_id, ApcRoutine routine, void *argument);

}  // namespace ntl
