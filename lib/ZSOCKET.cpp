// Module ZSOCKET: connected TCP streams and the TCP service listener.
#include "ZSOCKET.h"

#include <string.h>

#include <new>

#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZTHREAD.h"

namespace {

const char kModule[] = "ZSOCKET";
const WORD kVersion = 0x0202;  // Windows Sockets 2.2: IPv6 and getnameinfo
const int kLargestBacklog = 0x7FFFFFFF;

// What the accept loop hands to a connection's thread.
struct ConnectionRecord {
  ZTcpService *listener;
  ZSocket *connection;
};

void RunConnection(void *argument) {
  ConnectionRecord *record = static_cast<ConnectionRecord *>(argument);
  ZTcpService *listener = record->listener;
  ZSocket *connection = record->connection;
  delete record;
  listener->HandleConnection(*connection);
  delete connection;
}

// Failures of accept that concern one pending connection (it was reset or
// aborted before we took it) or a passing shortage of descriptors or
// buffers. They must not end a server that holds other sessions.
bool IsPassingAcceptError(int error) {
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// A connect that may take only so long: the watcher closes the socket when
// the time is up, which releases the blocked connect.
struct ConnectWatch {
  SOCKET socket;
  DWORD timeout;
  ZEvent done;  // the connect has returned
  bool closed;  // the watcher closed the socket
};

void WatchConnect(void *argument) {
  ConnectWatch *watch = static_cast<ConnectWatch *>(argument);
  watch->done.WaitFor(watch->timeout);
  if (watch->done.IsSet()) return;
  watch->closed = true;
  closesocket(watch->socket);
}

// The size of an address of the family; 0 for another family.
int AddressLength(int family) {
  if (family == AF_INET) return sizeof(struct sockaddr_in);
  if (family == AF_INET6) return sizeof(struct sockaddr_in6);
  return 0;
}

}  // namespace

bool MappedIpv4(const SOCKADDR_STORAGE *address, BYTE ipv4[4]) {
  if (address->ss_family != AF_INET6) return false;
  const BYTE *a = reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr.s6_addr;
  static const BYTE kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a, kPrefix, sizeof kPrefix) != 0) return false;
  memcpy(ipv4, a + 12, 4);
  return true;
}

