// The process broker: every layer process answers OpenProcess and
// DuplicateHandle from other layer processes on an abstract Unix socket named
// after its pid. The answering side takes the caller's credentials from the
// socket and checks them against its current process DACL; the asking side
// trusts an answer only from the socket of the process it meant.
#include "client/sysclient.h"
#include "kernel/fdpass.h"
#include "kernel/handles.h"
#include "kernel/hooks.h"
#include "kernel/inject.h"
#include "kernel/process.h"
#include "ntlayer/kernel.h"
#include "ntlayer/scm.h"
#include "security/sec.h"
#include "sysproc/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ntl {

namespace {

using namespace ntl::sec;

constexpr uint32_t kRequestMagic = 0x4B42544E;  // "NTBK"
constexpr uint32_t kReplyMagic = 0x5242544E;    // "NTBR"
enum Op : uint32_t { OpOpen = 1, OpDuplicate = 2, OpClose = 3 };

struct Request {
  uint32_t magic;
  uint32_t op;
  uint32_t access;
  uint32_t options;
  uint64_t handle;
};
struct Reply {
  uint32_t magic;
  uint32_t status;   // a Win32 error code, 0 on success
  uint32_t granted;  // the rights an open granted
  uint32_t kind;     // the kind of a duplicated object
};
static_assert(sizeof(Request) == 24 && sizeof(Reply) == 16);

// Connections of accounts other than root, in all and of one account; root's
// have places of their own, so that no account can fill the broker of
// another process.
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxPerAccount = 8;
constexpr size_t kMaxRootConnections = 32;
constexpr int kAnswerTimeoutSeconds = 10;
constexpr int kOpenWithinSeconds = 10;

std::string socket_name(pid_t pid) { return "ntlayer-broker-" + std::to_string(pid); }

socklen_t abstract_address(pid_t pid, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string name = socket_name(pid);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Root's processes also listen in a directory that only root may write, so
// that nobody can take their endpoint in advance (any account may bind any
// abstract name, that of a future pid too).
constexpr const char *kRootBrokerDir = "/run/ntlayer-broker";

socklen_t root_address(pid_t pid, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = std::string(kRootBrokerDir) + "/" + std::to_string(pid);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The directory, made when missing; false unless it is root's own and no
// other account may write in it.
bool root_broker_dir() {
  mkdir(kRootBrokerDir, 0755);
  struct stat st;
  return lstat(kRootBrokerDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

bool transferable(Kind k) {
  return k == Kind::File || k == Kind::PipeRead || k == Kind::PipeWrite || k == Kind::Console;
}

// ---- the answering side ---------------------------------------------------

// Every descriptor of the broker, so that a forked child (which has no broker
// thread) closes them at once instead of holding the listening socket.
std::atomic<int> g_fds[kMaxConnections + kMaxRootConnections + 2];

void track(int fd) {
  for (auto &slot : g_fds) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd)) return;
  }
}
void untrack_and_close(int fd) {
  for (auto &slot : g_fds) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) break;
  }
  ::close(fd);
}
void close_in_child() {
  for (auto &slot : g_fds) {
    int fd = slot.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

struct Connection {
  int fd = -1;
  pid_t pid = 0;  // the caller's, when it connected
  int pidfd = -1;  // of that process, so that a reused pid is not taken for it
  Identity who;
  uint8_t buf[sizeof(Request)] = {};
  size_t have = 0;
  bool opened = false;
  DWORD granted = 0;
  // The service whose main process the caller is, once the system process
  // said so: it stays that service's until it ends, which alive() sees.
  std::string service;
  // A caller that has not asked to open by then is dropped, so that idle
  // connections cannot hold the broker's places.
  std::chrono::steady_clock::time_point open_by;
};

bool send_reply(int fd, const Reply &r, int pass_fd) {
  iovec iov{const_cast<Reply *>(&r), sizeof r};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  OneDescriptor room;
  attach_descriptor(msg, room, pass_fd);
  // A caller that does not read its answers is dropped, never waited for.
  return sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r);
}

bool alive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return pidfd >= 0 && poll(&p, 1, 0) == 0;
}

// Whether the process is being traced: a tracer could act in its name.
bool traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  return true;
}

bool names_a_service(const Descriptor &d) {
  if (!d.dacl_present || !d.dacl) return false;
  bool found = false;
  each_ace(*d.dacl, [&](const ACE_HEADER &h, const uint8_t *ace) {
    found = h.AceSize >= 8 + 8 && is_service_sid(ace + 8);
    return !found;
  });
  return found;
}

