// Windows Sockets over BSD sockets: IPv4 and IPv6 streams.
//
// A SOCKET is a handle of the process's handle table whose object owns the
// descriptor, so that a stale or foreign value is refused (WSAENOTSOCK)
// instead of closing somebody else's descriptor, and a closesocket on one
// thread releases calls blocked on another, as Windows does. Descriptors are
// close-on-exec: sockets are never inherited.
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "kernel/paths.h"
#include "sockets/abi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ntl::ws {
namespace {

class SocketObject : public FdObject {
 public:
  explicit SocketObject(int fd) : FdObject(Kind::Other, fd) {}
  std::atomic<int> inflight{0};      // calls running on other threads
  std::atomic<bool> closed{false};   // closesocket has run
  std::atomic<bool> connected{false};
  std::atomic<bool> sendShut{false};  // shutdown of the sending side by us
  std::atomic<bool> reset{false};     // the peer reset the connection
  std::mutex sendLock;                // one send's bytes go out together
};

std::atomic<int> gStartups{0};

int fail_ws(int code) {
  set_last_error(static_cast<DWORD>(code));
  return kSocketError;
}

// Where an errno means the same for every call.
int wsa_from_errno(int err) {
  switch (err) {
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEnotsock;
    case EACCES:
    case EPERM: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE:
    case ENFILE: return kWsaEmfile;
    case EAGAIN: return kWsaEwouldblock;
    case EINPROGRESS: return kWsaEinprogress;
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EDESTADDRREQ: return kWsaEdestaddrreq;
    case EMSGSIZE: return kWsaEmsgsize;
    case EPROTOTYPE: return kWsaEprototype;
    case ENOPROTOOPT: return kWsaEnoprotoopt;
    case EPROTONOSUPPORT: return kWsaEprotonosupport;
    case ESOCKTNOSUPPORT: return kWsaEsocktnosupport;
    case EOPNOTSUPP: return kWsaEopnotsupp;
    case EPFNOSUPPORT: return kWsaEpfnosupport;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ENETRESET: return kWsaEnetreset;
    case ECONNABORTED:
    case EPROTO: return kWsaEconnaborted;
    case ECONNRESET: return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ESHUTDOWN: return kWsaEshutdown;
    case ETOOMANYREFS: return kWsaEtoomanyrefs;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case ELOOP: return kWsaEloop;
    case ENAMETOOLONG: return kWsaEnametoolong;
    case EHOSTDOWN: return kWsaEhostdown;
    case EHOSTUNREACH: return kWsaEhostunreach;
    default: return kWsaEinval;
  }
}

// A call on an open socket: holds the object and counts itself in flight.
class Use {
 public:
  explicit Use(Socket s) {
    if (gStartups.load() <= 0) {
      fail_ws(kWsaNotinitialised);
      return;
    }
    if (s != kInvalidSocket) obj_ = handle_get_as<SocketObject>(reinterpret_cast<HANDLE>(s));
    if (obj_) {
      obj_->inflight++;
      // closesocket ran between the look-up and the count: the socket is gone.
      if (obj_->closed) {
        obj_->inflight--;
        obj_.reset();
      }
    }
    if (!obj_) fail_ws(kWsaEnotsock);
  }
  ~Use() {
    if (obj_) obj_->inflight--;
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
  explicit operator bool() const { return obj_ != nullptr; }
  SocketObject *operator->() const { return obj_.get(); }
  int fd() const { return obj_->fd(); }
  // A blocked call that closesocket released reports WSAEINTR, as Windows does.
  int fail(int err) const { return fail_ws(obj_->closed ? kWsaEintr : err); }

 private:
  std::shared_ptr<SocketObject> obj_;
};

// Errors of an established connection's data transfer.
int wsa_transfer_error(const Use &u, int err) {
  if (err == ECONNRESET) u->reset = true;
  if (err == EPIPE) return !u->connected ? kWsaEnotconn : u->sendShut ? kWsaEshutdown : kWsaEconnreset;
  // The retransmission or keep-alive timer gave up on the connection.
  if (err == ETIMEDOUT) return kWsaEconnaborted;
  return wsa_from_errno(err);
}

// An address in Linux's form, of either family.
struct LinuxAddr {
  sockaddr_storage ss{};
  socklen_t len = sizeof(sockaddr_storage);
  sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
  int family() const { return ss.ss_family; }
};

// The Windows length of an address of a Linux family; 0 for another.
int windows_len(int linuxFamily) {
  return linuxFamily == AF_INET ? kAddrLen : linuxFamily == AF_INET6 ? kAddr6Len : 0;
}

// A Windows address as Linux takes it: the two layouts agree but for the
// IPv6 family's number.
bool read_addr(const void *name, int namelen, LinuxAddr &out, int &err) {
  int16_t family = 0;
  if (name && namelen >= 2) std::memcpy(&family, name, sizeof family);
  int need = family == kAfInet ? kAddrLen : family == kAfInet6 ? kAddr6Len : 2;
  if (!name || namelen < need) {
    err = kWsaEfault;
    return false;
  }
  if (family != kAfInet && family != kAfInet6) {
    err = kWsaEafnosupport;
    return false;
  }
  out.ss = {};
  std::memcpy(&out.ss, name, static_cast<size_t>(need));
  out.ss.ss_family = family == kAfInet ? AF_INET : AF_INET6;
  out.len = family == kAfInet ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return true;
}

// A Linux address into the caller's buffer in the Windows layout; a buffer
// too small for its family gets WSAEFAULT, as on Windows.
int write_addr(const LinuxAddr &a, void *name, int *namelen) {
  int len = windows_len(a.family());
  if (len == 0) return fail_ws(kWsaEafnosupport);
  if (!name || !namelen || *namelen < len) return fail_ws(kWsaEfault);
  std::memcpy(name, &a.ss, static_cast<size_t>(len));
  int16_t family = a.family() == AF_INET ? kAfInet : kAfInet6;
  std::memcpy(name, &family, sizeof family);
  *namelen = len;
  return 0;
}

// The family of a socket's own address (its creation's).
int socket_family(int fd) {
  int domain = AF_UNSPEC;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return AF_UNSPEC;
  return domain;
}

Socket insert_socket(int fd, bool connected) {
  auto obj = std::make_shared<SocketObject>(fd);
  obj->connected = connected;
  HANDLE h = handle_insert(obj, false);
  if (!h) {
    fail_ws(kWsaEnobufs);
    return kInvalidSocket;
  }
  return reinterpret_cast<Socket>(h);
}

// Per-thread result of getservbyname: the strings live as long as the entry.
struct ServentStore {
  Servent entry{};
  std::string name, proto;
  std::vector<std::string> aliases;
  std::vector<char *> aliasPtrs;
};
thread_local ServentStore tServent;
thread_local char tNtoa[16];

bool find_service(const std::string &path, const char *name, const char *proto, ServentStore &st) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string svc, portProto;
    if (!(words >> svc >> portProto)) continue;
    auto slash = portProto.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string p = portProto.substr(slash + 1);
    if (proto && p != proto) continue;
    char *end = nullptr;
    long port = std::strtol(portProto.c_str(), &end, 10);
    if (end != portProto.c_str() + slash || port < 0 || port > 65535) continue;
    std::vector<std::string> aliases;
    for (std::string a; words >> a;) aliases.push_back(a);
    bool match = svc == name;
    for (const auto &a : aliases) match = match || a == name;
    if (!match) continue;
    st.name = svc;
    st.proto = p;
    st.aliases = std::move(aliases);
    st.aliasPtrs.clear();
    for (auto &a : st.aliases) st.aliasPtrs.push_back(a.data());
    st.aliasPtrs.push_back(nullptr);
    st.entry.s_name = st.name.data();
    st.entry.s_proto = st.proto.data();
    st.entry.s_aliases = st.aliasPtrs.data();
    st.entry.s_port = static_cast<int16_t>(htons(static_cast<uint16_t>(port)));
    return true;
  }
  return false;
}

