#include "tcpfeed.h"

#include "sockpeer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

TcpFeed::TcpFeed() {
  WSADATA data;
  if (WSAStartup(0x0101, &data) != 0) abort();
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    fprintf(stderr, "fuzz feed: no loopback listener (%d)\n", WSAGetLastError());
    abort();
  }
  port_ = ntohs(a.sin_port);
}

std::unique_ptr<ZSocket> TcpFeed::Connect(const uint8_t *data, size_t size) {
  // Other programs of the machine may hold the ephemeral ports for a moment.
  for (int attempt = 0; (client_ = sockpeer::Connect(port_)) < 0; ++attempt) {
    if (attempt == 1000) {
      perror("fuzz feed: no connection to the loopback listener");
      abort();
    }
    Sleep(10);
  }
  // A connect cut short by a signal (the fuzzer's timer) goes on by itself
  // and waits in the backlog with no input, ahead of this one: accept up to
  // this client's own connection, or the bytes of one input meet another's.
  int port = sockpeer::LocalPort(client_);
  SOCKET s;
  for (;;) {
    sockaddr_in peer{};
    int len = sizeof peer;
    s = accept(listener_, reinterpret_cast<sockaddr *>(&peer), &len);
    if (s == INVALID_SOCKET) abort();
    if (ntohs(peer.sin_port) == port) break;
    closesocket(s);
  }
  // The input is small (libFuzzer's -max_len): it fits the connection's buffers.
  if (size && !sockpeer::Send(client_, std::string(reinterpret_cast<const char *>(data), size))) abort();
  sockpeer::EndSending(client_);
  return std::make_unique<ZSocket>(s);
}

void TcpFeed::Finish() {
  // A reset, before the ZSocket closes its end: neither end then waits in
  // TIME_WAIT, which millions of connections would fill the ports with.
  sockpeer::Reset(client_);
  client_ = -1;
}

void CheckTerminated(const char *text, size_t size) {
  if (!memchr(text, '\0', size)) abort();
}

void CheckReadAhead(ZSocket &socket, size_t inputSize) {
  char ahead[ZSOCKET_BUFFER_SIZE];
  int length = socket.TakeReadAhead(ahead, sizeof ahead);
  if (length < 0 || static_cast<size_t>(length) > inputSize) abort();
}