// The caller's SIDs for a check against d: its account's, and, where d names
// a service's SID, that of the service whose main process the caller is, as
// the system process knows it. No other process of the account carries it.
Identity caller_identity(Connection &c, const Descriptor &d) {
  Identity who = c.who;
  if (!names_a_service(d) || !alive(c.pidfd) || traced(c.pid)) return who;
  if (c.service.empty()) {
    wire::Writer w;
    w.u32(static_cast<uint32_t>(c.pid));
    std::string request = w.take(), reply;
    if (client::call(wire::kScServiceOfProcess, request, &reply) != ERROR_SUCCESS) return who;
    wire::Reader r(reply);
    std::string name = r.name();
    uint32_t type = r.u32();
    if (!r.done() || type == SERVICE_SID_TYPE_NONE || name.empty()) return who;
    c.service = name;
  }
  // The process must still be the one that connected.
  if (!alive(c.pidfd)) return who;
  who.sids.push_back(service_sid(c.service));
  return who;
}

// Answers one request; false when the connection is to be dropped.
bool answer(Connection &c, const Request &q) {
  if (q.magic != kRequestMagic) return false;
  Reply r{kReplyMagic, ERROR_SUCCESS, 0, 0};
  switch (q.op) {
    case OpOpen: {
      if (c.opened) return false;  // one open per connection
      DWORD granted = 0;
      Descriptor d = process_descriptor();
      r.status = access_check(d, caller_identity(c, d), q.access, granted);
      if (r.status == ERROR_SUCCESS) c.opened = true, c.granted = granted;
      r.granted = granted;
      if (!send_reply(c.fd, r, -1)) return false;
      return c.opened;  // a refused caller has nothing more to ask
    }
    case OpDuplicate:
    case OpClose: {
      if (!c.opened) return false;
      // The right as the access list gives it now: a withdrawn entry ends
      // what it allowed, also on a handle opened while it stood.
      Descriptor d = process_descriptor();
      DWORD now = 0;
      if (!(c.granted & PROCESS_DUP_HANDLE) ||
          access_check(d, caller_identity(c, d), PROCESS_DUP_HANDLE, now) != ERROR_SUCCESS) {
        r.status = ERROR_ACCESS_DENIED;
        return send_reply(c.fd, r, -1);
      }
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(q.handle));
      ObjectPtr obj = q.handle > UINTPTR_MAX ? nullptr : handle_get(h);
      bool sent = true;
      if (!obj) {
        r.status = ERROR_INVALID_HANDLE;
        sent = send_reply(c.fd, r, -1);
      } else {
        int fd = -1;
        if (q.op == OpDuplicate) {
          fd = transferable(obj->kind()) ? obj->fd() : -1;
          if (fd < 0) r.status = ERROR_NOT_SUPPORTED;
          r.kind = static_cast<uint32_t>(obj->kind());
        }
        // The source goes even when the duplication failed, as on NT, and
        // before the answer: once the caller has it, the handle is closed.
        // obj keeps the descriptor open for the answer.
        if (q.op == OpClose || (q.options & DUPLICATE_CLOSE_SOURCE)) handle_close(h);
        sent = send_reply(c.fd, r, r.status == ERROR_SUCCESS ? fd : -1);
      }
      return sent;
    }
    default:
      r.status = ERROR_INVALID_PARAMETER;
      return send_reply(c.fd, r, -1);
  }
}

bool accept_credentials(int fd, Connection &c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || groups.size() >= 65536) return false;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  c.fd = fd;
  c.pid = cred.pid;
  c.who = identity_of(cred.uid, cred.gid, groups);
  return true;
}

// Whether the broker has a place for one more connection of this account.
bool has_place(const std::vector<Connection> &conns, uid_t uid) {
  size_t mine = 0, others = 0;
  for (const Connection &c : conns) {
    if (c.who.uid == uid) ++mine;
    if (c.who.uid != 0) ++others;
  }
  if (uid == 0) return mine < kMaxRootConnections;
  return mine < kMaxPerAccount && others < kMaxConnections;
}

void drop(Connection &c) {
  untrack_and_close(c.fd);
  if (c.pidfd >= 0) ::close(c.pidfd);
  c.pidfd = -1;
}