bool opt_to_linux(int level, int optname, int &lvl, int &opt) {
  if (level == kSolSocket) {
    lvl = SOL_SOCKET;
    switch (optname) {
      case kSoAcceptConn: opt = SO_ACCEPTCONN; return true;
      case kSoKeepAlive: opt = SO_KEEPALIVE; return true;
      case kSoOobInline: opt = SO_OOBINLINE; return true;
      case kSoSndBuf: opt = SO_SNDBUF; return true;
      case kSoRcvBuf: opt = SO_RCVBUF; return true;
      case kSoError: opt = SO_ERROR; return true;
      case kSoType: opt = SO_TYPE; return true;
      default: return false;
    }
  }
  if (level == kIpprotoTcp && optname == kTcpNoDelay) {
    lvl = IPPROTO_TCP;
    opt = TCP_NODELAY;
    return true;
  }
  if (level == kIpprotoIpv6 && optname == kIpv6V6only) {
    lvl = IPPROTO_IPV6;
    opt = IPV6_V6ONLY;
    return true;
  }
  return false;
}

}  // namespace
}  // namespace ntl::ws

using namespace ntl;
using namespace ntl::ws;

extern "C" {

int ntws_WSAStartup(uint16_t wVersionRequested, WsaData *data) {
  int major = wVersionRequested & 0xff, minor = wVersionRequested >> 8;
  int code = g_inject_on ? static_cast<int>(inject_code("WSAStartup")) : 0;
  if (!code && (major < 1 || (major == 1 && minor < 1))) code = kWsaVernotsupported;
  if (!code && !data) code = kWsaEfault;
  if (code) {
    set_last_error(static_cast<DWORD>(code));
    return code;
  }
  // The version asked for, up to the highest there is (2.2), as on Windows.
  std::memset(data, 0, sizeof *data);
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? 0x0202 : wVersionRequested;
  data->wHighVersion = 0x0202;
  data->iMaxSockets = 32767;
  data->iMaxUdpDg = 65467;
  std::snprintf(data->szDescription, sizeof data->szDescription, "Windows Sockets over BSD sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  gStartups++;
  return 0;
}

int ntws_WSACleanup() {
  int n = gStartups.load();
  while (n > 0 && !gStartups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return fail_ws(kWsaNotinitialised);
  return 0;
}

int ntws_WSAGetLastError() { return static_cast<int>(last_error()); }
void ntws_WSASetLastError(int code) { set_last_error(static_cast<DWORD>(code)); }

Socket ntws_socket(int af, int type, int protocol) {
  NT_INJECT_RET("socket", kInvalidSocket);
  if (gStartups.load() <= 0) {
    fail_ws(kWsaNotinitialised);
    return kInvalidSocket;
  }
  if (af != kAfInet && af != kAfInet6) {
    fail_ws(kWsaEafnosupport);
    return kInvalidSocket;
  }
  if (type != kSockStream && type != kSockDgram) {
    fail_ws(kWsaEsocktnosupport);
    return kInvalidSocket;
  }
  int fd = ::socket(af == kAfInet ? AF_INET : AF_INET6, (type == kSockStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                    protocol);
  if (fd < 0) {
    fail_ws(wsa_from_errno(errno));
    return kInvalidSocket;
  }
  return insert_socket(fd, false);
}

int ntws_bind(Socket s, const void *name, int namelen) {
  NT_INJECT_RET("bind", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  LinuxAddr a;
  int err;
  if (!read_addr(name, namelen, a, err)) return fail_ws(err);
  // A listener may take a port that only has connections in TIME_WAIT, as on Windows.
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(u.fd(), SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(u.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(u.fd(), a.sa(), a.len) != 0) return u.fail(wsa_from_errno(errno));
  return 0;
}

int ntws_listen(Socket s, int backlog) {
  NT_INJECT_RET("listen", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  // Windows refuses to listen on an unbound socket; Linux would bind it anywhere.
  sockaddr_in a{};  // the port is at the same place in both families
  LinuxAddr own;
  if (getsockname(u.fd(), own.sa(), &own.len) == 0) std::memcpy(&a, &own.ss, sizeof a);
  if (a.sin_port == 0) return fail_ws(kWsaEinval);
  if (::listen(u.fd(), backlog) != 0) return u.fail(wsa_from_errno(errno));
  return 0;
}

Socket ntws_accept(Socket s, void *addr, int *addrlen) {
  NT_INJECT_RET("accept", kInvalidSocket);
  Use u(s);
  if (!u) return kInvalidSocket;
  // The caller's buffer must hold an address of the listener's family.
  if (addr && (!addrlen || *addrlen < std::max(kAddrLen, windows_len(socket_family(u.fd()))))) {
    fail_ws(kWsaEfault);
    return kInvalidSocket;
  }
  LinuxAddr a;
  int fd;
  do {
    a.len = sizeof a.ss;
    fd = ::accept4(u.fd(), a.sa(), &a.len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !u->closed);
  if (fd < 0) {
    u.fail(wsa_from_errno(errno));
    return kInvalidSocket;
  }
  Socket r = insert_socket(fd, true);
  if (r != kInvalidSocket && addr) write_addr(a, addr, addrlen);
  return r;
}

int ntws_connect(Socket s, const void *name, int namelen) {
  NT_INJECT_RET("connect", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  LinuxAddr a;
  int err;
  if (!read_addr(name, namelen, a, err)) return fail_ws(err);
  if (::connect(u.fd(), a.sa(), a.len) != 0) {
    if (errno != EINTR) return u.fail(errno == ETIMEDOUT ? kWsaEtimedout : wsa_from_errno(errno));
    // An interrupted connect goes on in the background; wait for its end.
    pollfd p{u.fd(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR && !u->closed) {
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(u.fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr) return u.fail(wsa_from_errno(soerr));
  }
  u->connected = true;
  return 0;
}

int ntws_recv(Socket s, char *buf, int len, int flags) {
  NT_INJECT_RET("recv", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  if (len < 0 || (!buf && len > 0)) return fail_ws(kWsaEfault);
  if (flags & ~(kMsgOob | kMsgPeek)) return fail_ws(kWsaEopnotsupp);
  int lf = ((flags & kMsgOob) ? MSG_OOB : 0) | ((flags & kMsgPeek) ? MSG_PEEK : 0);
  for (;;) {
    ssize_t n = ::recv(u.fd(), buf, static_cast<size_t>(len), lf);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      if (u->closed) return fail_ws(kWsaEintr);
      // Windows goes on reporting a reset connection; Linux reports it once.
      if (u->reset && len > 0) return fail_ws(kWsaEconnreset);
      set_last_error(0);  // the end of the stream, no error
      return 0;
    }
    if (errno == EINTR && !u->closed) continue;
    // A blocking socket's receive gives up only when SO_RCVTIMEO runs out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return u.fail(kWsaEtimedout);
    return u.fail(wsa_transfer_error(u, errno));
  }
}

int ntws_send(Socket s, const char *buf, int len, int flags) {
  NT_INJECT_RET("send", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  if (len < 0 || (!buf && len > 0)) return fail_ws(kWsaEfault);
  if (flags & ~(kMsgOob | kMsgDontRoute)) return fail_ws(kWsaEopnotsupp);
  int lf = MSG_NOSIGNAL | ((flags & kMsgOob) ? MSG_OOB : 0) | ((flags & kMsgDontRoute) ? MSG_DONTROUTE : 0);
  // A blocking send on Windows takes the whole block, and the blocks of two
  // threads never mix.
  if (len == 0) return 0;
  std::lock_guard<std::mutex> g(u->sendLock);
  int done = 0;
  while (done < len) {
    ssize_t n = ::send(u.fd(), buf + done, static_cast<size_t>(len - done), lf);
    if (n < 0) {
      if (errno == EINTR && !u->closed) continue;
      return u.fail(wsa_transfer_error(u, errno));
    }
    done += static_cast<int>(n);
  }
  return done;
}

int ntws_shutdown(Socket s, int how) {
  NT_INJECT_RET("shutdown", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  if (how < 0 || how > 2) return fail_ws(kWsaEinval);
  if (!u->connected) return fail_ws(kWsaEnotconn);
  if (how != SHUT_RD) u->sendShut = true;
  // A connection that the peer has already reset is still one that Windows
  // shuts down without complaint; Linux says ENOTCONN.
  if (::shutdown(u.fd(), how) != 0 && errno != ENOTCONN) return u.fail(wsa_from_errno(errno));
  return 0;
}

int ntws_closesocket(Socket s) {
  if (gStartups.load() <= 0) return fail_ws(kWsaNotinitialised);
  auto obj = s == kInvalidSocket ? nullptr : handle_get_as<SocketObject>(reinterpret_cast<HANDLE>(s));
  if (!obj) return fail_ws(kWsaEnotsock);
  handle_close(reinterpret_cast<HANDLE>(s));
  // Release the calls running on other threads; the descriptor closes when
  // the last of them lets go of the object. (Set first, counted after: a call
  // that starts meanwhile sees the flag, or is counted here.)
  obj->closed = true;
  if (obj->inflight > 0) ::shutdown(obj->fd(), SHUT_RDWR);
  return 0;
}

int ntws_getpeername(Socket s, void *name, int *namelen) {
  NT_INJECT_RET("getpeername", kSocketError);
  Use u(s);
  if (!u) return kSocketError;
  if (!name || !namelen || *namelen < kAddrLen) return fail_ws(kWsaEfault);
  LinuxAddr a;
  if (::getpeername(u.fd(), a.sa(), &a.len) != 0) return u.fail(wsa_from_errno(errno));
  return write_addr(a, name, namelen);
}

int ntws_getsockname(Socket s, void *name, int *namelen) {
  Use u(s);
  if (!u) return kSocketError;
  if (!name || !namelen || *namelen < kAddrLen) return fail_ws(kWsaEfault);
  LinuxAddr a;
  if (::getsockname(u.fd(), a.sa(), &a.len) != 0) return u.fail(wsa_from_errno(errno));
  sockaddr_in v4{};  // the port is at the same place in both families
  std::memcpy(&v4, &a.ss, sizeof v4);
  if (v4.sin_port == 0) return fail_ws(kWsaEinval);  // not bound
  return write_addr(a, name, namelen);
}

int ntws_setsockopt(Socket s, int level, int optname, const char *optval, int optlen) {
  Use u(s);
  if (!u) return kSocketError;
  if (level == kSolSocket && optname == kSoRcvTimeo) {
    // Windows gives milliseconds as a DWORD, 0 for no limit.
    if (!optval || optlen < static_cast<int>(sizeof(uint32_t))) return fail_ws(kWsaEfault);
    uint32_t ms;
    std::memcpy(&ms, optval, sizeof ms);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(u.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return u.fail(wsa_from_errno(errno));
    return 0;
  }
  int lvl, opt;
  if (!opt_to_linux(level, optname, lvl, opt) || optname == kSoError || optname == kSoType ||
      optname == kSoAcceptConn)
    return fail_ws(kWsaEnoprotoopt);
  if (!optval || optlen < static_cast<int>(sizeof(int))) return fail_ws(kWsaEfault);
  int v;
  std::memcpy(&v, optval, sizeof v);
  if (::setsockopt(u.fd(), lvl, opt, &v, sizeof v) != 0) return u.fail(wsa_from_errno(errno));
  return 0;
}

int ntws_getsockopt(Socket s, int level, int optname, char *optval, int *optlen) {
  Use u(s);
  if (!u) return kSocketError;
  int lvl, opt;
  if (!opt_to_linux(level, optname, lvl, opt)) return fail_ws(kWsaEnoprotoopt);
  if (!optval || !optlen || *optlen < static_cast<int>(sizeof(int))) return fail_ws(kWsaEfault);
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(u.fd(), lvl, opt, &v, &len) != 0) return u.fail(wsa_from_errno(errno));
  if (opt == SO_ERROR) v = v ? wsa_from_errno(v) : 0;
  if (opt == SO_TYPE) v = v == SOCK_STREAM ? kSockStream : kSockDgram;
  std::memcpy(optval, &v, sizeof v);
  *optlen = sizeof v;
  return 0;
}

int ntws_ioctlsocket(Socket s, int32_t cmd, uint32_t *argp) {
  Use u(s);
  if (!u) return kSocketError;
  if (!argp) return fail_ws(kWsaEfault);
  if (cmd == kFionread) {
    int n = 0;
    if (::ioctl(u.fd(), FIONREAD, &n) != 0) return u.fail(wsa_from_errno(errno));
    *argp = static_cast<uint32_t>(n);
    return 0;
  }
  if (cmd == kSiocatmark) {
    // Windows: TRUE when no urgent data waits to be read. An urgent byte is
    // waiting when a peek at it succeeds, or when it is announced but has
    // not arrived yet (EAGAIN); without one Linux says EINVAL.
    char c;
    ssize_t n = ::recv(u.fd(), &c, 1, MSG_OOB | MSG_PEEK | MSG_DONTWAIT);
    bool waiting = n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    *argp = waiting ? 0 : 1;
    return 0;
  }
  return fail_ws(kWsaEinval);
}

Servent *ntws_getservbyname(const char *name, const char *proto) {
  NT_INJECT_RET("getservbyname", nullptr);
  if (gStartups.load() <= 0) {
    fail_ws(kWsaNotinitialised);
    return nullptr;
  }
  if (!name) {
    fail_ws(kWsaEfault);
    return nullptr;
  }
  // The root's own database, when present, stands alone: tests and local
  // starts get ports of their own without root's port 23.
  std::string own = ntl::system_root() + "/system32/drivers/etc/services";
  struct stat st;
  std::string path = (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? own : "/etc/services";
  if (!find_service(path, name, proto, tServent)) {
    fail_ws(kWsaNoData);
    return nullptr;
  }
  return &tServent.entry;
}

uint32_t ntws_inet_addr(const char *cp) {
  in_addr a;
  if (!cp || ::inet_aton(cp, &a) == 0) return 0xffffffffu;
  return a.s_addr;
}

char *ntws_inet_ntoa(InAddr in) {
  const auto *b = reinterpret_cast<const unsigned char *>(&in.addr);
  std::snprintf(tNtoa, sizeof tNtoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return tNtoa;
}

int ntws_getnameinfo(const void *sa, int salen, char *host, uint32_t hostlen, char *serv, uint32_t servlen,
                     int flags) {
  NT_INJECT_RET("getnameinfo", static_cast<int>(last_error()));
  auto fail = [](int code) {
    set_last_error(static_cast<DWORD>(code));
    return code;
  };
  if (gStartups.load() <= 0) return fail(kWsaNotinitialised);
  LinuxAddr a;
  int err;
  if (!read_addr(sa, salen, a, err)) return fail(err);
  if (!host && !serv) return fail(kWsaHostNotFound);
  // No name service for addresses: the numeric text is the host's name,
  // which a caller that must have a name (NI_NAMEREQD) does not get.
  if (host && (flags & kNiNameReqd) && !(flags & kNiNumericHost)) return fail(kWsaHostNotFound);
  char text[INET6_ADDRSTRLEN];
  uint16_t port;
  if (a.family() == AF_INET) {
    auto &in = reinterpret_cast<const sockaddr_in &>(a.ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else {
    auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a.ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  if (host) {
    if (std::strlen(text) + 1 > hostlen) return fail(kWsaEfault);
    std::strcpy(host, text);
  }
  if (serv) {
    char number[8];
    std::snprintf(number, sizeof number, "%u", port);
    if (std::strlen(number) + 1 > servlen) return fail(kWsaEfault);
    std::strcpy(serv, number);
  }
  return 0;
}

}  // extern "C"
