// Where the kernel part of the layer hands over to other areas (internal).
#pragma once

#include "ntlayer/base.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ntl {

// Called once at layer start-up in every layer process, after the handle
// table of the parent has been taken over: starts the process broker that
// answers OpenProcess and DuplicateHandle from other layer processes.
// It runs before the program's static objects are built: it must use no
// namespace-scope object with a dynamic initializer (function-local statics
// are fine).
void broker_start();
// Answers the requests in data (the broker's 24-byte form, one after the
// other) as the broker answers a caller of that uid and gid on the connected
// socket fd, until one ends the conversation; the number answered. The fuzz
// harness's entry to the broker's parser.
size_t broker_answer_bytes(int fd, uid_t uid, gid_t gid, const uint8_t *data, size_t size);

// DuplicateHandle when the source process is another process (a handle that
// OpenProcess returned): the broker takes the handle out of that process.
BOOL broker_duplicate(HANDLE source_process, HANDLE source_handle, HANDLE *target_handle,
                      DWORD access, BOOL inherit, DWORD options);

}  // namespace ntl
