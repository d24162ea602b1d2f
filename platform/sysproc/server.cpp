#include "sysproc/server.h"
#include "sysproc/services/service_host.h"

#include "sysproc/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

namespace ntl::sysproc {
namespace {

// More connections than this at once are refused, so that a flood cannot
// exhaust the process's threads or descriptors; the last few are root's, so
// that the administrator's tools get through whatever the accounts hold.
constexpr int kMaxConnections = 512;
constexpr int kRootReserve = 32;
constexpr int kMaxConnectionsPerAccount = 128;
// The next spare thread is made this long after a connection, when the new
// connection's first requests are done: made at once, its creation slows them.
constexpr int kSpareDelayMs = 2;
constexpr uint32_t kMaxNameLength = 16383;
constexpr uint32_t kMaxEventsPerRead = 1000;
// A read's reply fits one frame.
constexpr uint64_t kMaxReadBytes = wire::kMaxPayload - 64;

// An event's insertion strings together, and its data, as Windows bounds them.
constexpr size_t kMaxEventStrings = 31839;
constexpr size_t kMaxEventData = 61440;

// The log's settings, with their defaults: a 20 MiB log whose oldest events
// are overwritten as needed, and 600 events a minute for each account but root.
constexpr const char *kLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr uint32_t kDefaultMaxSize = 20u << 20;
constexpr uint32_t kMinMaxSize = 64u << 10;
constexpr uint32_t kDefaultRetention = 0;
constexpr uint32_t kDefaultEventsPerMinute = 600;
// What the events of one account other than root may take of the log.
constexpr uint32_t kDefaultMaxSizePerAccount = 4u << 20;

bool make_dir(const std::string &path, mode_t mode, std::string *error) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  *error = "cannot create directory " + path + ": " + strerror(errno);
  return false;
}

std::string host_computer_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > 15) name.resize(15);
  return name.empty() ? "LOCALHOST" : name;
}

bool valid_event_type(uint32_t t) { return t == 0 || t == 1 || t == 2 || t == 4 || t == 8 || t == 16; }

size_t strings_size(const std::vector<std::string> &strings) {
  size_t n = 0;
  for (const auto &s : strings) n += s.size();
  return n;
}

}  // namespace

std::string Server::AccountOf(uid_t uid) {
  if (uid == 0) return "SYSTEM";
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(uid);
}

std::unique_ptr<Server> Server::Create(const std::string &root, std::string *error) {
  std::unique_ptr<Server> s(new Server);
  s->root_ = root;
  s->computer_ = host_computer_name();
  umask(022);
  if (!make_dir(root, 0755, error) || !make_dir(root + "/system32", 0755, error) ||
      !make_dir(root + "/system32/drivers", 0755, error) ||
      !make_dir(root + "/system32/drivers/etc", 0755, error) ||
      !make_dir(root + "/system32/config", 0700, error) || !make_dir(root + "/run", 0755, error))
    return nullptr;
  chmod((root + "/system32/config").c_str(), 0700);

  // One system process per root.
  std::string lock_path = root + "/run/ntsysd.lock";
  s->lock_fd_ = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (s->lock_fd_ < 0) {
    *error = "cannot open " + lock_path + ": " + strerror(errno);
    return nullptr;
  }
  if (flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "another system process is already running on " + root;
    return nullptr;
  }
  // The lock names its holder, for init scripts that stop it without systemd.
  std::string pid = std::to_string(getpid()) + "\n";
  bool named = ftruncate(s->lock_fd_, 0) == 0 &&
               pwrite(s->lock_fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)named;  // unnamed, it still runs; only such a script cannot find it

  // The database holds every account's registry: root only, 0600.
  std::string db = root + "/system32/config/system.db";
  int fd = open(db.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + db + ": " + strerror(errno);
    return nullptr;
  }
  if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0600) != 0) {
    *error = "cannot make " + db + " root's own (0600): " + strerror(errno);
    close(fd);
    return nullptr;
  }
  close(fd);
  mode_t old = umask(077);
  std::string dberr;
  s->store_ = Store::Open(db, &dberr);
  umask(old);
  if (!s->store_) {
    *error = "cannot open the database " + db + ": " + dberr;
    return nullptr;
  }
  uint64_t unused;
  if (s->store_->HiveRoot("HKLM", &unused) != ERROR_SUCCESS) {
    *error = "cannot write the database " + db;
    return nullptr;
  }

  s->syslog_ = std::make_unique<SyslogMirror>(*s->store_);
  s->RegisterOwnSource();

  std::string sock = wire::socket_path(root);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + sock;
    return nullptr;
  }
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  s->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(sock.c_str());  // a stale socket of an ended process; the lock says none runs
  if (s->listen_fd_ < 0 || bind(s->listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(sock.c_str(), 0666) != 0 || listen(s->listen_fd_, 128) != 0) {
    *error = "cannot listen on " + sock + ": " + strerror(errno);
    return nullptr;
  }
  s->scm_ = std::make_unique<Scm>(*s);
  return s;
}

