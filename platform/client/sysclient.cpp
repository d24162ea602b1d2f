#include "client/sysclient.h"

#include "kernel/paths.h"
#include "sysproc/wire.h"

#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ntl::client {
namespace {

constexpr size_t kMaxIdle = 8;

// Idle connections of this process to the system process of one root. A
// forked child, a changed effective uid or a changed root starts afresh: the
// system process knows a caller by the credentials of the connection.
// Each connection holds a thread of the system process, so no more stay idle
// than calls run beside the one that ends. When none runs, one stays while
// the process holds handles (its service handles go with its last
// connection; an open key means more calls soon), and none otherwise.
struct Pool {
  std::mutex lock;
  pid_t pid = 0;
  uid_t euid = 0;
  std::string path;
  std::vector<int> idle;
  size_t busy = 0;     // calls under way on connections of this pool
  size_t handles = 0;  // handles of the system process's this process holds
};

Pool &pool() {
  // Lives past static destructors: other threads may still call. A fork
  // waits until no thread holds the lock, so the child never inherits it held.
  static Pool *p = [] {
    auto *made = new Pool;
    pthread_atfork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); }, [] { pool().lock.unlock(); });
    return made;
  }();
  return *p;
}

// The pool of this process, uid and root (lock held); false when it has just
// started afresh.
bool current(Pool &p, const std::string &path) {
  if (p.pid == getpid() && p.euid == geteuid() && p.path == path) return true;
  for (int fd : p.idle) close(fd);
  p.idle.clear();
  p.busy = 0;
  p.handles = 0;
  p.pid = getpid();
  p.euid = geteuid();
  p.path = path;
  return false;
}

int connect_to(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How many connections stay idle (lock held), and closing those beyond it.
size_t idle_wanted(const Pool &p) {
  return std::min(kMaxIdle, std::max(p.busy, p.handles > 0 ? size_t{1} : size_t{0}));
}

void keep_idle(Pool &p, size_t wanted) {
  while (p.idle.size() > wanted) {
    close(p.idle.back());
    p.idle.pop_back();
  }
}

void drop(const std::string &path, int fd);

// An idle connection (reused = true) or a new one; -1 when none can be made.
// Either way the call counts as under way until give_back or drop.
int take(const std::string &path, bool *reused) {
  Pool &p = pool();
  {
    std::lock_guard<std::mutex> g(p.lock);
    current(p, path);
    ++p.busy;
    if (!p.idle.empty()) {
      int fd = p.idle.back();
      p.idle.pop_back();
      *reused = true;
      return fd;
    }
  }
  *reused = false;
  int fd = connect_to(path);
  if (fd < 0) drop(path, -1);
  return fd;
}

// A call has ended on fd: it stays for the next call, or closes (fd -1: the
// call had no connection, or lost it).
void give_back(const std::string &path, int fd) {
  Pool &p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  if (current(p, path)) {
    if (p.busy > 0) --p.busy;
    const size_t wanted = idle_wanted(p);
    if (fd >= 0 && p.idle.size() < wanted) {
      p.idle.push_back(fd);
      return;
    }
    keep_idle(p, wanted);  // kept while more calls ran: those beyond what runs now go too
  }
  if (fd >= 0) close(fd);
}

void drop(const std::string &path, int fd) {
  if (fd >= 0) close(fd);
  give_back(path, -1);
}

}  // namespace

DWORD call(uint32_t op, std::string &request, std::string *reply) {
  std::string path = wire::socket_path(wire::system_root());
  DWORD result = RPC_S_SERVER_UNAVAILABLE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    int fd = take(path, &reused);
    if (fd < 0) break;
    wire::IoResult r = wire::send_frame(fd, op, request);
    if (r != wire::IoResult::Ok) {
      drop(path, fd);
      // A pooled connection that the system process closed (it restarted):
      // the request never reached it, so one retry on a new one is safe.
      if (reused && r == wire::IoResult::Closed) continue;
      result = RPC_S_CALL_FAILED;
      break;
    }
    uint32_t code = 0;
    std::string payload;
    r = wire::recv_frame(fd, code, payload, -1);
    if (r != wire::IoResult::Ok) {
      drop(path, fd);
      result = RPC_S_CALL_FAILED;
      break;
    }
    give_back(path, fd);
    if (reply) *reply = std::move(payload);
    result = code;
    break;
  }
  explicit_bzero(request.data(), request.size());
  return result;
}

bool running() {
  std::string path = wire::socket_path(wire::system_root());
  {
    Pool &p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    if (current(p, path) && !p.idle.empty()) return true;
  }
  int fd = connect_to(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void handle_opening() {
  Pool &p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  current(p, wire::socket_path(wire::system_root()));
  ++p.handles;
}

void handle_gone() {
  Pool &p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  if (!current(p, wire::socket_path(wire::system_root())) || p.handles == 0) return;
  --p.handles;
  keep_idle(p, idle_wanted(p));
}

std::string start_hint(const std::string &root, bool unit_serves_root) {
  return "the system process is not running for the system root " + root + "; start it as root with: " +
         (unit_serves_root ? std::string("systemctl start ntsysd") : "ntsysd --daemon --root " + root);
}

std::string start_hint() {
  // The package's unit runs the system process of its root, under systemd
  // alone (/run/systemd/system exists when systemd runs the machine).
  const std::string root = wire::system_root();
  const bool unit = root == ntl::kDefaultSystemRoot && access("/lib/systemd/system/ntsysd.service", F_OK) == 0 &&
                    access("/run/systemd/system", F_OK) == 0;
  return start_hint(root, unit);
}

}  // namespace ntl::client
