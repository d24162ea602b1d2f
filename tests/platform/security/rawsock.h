// Plain Unix-socket helpers of the broker tests (kept apart from win32.h,
// whose Windows Sockets names clash with the Linux ones).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace rawsock {

// Binds and listens on the broker name of `pid` (a squatter); -1 on failure.
int Squat(pid_t pid);
// Connects to the broker of `pid`, answers awaited for at most 5 s; -1 on failure.
int Connect(pid_t pid);
int Accept(int listener);
bool Send(int fd, const std::vector<uint8_t> &bytes);
// Sends bytes carrying one descriptor.
bool SendWithDescriptor(int fd, const std::vector<uint8_t> &bytes, int passed);
// Reads exactly n bytes; false on end, error or time-out.
bool Receive(int fd, void *buf, size_t n);
// Reads until the peer closes or resets (true), or an error or time-out (false).
bool ClosedByPeer(int fd);
bool Pair(int fds[2]);
void Close(int fd);

}  // namespace rawsock
