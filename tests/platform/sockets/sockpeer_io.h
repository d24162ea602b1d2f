// What the socket peer's stream operations (sockpeer_stream.cpp) need of the
// system's sockets, given once for Linux (sockpeer.cpp) and once for Windows
// (sockpeer_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>

namespace sockpeer::io {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the socket can be read (urgent: has urgent data); false on time-out.
bool Wait(int fd, Deadline deadline, bool urgent);
// One send or recv call (urgent: as urgent data); its result.
int SendSome(int fd, const char *bytes, size_t n, bool urgent);
int RecvSome(int fd, char *bytes, size_t n, bool urgent);
// The last call was interrupted by a signal and is to be repeated.
bool Interrupted();
// A millisecond's pause, while an announced urgent byte is on its way.
void PauseBriefly();

}  // namespace sockpeer::io
