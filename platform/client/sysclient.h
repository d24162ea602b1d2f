// The layer's connection to the system process (internal). Requests travel
// over pooled connections, one request at a time on each, so that a slow
// call of one thread holds up no other thread of the process.
#pragma once

#include "ntlayer/base.h"

#include <cstdint>
#include <string>

namespace ntl::client {

// Sends one request and waits for its reply. Returns the system process's
// Win32 result, RPC_S_SERVER_UNAVAILABLE when it is not running, or
// RPC_S_CALL_FAILED when the connection broke during the call. The request
// buffer is wiped after sending (it may carry a password).
DWORD call(uint32_t op, std::string &request, std::string *reply);

// Whether the system process of this root takes connections: an idle one
// of the pool, or a connect alone. No request goes and none is waited for.
bool running();

// A handle of the system process's is about to be made (counted before the
// call that makes it, so that the connection it lives with stays), and one
// has gone or was not made after all. While none is held and no call runs,
// the process keeps no connection.
void handle_opening();
void handle_gone();

// What to tell an administrator when the system process is not running:
// systemd's start of the package's unit where that unit serves this root,
// else the system process's own start.
std::string start_hint();
// The same for a root, knowing whether the installed unit serves it.
std::string start_hint(const std::string &root, bool unit_serves_root);

}  // namespace ntl::client
