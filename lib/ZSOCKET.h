// A connected TCP stream read through a buffer, and the listener of a named
// TCP service that runs every connection on a thread of its own.
#ifndef ZSOCKET_H
#define ZSOCKET_H

#include "win32.h"

#include <atomic>

// Older Windows Sockets headers have no names for the shutdown directions.
#ifndef SD_RECEIVE
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#endif

#define ZSOCKET_BUFFER_SIZE 4096

class ZSocket {
 public:
  // Takes over an accepted socket.
  explicit ZSocket(SOCKET socket);
  // Connects to address (IPv4 or IPv6, as PeerAddress gives it) with its
  // port replaced by port (network byte order), giving up after timeout
  // milliseconds. On failure the socket is invalid and Failed() is true.
  ZSocket(const struct sockaddr *address, USHORT port, DWORD timeout = INFINITE);
  ~ZSocket();
  ZSocket(const ZSocket &) = delete;
  ZSocket &operator=(const ZSocket &) = delete;

  // The next byte from the peer; false once the stream has ended or failed.
  bool ReadByte(BYTE *byte);
  // Zeroes every byte of the receive buffer but those not read yet, so that
  // a secret just read through it (the password line) stays nowhere in it.
  void WipeReadBytes();
  // One edited line of at most size - 1 characters (3, 21 and 27 cancel, 8
  // and 127 erase, 13 or 10 end it); false, with an empty buffer, when the
  // stream ended or the line did not fit.
  bool ReadLine(char *buffer, int size, bool echo);
  // A zero-terminated string of at most limit bytes, its NUL included.
  bool ReadString(char *buffer, int limit);
  // One recv straight on the socket, past the read buffer: the count, 0 at
  // the end of the stream or SOCKET_ERROR.
  int Receive(char *buffer, int size);
  // Hands out the bytes that have arrived but not been read yet (at most
  // size), so that a session that goes on with Receive loses none of them.
  // A line feed right behind the carriage return that ended the last line
  // is the rest of that line end and is dropped.
  int TakeReadAhead(char *buffer, int size);

  bool SendAll(const void *data, int length);
  bool SendText(const char *text);
  bool SendLine(const char *text);
  // The text with its terminating NUL.
  bool SendString(const char *text);
  // Every send with MSG_OOB: the urgent mark falls on each block's last byte.
  bool SendUrgent(const void *data, int length);

  void Shutdown(int how);
  // Ends the connection in both directions from another thread, whatever
  // its state (no assertion): the owner's reads then fail.
  void Abort();
  // Fills the peer's address (IPv4, or IPv6 with IPv4 clients of a
  // dual-stack listener mapped); all zero and false on failure.
  bool PeerAddress(SOCKADDR_STORAGE *address);

  bool Failed() const { return failed_; }
  bool Closed() const { return closed_; }
  // Whether the peer has sent anything yet, read or still waiting to be
  // read; any thread may ask.
  bool HasReceived();

  // A look at the first block of bytes the peer sends, before any of it is
  // handed out: when check returns true, the connection ends there and the
  // reads fail.
  typedef bool (*FirstBlockCheck)(ZSocket &connection, const BYTE *data, int length);
  void CheckFirstBlock(FirstBlockCheck check) { firstBlockCheck_ = check; }
  // A receive that waits at most milliseconds (0: for ever) before it fails.
  bool SetReceiveTimeout(DWORD milliseconds);

 private:
  bool SendBlocks(const void *data, int length, int flags);
  // Runs the first-block check once on what a receive delivered: false
  // when it ended the connection.
  bool PassesFirstBlockCheck(const BYTE *data, int length);

  SOCKET socket_;
  BYTE buffer_[ZSOCKET_BUFFER_SIZE];
  int count_;     // bytes the last receive delivered
  int position_;  // next byte to hand out
  bool closed_;   // the peer ended its sending side
  bool failed_;   // a receive failed
  bool ownsLibrary_;
  bool afterReturn_;  // the last byte handed out was a carriage return ending a line
  std::atomic<bool> received_;  // a receive has delivered bytes
  FirstBlockCheck firstBlockCheck_;  // null once run, or when none
};

// The address's usual text: an IPv4 address dotted (also one that an IPv6
// socket shows mapped, ::ffff:a.b.c.d), an IPv6 one in its short hex form.
// size should be at least ZSOCKET_ADDRESS_TEXT; "?" when it has no text.
#define ZSOCKET_ADDRESS_TEXT 48
void AddressText(const SOCKADDR_STORAGE *address, char *text, int size);
// The IPv4 address within an IPv6 one that maps it (::ffff:a.b.c.d): true,
// with the four bytes in network order.
bool MappedIpv4(const SOCKADDR_STORAGE *address, BYTE ipv4[4]);

class ZTcpService {
 public:
  // Prepares the listening socket of the named TCP service: one IPv6 socket
  // that takes IPv4 clients too, or an IPv4 one where the system has no
  // IPv6. Every failure is logged and sets the failed flag. The pause
  // between two accepts is 500 milliseconds; 0 accepts at once, for a server
  // that paces its sessions itself.
  explicit ZTcpService(const char *serviceName, DWORD acceptPause = 500);
  virtual ~ZTcpService();
  ZTcpService(const ZTcpService &) = delete;
  ZTcpService &operator=(const ZTcpService &) = delete;

  bool Failed() const { return failed_; }
  // The accept loop, paced to one connection per accept pause; connections
  // that arrive faster wait in the system's backlog. It ends the process only
  // when the listening socket itself breaks.
  [[noreturn]] void Run();
  // Runs on the connection's own thread; the connection closes when it returns.
  virtual void HandleConnection(ZSocket &connection) = 0;

 private:
  SOCKET listenSocket_;
  bool failed_;
  DWORD acceptPause_;
};

#endif
