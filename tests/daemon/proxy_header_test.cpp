// The PROXY header parser: whole headers of both versions with what they
// name, the prefixes that want more, and the malformed ones; address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ProxyHeader.h"

namespace {

// The explicit length of 12 keeps the zero byte in the middle; built from the bare literal, the
// string would end after its first four bytes.
const std::string kV2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12);

// Builds a version 2 block: signature, the byte with version and command, the family byte, the
// body's size in two bytes with the high one first, then the body. The whole is 16 bytes longer
// than the body: 12 bytes of addresses are announced as 00 0c and make a header of 28.
std::string V2(unsigned char command, unsigned char family, const std::string &body) {
  return kV2 + std::string(1, static_cast<char>(command)) + std::string(1, static_cast<char>(family)) +
         std::string(1, static_cast<char>(body.size() >> 8)) + std::string(1, static_cast<char>(body.size() & 0xff)) +
         body;
}

// The size goes along with the bytes, so zero bytes inside a version 2 block and prefixes cut at
// any point reach the parser as they are.
ProxyHeaderStatus Parse(const std::string &bytes, ProxyHeader *h) {
  return ParseProxyHeader(reinterpret_cast<const BYTE *>(bytes.data()), static_cast<int>(bytes.size()), h);
}

std::string SourceText(const ProxyHeader &h) {
  std::string text;
  int n = h.family == AF_INET ? 4 : 16;
  for (int i = 0; i < n; ++i) text += (i ? "." : "") + std::to_string(h.source[i]);
  return text;
}

TEST(ProxyHeader, CompleteHeadersNameTheirSource) {
  // Source and destination address, then the two ports, high byte first: c3 cb is 195 * 256 + 203
  // = 50123, and 00 17 is 23.
  std::string v4body = std::string("\xc0\x00\x02\x07\x7f\x00\x00\x01", 8) + std::string("\xc3\xcb\x00\x17", 4);
  // Bytes 0 to 15 are the source, 16 to 31 the destination, 32 to 35 the ports; 01 02 makes the
  // source port 258.
  std::string v6body(36, '\0');
  v6body[0] = 0x20, v6body[1] = 0x01, v6body[15] = 0x42, v6body[31] = 1, v6body[32] = 0x01, v6body[33] = 0x02;
  // The length is that of the header alone: "login" and "rest" after it are the client's own data
  // and do not count. Bytes after the addresses but within the announced size do count, hence 16 +
  // 40.
  struct Case {
    std::string bytes;
    int length;
    bool hasSource;
    int family;
    std::string source;
    int port;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 127.0.0.1 50123 23\r\nlogin", 41, true, AF_INET, "192.0.2.7", 50123},
      {"PROXY TCP6 2001:db8::42 ::1 1 992\r\n", 35, true, AF_INET6,
       "32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.66", 1},
      {"PROXY TCP6 ::ffff:192.0.2.7 ::1 65535 1\r\n", 41, true, AF_INET6,
       "0.0.0.0.0.0.0.0.0.0.255.255.192.0.2.7", 65535},
      {"PROXY UNKNOWN\r\n", 15, false, 0, "", 0},
      {"PROXY UNKNOWN ffff::1 ::1 1 2\r\n", 31, false, 0, "", 0},
      {V2(0x21, 0x11, v4body) + "rest", 28, true, AF_INET, "192.0.2.7", 50123},
      {V2(0x21, 0x21, v6body + std::string("\x20\x00\x01x", 4)), 16 + 40, true, AF_INET6,
       "32.1.0.0.0.0.0.0.0.0.0.0.0.0.0.66", 258},
      {V2(0x20, 0x00, ""), 16, false, 0, "", 0},           // LOCAL: a health check of the front
      {V2(0x21, 0x00, "abc"), 19, false, 0, "", 0},        // no address given
  };
  for (const Case &c : cases) {
    ProxyHeader h;
    // An ASSERT, because the fields compared below are filled in only by a complete parse.
    ASSERT_EQ(Parse(c.bytes, &h), kProxyComplete) << c.bytes;
    EXPECT_EQ(h.length, c.length) << c.bytes;
    EXPECT_EQ(h.hasSource, c.hasSource) << c.bytes;
    // Without a source there is no family, address or port to compare, and the loop over prefixes
    // is passed over as well.
    if (!c.hasSource) continue;
    EXPECT_EQ(h.family, c.family) << c.bytes;
    EXPECT_EQ(SourceText(h), c.source) << c.bytes;
    EXPECT_EQ(h.port, c.port) << c.bytes;
    // Every shorter prefix wants more.
    for (int n = 1; n < c.length; ++n)
      EXPECT_EQ(Parse(c.bytes.substr(0, static_cast<size_t>(n)), &h), kProxyIncomplete) << n << " of " << c.bytes;
  }
}

