// The socket peer's stream operations, the same on both systems.
#include "sockpeer.h"
#include "sockpeer_io.h"

#include <algorithm>

namespace sockpeer {

using std::chrono::steady_clock;

bool Send(int fd, const std::string &bytes) {
  size_t done = 0;
  // One call may take only part of the block: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left.
  while (done < bytes.size()) {
    int n = io::SendSome(fd, bytes.data() + done, bytes.size() - done, false);
    if (n < 0 && io::Interrupted()) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendUrgent(int fd, char byte) { return io::SendSome(fd, &byte, 1, true) == 1; }

std::string Recv(int fd, size_t n, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!io::Wait(fd, deadline, false)) break;
    // The limit leaves bytes beyond n in the socket for the next read.
    int got = io::RecvSome(fd, buf, std::min(sizeof buf, n - out.size()), false);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string RecvToEnd(int fd, bool *ended, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  *ended = false;
  for (;;) {
    if (!io::Wait(fd, deadline, false)) return out;
    int got = io::RecvSome(fd, buf, sizeof buf, false);
    if (got < 0 && io::Interrupted()) continue;
    // Both an orderly end (0) and an error such as a reset count as ended; only the time-out
    // leaves *ended false.
    if (got <= 0) {
      *ended = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(got));
  }
}

int RecvUrgent(int fd, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (!io::Wait(fd, deadline, true)) return -1;
    char c;
    // The cast keeps byte values apart from the -1 of a time-out: 0x80 comes back as 128, not as a
    // negative number.
    if (io::RecvSome(fd, &c, 1, true) == 1) return static_cast<unsigned char>(c);
    if (steady_clock::now() >= deadline) return -1;
    io::PauseBriefly();  // announced, not yet arrived
  }
}

}  // namespace sockpeer
