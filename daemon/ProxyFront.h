// Fronts before the servers (a TLS terminator such as stunnel) that name the
// client with a PROXY header: the list of trusted front addresses (the
// product key's REG_MULTI_SZ "TrustedProxies", empty by default: off), and
// the address that stands for a connection's client.
#ifndef PROXYFRONT_H
#define PROXYFRONT_H

#include "win32.h"

class ZSocket;

// The trusted fronts from a REG_MULTI_SZ block (one IPv4 or IPv6 address
// each); an entry that is no address is logged and left out.
void SetTrustedProxies(const char *list);

// Decides who the connection's client is, before the limits before login.
// From a trusted front the PROXY header is read (waiting at most timeoutMs,
// 0 for ever) and its source is the client; without trusted fronts, or from
// another address, the peer is, and a header that such a peer sends first
// ends the connection before anything of it is read. False, with one
// coalesced event, when the connection must end: a header missing or
// malformed from a trusted front.
bool ResolveClient(ZSocket &connection, SOCKADDR_STORAGE *client, DWORD timeoutMs);

#endif
