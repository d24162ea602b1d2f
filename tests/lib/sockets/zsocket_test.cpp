// ZSocket against a plain client on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "ZLOG.h"
#include "zsocketpair.h"

// Drives the accepted end of a loopback connection through a ZSocket while a plain socket plays
// the peer, and checks what each side then sees. The fixture opens a pair before each ZSocketTest
// test, and Open replaces it, so unread bytes or an ended stream do not reach the next case. Input
// goes in through client and is read back from server; output goes the other way. A test that
// closes or resets client sets it to -1, because Open and TearDown close it again. The address
// test at the end uses no connection and starts Winsock itself.
ZLog *gLog = new ZLog("Tarvik Socket Test");

namespace {

using ZSocketTest = ZSocketPair;

// Backspace and delete take one character off the line, while control-U, escape and control-C
// empty it. With echo on, each removed character is answered with "\b \b", so control-U after
// "abc" sends that three times; on an empty line nothing is sent. Either line end is echoed as CR
// LF.
TEST_F(ZSocketTest, ReadLineEditsAndEchoes) {
  struct Case {
    const char *what;
    std::string input;
    // Counts the terminating NUL: with 100, a line of 99 characters fits, and the hundredth makes
    // the call fail without waiting for a line end.
    int size;
    bool echo;
    bool result;
    std::string line;
    std::string echoed;
  } cases[] = {
      {"plain", "abc\r", 100, true, true, "abc", "abc\r\n"},
      {"line feed ends too", "ab\n", 100, true, true, "ab", "ab\r\n"},
      {"backspace", "ab\bc\r", 100, true, true, "ac", "ab\b \bc\r\n"},
      {"delete", "ab\x7f\r", 100, true, true, "a", "ab\b \b\r\n"},
      {"backspace on empty line", "\b\x7fx\r", 100, true, true, "x", "x\r\n"},
      {"control-U", "abc\x15" "d\r", 100, true, true, "d", "abc\b \b\b \b\b \bd\r\n"},
      {"escape", "ab\x1b" "d\r", 100, true, true, "d", "ab\b \b\b \bd\r\n"},
      {"control-C", "ab\x03" "d\r", 100, true, true, "d", "ab\b \b\b \bd\r\n"},
      {"no echo", "ab\bc\x15xy\r", 100, false, true, "xy", ""},
      {"fits exactly", std::string(99, 'q') + "\r", 100, false, true, std::string(99, 'q'), ""},
      {"too long", std::string(100, 'q'), 100, false, false, "", ""},
      {"other control bytes are kept", "a\tb\x02\r", 100, false, true, "a\tb\x02", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    ASSERT_TRUE(sockpeer::Send(client, c.input));
    // The 16 extra bytes take an overrun without harm to other memory, and the '#' fill makes one
    // visible at buf[c.size].
    std::vector<char> buf(c.size + 16, '#');
    EXPECT_EQ(server->ReadLine(buf.data(), c.size, c.echo), c.result);
    EXPECT_STREQ(buf.data(), c.line.c_str());
    EXPECT_EQ(buf[c.size], '#') << "written past the buffer";
    // SentBefore reads up to its own sentinel, so an empty echo is proved without waiting for a
    // timeout.
    EXPECT_EQ(SentBefore(), c.echoed);
  }
}

TEST_F(ZSocketTest, ReadLineLeavesTheRestInTheStream) {
  // CR LF: the line feed ends a second, empty line at once.
  ASSERT_TRUE(sockpeer::Send(client, "abc\r\nde\r"));
  char buf[100];
  EXPECT_TRUE(server->ReadLine(buf, sizeof buf, true));
  EXPECT_STREQ(buf, "abc");
  EXPECT_TRUE(server->ReadLine(buf, sizeof buf, true));
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(server->ReadLine(buf, sizeof buf, true));
  EXPECT_STREQ(buf, "de");

  // The rest of an over-long line is read as the next line.
  ASSERT_TRUE(sockpeer::Send(client, "12345678yz\r"));
  // Seven characters and the NUL fit. The first call takes "12345678", fails on the 8, and leaves
  // "yz\r" for the second.
  char small[8];
  EXPECT_FALSE(server->ReadLine(small, sizeof small, false));
  EXPECT_TRUE(server->ReadLine(small, sizeof small, false));
  EXPECT_STREQ(small, "yz");

  // The end of the stream in the middle of a line.
  ASSERT_TRUE(sockpeer::Send(client, "half"));
  sockpeer::Close(client);
  client = -1;
  // The old content shows that a failed read stores an empty line and does not just leave the
  // buffer alone.
  strcpy(buf, "junk");
  EXPECT_FALSE(server->ReadLine(buf, sizeof buf, false));
  EXPECT_STREQ(buf, "");
}

TEST_F(ZSocketTest, AnEndedStreamStaysEndedWithoutReceivingAgain) {
  ASSERT_TRUE(sockpeer::Send(client, "x"));
  sockpeer::Close(client);
  client = -1;
  BYTE b = 0;
  EXPECT_TRUE(server->ReadByte(&b));
  EXPECT_EQ(b, 'x');
  // The end is noticed only here: the byte sent before the close had to be delivered first.
  EXPECT_FALSE(server->ReadByte(&b));
  EXPECT_TRUE(server->Closed());
  // A receive would reset the socket error; a later read must not make one.
  WSASetLastError(4711);
  EXPECT_FALSE(server->ReadByte(&b));
  EXPECT_EQ(WSAGetLastError(), 4711);

  // A reset sets the failed flag, with the reason for the caller.
  SKIP_UNDER_WINE("recv after the peer's reset gives 0, not WSAECONNRESET");
  // The first stream has already ended, so the reset needs a new pair.
  Open();
  sockpeer::Reset(client);
  client = -1;
  EXPECT_FALSE(server->ReadByte(&b));
  EXPECT_TRUE(server->Failed());
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  WSASetLastError(4711);
  EXPECT_FALSE(server->ReadByte(&b));
  EXPECT_EQ(WSAGetLastError(), 4711);
}

TEST_F(ZSocketTest, ReadStringLimitsAndMissingNul) {
  struct Case {
    const char *what;
    std::string input;
    // Includes the NUL. With 5, "abcd" and its NUL just fit; of "abcdefg" the call takes "abcde",
    // finds no NUL and fails, and the next call gives "fg".
    int limit;
    bool result;
    std::string text;
    std::string next;  // what the following ReadString then gives
  } cases[] = {
      {"two strings", std::string("bob\0vt100/9600\0", 15), 1024, true, "bob", "vt100/9600"},
      {"empty string", std::string("\0x\0", 3), 16, true, "", "x"},
      {"NUL is the last byte allowed", std::string("abcd\0e\0", 7), 5, true, "abcd", "e"},
      {"over-long: the rest stays", std::string("abcdefg\0h\0", 10), 5, false, "", "fg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    ASSERT_TRUE(sockpeer::Send(client, c.input));
    char buf[1024];
    strcpy(buf, "junk");
    EXPECT_EQ(server->ReadString(buf, c.limit), c.result);
    EXPECT_STREQ(buf, c.text.c_str());
    EXPECT_TRUE(server->ReadString(buf, 1024));
    EXPECT_STREQ(buf, c.next.c_str());
  }
  // The stream ends before the NUL.
  Open();
  ASSERT_TRUE(sockpeer::Send(client, "abc"));
  sockpeer::Close(client);
  client = -1;
  char buf[16];
  EXPECT_FALSE(server->ReadString(buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

// ReadByte takes in more than the one byte it returns, and Receive goes past that store to the
// socket. Mixing the two therefore gives bytes out of stream order: here a, def, then b.
TEST_F(ZSocketTest, ReceiveBypassesTheReadBuffer) {
  ASSERT_TRUE(sockpeer::Send(client, "abc"));
  BYTE b;
  ASSERT_TRUE(server->ReadByte(&b));
  EXPECT_EQ(b, 'a');
  // Sent only after the first ReadByte, so these bytes cannot already be in the read buffer.
  ASSERT_TRUE(sockpeer::Send(client, "def"));
  char buf[16];
  int n = server->Receive(buf, sizeof buf);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "def");
  // The buffered bytes are still handed out by ReadByte.
  ASSERT_TRUE(server->ReadByte(&b));
  EXPECT_EQ(b, 'b');
  sockpeer::Close(client);
  client = -1;
  // The result is 0 for the peer's close although 'c' is still buffered and unread.
  EXPECT_EQ(server->Receive(buf, sizeof buf), 0);
}

TEST_F(ZSocketTest, SendsArriveWhole) {
  std::string block(3 << 20, '\0');
  // A varying pattern (0, 16, 32, 49, ...) lets a lost or misplaced piece show up, which a
  // constant fill would hide.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  bool sent = false;
  // Sending needs its own thread: 3 MB can fill the socket buffers, and SendAll would then wait
  // for a reader that never gets to run.
  std::thread writer([&] { sent = server->SendAll(block.data(), static_cast<int>(block.size())); });
  std::string got = sockpeer::Recv(client, block.size(), std::chrono::seconds(20));
  // The join must come before sent is read, since the writer thread sets it.
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(got == block) << "got " << got.size() << " bytes";

  EXPECT_TRUE(server->SendAll("", 0));
  EXPECT_TRUE(server->SendText("text"));
  EXPECT_TRUE(server->SendLine("line"));
  EXPECT_TRUE(server->SendString("str"));
  EXPECT_TRUE(server->SendString(""));
  // SendText adds nothing, SendLine adds CR LF and SendString adds a NUL, even to an empty string:
  // 4 + 6 + 4 + 1 = 15 bytes. The length is given because the literal contains NULs.
  EXPECT_EQ(SentBefore(), std::string("textline\r\nstr\0\0", 15));
}

TEST_F(ZSocketTest, SendUrgentMarksTheLastByte) {
  ASSERT_TRUE(server->SendAll("data", 4));
  ASSERT_TRUE(server->SendUrgent("\x10", 1));
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x10);
  // The urgent byte travels outside the normal stream, so only the four data bytes are read here.
  EXPECT_EQ(sockpeer::Recv(client, 4), "data");
  ASSERT_TRUE(server->SendUrgent("\x80", 1));
  // A byte above 0x7F must come back as 128, not sign-extended to a negative number.
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x80);
}

TEST_F(ZSocketTest, ShutdownEndsTheStreamEvenAfterAReset) {
  server->Shutdown(SD_BOTH);
  bool ended = false;
  sockpeer::RecvToEnd(client, &ended);
  EXPECT_TRUE(ended);

  // The relay shuts down a connection that the client reset long ago; that
  // must not be taken for a broken invariant.
  Open();
  sockpeer::Reset(client);
  client = -1;
  BYTE b;
  EXPECT_FALSE(server->ReadByte(&b));
  // There is no result to check; the test passes if the call returns normally.
  server->Shutdown(SD_BOTH);
}

TEST_F(ZSocketTest, ConnectingConstructorAndPeerAddress) {
  int port = testsupport::FreePort();
  int listener = sockpeer::Listen(port);
  ASSERT_GE(listener, 0);
  SOCKADDR_STORAGE local{};
  ASSERT_TRUE(server->PeerAddress(&local));
  const sockaddr_in &v4 = reinterpret_cast<const sockaddr_in &>(local);
  EXPECT_EQ(v4.sin_family, AF_INET);
  EXPECT_EQ(v4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // The peer's port is the one the client's socket was given on connecting, not the port it
  // connected to.
  EXPECT_EQ(ntohs(v4.sin_port), sockpeer::LocalPort(client));

  // The peer's address with another port, as the rexec error connection does.
  {
    // The port argument is in network byte order and is used in place of the one in local; family
    // and address still come from local.
    ZSocket back(reinterpret_cast<sockaddr *>(&local), htons(static_cast<USHORT>(port)));
    EXPECT_FALSE(back.Failed());
    // Accepting after the constructor works because the system completes the connection from the
    // listen queue.
    int accepted = sockpeer::Accept(listener);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(back.SendText("err"));
    EXPECT_EQ(sockpeer::Recv(accepted, 3), "err");
    sockpeer::Close(accepted);
  }
  sockpeer::Close(listener);

  // Nobody listens now.
  ZSocket refused(reinterpret_cast<sockaddr *>(&local), htons(static_cast<USHORT>(port)));
  EXPECT_TRUE(refused.Failed());
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  SOCKADDR_STORAGE none;
  // The fill makes it visible that a failed PeerAddress clears the whole structure.
  memset(&none, 0x55, sizeof none);
  EXPECT_FALSE(refused.PeerAddress(&none));
  const char zeros[sizeof none] = {};
  EXPECT_EQ(memcmp(&none, zeros, sizeof none), 0);
  BYTE b;
  EXPECT_FALSE(refused.ReadByte(&b));
}

TEST(ZSocketAddress, TextsOfBothFamilies) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  struct Case {
    int family;
    BYTE bytes[16];
    const char *text;
    // True only for an IPv6 address that carries an IPv4 one behind ::ffff:. A plain IPv4 address
    // gives false, though both are written in dotted form.
    bool mapped;
  } cases[] = {
      {AF_INET, {10, 1, 2, 3}, "10.1.2.3", false},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "192.0.2.7", true},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1", false},
      {AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}, "2001:db8::42", false},
      {AF_UNSPEC, {}, "?", false},
  };
  for (const Case &c : cases) {
    SOCKADDR_STORAGE a;
    memset(&a, 0, sizeof a);
    a.ss_family = static_cast<decltype(a.ss_family)>(c.family);
    if (c.family == AF_INET) memcpy(&reinterpret_cast<sockaddr_in *>(&a)->sin_addr, c.bytes, 4);
    if (c.family == AF_INET6) memcpy(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr.s6_addr, c.bytes, 16);
    char text[ZSOCKET_ADDRESS_TEXT];
    AddressText(&a, text, sizeof text);
    EXPECT_STREQ(text, c.text);
    BYTE v4[4];
    EXPECT_EQ(MappedIpv4(&a, v4), c.mapped) << c.text;
  }
  WSACleanup();
}

}  // namespace
