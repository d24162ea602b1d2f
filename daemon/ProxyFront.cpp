#include "ProxyFront.h"

#include <string.h>

#include "ConnectionGuard.h"
#include "ProxyHeader.h"
#include "ZLOG.h"
#include "ZSOCKET.h"

namespace {

const int kMaxFronts = 64;

struct Front {
  int family;
  BYTE address[16];
};

// Written once at the service's start, before the listener runs.
Front gFronts[kMaxFronts];
int gFrontCount = 0;

// The peer's address as the list holds addresses: an IPv4 client that the
// dual-stack listener shows mapped is an IPv4 address.
void Normalize(const SOCKADDR_STORAGE *peer, Front *out) {
  memset(out, 0, sizeof *out);
  if (MappedIpv4(peer, out->address)) {
    out->family = AF_INET;
  } else if (peer->ss_family == AF_INET) {
    out->family = AF_INET;
    memcpy(out->address, &reinterpret_cast<const struct sockaddr_in *>(peer)->sin_addr, 4);
  } else if (peer->ss_family == AF_INET6) {
    out->family = AF_INET6;
    memcpy(out->address, reinterpret_cast<const struct sockaddr_in6 *>(peer)->sin6_addr.s6_addr, 16);
  }
}

bool IsTrusted(const SOCKADDR_STORAGE *peer) {
  Front f;
  Normalize(peer, &f);
  for (int i = 0; i < gFrontCount; ++i)
    if (gFronts[i].family == f.family && memcmp(gFronts[i].address, f.address, 16) == 0) return true;
  return false;
}

// The one event of a connection that ends here, coalesced per source and
// reason.
void LogEnd(const SOCKADDR_STORAGE *peer, const char *reason) {
  char address[ZSOCKET_ADDRESS_TEXT];
  AddressText(peer, address, sizeof address);
  char text[160];
  wsprintfA(text, "Connection from %s closed: %s", address, reason);
  LogFromSourceAddress(peer, reason, text);
}

// A client that is no trusted front and opens with a header would have the
// login conversation take the header for its input.
bool RefuseUntrustedHeader(ZSocket &connection, const BYTE *data, int length) {
  if (!StartsLikeProxyHeader(data, length)) return false;
  SOCKADDR_STORAGE peer;
  connection.PeerAddress(&peer);
  LogEnd(&peer, "a PROXY header from an address that is not a trusted proxy");
  return true;
}

}  // namespace

void SetTrustedProxies(const char *list) {
  gFrontCount = 0;
  for (const char *entry = list; *entry; entry += strlen(entry) + 1) {
    Front f;
    if (gFrontCount == kMaxFronts) {
      gLog->Error("TrustedProxies: more than %d addresses; %s and the rest left out", kMaxFronts, entry);
      break;
    }
    if (!ParseAddressText(entry, lstrlenA(entry), &f.family, f.address)) {
      gLog->Error("TrustedProxies: %0.100s is no IPv4 or IPv6 address; left out", entry);
      continue;
    }
    gFronts[gFrontCount++] = f;
  }
}

bool ResolveClient(ZSocket &connection, SOCKADDR_STORAGE *client, DWORD timeoutMs) {
  connection.PeerAddress(client);
  if (gFrontCount == 0) return true;
  if (!IsTrusted(client)) {
    connection.CheckFirstBlock(RefuseUntrustedHeader);
    return true;
  }
  // The header is read through the connection's buffer, so that the bytes
  // behind it stay there for the session.
  BYTE header[PROXY_HEADER_MAX];
  int length = 0;
  ProxyHeader parsed;
  ProxyHeaderStatus status = kProxyIncomplete;
  connection.SetReceiveTimeout(timeoutMs);
  while (status == kProxyIncomplete && length < PROXY_HEADER_MAX && connection.ReadByte(&header[length])) {
    ++length;
    status = ParseProxyHeader(header, length, &parsed);
  }
  connection.SetReceiveTimeout(0);
  if (status == kProxyComplete) {
    if (parsed.hasSource) ProxySourceAddress(parsed, client);
    return true;
  }
  bool started = length > 0 && StartsLikeProxyHeader(header, length);
  LogEnd(client, started ? "malformed PROXY header from a trusted proxy" : "no PROXY header from a trusted proxy");
  connection.Abort();
  return false;
}