Server::~Server() {
  scm_.reset();
  syslog_.reset();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(wire::socket_path(root_).c_str());
  }
  store_.reset();
  if (lock_fd_ >= 0) close(lock_fd_);
}

void Server::RegisterOwnSource() {
  // The manager's events read through ntsysd's own message table.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string path(exe, static_cast<size_t>(n));
  std::string windows = "C:" + path;
  for (char &c : windows)
    if (c == '/') c = '\\';
  uint64_t hklm, key;
  if (store_->HiveRoot("HKLM", &hklm) != ERROR_SUCCESS ||
      store_->OpenPath(hklm, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Service Control Manager",
                       true, &key, nullptr) != ERROR_SUCCESS)
    return;
  std::string seven("\x07\0\0\0", 4);
  store_->SetValue(key, "EventMessageFile", 2 /* REG_EXPAND_SZ */, windows + std::string(1, '\0'));
  store_->SetValue(key, "TypesSupported", 4 /* REG_DWORD */, seven);
}

void Server::LogEvent(const std::string &source, uint32_t type, const std::string &text) {
  wire::EventRecord e;
  e.time = static_cast<int64_t>(time(nullptr));
  e.source = source;
  e.type = type;
  e.event_id = 0x40001999;  // the one-insertion-string message: the text as written
  e.uid = 0;
  e.account = "SYSTEM";
  e.computer = computer_;
  e.strings.push_back(text.substr(0, kMaxEventStrings));
  StoreEvent(&e);
}

Server::LogSettings Server::ReadLogSettings() {
  LogSettings s;
  s.limits.max_size = kDefaultMaxSize;
  s.limits.retention = kDefaultRetention;
  s.limits.per_account = kDefaultMaxSizePerAccount;
  s.events_per_minute = kDefaultEventsPerMinute;
  uint64_t hklm, key;
  if (store_->HiveRoot("HKLM", &hklm) != ERROR_SUCCESS ||
      store_->OpenPath(hklm, kLogKey, false, &key, nullptr) != ERROR_SUCCESS)
    return s;
  auto dword = [&](const char *name, uint32_t *v) {
    ValueRecord r;
    if (store_->QueryValue(key, name, &r) == ERROR_SUCCESS && r.type == 4 /* REG_DWORD */ && r.data.size() == 4)
      memcpy(v, r.data.data(), 4);
  };
  uint32_t max_size = kDefaultMaxSize;
  dword("MaxSize", &max_size);
  s.limits.max_size = std::max(max_size, kMinMaxSize);
  dword("Retention", &s.limits.retention);
  dword("MaxEventsPerAccount", &s.events_per_minute);
  uint32_t per_account = kDefaultMaxSizePerAccount;
  dword("MaxSizePerAccount", &per_account);
  s.limits.per_account = per_account;
  uint32_t mirror = 1;
  dword(kSyslogValue, &mirror);
  s.mirror_to_syslog = mirror != 0;
  return s;
}

DWORD Server::StoreEvent(wire::EventRecord *e) {
  LogSettings s = ReadLogSettings();
  if (e->uid != 0 && s.events_per_minute != 0) {
    // A bucket per account that fills at the allowed rate, up to one minute's worth.
    std::lock_guard<std::mutex> g(rate_lock_);
    auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = report_rate_.try_emplace(e->uid, ReportBucket{double(s.events_per_minute), now});
    ReportBucket &b = it->second;
    if (!fresh) {
      double seconds = std::chrono::duration<double>(now - b.when).count();
      b.tokens = std::min<double>(s.events_per_minute, b.tokens + seconds * s.events_per_minute / 60.0);
      b.when = now;
    }
    if (b.tokens < 1) return ERROR_LOG_FILE_FULL;
    b.tokens -= 1;
  }
  DWORD r = store_->AddEvent(e, s.limits);
  // The setting was read before the event was stored: once an event is in
  // the log, whether it also goes to the system log no longer changes.
  if (r == ERROR_SUCCESS && s.mirror_to_syslog) syslog_->Send(*e);
  return r;
}

