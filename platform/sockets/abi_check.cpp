// Compile-time proof that the implementation's mirrors match the public
// declarations byte for byte and value for value.
#include "ntlayer/winsock.h"
#include "sockets/abi.h"

namespace ws = ntl::ws;

// Compares offset and size, not type, so a change of signedness passes unnoticed. The null pointer
// is only named inside sizeof, which does not evaluate it. The failure message reads like
// WSADATA.wVersion.
#define SAME_FIELD(T, M, U, N) \
  static_assert(offsetof(T, M) == offsetof(U, N) && sizeof(((T *)0)->M) == sizeof(((U *)0)->N), #T "." #M)

// The total size catches what the field checks cannot: a field added at the end or different tail
// padding.
static_assert(sizeof(WSADATA) == sizeof(ws::WsaData));
SAME_FIELD(WSADATA, wVersion, ws::WsaData, wVersion);
SAME_FIELD(WSADATA, wHighVersion, ws::WsaData, wHighVersion);
SAME_FIELD(WSADATA, iMaxSockets, ws::WsaData, iMaxSockets);
SAME_FIELD(WSADATA, iMaxUdpDg, ws::WsaData, iMaxUdpDg);
// The pointer stands before the two texts. On a 64-bit build the four 16-bit fields fill bytes 0
// to 7, so it lands at 8 without padding.
SAME_FIELD(WSADATA, lpVendorInfo, ws::WsaData, lpVendorInfo);
SAME_FIELD(WSADATA, szDescription, ws::WsaData, szDescription);
SAME_FIELD(WSADATA, szSystemStatus, ws::WsaData, szSystemStatus);

// The order matters here: s_proto comes before s_port, while the C library's servent on Linux has
// the port first and as an int. The two records cannot stand in for each other.
static_assert(sizeof(struct servent) == sizeof(ws::Servent));
SAME_FIELD(struct servent, s_name, ws::Servent, s_name);
SAME_FIELD(struct servent, s_aliases, ws::Servent, s_aliases);
SAME_FIELD(struct servent, s_proto, ws::Servent, s_proto);
SAME_FIELD(struct servent, s_port, ws::Servent, s_port);

static_assert(sizeof(struct in_addr) == sizeof(ws::InAddr));
// Both forms must have the same length, because callers pass a sockaddr_in where a sockaddr is
// expected.
static_assert(sizeof(struct sockaddr_in) == ws::kAddrLen && sizeof(struct sockaddr) == ws::kAddrLen);
// There is no mirror of sockaddr_in, so its offsets are tested as plain numbers: family at 0, port
// at 2, address at 4.
static_assert(offsetof(struct sockaddr_in, sin_port) == 2 && offsetof(struct sockaddr_in, sin_addr) == 4);
// 2 + 2 + 4 + 16 + 4 gives 28 with no padding.
static_assert(sizeof(struct sockaddr_in6) == ws::kAddr6Len && sizeof(struct sockaddr_in6) == sizeof(ws::SockaddrIn6));
SAME_FIELD(struct sockaddr_in6, sin6_family, ws::SockaddrIn6, family);
SAME_FIELD(struct sockaddr_in6, sin6_port, ws::SockaddrIn6, port);
SAME_FIELD(struct sockaddr_in6, sin6_flowinfo, ws::SockaddrIn6, flowinfo);
SAME_FIELD(struct sockaddr_in6, sin6_addr, ws::SockaddrIn6, addr);
SAME_FIELD(struct sockaddr_in6, sin6_scope_id, ws::SockaddrIn6, scope_id);
// The family has to be at offset 0, so that it can be read before the kind of address is known.
static_assert(sizeof(struct sockaddr_storage) == ws::kStorageLen && offsetof(struct sockaddr_storage, ss_family) == 0);
static_assert(SO_RCVTIMEO == ws::kSoRcvTimeo);
static_assert(AF_INET6 == ws::kAfInet6 && IPPROTO_IPV6 == ws::kIpprotoIpv6 && IPV6_V6ONLY == ws::kIpv6V6only);
// These flags need translation, not passing on: 2 asks for a numeric host here, but for a numeric
// service in glibc.
static_assert(NI_NUMERICHOST == ws::kNiNumericHost && NI_NAMEREQD == ws::kNiNameReqd &&
              NI_NUMERICSERV == ws::kNiNumericServ);
static_assert(WSAHOST_NOT_FOUND == ws::kWsaHostNotFound);
// The handle is unsigned and as wide as a pointer, so the invalid value is all ones; a test for
// less than zero would not find it.
static_assert(sizeof(SOCKET) == sizeof(ws::Socket) && INVALID_SOCKET == ws::kInvalidSocket);
static_assert(SOCKET_ERROR == ws::kSocketError);

// These three have the same numbers on Linux, unlike AF_INET6 above.
static_assert(AF_INET == ws::kAfInet && SOCK_STREAM == ws::kSockStream && SOCK_DGRAM == ws::kSockDgram);
static_assert(MSG_OOB == ws::kMsgOob && MSG_PEEK == ws::kMsgPeek && MSG_DONTROUTE == ws::kMsgDontRoute);
// SOL_SOCKET is 0xffff here and 1 on common Linux machines, while IPPROTO_TCP is 6 on both.
static_assert(SOL_SOCKET == ws::kSolSocket && IPPROTO_TCP == ws::kIpprotoTcp);
// Option numbers overlap with other meanings: SO_REUSEADDR is 4 here, which is SO_ERROR on common
// Linux machines.
static_assert(SO_ACCEPTCONN == ws::kSoAcceptConn && SO_REUSEADDR == ws::kSoReuseAddr &&
              SO_KEEPALIVE == ws::kSoKeepAlive && SO_OOBINLINE == ws::kSoOobInline &&
              SO_SNDBUF == ws::kSoSndBuf && SO_RCVBUF == ws::kSoRcvBuf && SO_ERROR == ws::kSoError &&
              SO_TYPE == ws::kSoType && TCP_NODELAY == ws::kTcpNoDelay);
// Both codes have the top bit clear, so they fit the signed 32-bit constants.
static_assert(FIONREAD == ws::kFionread && SIOCATMARK == ws::kSiocatmark);

// These first codes are the errno value plus 10000: EINTR is 4 and WSAEINTR 10004.
static_assert(WSAEINTR == ws::kWsaEintr && WSAEBADF == ws::kWsaEbadf && WSAEACCES == ws::kWsaEacces &&
              WSAEFAULT == ws::kWsaEfault && WSAEINVAL == ws::kWsaEinval && WSAEMFILE == ws::kWsaEmfile);
// From here on that sum fails for Linux: EWOULDBLOCK is 11 on common machines, but the code is
// 10035. Each code needs its own mapping.
static_assert(WSAEWOULDBLOCK == ws::kWsaEwouldblock && WSAEINPROGRESS == ws::kWsaEinprogress &&
              WSAEALREADY == ws::kWsaEalready && WSAENOTSOCK == ws::kWsaEnotsock &&
              WSAEDESTADDRREQ == ws::kWsaEdestaddrreq && WSAEMSGSIZE == ws::kWsaEmsgsize);
static_assert(WSAEPROTOTYPE == ws::kWsaEprototype && WSAENOPROTOOPT == ws::kWsaEnoprotoopt &&
              WSAEPROTONOSUPPORT == ws::kWsaEprotonosupport &&
              WSAESOCKTNOSUPPORT == ws::kWsaEsocktnosupport && WSAEOPNOTSUPP == ws::kWsaEopnotsupp &&
              WSAEPFNOSUPPORT == ws::kWsaEpfnosupport && WSAEAFNOSUPPORT == ws::kWsaEafnosupport);
static_assert(WSAEADDRINUSE == ws::kWsaEaddrinuse && WSAEADDRNOTAVAIL == ws::kWsaEaddrnotavail &&
              WSAENETDOWN == ws::kWsaEnetdown && WSAENETUNREACH == ws::kWsaEnetunreach &&
              WSAENETRESET == ws::kWsaEnetreset && WSAECONNABORTED == ws::kWsaEconnaborted &&
              WSAECONNRESET == ws::kWsaEconnreset && WSAENOBUFS == ws::kWsaEnobufs);
static_assert(WSAEISCONN == ws::kWsaEisconn && WSAENOTCONN == ws::kWsaEnotconn &&
              WSAESHUTDOWN == ws::kWsaEshutdown && WSAETOOMANYREFS == ws::kWsaEtoomanyrefs &&
              WSAETIMEDOUT == ws::kWsaEtimedout && WSAECONNREFUSED == ws::kWsaEconnrefused &&
              WSAELOOP == ws::kWsaEloop && WSAENAMETOOLONG == ws::kWsaEnametoolong &&
              WSAEHOSTDOWN == ws::kWsaEhostdown && WSAEHOSTUNREACH == ws::kWsaEhostunreach);
static_assert(WSAVERNOTSUPPORTED == ws::kWsaVernotsupported &&
              WSANOTINITIALISED == ws::kWsaNotinitialised && WSANO_DATA == ws::kWsaNoData);