TEST(ProxyHeader, MalformedHeadersAndOtherStreams) {
  // Each of these must be refused outright, not reported as incomplete, or a caller would wait for
  // bytes that cannot help. The overlong line has 6 + 101 = 107 bytes and no line end yet, which
  // already fills the longest line the protocol allows. The last block announces 0x0401 = 1025
  // bytes and is refused on its first 16, before any body has come.
  const std::string cases[] = {
      "\xff\xfd\x18",                                   // a telnet client's negotiation
      "alice\r\n",                                      // a typed name
      "PROXYTCP4",                                      // no space
      "PROXY TCP5 1.2.3.4 1.2.3.4 1 2\r\n",
      "PROXY TCP4 1.2.3 1.2.3.4 1 2\r\n",
      "PROXY TCP4 1.2.3.256 1.2.3.4 1 2\r\n",
      "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n",
      "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n",               // a port missing
      "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n",           // a field too many
      "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n",            // two spaces
      "PROXY TCP4 ::1 ::1 1 2\r\n",                     // IPv6 in a TCP4 line
      "PROXY TCP6 1.2.3.4 ::1 1 2\r\n",
      "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n",
      "PROXY TCP6 1::2::3 ::1 1 2\r\n",
      "PROXY TCP6 12345::1 ::1 1 2\r\n",
      "PROXY TCP6 ::1%eth0 ::1 1 2\r\n",
      "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n",               // a bare line feed
      "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\rx",
      "PROXY TCP4 1.2.3.4\t1.2.3.4 1 2\r\n",
      "PROXY " + std::string(101, 'x'),                 // longer than a line may be
      V2(0x11, 0x11, std::string(12, '\0')),            // version 1 in a version 2 block
      V2(0x22, 0x11, std::string(12, '\0')),            // an unknown command
      V2(0x21, 0x11, std::string(11, '\0')),            // short for its addresses
      V2(0x21, 0x21, std::string(35, '\0')),
      V2(0x21, 0x12, std::string(12, '\0')),            // datagrams
      V2(0x21, 0x31, std::string(216, '\0')),           // a local socket
      kV2 + std::string("\x21\x11\x04\x01", 4),         // longer than taken
  };
  for (const std::string &c : cases) {
    ProxyHeader h;
    EXPECT_EQ(Parse(c, &h), kProxyMalformed) << c;
  }
  // A few bytes are enough for a yes as long as they all agree with one of the two forms; "PROBE"
  // departs from "PROXY" at its fourth letter.
  EXPECT_TRUE(StartsLikeProxyHeader(reinterpret_cast<const BYTE *>("PRO"), 3));
  EXPECT_TRUE(StartsLikeProxyHeader(reinterpret_cast<const BYTE *>(kV2.data()), 5));
  EXPECT_FALSE(StartsLikeProxyHeader(reinterpret_cast<const BYTE *>("PROBE"), 5));
}

TEST(ProxyHeader, AddressTexts) {
  struct Case {
    const char *text;
    bool ok;
    int family;
    // Bytes not listed are zero, so {0xfe, 0x80} stands for the whole of fe80::. An IPv4 address
    // uses the first four.
    BYTE bytes[16];
  } cases[] = {
      {"127.0.0.1", true, AF_INET, {127, 0, 0, 1}},
      {"::1", true, AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", true, AF_INET6, {}},
      {"fe80::", true, AF_INET6, {0xfe, 0x80}},
      {"2001:DB8:0:0:1:0:0:1", true, AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.0.0.1", true, AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"1.2.3", false, 0, {}},
      {"1.2.3.4.5", false, 0, {}},
      {"", false, 0, {}},
      {":1", false, 0, {}},
      {"1:", false, 0, {}},
      {":::", false, 0, {}},
      {"1:2:3:4:5:6:7::8", false, 0, {}},
      {"::1.2.3.4:5", false, 0, {}},
      {"localhost", false, 0, {}},
  };
  for (const Case &c : cases) {
    int family = 0;
    BYTE bytes[16];
    bool ok = ParseAddressText(c.text, static_cast<int>(strlen(c.text)), &family, bytes);
    EXPECT_EQ(ok, c.ok) << c.text;
    // After a refusal, expected or not, the local array may never have been written, so it is not
    // compared.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(family, c.family) << c.text;
    // For IPv4 the other twelve bytes are left out, since nothing here sets them beforehand.
    EXPECT_EQ(memcmp(bytes, c.bytes, c.family == AF_INET ? 4 : 16), 0) << c.text;
  }
}

}  // namespace
