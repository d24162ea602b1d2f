// The far end of a connection in the socket tests: a plain BSD socket client
// or listener on loopback, so that the layer is checked against the real
// system's TCP, not against itself. Plain types only: a test that includes
// win32.h includes this too.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sockpeer {

using std::chrono::milliseconds;

// A client connected to 127.0.0.1:port, or -1.
int Connect(int port);
// The same from another loopback address (127.0.0.2 ...), a source of its own.
int ConnectFrom(int port, const char *from);
// A client connected to [::1]:port, or -1 (Linux only).
int Connect6(int port);
// A client bound to the IPv6 address from, connected to [to]:port, or -1
// (Linux only).
int Connect6From(int port, const char *from, const char *to);
// A listener on [::1]:port, or -1 (Linux only).
int Listen6(int port);
// n clients whose connections to 127.0.0.1:port are all started at once; an
// entry is -1 when its handshake did not complete within the time-out. The
// others are blocking sockets again.
std::vector<int> ConnectAll(int port, int n, milliseconds timeout);
// A listener on 127.0.0.1:port with the backlog, or -1; Accept waits at
// most timeout (-1 then).
int Listen(int port, int backlog);
inline int Listen(int port) { return Listen(port, 16); }
int Accept(int listener, milliseconds timeout = std::chrono::seconds(10));

bool Send(int fd, const std::string &bytes);
// One byte as urgent data.
bool SendUrgent(int fd, char byte);
// Exactly n bytes, or fewer when the stream ends or the time runs out.
std::string Recv(int fd, size_t n, milliseconds timeout = std::chrono::seconds(10));
// Everything until the peer ends the stream; ended tells whether it did in time.
std::string RecvToEnd(int fd, bool *ended, milliseconds timeout = std::chrono::seconds(10));
// Waits until an urgent byte can be read and reads it; -1 on time-out.
int RecvUrgent(int fd, milliseconds timeout = std::chrono::seconds(10));
// True when the next byte to read is the urgent mark.
bool AtMark(int fd);
// Ends the sending side (the peer reads the end of the stream).
void EndSending(int fd);
// Closes with a reset instead of an orderly end.
void Reset(int fd);
void Close(int fd);
// The local port of a socket.
int LocalPort(int fd);

}  // namespace sockpeer
