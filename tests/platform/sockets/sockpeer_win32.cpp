// The far end of the socket tests' connections in the windows build: the
// same client and listener on the real Windows Sockets (WSAStartup is the
// test's, as for the ZSocket under test).
#include "sockpeer.h"
#include "sockpeer_io.h"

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

// The shared interface carries handles as int; converting back turns -1 into INVALID_SOCKET.
SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

// Waits until the socket is readable (or, urgent, has urgent data); false on time-out.
bool Ready(int fd, std::chrono::steady_clock::time_point deadline, bool urgent = false) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  // A passed deadline becomes 0, which makes select look once and return.
  long ms = left.count() < 0 ? 0 : static_cast<long>(left.count());
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(fd), &set);
  // select wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval t{ms / 1000, (ms % 1000) * 1000};
  // Winsock ignores the first argument. Urgent data is reported through the third set, the one for
  // exceptions, so the same set is passed in one place or the other.
  return select(0, urgent ? nullptr : &set, nullptr, urgent ? &set : nullptr, &t) == 1;
}

}  // namespace

namespace io {

bool Wait(int fd, Deadline deadline, bool urgent) { return Ready(fd, deadline, urgent); }

int SendSome(int fd, const char *bytes, size_t n, bool urgent) {
  return send(S(fd), bytes, static_cast<int>(n), urgent ? MSG_OOB : 0);
}

int RecvSome(int fd, char *bytes, size_t n, bool urgent) {
  return recv(S(fd), bytes, static_cast<int>(n), urgent ? MSG_OOB : 0);
}

bool Interrupted() { return false; }  // no signals interrupt Windows Sockets

void PauseBriefly() { Sleep(1); }

}  // namespace io

int Connect(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

// Starts all the connects without blocking, then waits for them together against one deadline. As
// long as an entry is valid and not done it is pending; failures and time-outs turn it into -1 at
// its own index.
std::vector<int> ConnectAll(int port, int n, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<int> fds(static_cast<size_t>(n), -1);
  sockaddr_in a = Loopback(port);
  for (int &fd : fds) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    // WSAEWOULDBLOCK is how Winsock says that a non-blocking connect is under way. After any other
    // error the entry simply keeps its initial -1.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(s);
      continue;
    }
    fd = static_cast<int>(s);
  }
  std::vector<bool> done(fds.size(), false);
  for (;;) {
    // select overwrites its sets with the results, so they are rebuilt from the pending entries in
    // each round.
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
      // Winsock reports a failed connect in the exception set and a successful one in the write
      // set, so no SO_ERROR query is needed to tell them apart.
      if (FD_ISSET(S(fds[i]), &failed)) {
        closesocket(S(fds[i]));
        fds[i] = -1;
      } else if (FD_ISSET(S(fds[i]), &writable)) {
        u_long off = 0;
        // Callers get blocking sockets, so the mode set for the connect is undone.
        ioctlsocket(S(fds[i]), FIONBIO, &off);
        done[i] = true;
      }
    }
  }
  // What is still pending here ran out of time.
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i] >= 0 && !done[i]) {
      closesocket(S(fds[i]));
      fds[i] = -1;
    }
  return fds;
}

int Listen(int port, int backlog) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  // SO_REUSEADDR is not set, unlike on Linux: under Windows it would let a second socket bind a
  // port that is in use.
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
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

// Winsock's SIOCATMARK tells whether no urgent data is waiting, which is the
// nearest it has to "the next byte is the mark".
bool AtMark(int fd) {
  u_long none = 0;
  // The result of the call is checked first, because none starts at 0 and a failed call would
  // otherwise read as being at the mark.
  return ioctlsocket(S(fd), SIOCATMARK, &none) == 0 && none == 0;
}

void EndSending(int fd) { shutdown(S(fd), 1); }  // SD_SEND

void Reset(int fd) {
  // Lingering switched on with zero seconds turns the close into a reset.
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