void serve(std::vector<int> listen_fds) {
  using Clock = std::chrono::steady_clock;
  std::vector<Connection> conns;
  std::vector<pollfd> polls;
  for (;;) {
    polls.clear();
    for (int fd : listen_fds) polls.push_back(pollfd{fd, POLLIN, 0});
    const size_t first = listen_fds.size();
    int timeout = -1;
    Clock::time_point now = Clock::now();
    for (const Connection &c : conns) {
      polls.push_back(pollfd{c.fd, POLLIN, 0});
      if (c.opened) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.open_by - now).count() + 1;
      int ms = left < 0 ? 0 : static_cast<int>(left);
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (poll(polls.data(), polls.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    now = Clock::now();
    std::vector<bool> doomed(conns.size(), false);
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection &c = conns[i];
      if (!polls[first + i].revents) {
        if (!c.opened && now >= c.open_by) doomed[i] = true;
        continue;
      }
      ssize_t got = recv(c.fd, c.buf + c.have, sizeof c.buf - c.have, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        doomed[i] = true;
        continue;
      }
      c.have += static_cast<size_t>(got);
      if (c.have < sizeof c.buf) continue;
      Request q;
      std::memcpy(&q, c.buf, sizeof q);
      c.have = 0;
      if (!answer(c, q)) doomed[i] = true;
    }
    for (size_t i = conns.size(); i-- > 0;) {
      if (!doomed[i]) continue;
      drop(conns[i]);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (size_t l = 0; l < first; ++l) {
      if (!(polls[l].revents & POLLIN)) continue;
      int fd = accept4(listen_fds[l], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      Connection c;
      if (!accept_credentials(fd, c) || !has_place(conns, c.who.uid)) {
        ::close(fd);
        continue;
      }
      c.pidfd = pidfd_open_process(c.pid);
      if (c.pidfd >= 0) fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
      c.open_by = Clock::now() + std::chrono::seconds(kOpenWithinSeconds);
      track(fd);
      conns.push_back(std::move(c));
    }
  }
}

// ---- the asking side ------------------------------------------------------

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// A process handle of another layer process, with the connection to its
// broker over which the open was granted.
class BrokerProcess : public ProcessObject {
 public:
  BrokerProcess(pid_t pid, int pidfd, int sock, DWORD granted)
      : ProcessObject(pid, pidfd, granted, false), sock_(sock) {}
  ~BrokerProcess() override { ::close(sock_); }
  int sock() const { return sock_; }
  std::mutex lock;  // one request at a time on the connection

 private:
  int sock_;
};

// Closes a descriptor on every path unless it was handed on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Sends a request and reads the answer with the descriptor it may carry
// (every other descriptor that arrives is closed). Returns a Win32 code for
// a failed exchange, else ERROR_SUCCESS with the reply filled.
DWORD exchange(int sock, const Request &q, Reply &r, int *fd_out) {
  if (fd_out) *fd_out = -1;
  if (send(sock, &q, sizeof q, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q))
    return errno == EAGAIN ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE;
  size_t have = 0;
  auto *bytes = reinterpret_cast<uint8_t *>(&r);
  while (have < sizeof r) {
    iovec iov{bytes + have, sizeof r - have};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got >= 0) take_descriptors(msg, fd_out);
    if (got < 0) return errno == EAGAIN ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE;
    if (got == 0) return ERROR_BROKEN_PIPE;
    have += static_cast<size_t>(got);
  }
  if (r.magic != kReplyMagic) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

void drop_fd(int *fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

size_t broker_answer_bytes(int fd, uid_t uid, gid_t gid, const uint8_t *data, size_t size) {
  Connection c;
  c.fd = fd;
  c.who = identity_of(uid, gid, {gid});
  size_t answered = 0;
  for (; size - answered * sizeof(Request) >= sizeof(Request); ++answered) {
    Request q;
    std::memcpy(&q, data + answered * sizeof(Request), sizeof q);
    if (!answer(c, q)) break;
  }
  return answered;
}

void broker_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto &slot : g_fds) slot.store(-1);
    sec::init_process_descriptor();
    pthread_atfork(nullptr, nullptr, close_in_child);
    // A service process may hold rights to another process (the handles of
    // a session): no other process of its account may trace or read it. An
    // exec (of the session command) makes a process dumpable again.
    if (getenv("NT_SERVICE_CHANNEL")) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::vector<int> listening;
    auto listen_on = [&](const sockaddr_un &addr, socklen_t len) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0 || listen(fd, 16) != 0) {
        ::close(fd);
        return;
      }
      track(fd);
      listening.push_back(fd);
    };
    sockaddr_un addr;
    if (geteuid() == 0 && root_broker_dir()) {
      socklen_t len = root_address(getpid(), addr);
      // Only root writes here, and no other process has this pid now: what
      // is there is left from an ended process.
      unlink(addr.sun_path);
      listen_on(addr, len);
      chmod(addr.sun_path, 0666);
    }
    // Bound at start-up, before the process can be asked: a name that is
    // taken belongs to a squatter, whom callers refuse.
    socklen_t len = abstract_address(getpid(), addr);
    listen_on(addr, len);
    if (listening.empty()) return;
    std::thread(serve, std::move(listening)).detach();
  });
}