void AddressText(const SOCKADDR_STORAGE *address, char *text, int size) {
  if (size < 1) return;
  BYTE v4[4];
  if (address->ss_family == AF_INET) {
    memcpy(v4, &reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr, 4);
  } else if (!MappedIpv4(address, v4)) {
    char host[NI_MAXHOST];
    if (address->ss_family == AF_INET6 &&
        getnameinfo(reinterpret_cast<const struct sockaddr *>(address), sizeof(struct sockaddr_in6), host,
                    sizeof host, NULL, 0, NI_NUMERICHOST) == 0) {
      lstrcpynA(text, host, size);
    } else {
      lstrcpynA(text, "?", size);
    }
    return;
  }
  char dotted[16];
  wsprintfA(dotted, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  lstrcpynA(text, dotted, size);
}

ZSocket::ZSocket(SOCKET socket)
    : socket_(socket), count_(0), position_(0), closed_(false), failed_(false), ownsLibrary_(false),
      afterReturn_(false), received_(false), firstBlockCheck_(NULL) {}

ZSocket::ZSocket(const struct sockaddr *address, USHORT port, DWORD timeout)
    : socket_(INVALID_SOCKET), count_(0), position_(0), closed_(false), failed_(false), ownsLibrary_(false),
      afterReturn_(false), received_(false), firstBlockCheck_(NULL) {
  WSADATA data;
  if (WSAStartup(kVersion, &data) != 0) {
    failed_ = true;
    return;
  }
  ownsLibrary_ = true;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    failed_ = true;
    return;
  }
  // The port sits at the same place in both families' addresses. An IPv4
  // client that a dual-stack listener saw mapped is an IPv4 peer again: an
  // IPv6 socket may not reach a mapped address (Windows' are IPv6 only).
  SOCKADDR_STORAGE peer;
  int length = AddressLength(address->sa_family);
  memset(&peer, 0, sizeof peer);
  memcpy(&peer, address, static_cast<size_t>(length ? length : sizeof(struct sockaddr_in)));
  BYTE v4[4];
  if (MappedIpv4(&peer, v4)) {
    memset(&peer, 0, sizeof peer);
    peer.ss_family = AF_INET;
    memcpy(&reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr, v4, 4);
    length = sizeof(struct sockaddr_in);
  }
  reinterpret_cast<struct sockaddr_in *>(&peer)->sin_port = port;
  socket_ = socket(peer.ss_family, SOCK_STREAM, 0);
  if (socket_ == INVALID_SOCKET) {
    failed_ = true;
    return;
  }
  int result;
  if (timeout == INFINITE) {
    result = connect(socket_, reinterpret_cast<struct sockaddr *>(&peer), length);
  } else {
    ConnectWatch watch;
    watch.socket = socket_;
    watch.timeout = timeout;
    watch.closed = false;
    ZThread watcher(WatchConnect, &watch, 0);
    result = connect(socket_, reinterpret_cast<struct sockaddr *>(&peer), length);
    int error = WSAGetLastError();
    watch.done.Set();
    watcher.Join();
    if (watch.closed) {
      socket_ = INVALID_SOCKET;
      failed_ = true;
      WSASetLastError(WSAETIMEDOUT);
      return;
    }
    WSASetLastError(error);
  }
  if (result != 0) {
    int error = WSAGetLastError();
    closesocket(socket_);
    WSASetLastError(error);  // the connect's reason, for the caller
    socket_ = INVALID_SOCKET;
    failed_ = true;
  }
}

ZSocket::~ZSocket() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  if (ownsLibrary_) WSACleanup();
}

bool ZSocket::ReadByte(BYTE *byte) {
  afterReturn_ = false;
  if (closed_ || failed_) return false;
  if (position_ >= count_) {
    int received = recv(socket_, reinterpret_cast<char *>(buffer_), ZSOCKET_BUFFER_SIZE, 0);
    if (received == SOCKET_ERROR) {
      failed_ = true;
      return false;
    }
    if (received == 0) {
      closed_ = true;
      return false;
    }
    if (!PassesFirstBlockCheck(buffer_, received)) return false;
    count_ = received;
    position_ = 0;
    received_.store(true);
  }
  *byte = buffer_[position_++];
  return true;
}

void ZSocket::WipeReadBytes() {
  // Volatile stores: the compiler may not drop them as dead.
  volatile BYTE *bytes = buffer_;
  for (int i = 0; i < ZSOCKET_BUFFER_SIZE; ++i)
    if (i < position_ || i >= count_) bytes[i] = 0;
}

bool ZSocket::ReadLine(char *buffer, int size, bool echo) {
  if (size < 1) return false;
  int length = 0;
  while (length < size) {
    BYTE b;
    if (!ReadByte(&b)) {
      buffer[0] = '\0';
      return false;
    }
    switch (b) {
      case 3:
      case 27:
      case 21:
        if (echo)
          for (int i = 0; i < length; ++i) SendText("\b \b");
        length = 0;
        break;
      case 8:
      case 127:
        if (length > 0) {
          --length;
          if (echo) SendText("\b \b");
        }
        break;
      case 13:
      case 10:
        if (echo) SendText("\r\n");
        buffer[length] = '\0';
        afterReturn_ = b == 13;
        return true;
      default:
        buffer[length++] = static_cast<char>(b);
        if (echo) SendAll(&b, 1);
        break;
    }
  }
  buffer[0] = '\0';
  return false;
}

