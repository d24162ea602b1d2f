// Windows Sockets over real loopback TCP, with a plain BSD socket as the peer.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "sockpeer.h"
#include "testsupport.h"
#include "win32.h"

using namespace testsupport;

namespace {

// Starts the library as version 1.1 before each test and ends it afterwards. Sockets handed to
// Track are closed in TearDown; a test that closes a tracked one itself clears open_, so that the
// handle is not closed a second time.
class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override {
    // The sockets go before WSACleanup, since closesocket needs the library started.
    for (SOCKET s : open_)
      if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
  }

  // Returns its argument so that it can wrap the creating call. A failed call's INVALID_SOCKET is
  // stored too, and TearDown skips it.
  SOCKET Track(SOCKET s) {
    open_.push_back(s);
    return s;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<USHORT>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // A layer listener on a free port; the port is returned in *port.
  SOCKET Listener(int *port) {
    *port = FreePort();
    SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
    // The EXPECT forms are needed here: gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a SOCKET.
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in a = Loopback(*port);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << WSAGetLastError();
    EXPECT_EQ(listen(s, 5), 0) << WSAGetLastError();
    return s;
  }

  // An accepted layer socket and the BSD client at the other end.
  void Pair(SOCKET *server, int *client) {
    // One thread is enough for both ends: the system completes the client's handshake against the
    // listen queue before accept is called. A failed ASSERT leaves only this helper, not the test
    // that called it.
    int port;
    SOCKET l = Listener(&port);
    *client = sockpeer::Connect(port);
    ASSERT_GE(*client, 0);
    sockaddr_in peer{};
    int len = sizeof peer;
    *server = Track(accept(l, reinterpret_cast<sockaddr *>(&peer), &len));
    ASSERT_NE(*server, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }

  std::vector<SOCKET> open_;
};

TEST(WinsockStartup, GrantsTheVersionAskedForUpToTwoTwo) {
  // The low byte is the major version and the high byte the minor one: 0x0002 asks for 2.0 and is
  // granted, 0x0303 asks for 3.3 and is cut to 2.2, and 0x0100 asks for 0.1, which is refused.
  struct Case {
    WORD requested;
    int result;
    WORD granted;
  } cases[] = {{0x0101, 0, 0x0101},  {0x0002, 0, 0x0002}, {0x0202, 0, 0x0202},
               {0x0303, 0, 0x0202},  {0x0100, WSAVERNOTSUPPORTED, 0}, {0x0000, WSAVERNOTSUPPORTED, 0}};
  for (const auto &c : cases) {
    WSADATA data;
    // The filling makes a field that WSAStartup leaves unwritten show up as 0x5555.
    std::memset(&data, 0x55, sizeof data);
    int r = WSAStartup(c.requested, &data);
    EXPECT_EQ(r, c.result) << std::hex << c.requested;
    if (r == 0) {
      EXPECT_EQ(data.wVersion, c.granted) << std::hex << c.requested;
      EXPECT_EQ(data.wHighVersion, 0x0202);
      // Only a successful start is paired with a cleanup, so no start is left over for the tests
      // that follow.
      EXPECT_EQ(WSACleanup(), 0);
    }
  }
}

// A plain TEST rather than the fixture, because the first calls must find the library not started.
TEST(WinsockStartup, CallsNeedTheLibraryStarted) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(getservbyname("telnet", "tcp"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // Starts and cleanups pair up: the second cleanup ends the library.
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  ASSERT_EQ(WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // One of the two starts is still open here, so sockets can be created until the next cleanup.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
}

TEST_F(Winsock, ServicesDatabaseOfTheRootComesFirst) {
  TestRoot root;
  root.WriteServices(
      "# test ports\n"
      "telnet   2323/tcp\n"
      "login    2513/tcp   rlogin  # comment\n"
      "exec     2512/tcp\n"
      "exec     2512/udp\n"
      "broken   notaport/tcp\n");
  // "rlogin" is an alias on the login line and so gives 2513; a null protocol takes exec's entry
  // whatever its protocol. telnet is listed for tcp only, the line with the unreadable port yields
  // no entry, and "TELNET" shows that case matters.
  struct Case {
    const char *name;
    const char *proto;
    int port;  // 0: not found
  } cases[] = {{"telnet", "tcp", 2323}, {"login", "tcp", 2513}, {"rlogin", "tcp", 2513},
               {"exec", "udp", 2512},   {"exec", nullptr, 2512}, {"telnet", "udp", 0},
               {"ssh", "tcp", 0},       {"broken", "tcp", 0},    {"TELNET", "tcp", 0}};
  for (const auto &c : cases) {
    // Cleared so that the code of an earlier case cannot pass for this one's.
    WSASetLastError(0);
    servent *e = getservbyname(c.name, c.proto);
    if (c.port == 0) {
      EXPECT_EQ(e, nullptr) << c.name;
      EXPECT_EQ(WSAGetLastError(), WSANO_DATA) << c.name;
    } else {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(ntohs(static_cast<USHORT>(e->s_port)), c.port) << c.name;
    }
  }
  servent *e = getservbyname("rlogin", "tcp");
  ASSERT_NE(e, nullptr);
  // A lookup by alias gives the entry under its official name, with the alias in a list that ends
  // in a null pointer.
  EXPECT_STREQ(e->s_name, "login");
  EXPECT_STREQ(e->s_aliases[0], "rlogin");
  EXPECT_EQ(e->s_aliases[1], nullptr);
}

TEST_F(Winsock, WithoutTheRootsDatabaseTheSystemsIsRead) {
  TestRoot root;  // no services file in it
  // The machine's database has the well-known ports when it exists at all.
  servent *e = getservbyname("telnet", "tcp");
  if (e) {
    EXPECT_EQ(ntohs(static_cast<USHORT>(e->s_port)), 23);
  }
  // This name must be missing whether or not the machine has a database, so the check needs no
  // condition.
  EXPECT_EQ(getservbyname("no-such-service-here", "tcp"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
}

TEST_F(Winsock, BindReportsPortInUseAndAllowsTimeWait) {
  int port;
  SOCKET l = Listener(&port);
  SOCKET second = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(bind(second, reinterpret_cast<sockaddr *>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

  // The server ends a connection first, so its side stays in TIME_WAIT; a new
  // listener still gets the port.
  int client = sockpeer::Connect(port);
  // Not tracked, since the test closes it itself a few lines further on.
  SOCKET conn = accept(l, nullptr, nullptr);
  ASSERT_NE(conn, INVALID_SOCKET);
  EXPECT_EQ(closesocket(conn), 0);
  bool ended;
  // The client reads the end of the stream before it closes. If it closed first, TIME_WAIT would
  // fall to its side and the bind below would prove nothing.
  sockpeer::RecvToEnd(client, &ended);
  EXPECT_TRUE(ended);
  sockpeer::Close(client);
  // The listener has to go as well, or the port would really be in use.
  EXPECT_EQ(closesocket(l), 0);
  open_.clear();
  SOCKET again = Track(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << WSAGetLastError();
}

TEST_F(Winsock, BadArgumentsGiveTheirCodes) {
  SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(FreePort());
  auto *addr = reinterpret_cast<sockaddr *>(&a);
  // The calls are stored as functions so that each runs inside the loop, after the last error is
  // cleared. They share s, which has to stay unbound and unconnected: the short bind must fail
  // without effect for the listen after it to give WSAEINVAL.
  struct Case {
    const char *what;
    std::function<bool()> fails;
    int error;
  } cases[] = {
      {"unknown family", [] { return socket(10, SOCK_STREAM, 0) == INVALID_SOCKET; }, WSAEAFNOSUPPORT},
      {"raw socket type", [] { return socket(AF_INET, 3, 0) == INVALID_SOCKET; }, WSAESOCKTNOSUPPORT},
      {"short address", [&] { return bind(s, addr, 8) == SOCKET_ERROR; }, WSAEFAULT},
      {"listen unbound", [&] { return listen(s, 5) == SOCKET_ERROR; }, WSAEINVAL},
      {"shutdown unconnected", [&] { return shutdown(s, SD_BOTH) == SOCKET_ERROR; }, WSAENOTCONN},
      {"shutdown bad direction", [&] { return shutdown(s, 3) == SOCKET_ERROR; }, WSAEINVAL},
      {"send unconnected", [&] { return send(s, "x", 1, 0) == SOCKET_ERROR; }, WSAENOTCONN},
      {"unknown handle", [] { return recv(static_cast<SOCKET>(0x7ff0), nullptr, 0, 0) == SOCKET_ERROR; },
       WSAENOTSOCK},
      {"invalid socket", [] { return closesocket(INVALID_SOCKET) == SOCKET_ERROR; }, WSAENOTSOCK},
      {"unknown ioctl", [&] {
         ULONG v = 0;
         return ioctlsocket(s, 0x12345, &v) == SOCKET_ERROR;
       },
       WSAEINVAL},
  };
  for (const auto &c : cases) {
    WSASetLastError(0);
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(WSAGetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(closesocket(s), 0);
  // The first close has released the handle, so the second meets an unknown one.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);  // twice
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  open_.clear();
}

TEST_F(Winsock, AddressesAndPeerNames) {
  // In "0x7f.1" the first part is hexadecimal and the last part fills the remaining three bytes,
  // giving 127.0.0.1. INADDR_NONE is all ones, so ntohl leaves it as it is.
  struct Case {
    const char *text;
    ULONG host;
  } cases[] = {{"127.0.0.1", 0x7f000001}, {"10.1.2.3", 0x0a010203}, {"0x7f.1", 0x7f000001},
               {"bogus", INADDR_NONE},     {"1.2.3.4.5", INADDR_NONE}, {"", INADDR_NONE}};
  for (const auto &c : cases) EXPECT_EQ(ntohl(inet_addr(c.text)), c.host) << c.text;
  in_addr in;
  in.s_addr = inet_addr("192.168.7.9");
  EXPECT_STREQ(inet_ntoa(in), "192.168.7.9");

  SOCKET server;
  int client;
  Pair(&server, &client);
  sockaddr_in peer{};
  int len = sizeof peer;
  ASSERT_EQ(getpeername(server, reinterpret_cast<sockaddr *>(&peer), &len), 0);
  EXPECT_EQ(peer.sin_family, AF_INET);
  // The server's view of its peer must be the port that the client's own socket reports.
  EXPECT_EQ(ntohs(peer.sin_port), sockpeer::LocalPort(client));
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
  // One byte less than a sockaddr_in: the call has to fail rather than cut the address.
  len = 15;
  EXPECT_EQ(getpeername(server, reinterpret_cast<sockaddr *>(&peer), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  sockpeer::Close(client);
}

// One IPv6 listener takes IPv4 clients too while IPV6_V6ONLY is off; the
// addresses come in the Windows layout (family 23, 28 bytes), IPv4 ones
// mapped, and getnameinfo gives their numeric texts.
TEST_F(Winsock, Ipv6DualStackListenerAndAddressTexts) {
  int port = FreePort();
  SOCKET l = Track(socket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_NE(l, INVALID_SOCKET) << WSAGetLastError();
  // The first query only has to succeed; the value is checked after the option has been switched
  // off. That happens before bind, where the socket claims its port.
  DWORD v6only = 1;
  int optlen = sizeof v6only;
  ASSERT_EQ(getsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char *>(&v6only), &optlen), 0);
  DWORD off = 0;
  ASSERT_EQ(setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off), sizeof off), 0)
      << WSAGetLastError();
  ASSERT_EQ(getsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char *>(&v6only), &optlen), 0);
  EXPECT_EQ(v6only, 0u);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<USHORT>(port));
  // The address is 28 bytes long, so 27 is the nearest length that must be refused.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&any), 27), SOCKET_ERROR);  // short for its family
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << WSAGetLastError();
  ASSERT_EQ(listen(l, 5), 0) << WSAGetLastError();
  sockaddr_storage own{};
  int ownLen = sizeof own;
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&own), &ownLen), 0);
  EXPECT_EQ(own.ss_family, AF_INET6);
  EXPECT_EQ(ownLen, 28);

  // Both clients connect while the table is being filled, in the order written, and wait in the
  // listen queue. The loop accepts them in that same order, which is what matches each host text
  // to its client.
  struct Case {
    int client;
    const char *host;
  } cases[] = {{sockpeer::Connect(port), "::ffff:127.0.0.1"}, {sockpeer::Connect6(port), "::1"}};
  for (const Case &c : cases) {
    ASSERT_GE(c.client, 0);
    // A buffer for an IPv4 address is too small for what this listener gives.
    sockaddr_in small{};
    int smallLen = sizeof small;
    // The refused accept must leave the connection in the queue, because the accept that follows
    // expects the same client.
    EXPECT_EQ(accept(l, reinterpret_cast<sockaddr *>(&small), &smallLen), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    sockaddr_storage peer{};
    int len = sizeof peer;
    SOCKET s = Track(accept(l, reinterpret_cast<sockaddr *>(&peer), &len));
    ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(len, 28) << c.host;
    EXPECT_EQ(peer.ss_family, AF_INET6) << c.host;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr *>(&peer), len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(std::to_string(sockpeer::LocalPort(c.client)), serv);
    sockaddr_storage named{};
    int namedLen = sizeof named;
    ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr *>(&named), &namedLen), 0);
    EXPECT_EQ(namedLen, 28);
    // Comparing all 28 bytes covers the port, flow and scope fields as well as the address.
    EXPECT_EQ(std::memcmp(&named, &peer, 28), 0);
    // 16 bytes would hold an IPv4 address, but this socket's names have the IPv6 size even for a
    // mapped client.
    namedLen = 16;
    EXPECT_EQ(getpeername(s, reinterpret_cast<sockaddr *>(&named), &namedLen), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // Data both ways over the family.
    ASSERT_EQ(send(s, "six", 3, 0), 3);
    EXPECT_EQ(sockpeer::Recv(c.client, 3), "six");
    sockpeer::Close(c.client);
  }
}

TEST_F(Winsock, Ipv6OnlyListenerRefusesIpv4AndConnectsOut) {
  int port = FreePort();
  SOCKET l = Track(socket(AF_INET6, SOCK_STREAM, 0));
  DWORD on = 1;
  ASSERT_EQ(setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof on), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<USHORT>(port));
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << WSAGetLastError();
  ASSERT_EQ(listen(l, 5), 0);
  // The wildcard address would take this client if IPV6_V6ONLY were off, so the refusal comes from
  // the option.
  EXPECT_EQ(sockpeer::Connect(port), -1);

  // An IPv6 connect to a BSD listener on ::1.
  int peerPort = FreePort();
  int listener = sockpeer::Listen6(peerPort);
  ASSERT_GE(listener, 0);
  SOCKET c = Track(socket(AF_INET6, SOCK_STREAM, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<USHORT>(peerPort));
  // Fifteen zero bytes and a final 1 make ::1.
  to.sin6_addr.s6_addr[15] = 1;
  // Returns before the peer calls Accept, since the listening side completes the handshake from
  // its queue.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << WSAGetLastError();
  int accepted = sockpeer::Accept(listener);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(send(c, "out", 3, 0), 3);
  EXPECT_EQ(sockpeer::Recv(accepted, 3), "out");
  sockpeer::Close(accepted);
  sockpeer::Close(listener);
}

TEST_F(Winsock, NameInfoOfAddresses) {
  sockaddr_in v4 = Loopback(2323);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr *>(&v4), sizeof v4, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "2323");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // As groups this is 2001:db8:1:2:0:0:0:9; the run of three zero groups is written as "::", which
  // gives the text expected below.
  const UCHAR bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9};
  std::memcpy(v6.sin6_addr.s6_addr, bytes, 16);
  // A null service buffer of length 0 asks for the host text alone.
  ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr *>(&v6), sizeof v6, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST),
            0);
  EXPECT_STREQ(host, "2001:db8:1:2::9");
  // The expected text has 15 characters and needs a 16th byte for its terminator, so a host buffer
  // of 15 is one too small. An IPv6 address given as 27 bytes is likewise one short.
  struct Case {
    const char *what;
    std::function<int()> call;
    int error;
  } cases[] = {
      {"short address", [&] { return getnameinfo(reinterpret_cast<sockaddr *>(&v6), 27, host, sizeof host,
                                                 nullptr, 0, NI_NUMERICHOST); }, WSAEFAULT},
      {"host buffer too small", [&] { return getnameinfo(reinterpret_cast<sockaddr *>(&v6), sizeof v6, host, 15,
                                                         nullptr, 0, NI_NUMERICHOST); }, WSAEFAULT},
      {"a name required", [&] { return getnameinfo(reinterpret_cast<sockaddr *>(&v4), sizeof v4, host,
                                                   sizeof host, nullptr, 0, NI_NAMEREQD); }, WSAHOST_NOT_FOUND},
      {"unknown family", [&] {
         // A copy is altered, so v4 keeps its family for the other cases.
         sockaddr_in other = v4;
         other.sin_family = 10;
         return getnameinfo(reinterpret_cast<sockaddr *>(&other), sizeof other, host, sizeof host, nullptr, 0,
                            NI_NUMERICHOST);
       }, WSAEAFNOSUPPORT},
  };
  for (const auto &c : cases) {
    WSASetLastError(0);
    // The code has to come back both as the return value and as the last error.
    EXPECT_EQ(c.call(), c.error) << c.what;
    EXPECT_EQ(WSAGetLastError(), c.error) << c.what;
  }
}

TEST_F(Winsock, StreamEndsAndResets) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  char buf[16];
  ASSERT_TRUE(sockpeer::Send(client, "hi"));
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 2);
  sockpeer::Close(client);
  // Set to some error beforehand, so that the 0 checked below proves that recv cleared it.
  WSASetLastError(WSAEINVAL);
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 0);
  EXPECT_EQ(WSAGetLastError(), 0) << "an ended stream is no error";

  // A reset is reported on every later receive, not just the first.
  Pair(&server, &client);
  sockpeer::Reset(client);
  // The second pass is the telling one: the system hands out a pending reset once and afterwards
  // reads as an ended stream, so the layer has to remember it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(recv(server, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  }
  // Shutting down a connection that the peer has reset is no failure.
  EXPECT_EQ(shutdown(server, SD_BOTH), 0) << WSAGetLastError();
}

