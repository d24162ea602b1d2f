/*
 * Lets a test speak to a broker socket directly, or stand in for one, without going through the
 * Win32 calls. Squat and Connect build the same per-pid address, one to listen on it and the other
 * to reach it. The remaining helpers work on the plain descriptors these return, and the caller
 * closes them. Failures come back as -1 or false, never as an exception.
 */
#include "rawsock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace rawsock {

namespace {

socklen_t Address(pid_t pid, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string name = "ntlayer-broker-" + std::to_string(pid);
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace: no
  // file is created, and the name vanishes with its socket.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must end with the name, as trailing zeros would count as part of it. Pid 42 gives
  // 17 characters, so 2 + 1 + 17 = 20.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

int Squat(pid_t pid) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  socklen_t len = Address(pid, addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Connect(pid_t pid) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr;
  socklen_t len = Address(pid, addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool Send(int fd, const std::vector<uint8_t> &b) {
  // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
  // would end the test.
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool SendWithDescriptor(int fd, const std::vector<uint8_t> &b, int passed) {
  iovec iov{const_cast<uint8_t *>(b.data()), b.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bool Receive(int fd, void *buf, size_t n) { return recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n); }

bool ClosedByPeer(int fd) {
  char buf[256];
  for (;;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    // Unread bytes make the close a reset.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

bool Pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

void Close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace rawsock