bool ZSocket::ReadString(char *buffer, int limit) {
  if (limit < 1) return false;
  for (int length = 0; length < limit; ++length) {
    BYTE b;
    if (!ReadByte(&b)) break;
    buffer[length] = static_cast<char>(b);
    if (b == 0) return true;
  }
  buffer[0] = '\0';
  return false;
}

int ZSocket::TakeReadAhead(char *buffer, int size) {
  if (closed_ || failed_ || position_ >= count_) return 0;
  if (afterReturn_ && buffer_[position_] == '\n') ++position_;
  afterReturn_ = false;
  int length = count_ - position_;
  if (length > size) length = size;
  memcpy(buffer, buffer_ + position_, static_cast<size_t>(length));
  position_ += length;
  return length;
}

int ZSocket::Receive(char *buffer, int size) {
  int received = recv(socket_, buffer, size, 0);
  if (received > 0 && !PassesFirstBlockCheck(reinterpret_cast<const BYTE *>(buffer), received)) {
    WSASetLastError(WSAECONNABORTED);
    return SOCKET_ERROR;
  }
  if (received > 0) received_.store(true);
  return received;
}

bool ZSocket::HasReceived() {
  if (received_.load()) return true;
  ULONG waiting = 0;
  return socket_ != INVALID_SOCKET && ioctlsocket(socket_, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool ZSocket::PassesFirstBlockCheck(const BYTE *data, int length) {
  FirstBlockCheck check = firstBlockCheck_;
  firstBlockCheck_ = NULL;
  if (check == NULL || !check(*this, data, length)) return true;
  failed_ = true;
  Abort();
  return false;
}

bool ZSocket::SetReceiveTimeout(DWORD milliseconds) {
  return socket_ != INVALID_SOCKET &&
         setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&milliseconds),
                    sizeof milliseconds) == 0;
}

bool ZSocket::SendBlocks(const void *data, int length, int flags) {
  const char *bytes = static_cast<const char *>(data);
  while (length > 0) {
    int sent = send(socket_, bytes, length, flags);
    if (sent == SOCKET_ERROR) return false;
    bytes += sent;
    length -= sent;
  }
  return true;
}

bool ZSocket::SendAll(const void *data, int length) { return SendBlocks(data, length, 0); }

bool ZSocket::SendUrgent(const void *data, int length) { return SendBlocks(data, length, MSG_OOB); }

bool ZSocket::SendText(const char *text) { return SendAll(text, static_cast<int>(strlen(text))); }

bool ZSocket::SendLine(const char *text) { return SendText(text) && SendText("\r\n"); }

bool ZSocket::SendString(const char *text) { return SendAll(text, static_cast<int>(strlen(text)) + 1); }

void ZSocket::Shutdown(int how) {
  if (socket_ == INVALID_SOCKET) return;
  ZAssert(shutdown(socket_, how) == 0, kModule, __LINE__);
}

void ZSocket::Abort() {
  if (socket_ != INVALID_SOCKET) shutdown(socket_, SD_BOTH);
}

bool ZSocket::PeerAddress(SOCKADDR_STORAGE *address) {
  int length = sizeof *address;
  if (socket_ != INVALID_SOCKET && getpeername(socket_, reinterpret_cast<struct sockaddr *>(address), &length) == 0)
    return true;
  memset(address, 0, sizeof *address);
  return false;
}

