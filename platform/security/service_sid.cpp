// The SID of a service (NT SERVICE\<name>, S-1-5-80-...), computed as NT does:
// the SHA-1 of the upper-cased name in UTF-16LE, read as five 32-bit
// little-endian sub-authorities after 80.
#include "security/sec.h"

#include <array>
#include <cstring>

namespace ntl::sec {

namespace {

using Digest = std::array<uint8_t, 20>;

// n must be 1 to 31, as a shift by 32 is undefined; the calls here use 1, 5 and 30.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

Digest sha1(const Bytes &message) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Bytes m = message;
  // The length is taken from the message before padding, in bits.
  uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  // Padding is 0x80, zeros up to 56 modulo 64, then the eight-byte big-endian bit count. A
  // four-letter name is 8 bytes in UTF-16: 8 + 1 + 47 + 8 fills one block of 64. A 56-byte message
  // spills into a second block.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(m[block + 4 * i]) << 24 | static_cast<uint32_t>(m[block + 4 * i + 1]) << 16 |
             static_cast<uint32_t>(m[block + 4 * i + 2]) << 8 | m[block + 4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The shift runs from e down to a, so each variable takes its neighbour's old value; t has
      // to be computed before it.
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  Digest out;
  // The state words leave in big-endian order, as SHA-1 defines its digest.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

// Code page 1252's bytes 0x80-0x9F as UTF-16; the rest of the page is Latin-1.
constexpr uint16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Takes a byte of code page 1252 to its upper-case UTF-16 unit: 0x9A becomes 0x0161, then 0x0160.
// 0xF7 is the division sign, not a letter, and 0xFF has its capital outside Latin-1.
uint16_t upper_unit(unsigned char c) {
  uint16_t u = (c >= 0x80 && c < 0xA0) ? kHigh1252[c - 0x80] : c;
  if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) return static_cast<uint16_t>(u - 32);
  if (u == 0xFF) return 0x0178;
  // These three letters have their capital one code point below, not 32.
  if (u == 0x0161 || u == 0x0153 || u == 0x017E) return static_cast<uint16_t>(u - 1);
  return u;
}

}  // namespace

Bytes service_sid(const std::string &name) {
  Bytes utf16;
  for (unsigned char c : name) {
    uint16_t u = upper_unit(c);
    utf16.push_back(static_cast<uint8_t>(u));
    utf16.push_back(static_cast<uint8_t>(u >> 8));
  }
  Digest d = sha1(utf16);
  std::vector<uint32_t> subs = {SECURITY_SERVICE_ID_BASE_RID};
  for (int i = 0; i < 5; ++i) {
    uint32_t v;
    // Reads the digest in host order, little-endian here: bytes 01 02 03 04 give 0x04030201. This
    // is the reverse of the order in which sha1 wrote its words.
    std::memcpy(&v, d.data() + 4 * i, 4);
    subs.push_back(v);
  }
  return make_sid(5, subs);
}

bool is_service_sid(const void *sid) {
  auto *b = static_cast<const uint8_t *>(sid);
  // sid_ok runs first, so a null pointer is refused before b is read. Six sub-authorities are the
  // base RID and five digest words.
  if (!sid_ok(sid) || b[1] != 6 || b[7] != 5) return false;
  for (int i = 2; i < 7; ++i)
    if (b[i] != 0) return false;
  uint32_t first;
  std::memcpy(&first, b + 8, 4);
  return first == SECURITY_SERVICE_ID_BASE_RID;
}

}  // namespace ntl::sec