bool Server::Run(int stop_fd) {
  scm_->Startup();
  StartSpare();
  bool want_spare = false;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(p, 2, want_spare ? kSpareDelayMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      StartSpare();
      want_spare = false;
      continue;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections that hold them time to end.
      if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
      continue;
    }
    {
      ucred cred{};
      socklen_t len = sizeof cred;
      bool have = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
      std::lock_guard<std::mutex> g(conn_lock_);
      // One account cannot take every connection, nor all accounts together
      // root's reserve: root's calls always get through.
      int limit = cred.uid == 0 ? kMaxConnections : kMaxConnections - kRootReserve;
      if (!have || static_cast<int>(conns_.size()) >= limit ||
          (cred.uid != 0 && conns_per_uid_[cred.uid] >= kMaxConnectionsPerAccount)) {
        close(fd);
        continue;
      }
      conns_.insert(fd);
      ++conns_per_uid_[cred.uid];
      conn_uid_[fd] = cred.uid;
      if (spare_waiting_) {
        spare_waiting_ = false;
        spare_fd_ = fd;
        spare_changed_.notify_all();
        fd = -1;
      }
    }
    if (fd >= 0) {
      try {
        std::thread([this, fd] { Serve(fd); }).detach();
      } catch (const std::system_error &) {
        DropConnection(fd);  // out of threads: refused, as over the limit
      }
    }
    want_spare = true;
  }
  stopping_ = true;
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    spare_changed_.notify_all();
  }
  // Services first (they may still report), then the clients.
  scm_->StopAll(std::chrono::seconds(10));
  std::unique_lock<std::mutex> g(conn_lock_);
  for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  return conn_changed_.wait_for(g, std::chrono::seconds(5),
                                [&] { return conns_.empty() && !spare_starting_ && !spare_waiting_; });
}

void Server::StartSpare() {
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    if (spare_starting_ || spare_waiting_ || stopping_) return;
    spare_starting_ = true;
  }
  try {
    std::thread([this] { SpareThread(); }).detach();
  } catch (const std::system_error &) {
    // No spare: the next connection gets a thread of its own.
    std::lock_guard<std::mutex> g(conn_lock_);
    spare_starting_ = false;
    conn_changed_.notify_all();
  }
}

void Server::SpareThread() {
  int fd;
  {
    std::unique_lock<std::mutex> g(conn_lock_);
    spare_starting_ = false;
    spare_waiting_ = !stopping_;
    spare_changed_.wait(g, [&] { return spare_fd_ >= 0 || stopping_; });
    fd = std::exchange(spare_fd_, -1);
    if (fd < 0) {
      spare_waiting_ = false;
      conn_changed_.notify_all();
      return;
    }
  }
  Serve(fd);
}

void Server::ConnectionOpened(pid_t pid) {
  std::lock_guard<std::mutex> g(conn_lock_);
  ++conns_per_pid_[pid];
}

void Server::ConnectionClosed(pid_t pid) {
  std::lock_guard<std::mutex> g(conn_lock_);
  if (--conns_per_pid_[pid] != 0) return;
  conns_per_pid_.erase(pid);
  // Handles belong to a process: when its last connection goes, so do they.
  // Still under the lock, so that a new connection of the same process waits
  // and the handles it opens are not taken with the old ones.
  scm_->ProcessGone(pid);
}

void Server::Serve(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  bool have = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  if (have) {
    Caller c;
    c.uid = cred.uid;
    c.gid = cred.gid;
    c.pid = cred.pid;
    c.account = AccountOf(cred.uid);
    ServeConnection(fd, c);
  }
  DropConnection(fd);
}

void Server::DropConnection(int fd) {
  std::lock_guard<std::mutex> g(conn_lock_);
  close(fd);
  conns_.erase(fd);
  auto uid = conn_uid_.find(fd);
  if (uid != conn_uid_.end()) {
    if (--conns_per_uid_[uid->second] <= 0) conns_per_uid_.erase(uid->second);
    conn_uid_.erase(uid);
  }
  conn_changed_.notify_all();
}