TEST_F(Winsock, SendAfterShutdownOrResetFailsWithoutSigpipe) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  // Only the sending half is shut, so the failure must come from this side's own state and not
  // from the peer.
  ASSERT_EQ(shutdown(server, SD_SEND), 0);
  EXPECT_EQ(send(server, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  bool ended;
  sockpeer::RecvToEnd(client, &ended);
  EXPECT_TRUE(ended) << "the peer sees the end of the stream";
  sockpeer::Close(client);

  // server and client are overwritten here; the first server socket remains in open_ and is closed
  // by TearDown.
  Pair(&server, &client);
  sockpeer::Reset(client);
  // With SIGPIPE at its default a send into a reset connection must still
  // only fail: it runs in a child so that a signal would show as such.
  SOCKET s = server;
  ChildResult r = RunInChild([s] {
    signal(SIGPIPE, SIG_DFL);
    // A send may still succeed before the reset is noticed, hence up to three tries. The child
    // returns 0 for one of the two expected codes, 2 for a different error and 1 when no send
    // failed.
    for (int i = 0; i < 3; ++i) {
      if (send(s, "data", 4, 0) != SOCKET_ERROR) continue;
      int e = WSAGetLastError();
      return (e == WSAECONNRESET || e == WSAECONNABORTED) ? 0 : 2;
    }
    return 1;
  });
  // A non-zero signal would mean that SIGPIPE ended the child.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Winsock, LargeBlocksGoOutWholeAndInOrder) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  // 4 MiB, meant to exceed what the socket buffers take at once. The send then has to wait for the
  // reader, which is why it runs in a thread of its own.
  std::string block(4 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 adds one more every 251 bytes, so a lost or
  // swapped stretch does not look like its neighbour.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  std::atomic<int> sent{0};
  std::thread writer([&] { sent = send(server, block.data(), static_cast<int>(block.size()), 0); });
  std::string got = sockpeer::Recv(client, block.size(), std::chrono::seconds(20));
  writer.join();
  EXPECT_EQ(sent.load(), static_cast<int>(block.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not both blocks.
  EXPECT_TRUE(got == block) << "received " << got.size() << " bytes";
  sockpeer::Close(client);
}

TEST_F(Winsock, UrgentDataBothWays) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  // Ours to the peer: the last byte of the send is the urgent byte.
  ASSERT_EQ(send(server, "ab\x80", 3, MSG_OOB), 3);
  // The value 0x80 also shows that a byte with its top bit set is not returned as a negative
  // number.
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x80);
  // The urgent byte is kept out of the ordinary stream, so just the two bytes before it are read.
  EXPECT_EQ(sockpeer::Recv(client, 2), "ab");

  // The peer's to us: SIOCATMARK is FALSE while urgent data waits.
  ULONG v = 99;
  ASSERT_EQ(ioctlsocket(server, SIOCATMARK, &v), 0);
  EXPECT_EQ(v, 1u) << "nothing urgent yet";
  ASSERT_TRUE(sockpeer::Send(client, "xyz"));
  ASSERT_TRUE(sockpeer::SendUrgent(client, '!'));
  // Sending returns before the data has reached the other socket, so both the mark and the byte
  // count are polled.
  ASSERT_TRUE(WaitUntil([&] {
    ioctlsocket(server, SIOCATMARK, &v);
    return v == 0;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    ioctlsocket(server, FIONREAD, &v);
    // Three, not four: the urgent byte is not counted among the ordinary ones.
    return v == 3;
  }));
  char c = 0;
  EXPECT_EQ(recv(server, &c, 1, MSG_OOB), 1);
  EXPECT_EQ(c, '!');
  ASSERT_EQ(ioctlsocket(server, SIOCATMARK, &v), 0);
  // The mark reads TRUE again although "xyz" is still unread: it follows the waiting urgent byte,
  // not the read position.
  EXPECT_EQ(v, 1u);
  char buf[8];
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  sockpeer::Close(client);
}

TEST_F(Winsock, ClosesocketReleasesABlockedReceive) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  // result starts at a value that would mean one byte received, so the SOCKET_ERROR expected below
  // can only come from recv.
  std::atomic<int> result{1}, error{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char c;
    result = recv(server, &c, 1, 0);
    error = WSAGetLastError();
    // Set last, so that result and error are final once the main thread sees it.
    done = true;
  });
  // The reader is blocked once nothing happens for a moment; it cannot be
  // observed directly, so the check is only that it ends after the close.
  EXPECT_FALSE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(100)));
  EXPECT_EQ(closesocket(server), 0);
  open_.clear();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  reader.join();
  // A receive ended by the local close must report WSAEINTR, not 0 as for a stream that the peer
  // ended.
  EXPECT_EQ(result.load(), SOCKET_ERROR);
  EXPECT_EQ(error.load(), WSAEINTR);
  sockpeer::Close(client);
}

TEST_F(Winsock, SocketsAreNotInherited) {
  SOCKET server;
  int client;
  Pair(&server, &client);
  // ls lists its own descriptors, where an inherited socket would appear as a link to
  // "socket:[...]". The listener, the accepted socket and the client are all open in the parent at
  // this point.
  ChildResult r = RunProgram({"/bin/sh", "-c", "ls -l /proc/self/fd/"});
  EXPECT_EQ(r.exit_code, 0);
  // The peer's BSD socket is close-on-exec too; no socket reaches the child.
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
  sockpeer::Close(client);
}

}  // namespace