BOOL broker_duplicate(HANDLE source_process, HANDLE source_handle, HANDLE *target_handle, DWORD access,
                      BOOL inherit, DWORD options) {
  auto proc = handle_get_as<BrokerProcess>(source_process);
  if (!proc) {
    // A process handle of another kind (a child from CreateProcessA): its
    // broker is asked over a connection of its own, with this process's
    // credentials checked there as for any caller.
    auto other = handle_get_as<ProcessObject>(source_process);
    if (!other) return fail(ERROR_INVALID_HANDLE);
    if (!(other->access() & PROCESS_DUP_HANDLE)) return fail(ERROR_ACCESS_DENIED);
    if (exited(other->pidfd())) return fail(ERROR_INVALID_HANDLE);
    HANDLE once = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(other->pid()));
    if (!once) return FALSE;
    BOOL ok = broker_duplicate(once, source_handle, target_handle, access, inherit, options);
    DWORD err = last_error();
    handle_close(once);
    set_last_error(err);
    return ok;
  }
  if (!(proc->access() & PROCESS_DUP_HANDLE)) return fail(ERROR_ACCESS_DENIED);
  if (!target_handle && !(options & DUPLICATE_CLOSE_SOURCE)) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(proc->lock);
  Request q{kRequestMagic, target_handle ? uint32_t{OpDuplicate} : uint32_t{OpClose}, access, options,
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source_handle))};
  Reply r{};
  int fd = -1;
  DWORD err = exchange(proc->sock(), q, r, target_handle ? &fd : nullptr);
  if (err == ERROR_BROKEN_PIPE && exited(proc->pidfd())) err = ERROR_INVALID_HANDLE;
  if (err != ERROR_SUCCESS) {
    drop_fd(&fd);
    return fail(err);
  }
  if (r.status != ERROR_SUCCESS) {
    drop_fd(&fd);
    return fail(r.status);
  }
  if (!target_handle) return TRUE;
  Kind kind = static_cast<Kind>(r.kind);
  if (fd < 0 || r.kind > static_cast<uint32_t>(Kind::Other) || !transferable(kind)) {
    drop_fd(&fd);
    return fail(ERROR_INVALID_DATA);
  }
  HANDLE h = handle_insert(std::make_shared<FdObject>(kind, fd), inherit != FALSE);
  if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY);
  *target_handle = h;
  return TRUE;
}

}  // namespace ntl

using namespace ntl;

extern "C" HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
  auto refuse = [](DWORD code) -> HANDLE {
    set_last_error(code);
    return nullptr;
  };
  NT_INJECT_RET("OpenProcess", nullptr);
  pid_t pid = static_cast<pid_t>(dwProcessId);
  if (pid <= 0 || dwProcessId > 0x7FFFFFFF) return refuse(ERROR_INVALID_PARAMETER);
  OwnedFd pidfd(pidfd_open_process(pid));
  if (pidfd.fd < 0) return refuse(errno == ESRCH ? ERROR_INVALID_PARAMETER : error_from_errno(errno));
  fcntl(pidfd.fd, F_SETFD, FD_CLOEXEC);

  if (pid == getpid()) {
    // This process: its own descriptor decides, for its own credentials.
    DWORD granted = 0;
    DWORD st = sec::access_check(sec::process_descriptor(), sec::own_identity(), dwDesiredAccess, granted);
    if (st != ERROR_SUCCESS) return refuse(st);
    HANDLE h = handle_insert(std::make_shared<ProcessObject>(pid, pidfd.release(), granted, false),
                             bInheritHandle != FALSE);
    return h ? h : refuse(ERROR_NOT_ENOUGH_MEMORY);
  }

  OwnedFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return refuse(error_from_errno(errno));
  timeval tv{kAnswerTimeoutSeconds, 0};
  setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr;
  socklen_t len = root_address(pid, addr);
  bool connected = connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
  if (!connected) {
    len = abstract_address(pid, addr);
    connected = connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
  }
  if (!connected) {
    // No broker: the process is gone, or it is no layer process.
    return refuse(exited(pidfd.fd) ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
  }
  // Anyone may bind a name: only the target pid's own socket is believed, and
  // only while the pidfd (opened before) shows that same process alive.
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.pid != pid)
    return refuse(ERROR_ACCESS_DENIED);
  if (exited(pidfd.fd)) return refuse(ERROR_INVALID_PARAMETER);

  Request q{kRequestMagic, OpOpen, dwDesiredAccess, 0, 0};
  Reply r{};
  DWORD err = exchange(sock.fd, q, r, nullptr);
  if (err != ERROR_SUCCESS) return refuse(exited(pidfd.fd) ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
  if (r.status != ERROR_SUCCESS) return refuse(r.status);
  auto proc = std::make_shared<BrokerProcess>(pid, pidfd.release(), sock.release(), r.granted);
  HANDLE h = handle_insert(proc, bInheritHandle != FALSE);
  return h ? h : refuse(ERROR_NOT_ENOUGH_MEMORY);
}