void Server::ServeConnection(int fd, const Caller &c) {
  ConnectionOpened(c.pid);
  for (;;) {
    uint32_t op;
    std::string payload;
    wire::IoResult r = wire::recv_frame(fd, op, payload, -1);
    if (r == wire::IoResult::Malformed) {
      // The frame boundary is lost: answer once and end the connection.
      wire::send_frame(fd, ERROR_INVALID_PARAMETER, {});
      break;
    }
    if (r != wire::IoResult::Ok || stopping_) break;
    wire::Reader in(payload);
    wire::Writer out;
    DWORD code = Dispatch(c, op, in, out);
    // A request may have carried a password.
    explicit_bzero(payload.data(), payload.size());
    if (code != ERROR_SUCCESS && !out.kept_on_failure()) out = wire::Writer();
    if (wire::send_frame(fd, code, out.data()) != wire::IoResult::Ok) break;
  }
  ConnectionClosed(c.pid);
}

DWORD Server::Dispatch(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out) {
  if (op == wire::kPing) return in.done() ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  if (op >= wire::kRegOpen && op <= wire::kRegDeleteKey) return Registry(c, op, in, out);
  if (op >= wire::kEvReport && op <= wire::kEvRead) return EventLog(c, op, in, out);
  if ((op >= wire::kScOpenManager && op <= wire::kScNotify) || op == wire::kScSidType ||
      op == wire::kScServiceOfProcess || op == wire::kScQueryConfig || op == wire::kScLogonSource || op == wire::kScLogonSession ||
      op == wire::kScEndLogonSession)
    return scm_->Handle(c, op, in, out);
  if (op == wire::kLogonTerminal) {
    wire::LogonTerminal t = wire::get_logon_terminal(in);
    if (!in.done()) return ERROR_INVALID_PARAMETER;
    wire::LogonTerminalReply reply;
    DWORD code = record_logon_terminal(c.pid, c.uid, t.line, &reply.ends_console);
    if (code == ERROR_SUCCESS) wire::put_logon_terminal_reply(out, reply);
    return code;
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD Server::CheckKey(const Caller &c, uint64_t wire_key, bool write, uint64_t *key) {
  std::string own = "U:" + std::to_string(c.uid);
  std::string hive;
  if (wire_key == wire::kHiveLocalMachine) {
    hive = "HKLM";
    DWORD e = store_->HiveRoot(hive, key);
    if (e != ERROR_SUCCESS) return e;
  } else if (wire_key == wire::kHiveCurrentUser) {
    hive = own;
    DWORD e = store_->HiveRoot(hive, key);
    if (e != ERROR_SUCCESS) return e;
  } else if (wire_key >= wire::kFirstKeyId) {
    *key = wire_key - wire::kFirstKeyId;
    DWORD e = store_->KeyHive(*key, &hive);
    if (e != ERROR_SUCCESS) return e;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  // Everyone reads HKEY_LOCAL_MACHINE, only LocalSystem writes it; an
  // account reaches only its own HKEY_CURRENT_USER.
  if (hive == own) return ERROR_SUCCESS;
  if (hive == "HKLM") return (!write || c.uid == 0) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  return ERROR_ACCESS_DENIED;
}

DWORD Server::Registry(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out) {
  uint64_t wire_key = in.u64();
  uint64_t key = 0;
  switch (op) {
    case wire::kRegOpen: {
      std::string path = in.name();
      bool create = in.u32() != 0;
      if (!in.done()) return ERROR_INVALID_PARAMETER;
      DWORD e = CheckKey(c, wire_key, false, &key);
      if (e != ERROR_SUCCESS) return e;
      uint64_t found;
      bool created = false;
      e = store_->OpenPath(key, path, false, &found, nullptr);
      if (e == ERROR_FILE_NOT_FOUND && create) {
        uint64_t k2;
        e = CheckKey(c, wire_key, true, &k2);
        if (e != ERROR_SUCCESS) return e;
        e = store_->OpenPath(key, path, true, &found, &created);
      }
      if (e != ERROR_SUCCESS) return e;
      out.u64(found + wire::kFirstKeyId).u32(created ? 1 : 0);
      return ERROR_SUCCESS;
    }
    case wire::kRegEnumKey: {
      uint32_t index = in.u32();
      if (!in.done()) return ERROR_INVALID_PARAMETER;
      DWORD e = CheckKey(c, wire_key, false, &key);
      if (e != ERROR_SUCCESS) return e;
      std::string name;
      e = store_->EnumKey(key, index, &name);
      if (e == ERROR_SUCCESS) out.str(name);
      return e;
    }
    case wire::kRegEnumValue:
    case wire::kRegQueryValue: {
      uint32_t index = 0;
      std::string name;
      if (op == wire::kRegEnumValue)
        index = in.u32();
      else
        name = in.name();
      if (!in.done()) return ERROR_INVALID_PARAMETER;
      DWORD e = CheckKey(c, wire_key, false, &key);
      if (e != ERROR_SUCCESS) return e;
      ValueRecord v;
      e = op == wire::kRegEnumValue ? store_->EnumValue(key, index, &v) : store_->QueryValue(key, name, &v);
      if (e == ERROR_SUCCESS) out.str(v.name).u32(v.type).str(v.data);
      return e;
    }
    case wire::kRegSetValue: {
      std::string name = in.name();
      uint32_t type = in.u32();
      std::string data = in.str();
      if (!in.done() || name.size() > kMaxNameLength) return ERROR_INVALID_PARAMETER;
      DWORD e = CheckKey(c, wire_key, true, &key);
      if (e != ERROR_SUCCESS) return e;
      return store_->SetValue(key, name, type, data);
    }
    case wire::kRegDeleteValue:
    case wire::kRegDeleteKey: {
      std::string name = in.name();
      if (!in.done()) return ERROR_INVALID_PARAMETER;
      DWORD e = CheckKey(c, wire_key, true, &key);
      if (e != ERROR_SUCCESS) return e;
      return op == wire::kRegDeleteValue ? store_->DeleteValue(key, name) : store_->DeleteKey(key, name);
    }
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD Server::EventLog(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out) {
  if (op == wire::kEvReport) {
    wire::EventRecord e;
    e.source = in.name();
    e.type = in.u32();
    e.category = in.u32();
    e.event_id = in.u32();
    uint32_t n = in.u32();
    for (uint32_t i = 0; i < n && in.ok(); ++i) e.strings.push_back(in.str());
    e.data = in.str();
    if (!in.done() || !valid_event_type(e.type) || e.category > 0xFFFF || n > 0xFFFF ||
        strings_size(e.strings) > kMaxEventStrings || e.data.size() > kMaxEventData)
      return ERROR_INVALID_PARAMETER;
    e.time = static_cast<int64_t>(time(nullptr));
    e.uid = c.uid;
    e.account = c.account;
    e.computer = computer_;
    return StoreEvent(&e);
  }
  // kEvRead: root (the administrators are root alone) reads the whole log,
  // every other account the events it reported itself: the servers' logon
  // records, with the names people typed, are not for everyone.
  const int64_t reporter = c.uid == 0 ? -1 : static_cast<int64_t>(c.uid);
  uint64_t after = in.u64();
  uint32_t max = in.u32();
  std::string source = in.name();
  uint32_t types = in.u32();
  uint32_t wait_ms = in.u32();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  if (max == 0 || max > kMaxEventsPerRead) max = kMaxEventsPerRead;
  if (wait_ms > max_event_wait_ms_) wait_ms = max_event_wait_ms_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<wire::EventRecord> events;
  uint64_t seen = after;
  for (;;) {
    events = store_->ReadEvents(after, max, source, types, kMaxReadBytes, reporter);
    if (!events.empty() || stopping_) break;
    // Events that the filter drops must not wake the wait again.
    seen = std::max(seen, store_->LastEventId());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    store_->WaitForEvent(seen, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  // The reply must fit one frame: later events wait for the next read.
  std::vector<std::string> encoded;
  size_t total = 8;
  for (const auto &e : events) {
    wire::Writer one;
    wire::put_event(one, e);
    if (total + one.data().size() > wire::kMaxPayload) break;
    total += one.data().size();
    encoded.push_back(one.take());
  }
  out.u32(static_cast<uint32_t>(encoded.size()));
  for (const auto &e : encoded) out.raw(e);
  return ERROR_SUCCESS;
}

}  // namespace ntl::sysproc
