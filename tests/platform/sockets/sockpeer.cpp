/*
 * Loopback TCP clients and listeners on Linux, together with the io primitives that the shared
 * Send, Recv and RecvUrgent loops call. Sockets travel as plain int descriptors which the caller
 * owns and gives back through Close or Reset; a function that fails to set one up closes it before
 * it returns -1. Where a wait can repeat, the time-out becomes one steady_clock deadline, so
 * further rounds do not extend it.
 */
#include "sockpeer.h"
#include "sockpeer_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sockpeer {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Clamped at 0 because poll takes a negative time-out as "wait for ever". A deadline 5 ms in the
// past gives 0, so poll still looks once without waiting.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

namespace io {

bool Wait(int fd, Deadline deadline, bool urgent) {
  // poll also reports errors and hang-ups unasked, so a true result means that recv has an answer,
  // not that bytes are there.
  pollfd p{fd, static_cast<short>(urgent ? POLLPRI : POLLIN), 0};
  return poll(&p, 1, MsLeft(deadline)) == 1;
}

int SendSome(int fd, const char *bytes, size_t n, bool urgent) {
  // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE and end the test
  // process.
  return static_cast<int>(send(fd, bytes, n, (urgent ? MSG_OOB : 0) | MSG_NOSIGNAL));
}

int RecvSome(int fd, char *bytes, size_t n, bool urgent) {
  return static_cast<int>(recv(fd, bytes, n, urgent ? MSG_OOB : 0));
}

// Reads errno, so it must directly follow the call that failed.
bool Interrupted() { return errno == EINTR; }

void PauseBriefly() { usleep(1000); }

}  // namespace io

int Connect6(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Connect6From(int port, const char *from, const char *to) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 local{}, a{};
  local.sin6_family = a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  // The local port stays 0: bind fixes only the source address and the system picks the port.
  if (inet_pton(AF_INET6, from, &local.sin6_addr) != 1 || inet_pton(AF_INET6, to, &a.sin6_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Listen6(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets bind succeed while old connections of this port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFrom(int port, const char *from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An entry is pending while its descriptor is valid and done is false; it settles either by
// becoming -1 or by being marked done. Entries keep their index throughout.
std::vector<int> ConnectAll(int port, int n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  std::vector<bool> done(fds.size(), false);
  sockaddr_in a = Loopback(port);
  for (int &fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // EINPROGRESS is the normal answer of a non-blocking connect, whose handshake goes on in the
    // background.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
    }
  }
  for (;;) {
    std::vector<pollfd> waiting;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0 && !done[i]) waiting.push_back(pollfd{fds[i], POLLOUT, 0});
    if (waiting.empty() || poll(waiting.data(), waiting.size(), MsLeft(deadline)) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || done[i]) continue;
      pollfd p{fds[i], POLLOUT, 0};
      if (poll(&p, 1, 0) != 1) continue;
      int error = 0;
      socklen_t len = sizeof error;
      // A failed connect makes the socket writable too; only SO_ERROR tells the outcomes apart, 0
      // meaning connected.
      getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) & ~O_NONBLOCK);
      done[i] = true;
    }
  }
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i] >= 0 && !done[i]) {
      close(fds[i]);
      fds[i] = -1;
    }
  return fds;
}

int Listen(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener, milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  // An accepted socket does not take over close-on-exec from its listener, so the flag is asked
  // for again.
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool AtMark(int fd) {
  int mark = 0;
  return ioctl(fd, SIOCATMARK, &mark) == 0 && mark == 1;
}

void EndSending(int fd) { shutdown(fd, SHUT_WR); }

void Reset(int fd) {
  // Lingering for zero seconds makes close drop the connection with a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

int LocalPort(int fd) {
  // Serves IPv6 sockets as well: the address is cut to this size, but the port lies at the same
  // offset in both layouts.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace sockpeer
