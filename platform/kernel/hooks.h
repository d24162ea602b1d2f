// Where the kernel part of the layer hands over to other areas (internal).
#pragma once

#include "ntlayer/base.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// CreateFileA of CONIN$ or CONOUT$: a handle on the process's console, which
// the process hosts unless it is attached to another one's (console area).
HANDLE console_open(bool input, bool inheritable);

// What a child being created gets of the console.
struct ConsoleChild {
  bool new_session = false;  // it starts a session of its own
  int ctty = -1;             // its standard descriptor to take as controlling terminal
  int guard = -1;            // where it writes its pid (its session) before it runs
};
// Before the fork: a new console for CREATE_NEW_CONSOLE, else an attachment
// to this process's console when a standard handle is a console handle; the
// child's environment is fixed to match. An attached child registers its
// session with the console's guard (unless the logon session ends it),
// which hangs it up when the host ends,
// before it runs anything.
ConsoleChild console_prepare_child(const HANDLE std_handles[3], DWORD flags, std::vector<std::string> &env);

}  // namespace ntl
