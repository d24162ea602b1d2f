// The Windows Sockets structures and values as the implementation sees them.
// The implementation includes the BSD socket headers, which declare the same
// names as ntlayer/winsock.h; so it works on these mirrors, and abi_check.cpp
// proves them equal to the public declarations. No system header here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntl::ws {

using Socket = uintptr_t;
constexpr Socket kInvalidSocket = ~Socket{0};
constexpr int kSocketError = -1;

struct WsaData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};

struct Servent {
  char *s_name;
  char **s_aliases;
  char *s_proto;
  int16_t s_port;
};

struct InAddr {
  uint32_t addr;
};

// The Windows address layouts: family, port and address at the same offsets
// as the BSD sockaddr_in and sockaddr_in6 on this little-endian machine; the
// IPv6 family's number differs (23 on Windows, 10 on Linux).
constexpr int kAddrLen = 16;
constexpr int kAddr6Len = 28;
constexpr int kStorageLen = 128;
constexpr int kAfInet = 2;
constexpr int kAfInet6 = 23;

struct SockaddrIn6 {
  int16_t family;
  uint16_t port;
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
};
constexpr int kSockStream = 1;
constexpr int kSockDgram = 2;

constexpr int kMsgOob = 0x1;
constexpr int kMsgPeek = 0x2;
constexpr int kMsgDontRoute = 0x4;

constexpr int kSolSocket = 0xffff;
constexpr int kIpprotoTcp = 6;
constexpr int kIpprotoIpv6 = 41;
constexpr int kIpv6V6only = 27;

constexpr int kNiNumericHost = 0x02;
constexpr int kNiNameReqd = 0x04;
constexpr int kNiNumericServ = 0x08;
constexpr int kSoAcceptConn = 0x0002;
constexpr int kSoReuseAddr = 0x0004;
constexpr int kSoKeepAlive = 0x0008;
constexpr int kSoOobInline = 0x0100;
constexpr int kSoSndBuf = 0x1001;
constexpr int kSoRcvBuf = 0x1002;
constexpr int kSoRcvTimeo = 0x1006;
constexpr int kSoError = 0x1007;
constexpr int kSoType = 0x1008;
constexpr int kTcpNoDelay = 0x0001;

constexpr int32_t kFionread = 0x4004667F;
constexpr int32_t kSiocatmark = 0x40047307;

// Socket error codes.
enum : int {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEdestaddrreq = 10039,
  kWsaEmsgsize = 10040,
  kWsaEprototype = 10041,
  kWsaEnoprotoopt = 10042,
  kWsaEprotonosupport = 10043,
  kWsaEsocktnosupport = 10044,
  kWsaEopnotsupp = 10045,
  kWsaEpfnosupport = 10046,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEnetreset = 10052,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtoomanyrefs = 10059,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEloop = 10062,
  kWsaEnametoolong = 10063,
  kWsaEhostdown = 10064,
  kWsaEhostunreach = 10065,
  kWsaVernotsupported = 10092,
  kWsaNotinitialised = 10093,
  kWsaHostNotFound = 11001,
  kWsaNoData = 11004,
};

}  // namespace ntl::ws