ZTcpService::ZTcpService(const char *serviceName, DWORD acceptPause)
    : listenSocket_(INVALID_SOCKET), failed_(false), acceptPause_(acceptPause) {
  WSADATA data;
  if (WSAStartup(kVersion, &data) != 0) {
    gLog->Error("Failed to initialize TCP: %d", WSAGetLastError());
    failed_ = true;
    return;
  }
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    gLog->Error("Incorrect TCP version");
    failed_ = true;
    return;
  }
  struct servent *entry = getservbyname(serviceName, "tcp");
  if (entry == NULL) {
    gLog->Error("Cannot find port number for service: %s; error code = %d", serviceName, WSAGetLastError());
    failed_ = true;
    return;
  }
  // One IPv6 socket for both families (IPv4 clients come mapped), so that
  // one accept loop and its pacing serve them all; an IPv4 socket where the
  // system has no IPv6, or no dual stack.
  SOCKADDR_STORAGE address;
  memset(&address, 0, sizeof address);
  int length = sizeof(struct sockaddr_in6);
  struct sockaddr_in6 *any6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
  any6->sin6_family = AF_INET6;
  any6->sin6_port = static_cast<USHORT>(entry->s_port);  // all zero: in6addr_any
  listenSocket_ = socket(AF_INET6, SOCK_STREAM, 0);
  if (listenSocket_ != INVALID_SOCKET) {
    DWORD v6only = 0;
    if (setsockopt(listenSocket_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&v6only),
                   sizeof v6only) != 0) {
      closesocket(listenSocket_);
      listenSocket_ = INVALID_SOCKET;
    }
  }
  if (listenSocket_ == INVALID_SOCKET) {
    memset(&address, 0, sizeof address);
    length = sizeof(struct sockaddr_in);
    struct sockaddr_in *any4 = reinterpret_cast<struct sockaddr_in *>(&address);
    any4->sin_family = AF_INET;
    any4->sin_port = static_cast<USHORT>(entry->s_port);
    any4->sin_addr.s_addr = htonl(INADDR_ANY);
    listenSocket_ = socket(AF_INET, SOCK_STREAM, 0);
  }
  if (listenSocket_ == INVALID_SOCKET) {
    gLog->Error("Could not establish socket for connection: error code = %d", WSAGetLastError());
    failed_ = true;
    return;
  }
  if (bind(listenSocket_, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
    gLog->Error("Could not create service: %s; error code = %d", serviceName, WSAGetLastError());
    failed_ = true;
    return;
  }
  // The largest backlog the system allows, so that a burst waits for the paced
  // accepts instead of overflowing: an overflowing backlog on Linux drops the
  // handshake's last step, and the client then waits for ever on a connection
  // nobody accepts. 0x7FFFFFFF is the Winsock 2 value that asks the provider
  // for its maximum (the 1.1 header's SOMAXCONN is only 5); Linux cuts it to
  // net.core.somaxconn.
  if (listen(listenSocket_, kLargestBacklog) != 0) {
    gLog->Error("Unusual failure: listen failed: error code = %d", WSAGetLastError());
    failed_ = true;
    return;
  }
}

ZTcpService::~ZTcpService() {
  if (listenSocket_ != INVALID_SOCKET) closesocket(listenSocket_);
}

void ZTcpService::Run() {
  for (;;) {
    SOCKADDR_STORAGE caller;
    int length = sizeof caller;
    SOCKET accepted = accept(listenSocket_, reinterpret_cast<struct sockaddr *>(&caller), &length);
    if (accepted == INVALID_SOCKET) {
      int error = WSAGetLastError();
      if (!IsPassingAcceptError(error))
        gLog->Fatal("Failure while accepting connections: error code = %d", error);
      gLog->Error("Failure while accepting connections: error code = %d", error);
    } else {
      // A session's small writes (a prompt, an echo) go out at once instead
      // of waiting for the client's delayed acknowledgement of the last one.
      BOOL noDelay = TRUE;
      setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay), sizeof noDelay);
      ZSocket *connection = new (std::nothrow) ZSocket(accepted);
      ConnectionRecord *record = connection ? new (std::nothrow) ConnectionRecord : NULL;
      if (record == NULL) {
        delete connection;  // closes the accepted socket
        if (connection == NULL) closesocket(accepted);
      } else {
        record->listener = this;
        record->connection = connection;
        ZStartThread(RunConnection, record, 0);
      }
    }
    if (acceptPause_) Sleep(acceptPause_);
  }
}
