// The far end of the socket tests' connections in the windows build: the
// same client and listener on the real Windows Sockets (WSAStartup is the
// test's, as for the ZSocket under test).
#include "sockpeer.h"

#include <windows.h>

#include <algorithm>

namespace sockpeer {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

// Waits until the socket is readable (or, urgent, has urgent data); false on time-out.
bool Ready(int fd, std::chrono::steady_clock::time_point deadline, bool urgent = false) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  long ms = left.count() < 0 ? 0 : static_cast<long>(left.count());
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(fd), &set);
  timeval t{ms / 1000, (ms % 1000) * 1000};
  return select(0, urgent ? nullptr : &set, nullptr, urgent ? &set : nullptr, &t) == 1;
}

}  // namespace

int Connect(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

std::vector<int> ConnectAll(int port, int n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  sockaddr_in a = Loopback(port);
  for (int &fd : fds) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(s);
      continue;
    }
    fd = static_cast<int>(s);
  }
  std::vector<bool> done(fds.size(), false);
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0 && !done[i]) {
        FD_SET(S(fds[i]), &writable);
        FD_SET(S(fds[i]), &failed);
      }
    if (writable.fd_count == 0) break;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    long ms = left.count() < 0 ? 0 : static_cast<long>(left.count());
    timeval t{ms / 1000, (ms % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &t) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || done[i]) continue;
      if (FD_ISSET(S(fds[i]), &failed)) {
        closesocket(S(fds[i]));
        fds[i] = -1;
      } else if (FD_ISSET(S(fds[i]), &writable)) {
        u_long off = 0;
        ioctlsocket(S(fds[i]), FIONBIO, &off);
        done[i] = true;
      }
    }
  }
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i] >= 0 && !done[i]) {
      closesocket(S(fds[i]));
      fds[i] = -1;
    }
  return fds;
}

int Listen(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

int Accept(int listener, milliseconds timeout) {
  if (!Ready(listener, std::chrono::steady_clock::now() + timeout)) return -1;
  SOCKET s = accept(S(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool Send(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = send(S(fd), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SendUrgent(int fd, char byte) { return send(S(fd), &byte, 1, MSG_OOB) == 1; }

std::string Recv(int fd, size_t n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!Ready(fd, deadline)) break;
    int got = recv(S(fd), buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string RecvToEnd(int fd, bool *ended, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[4096];
  *ended = false;
  for (;;) {
    if (!Ready(fd, deadline)) return out;
    int got = recv(S(fd), buf, sizeof buf, 0);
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
    if (!Ready(fd, deadline, true)) return -1;
    unsigned char c;
    if (recv(S(fd), reinterpret_cast<char *>(&c), 1, MSG_OOB) == 1) return c;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    Sleep(1);  // announced, not yet arrived
  }
}

// Winsock's SIOCATMARK tells whether no urgent data is waiting, which is the
// nearest it has to "the next byte is the mark".
bool AtMark(int fd) {
  u_long none = 0;
  return ioctlsocket(S(fd), SIOCATMARK, &none) == 0 && none == 0;
}

void EndSending(int fd) { shutdown(S(fd), 1); }  // SD_SEND

void Reset(int fd) {
  linger l{1, 0};
  setsockopt(S(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
  closesocket(S(fd));
}

void Close(int fd) {
  if (fd >= 0) closesocket(S(fd));
}

int LocalPort(int fd) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(S(fd), reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace sockpeer
