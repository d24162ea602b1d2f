// The bytes of one fuzz input arrive at a ZSocket the way a client's would:
// over a real loopback connection whose client end sends them and then ends
// its sending side.
#pragma once

#include "ZSOCKET.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Checks of what a parser read from the feed; each aborts when it fails.
// The text ends within its buffer of size bytes.
void CheckTerminated(const char *text, size_t size);
// What is left in the socket's read buffer is no more than the input held.
void CheckReadAhead(ZSocket &socket, size_t inputSize);

class TcpFeed {
 public:
  // Listens once on a free loopback port.
  TcpFeed();
  // A connection whose peer has sent data and ended; the ZSocket reads it.
  std::unique_ptr<ZSocket> Connect(const uint8_t *data, size_t size);
  // Ends the client's end of the last connection, once the ZSocket has read
  // to the end and before it goes.
  void Finish();

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  int client_ = -1;
};
