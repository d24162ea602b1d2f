// The PROXY protocol header that a front (a TLS terminator) puts before a
// client's stream to name the client: version 1 (one text line) or version 2
// (binary). Pure functions over bytes; nothing here reads a socket.
#ifndef PROXYHEADER_H
#define PROXYHEADER_H

#include "win32.h"

// The longest header taken: a version 1 line, or a version 2 header with
// this much after its 16 bytes (addresses and extensions).
#define PROXY_V1_MAX 107
#define PROXY_V2_MAX_BODY 1024
#define PROXY_HEADER_MAX (16 + PROXY_V2_MAX_BODY)

enum ProxyHeaderStatus {
  kProxyIncomplete,  // a header so far: more bytes are needed
  kProxyMalformed,   // not a header, or a broken one
  kProxyComplete,    // a whole header of header->length bytes
};

struct ProxyHeader {
  int length;       // the header's bytes; the client's stream follows
  bool hasSource;   // false for LOCAL and UNKNOWN: the connection's own peer stands
  int family;       // AF_INET or AF_INET6
  BYTE source[16];  // the client's address (4 or 16 bytes, network order)
  USHORT port;      // the client's port
};

// Parses the bytes that have arrived at the start of a stream.
ProxyHeaderStatus ParseProxyHeader(const BYTE *data, int length, ProxyHeader *header);
// Whether the bytes begin as a header does ("PROXY " or version 2's
// signature) as far as they go; false for none.
bool StartsLikeProxyHeader(const BYTE *data, int length);
// An IPv4 (dotted) or IPv6 address text of length characters: true with its
// family and bytes.
bool ParseAddressText(const char *text, int length, int *family, BYTE bytes[16]);
// The header's client as a socket address.
void ProxySourceAddress(const ProxyHeader &header, SOCKADDR_STORAGE *address);

#endif
