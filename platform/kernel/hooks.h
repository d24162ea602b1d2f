// Where the kernel part of the layer hands over to other areas (internal).
#pragma once

#include "ntlayer/base.h"

namespace ntl {

// Called once at layer start-up in every layer process, after the handle
// table of the parent has been taken over: starts the process broker that
// answers OpenProcess and DuplicateHandle from other layer processes.
// It runs before the program's static objects are built: it must use no
// namespace-scope object with a dynamic initializer (function-local statics
// are fine).
void broker_start();

// DuplicateHandle when the source process is another process (a handle that
// OpenProcess returned): the broker takes the handle out of that process.
BOOL broker_duplicate(HANDLE source_process, HANDLE source_handle, HANDLE *target_handle,
                      DWORD access, BOOL inherit, DWORD options);

}  // namespace ntl
