/* Windows Sockets: blocking TCP streams over BSD sockets, IPv4 and IPv6.
 *
 * The names of the calls (socket, bind, send ...) are also the C library's,
 * whose own users (name service, PAM) must keep reaching the C library's
 * versions: so each call is linked under a symbol of the layer ("ntws_" and
 * the name). A translation unit sees either this header or the BSD socket
 * headers, never both.
 *
 * Widths follow Windows: a SOCKET is pointer-sized, addresses and ports are
 * USHORT and ULONG (32 bits), never the C library's u_short/u_long. */
#ifndef NTLAYER_WINSOCK_H
#define NTLAYER_WINSOCK_H

#include "ntlayer/base.h"

#define NT_WSNAME(name) __asm__("ntws_" #name)

NT_BEGIN_DECLS

typedef UINT_PTR SOCKET;

#define INVALID_SOCKET ((SOCKET)(~(UINT_PTR)0))
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

/* Address families, socket types, protocols. */
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define AF_INET6 23
#define PF_INET6 AF_INET6
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41

struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
  USHORT sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  SHORT sin_family;
  USHORT sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
};

struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
};
#define s6_addr u.Byte

struct sockaddr_in6 {
  SHORT sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  struct in6_addr sin6_addr;
  ULONG sin6_scope_id;
};

/* Room for the address of any family. */
#define _SS_MAXSIZE 128
struct sockaddr_storage {
  SHORT ss_family;
  char __ss_pad1[6];
  LONGLONG __ss_align;
  char __ss_pad2[_SS_MAXSIZE - 16];
};

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in6 SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;
typedef struct sockaddr_storage SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
typedef struct in6_addr IN6_ADDR, *PIN6_ADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

#define INADDR_ANY ((ULONG)0x00000000)
#define INADDR_LOOPBACK ((ULONG)0x7f000001)
#define INADDR_BROADCAST ((ULONG)0xffffffff)
#define INADDR_NONE 0xffffffff

/* One entry of the services database, valid until the thread's next lookup. */
struct servent {
  char *s_name;
  char **s_aliases;
  char *s_proto;
  SHORT s_port; /* network byte order */
};
typedef struct servent SERVENT, *PSERVENT, *LPSERVENT;

/* send and recv flags. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4

/* shutdown directions. */
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

/* Socket options. */
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001
#define IPV6_V6ONLY 27

/* getnameinfo: the longest texts, and its flags. */
#define NI_MAXHOST 1025
#define NI_MAXSERV 32
#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10
#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

struct linger {
  USHORT l_onoff;
  USHORT l_linger;
};

/* ioctlsocket commands: the Windows encodings. */
#define FIONREAD ((LONG)0x4004667F)
#define FIONBIO ((LONG)0x8004667E)
#define SIOCATMARK ((LONG)0x40047307)

/* Error codes (WSAGetLastError). */
#define WSABASEERR 10000
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEPFNOSUPPORT 10046L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAENETRESET 10052L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETOOMANYREFS 10059L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAELOOP 10062L
#define WSAENAMETOOLONG 10063L
#define WSAEHOSTDOWN 10064L
#define WSAEHOSTUNREACH 10065L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L

/* Library start and the thread's socket error (the same slot as GetLastError). */
int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) NT_WSNAME(WSAStartup);
int WSAAPI WSACleanup(void) NT_WSNAME(WSACleanup);
int WSAAPI WSAGetLastError(void) NT_WSNAME(WSAGetLastError);
void WSAAPI WSASetLastError(int iError) NT_WSNAME(WSASetLastError);

SOCKET WSAAPI socket(int af, int type, int protocol) NT_WSNAME(socket);
int WSAAPI bind(SOCKET s, const struct sockaddr *name, int namelen) NT_WSNAME(bind);
int WSAAPI listen(SOCKET s, int backlog) NT_WSNAME(listen);
SOCKET WSAAPI accept(SOCKET s, struct sockaddr *addr, int *addrlen) NT_WSNAME(accept);
int WSAAPI connect(SOCKET s, const struct sockaddr *name, int namelen) NT_WSNAME(connect);
int WSAAPI recv(SOCKET s, char *buf, int len, int flags) NT_WSNAME(recv);
int WSAAPI send(SOCKET s, const char *buf, int len, int flags) NT_WSNAME(send);
int WSAAPI shutdown(SOCKET s, int how) NT_WSNAME(shutdown);
int WSAAPI closesocket(SOCKET s) NT_WSNAME(closesocket);
int WSAAPI getpeername(SOCKET s, struct sockaddr *name, int *namelen) NT_WSNAME(getpeername);
int WSAAPI getsockname(SOCKET s, struct sockaddr *name, int *namelen) NT_WSNAME(getsockname);
int WSAAPI setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) NT_WSNAME(setsockopt);
int WSAAPI getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) NT_WSNAME(getsockopt);
int WSAAPI ioctlsocket(SOCKET s, LONG cmd, ULONG *argp) NT_WSNAME(ioctlsocket);

struct servent *WSAAPI getservbyname(const char *name, const char *proto) NT_WSNAME(getservbyname);
ULONG WSAAPI inet_addr(const char *cp) NT_WSNAME(inet_addr);
char *WSAAPI inet_ntoa(struct in_addr in) NT_WSNAME(inet_ntoa);
/* The numeric texts of an address and its port (host names are not looked
 * up); 0, or a socket error code that WSAGetLastError also gives. */
int WSAAPI getnameinfo(const struct sockaddr *sa, int salen, char *host, DWORD hostlen, char *serv,
                       DWORD servlen, int flags) NT_WSNAME(getnameinfo);

/* Byte order: the network's is big-endian, the machine's little-endian. */
static inline USHORT htons(USHORT v) { return (USHORT)((v << 8) | (v >> 8)); }
static inline USHORT ntohs(USHORT v) { return htons(v); }
static inline ULONG htonl(ULONG v) {
  return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
static inline ULONG ntohl(ULONG v) { return htonl(v); }

NT_END_DECLS

#endif
