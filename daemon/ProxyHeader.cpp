/*
 * Turns the first bytes of a connection into a client address, for both the text (version 1) and
 * binary (version 2) forms of the PROXY header. ParseProxyHeader clears the result, tests the
 * opening bytes and hands the block to ParseV1 or ParseV2, which report incomplete, malformed or
 * complete. Nothing is kept between calls, so a caller that is told incomplete calls again with
 * the same bytes plus more. The text parsers work on pointer and length, without a terminator, and
 * also serve ParseAddressText for configured addresses. ProxySourceAddress turns a parsed source
 * into a socket address.
 */
#include "ProxyHeader.h"

#include <string.h>

namespace {

const char kV1Prefix[] = "PROXY ";
// Holds a zero byte, so it has to be compared with memcmp over a length, not as a string.
const BYTE kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1 to digits digits, at most limit.
bool ParseDecimal(const char *text, int length, int digits, DWORD limit, DWORD *value) {
  // The digit cap also keeps v from overflowing: the callers pass at most 5, so v stays below
  // 100000 before the limit is tested.
  if (length < 1 || length > digits) return false;
  DWORD v = 0;
  for (int i = 0; i < length; ++i) {
    if (!IsDigit(text[i])) return false;
    v = v * 10 + static_cast<DWORD>(text[i] - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

bool ParseIpv4(const char *text, int length, BYTE bytes[4]) {
  int part = 0, start = 0;
  // The pass at i == length closes the last part as a dot would. An empty part, as in "1..2.3",
  // fails in ParseDecimal.
  for (int i = 0; i <= length; ++i) {
    if (i < length && text[i] != '.') continue;
    DWORD v;
    if (part > 3 || !ParseDecimal(text + start, i - start, 3, 255, &v)) return false;
    bytes[part++] = static_cast<BYTE>(v);
    start = i + 1;
  }
  return part == 4;
}

// Groups of one to four hex digits, "::" once for a run of zero groups, and
// an IPv4 address in place of the last two groups.
bool ParseIpv6(const char *text, int length, BYTE bytes[16]) {
  // Groups are gathered in text order; gap is the index in groups before which the "::" zeros
  // belong, or -1 without one.
  USHORT groups[8];
  int count = 0, gap = -1, i = 0;
  if (length >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
  } else if (length >= 1 && text[0] == ':') {
    return false;
  }
  while (i < length) {
    int start = i;
    // Up to five digits are read though four are allowed: the fifth makes an overlong group fail
    // below, and v cannot overflow.
    DWORD v = 0;
    while (i < length && i - start < 5 && HexValue(text[i]) >= 0) v = v * 16 + static_cast<DWORD>(HexValue(text[i++]));
    int digits = i - start;
    if (i < length && text[i] == '.') {
      // The IPv4 tail: the rest of the text, two groups.
      BYTE v4[4];
      // The tail needs two free groups. It is parsed again from start, since its first digits were
      // just read as hex.
      if (count > 6 || !ParseIpv4(text + start, length - start, v4)) return false;
      groups[count++] = static_cast<USHORT>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<USHORT>(v4[2] << 8 | v4[3]);
      i = length;
      break;
    }
    if (digits < 1 || digits > 4 || count == 8) return false;
    groups[count++] = static_cast<USHORT>(v);
    if (i == length) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < length && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == length) {
      return false;  // a single trailing colon
    }
  }
  // Without "::" all eight groups must be there; with it at most seven, so that it stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  int zeros = 8 - count;
  int out = 0;
  // "fe80::1" gives count 2, gap 1 and zeros 6: fe80 goes to bytes 0-1, zeros to bytes 2-13 and
  // 0001 to bytes 14-15.
  for (int g = 0; g < count; ++g) {
    if (g == gap)
      for (int z = 0; z < zeros; ++z) bytes[2 * out] = bytes[2 * out + 1] = 0, ++out;
    bytes[2 * out] = static_cast<BYTE>(groups[g] >> 8);
    bytes[2 * out + 1] = static_cast<BYTE>(groups[g]);
    ++out;
  }
  // A "::" at the end, as in "1::" or "::" alone, has no group after it, so the loop above never
  // reached the gap.
  if (gap == count)
    for (int z = 0; z < zeros; ++z) bytes[2 * out] = bytes[2 * out + 1] = 0, ++out;
  return out == 8;
}

// The fields of a version 1 line after "PROXY " (without its CR LF),
// separated by single spaces: TCP4 or TCP6, the source and destination
// addresses, the source and destination ports; or UNKNOWN and anything.
bool ParseV1Line(const char *line, int length, ProxyHeader *header) {
  if (length >= 7 && memcmp(line, "UNKNOWN", 7) == 0 && (length == 7 || line[7] == ' ')) {
    header->hasSource = false;
    return true;
  }
  const char *fields[5];
  int lengths[5];
  int count = 0, start = 0;
  for (int i = 0; i <= length; ++i) {
    if (i < length && line[i] != ' ') continue;
    // A sixth field is refused before it could be written past the arrays. A doubled space makes
    // an empty field, which fails later.
    if (count == 5) return false;
    fields[count] = line + start;
    lengths[count++] = i - start;
    start = i + 1;
  }
  if (count != 5 || lengths[0] != 4) return false;
  int family;
  if (memcmp(fields[0], "TCP4", 4) == 0)
    family = AF_INET;
  else if (memcmp(fields[0], "TCP6", 4) == 0)
    family = AF_INET6;
  else
    return false;
  // The destination is checked for form only and then dropped; a bad one still makes the line
  // malformed.
  BYTE destination[16];
  bool parsed = family == AF_INET ? ParseIpv4(fields[1], lengths[1], header->source) &&
                                        ParseIpv4(fields[2], lengths[2], destination)
                                  : ParseIpv6(fields[1], lengths[1], header->source) &&
                                        ParseIpv6(fields[2], lengths[2], destination);
  DWORD sourcePort, destinationPort;
  if (!parsed || !ParseDecimal(fields[3], lengths[3], 5, 65535, &sourcePort) ||
      !ParseDecimal(fields[4], lengths[4], 5, 65535, &destinationPort))
    return false;
  header->hasSource = true;
  header->family = family;
  header->port = static_cast<USHORT>(sourcePort);
  return true;
}

// Needs the whole "PROXY " prefix in data, which ParseProxyHeader ensures. As the prefix holds no
// carriage return, i is at least 6 where the line is cut out.
ProxyHeaderStatus ParseV1(const BYTE *data, int length, ProxyHeader *header) {
  int limit = length < PROXY_V1_MAX ? length : PROXY_V1_MAX;
  for (int i = 0; i < limit; ++i) {
    if (data[i] == '\n') return kProxyMalformed;  // a line feed without its carriage return
    if (data[i] != '\r') {
      if (data[i] < 0x20 || data[i] > 0x7E) return kProxyMalformed;
      continue;
    }
    // The line feed may simply not have arrived yet.
    if (i + 1 >= length) return kProxyIncomplete;
    if (data[i + 1] != '\n') return kProxyMalformed;
    const char *line = reinterpret_cast<const char *>(data) + 6;
    if (!ParseV1Line(line, i - 6, header)) return kProxyMalformed;
    header->length = i + 2;
    return kProxyComplete;
  }
  // No line end within the permitted length is final; a shorter block may still grow into a valid
  // line.
  return length >= PROXY_V1_MAX ? kProxyMalformed : kProxyIncomplete;
}

ProxyHeaderStatus ParseV2(const BYTE *data, int length, ProxyHeader *header) {
  if (length < 16) return kProxyIncomplete;
  int version = data[12] >> 4, command = data[12] & 0x0F;
  int family = data[13] >> 4, protocol = data[13] & 0x0F;
  // The body length is big-endian: 0x00 0x0C is 12, for a header of 28 bytes in all.
  int body = data[14] << 8 | data[15];
  // Tested before the body is awaited, so a bad fixed part fails at once.
  if (version != 2 || command > 1 || body > PROXY_V2_MAX_BODY) return kProxyMalformed;
  if (length < 16 + body) return kProxyIncomplete;
  // Counts the whole body, including whatever follows the addresses, so those bytes belong to the
  // header and not to the session.
  header->length = 16 + body;
  header->hasSource = false;
  // LOCAL (the front's own connection, a health check say), or an address
  // family the header does not give: the connection's peer stands.
  if (command == 0 || family == 0) return kProxyComplete;
  if (protocol != 1) return kProxyMalformed;  // not a stream
  const BYTE *a = data + 16;
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12; the source port follows both addresses,
    // at offset 8. For IPv6 the same order gives 36 and 32.
    if (body < 12) return kProxyMalformed;
    header->family = AF_INET;
    memcpy(header->source, a, 4);
    header->port = static_cast<USHORT>(a[8] << 8 | a[9]);
  } else if (family == 2) {
    if (body < 36) return kProxyMalformed;
    header->family = AF_INET6;
    memcpy(header->source, a, 16);
    header->port = static_cast<USHORT>(a[32] << 8 | a[33]);
  } else {
    return kProxyMalformed;  // a local (Unix) socket is no network client
  }
  header->hasSource = true;
  return kProxyComplete;
}

}  // namespace

// True also for a block that is only the beginning of a header: a lone "P" already counts. Callers
// thus learn that it may be one, not that it is.
bool StartsLikeProxyHeader(const BYTE *data, int length) {
  if (length <= 0) return false;
  int v1 = length < 6 ? length : 6;
  if (memcmp(data, kV1Prefix, static_cast<size_t>(v1)) == 0) return true;
  int v2 = length < 12 ? length : 12;
  return memcmp(data, kV2Signature, static_cast<size_t>(v2)) == 0;
}

ProxyHeaderStatus ParseProxyHeader(const BYTE *data, int length, ProxyHeader *header) {
  memset(header, 0, sizeof *header);
  if (length <= 0) return kProxyIncomplete;
  if (!StartsLikeProxyHeader(data, length)) return kProxyMalformed;
  // The two forms differ in their first byte, so after the test above that byte alone tells them
  // apart.
  if (data[0] == 'P') return length < 6 ? kProxyIncomplete : ParseV1(data, length, header);
  return length < 12 ? kProxyIncomplete : ParseV2(data, length, header);
}

bool ParseAddressText(const char *text, int length, int *family, BYTE bytes[16]) {
  // An IPv4 address fills only the first 4 bytes; the zeroed rest lets the trusted list compare
  // all 16 for either family.
  memset(bytes, 0, 16);
  for (int i = 0; i < length; ++i)
    if (text[i] == ':') {
      *family = AF_INET6;
      return ParseIpv6(text, length, bytes);
    }
  *family = AF_INET;
  return ParseIpv4(text, length, bytes);
}

// Call only when hasSource is set: any family other than AF_INET is written as IPv6. The port is
// held in host order by both parsers, hence htons.
void ProxySourceAddress(const ProxyHeader &header, SOCKADDR_STORAGE *address) {
  memset(address, 0, sizeof *address);
  if (header.family == AF_INET) {
    struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(address);
    in->sin_family = AF_INET;
    in->sin_port = htons(header.port);
    memcpy(&in->sin_addr, header.source, 4);
  } else {
    struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(header.port);
    memcpy(in6->sin6_addr.s6_addr, header.source, 16);
  }
}
