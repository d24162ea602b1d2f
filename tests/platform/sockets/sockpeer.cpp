#include "sockpeer.h"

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

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> ConnectAll(int port, int n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  std::vector<bool> done(fds.size(), false);
  sockaddr_in a = Loopback(port);
  for (int &fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener, milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool Send(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendUrgent(int fd, char byte) { return send(fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1; }

std::string Recv(int fd, size_t n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) break;
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string RecvToEnd(int fd, bool *ended, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  *ended = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) return out;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *ended = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(got));
  }
}

int RecvUrgent(int fd, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLPRI, 0};
    if (poll(&p, 1, MsLeft(deadline)) != 1) return -1;
    unsigned char c;
    if (recv(fd, &c, 1, MSG_OOB) == 1) return c;
    if (MsLeft(deadline) == 0) return -1;
    usleep(1000);  // announced, not yet arrived
  }
}

bool AtMark(int fd) {
  int mark = 0;
  return ioctl(fd, SIOCATMARK, &mark) == 0 && mark == 1;
}

void EndSending(int fd) { shutdown(fd, SHUT_WR); }

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace sockpeer
