#include "sysproc/manager.h"

#include "ntlayer/eventlog.h"
#include "ntlayer/registry.h"
#include "ntlayer/scm.h"
#include "sysproc/server.h"
#include "sysproc/services/logon.h"

#include <pwd.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>

namespace ntl::sysproc {

namespace {

constexpr const char *kServicesPath = "SYSTEM\\CurrentControlSet\\Services";
// The layer's settings of logon sessions (KeepDetachedProcesses).
constexpr const char *kSessionManagerPath = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char *kSource = "Service Control Manager";
constexpr size_t kMaxServiceName = 256;

// What an account that is not an administrator may ask for.
constexpr DWORD kManagerUserRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kServiceUserRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

DWORD map_manager_rights(DWORD a) {
  if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return (a & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
}

DWORD map_service_rights(DWORD a) {
  if (a & GENERIC_READ)
    a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  return a & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool valid_service_name(const std::string &n) {
  return !n.empty() && n.size() <= kMaxServiceName && n.find('\\') == std::string::npos &&
         n.find('/') == std::string::npos;
}

std::string ci_upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Whether the logon account of an entry names an account of this machine.
bool account_resolves(const std::string &account, const std::string &computer) {
  std::string name = account;
  size_t bs = account.find('\\');
  if (bs != std::string::npos) {
    std::string domain = ci_upper(account.substr(0, bs));
    name = account.substr(bs + 1);
    if (domain == "NT AUTHORITY" && ci_upper(name) == "SYSTEM") return true;
    if (domain != "." && domain != ci_upper(computer)) return false;
  }
  if (name.empty() || ci_upper(name) == "LOCALSYSTEM") return true;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  return getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr;
}

bool is_local_system(const std::string &account) {
  std::string a = ci_upper(account);
  return a.empty() || a == "LOCALSYSTEM" || a == ".\\LOCALSYSTEM" || a == "NT AUTHORITY\\SYSTEM";
}

// The names under which a service would run as LocalSystem or in one of the
// system's own domains. None of them is ever logged on with a password: a
// caller that gives one means a logon, which these names cannot have.
bool names_system_account(const std::string &account) {
  if (is_local_system(account)) return true;
  size_t bs = account.find('\\');
  if (bs == std::string::npos) return false;
  std::string domain = ci_upper(account.substr(0, bs));
  return domain == "NT AUTHORITY" || domain == "BUILTIN";
}

// What a change to a service entry needs of the disk. The entry of a service
// that logs on with an account cannot start after a restart (its password is
// never stored), so its changes are not flushed: a crash of the machine may
// lose them, and nothing is lost with them. LocalSystem entries are flushed.
class EntryDurability {
 public:
  explicit EntryDurability(const std::string &account) {
    if (!is_local_system(account)) volatile_.emplace();
  }

 private:
  std::optional<Store::Volatile> volatile_;
};

std::string dword_bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

bool read_dword(const ValueRecord &v, uint32_t *out) {
  if (v.type != REG_DWORD || v.data.size() != 4) return false;
  *out = 0;
  for (int i = 0; i < 4; ++i) *out |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[static_cast<size_t>(i)])) << (8 * i);
  return true;
}

std::string read_text(const ValueRecord &v) {
  std::string s = v.data;
  size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

void put_status(wire::Writer &out, const StatusReport &s) {
  out.u32(s.type).u32(s.state).u32(s.controls).u32(s.win32_exit).u32(s.specific_exit).u32(s.checkpoint).u32(s.wait_hint);
}

std::string wait_text(int ws) {
  char b[64];
  if (WIFSIGNALED(ws))
    snprintf(b, sizeof b, "signal %d", WTERMSIG(ws));
  else
    snprintf(b, sizeof b, "exit code %d", WEXITSTATUS(ws));
  return b;
}

}  // namespace

struct Scm::Service {
  std::string name;
  std::string fold;
  StatusReport status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
  bool marked = false;
  bool deleted = false;
  int handles = 0;
  uint64_t gen = 0;         // which start the callbacks belong to
  uint64_t exited_gen = 0;  // the start whose process has ended
  std::shared_ptr<ServiceProcess> proc;
  SecretString password;  // only here, only while the entry exists
  // The SID type the current process was started with, and its pid from the
  // moment it exists (before proc is set).
  uint32_t running_sid_type = 0;
  pid_t spawned_pid = 0;
  // The remote address a server named for the next start, with its limits.
  std::optional<wire::LogonSource> logon_source;
  // The logon session of the last start (an account's logon); 0 for none.
  // Kept after the process has ended: its command may still run.
  uint64_t logon_session = 0;
};

// The process of a service that has not stopped, as QueryServiceStatusEx shows it.
pid_t Scm::ProcessIdOf(const Service &svc) {
  return svc.proc && svc.status.state != SERVICE_STOPPED && svc.exited_gen != svc.gen ? svc.proc->pid() : 0;
}

Scm::Scm(Server &server) : server_(server) {}

Scm::~Scm() {
  StopAll(std::chrono::seconds(5));
}

DWORD Scm::ServicesKey(bool create, uint64_t *key) {
  uint64_t hklm;
  DWORD e = server_.store().HiveRoot("HKLM", &hklm);
  if (e != ERROR_SUCCESS) return e;
  return server_.store().OpenPath(hklm, kServicesPath, create, key, nullptr);
}

bool Scm::KeepDetachedProcesses() {
  uint64_t hklm, key;
  ValueRecord v;
  uint32_t keep = 0;
  return server_.store().HiveRoot("HKLM", &hklm) == ERROR_SUCCESS &&
         server_.store().OpenPath(hklm, kSessionManagerPath, false, &key, nullptr) == ERROR_SUCCESS &&
         server_.store().QueryValue(key, "KeepDetachedProcesses", &v) == ERROR_SUCCESS && read_dword(v, &keep) &&
         keep == 1;
}

DWORD Scm::FindEntry(const std::string &name, Entry *entry) {
  if (!valid_service_name(name)) return name.empty() ? ERROR_INVALID_NAME : ERROR_SERVICE_DOES_NOT_EXIST;
  uint64_t services;
  if (ServicesKey(false, &services) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  Store &st = server_.store();
  uint64_t key;
  if (st.OpenPath(services, name, false, &key, nullptr) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::vector<ValueRecord> values;
  if (st.ListValues(key, &values) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  bool has_type = false;
  entry->key = key;
  entry->name = name;
  for (const auto &v : values) {
    std::string f = wire::fold_name(v.name);
    if (f == "type") has_type = read_dword(v, &entry->type);
    else if (f == "start") read_dword(v, &entry->start);
    else if (f == "errorcontrol") read_dword(v, &entry->error_control);
    else if (f == "imagepath") entry->image_path = read_text(v);
    else if (f == "displayname") entry->display_name = read_text(v);
    else if (f == "objectname") entry->account = read_text(v);
    else if (f == "servicesidtype") read_dword(v, &entry->sid_type);
  }
  // A key without Type (EventLog, say) is not a service entry.
  if (!has_type) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The stored case of the name.
  std::vector<std::string> names;
  st.ListKeys(services, &names);
  for (const auto &n : names)
    if (wire::fold_name(n) == wire::fold_name(name)) entry->name = n;
  return ERROR_SUCCESS;
}

std::vector<Scm::Entry> Scm::AllEntries() {
  std::vector<Entry> out;
  uint64_t services;
  if (ServicesKey(false, &services) != ERROR_SUCCESS) return out;
  std::vector<std::string> names;
  server_.store().ListKeys(services, &names);
  for (const auto &n : names) {
    Entry e;
    if (FindEntry(n, &e) == ERROR_SUCCESS) out.push_back(e);
  }
  return out;
}

std::shared_ptr<Scm::Service> Scm::ServiceFor(const Entry &e) {
  std::string fold = wire::fold_name(e.name);
  auto it = services_.find(fold);
  if (it != services_.end()) {
    it->second->name = e.name;
    return it->second;
  }
  auto s = std::make_shared<Service>();
  s->name = e.name;
  s->fold = fold;
  s->status.type = e.type ? e.type : SERVICE_WIN32_OWN_PROCESS;
  services_[fold] = s;
  return s;
}

uint64_t Scm::NewHandle(const Caller &c, bool manager, DWORD access, std::shared_ptr<Service> svc) {
  uint64_t h = next_handle_;
  next_handle_ += 4;
  if (svc) ++svc->handles;
  handles_[h] = HandleEntry{c.pid, manager, access, std::move(svc)};
  return h;
}

DWORD Scm::GetHandle(const Caller &c, uint64_t h, bool manager, DWORD need, HandleEntry **out) {
  auto it = handles_.find(h);
  // A handle is valid only in the process that opened it.
  if (it == handles_.end() || it->second.pid != c.pid || it->second.manager != manager) return ERROR_INVALID_HANDLE;
  if ((it->second.access & need) != need) return ERROR_ACCESS_DENIED;
  *out = &it->second;
  return ERROR_SUCCESS;
}

void Scm::ReleaseHandleLocked(uint64_t h) {
  auto it = handles_.find(h);
  if (it == handles_.end()) return;
  std::shared_ptr<Service> svc = it->second.service;
  handles_.erase(it);
  if (svc) {
    --svc->handles;
    MaybeDeleteLocked(svc);
  }
}

void Scm::MaybeDeleteLocked(const std::shared_ptr<Service> &svc) {
  if (!svc->marked || svc->deleted || svc->handles > 0 || svc->status.state != SERVICE_STOPPED) return;
  Entry e;
  if (FindEntry(svc->name, &e) == ERROR_SUCCESS) {
    EntryDurability durability(e.account);
    server_.store().DeleteTree(e.key);
  }
  svc->deleted = true;
  svc->password.clear();
  // A process that reported SERVICE_STOPPED but has not ended yet keeps its
  // state until OnExit, which is where the process object may go.
  if (svc->proc) return;
  auto it = services_.find(svc->fold);
  if (it != services_.end() && it->second == svc) services_.erase(it);
}

void Scm::ProcessGone(pid_t pid) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<uint64_t> gone;
  for (const auto &[h, e] : handles_)
    if (e.pid == pid) gone.push_back(h);
  for (uint64_t h : gone) ReleaseHandleLocked(h);
}

void Scm::Startup() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Entries marked for deletion when the system process last ended.
    uint64_t services;
    if (ServicesKey(false, &services) == ERROR_SUCCESS) {
      std::vector<std::string> names;
      server_.store().ListKeys(services, &names);
      for (const auto &n : names) {
        uint64_t key;
        ValueRecord v;
        if (server_.store().OpenPath(services, n, false, &key, nullptr) == ERROR_SUCCESS &&
            server_.store().QueryValue(key, "DeleteFlag", &v) == ERROR_SUCCESS)
          server_.store().DeleteTree(key);
      }
    }
  }
  // The entries as the system starts, taken before any client is served: a
  // service that a client creates meanwhile (a command starter of a login)
  // is not started by the system start.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> g(lock_);
    entries = AllEntries();
  }
  autostart_ = std::thread([this, entries = std::move(entries)] {
    for (const auto &e : entries) {
      if (e.start != SERVICE_AUTO_START) continue;
      std::shared_ptr<Service> svc;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_) return;
        svc = ServiceFor(e);
      }
      StartService(svc, {});
    }
  });
}

void Scm::StopAll(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  throttle_.Stop();
  if (autostart_.joinable()) autostart_.join();
  std::vector<std::shared_ptr<ServiceProcess>> running;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &[f, s] : services_)
      if (s->proc && s->status.state != SERVICE_STOPPED) running.push_back(s->proc);
  }
  for (auto &p : running) p->Control(SERVICE_CONTROL_STOP);
  running.clear();
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait_for(g, timeout, [&] {
    for (auto &[f, s] : services_)
      if (s->proc) return false;
    return zombies_.empty();
  });
  // What did not end in time is killed as its owner goes.
  std::vector<std::shared_ptr<ServiceProcess>> left;
  for (auto &[f, s] : services_)
    if (s->proc) left.push_back(std::move(s->proc));
  for (auto &z : zombies_)
    if (z->proc) left.push_back(std::move(z->proc));
  zombies_.clear();
  g.unlock();
  left.clear();
}

DWORD Scm::StartService(const std::shared_ptr<Service> &svc, std::vector<std::string> args) {
  StartRequest req;
  std::optional<wire::LogonSource> source;
  uint64_t gen;
  std::shared_ptr<ServiceProcess> previous;
  {
    std::unique_lock<std::mutex> g(lock_);
    if (stopping_) return ERROR_SHUTDOWN_IN_PROGRESS;
    if (svc->deleted) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (svc->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (svc->status.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    // A process that reported SERVICE_STOPPED is given a moment to end
    // before a new one starts; one that lingers is ended.
    changed_.wait_for(g, std::chrono::seconds(5), [&] { return !svc->proc; });
    if (svc->status.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    previous = std::move(svc->proc);
    Entry e;
    DWORD r = FindEntry(svc->name, &e);
    if (r != ERROR_SUCCESS) return r;
    if (e.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    gen = next_gen_++;
    svc->gen = gen;
    svc->status = StatusReport{e.type, SERVICE_START_PENDING, 0, ERROR_SUCCESS, 0, 0, 0};
    req.service_name = e.name;
    req.image_path = e.image_path;
    svc->running_sid_type = e.sid_type;
    svc->spawned_pid = 0;
    svc->logon_session = 0;
    req.account = is_local_system(e.account) ? std::string() : e.account;
    req.password = SecretString(svc->password.c_str(), svc->password.size());
    req.keep_detached = KeepDetachedProcesses();
    args.insert(args.begin(), e.name);
    req.args = std::move(args);
    source = std::move(svc->logon_source);
    svc->logon_source.reset();
    if (source) req.remote_host = source->address;
  }
  previous.reset();  // outside the lock, which its callbacks may be waiting for
  // A server's login is counted and delayed with those of every server; in
  // its delay it is refused without a password check.
  std::optional<LogonThrottle::Attempt> attempt;
  bool refused = false;
  if (source && !req.account.empty()) {
    Logon logon;
    if (resolve_account(req.account, &logon) == ERROR_SUCCESS && !logon.local_system) {
      attempt.emplace(throttle_, "uid " + std::to_string(logon.uid), source->address,
                      ThrottleLimits{source->failures_before_delay, source->max_failure_delay});
      refused = !attempt->MayCheck();
    }
  }
  std::weak_ptr<Service> w = svc;
  std::unique_ptr<ServiceProcess> proc;
  std::string name = req.service_name;
  std::string refusal;
  req.refusal = &refusal;
  req.on_spawn = [this, w, gen](pid_t pid) {
    std::lock_guard<std::mutex> g(lock_);
    if (auto s = w.lock(); s && s->gen == gen) s->spawned_pid = pid;
  };
  DWORD r = refused ? ERROR_SERVICE_LOGON_FAILED
                    : ServiceProcess::Start(
                          std::move(req), [this, w, gen](const StatusReport &s) { OnStatus(w, gen, s); },
                          [this, w, gen](int ws) { OnExit(w, gen, ws); }, &proc);
  std::unique_lock<std::mutex> g(lock_);
  if (r != ERROR_SUCCESS) {
    if (svc->gen == gen) {
      svc->spawned_pid = 0;
      svc->status.state = SERVICE_STOPPED;
      svc->status.controls = 0;
      svc->status.win32_exit = r;
      MaybeDeleteLocked(svc);
    }
    changed_.notify_all();
    g.unlock();
    // A server's refused login is its own to report, with more than the
    // code; a reason the server cannot know is still logged.
    if (!(source && r == ERROR_SERVICE_LOGON_FAILED && refusal.empty()))
      server_.LogEvent(kSource, EVENTLOG_ERROR_TYPE,
                       "The " + name + " service failed to start due to the following error: " + std::to_string(r) +
                           (refusal.empty() ? std::string() : " (" + refusal + ")") + "\r\n");
    // Every other error of the start, and a refusal with a reason (the
    // account stack's, the session's), comes after the password was taken.
    if (attempt && !refused && r != ERROR_INVALID_SERVICE_ACCOUNT)
      attempt->Finish(r != ERROR_SERVICE_LOGON_FAILED || !refusal.empty());
    return r;
  }
  std::shared_ptr<ServiceProcess> shared(std::move(proc));
  if (svc->gen == gen) svc->logon_session = shared->logon_session();
  // The process may already have ended (OnExit saw no process to keep).
  if (svc->gen == gen && svc->exited_gen != gen) svc->proc = shared;
  changed_.notify_all();
  g.unlock();
  if (attempt) attempt->Finish(true);
  return ERROR_SUCCESS;
}


void Scm::OnStatus(const std::weak_ptr<Service> &w, uint64_t gen, const StatusReport &r) {
  auto svc = w.lock();
  if (!svc) return;
  std::lock_guard<std::mutex> g(lock_);
  if (svc->gen != gen || svc->exited_gen == gen) return;
  svc->status = r;
  if (r.state == SERVICE_STOPPED) MaybeDeleteLocked(svc);
  changed_.notify_all();
}

void Scm::OnExit(const std::weak_ptr<Service> &w, uint64_t gen, int wait_status) {
  auto svc = w.lock();
  if (!svc) return;
  std::shared_ptr<ServiceProcess> gone;
  bool unexpected = false;
  std::string name;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (svc->gen != gen) return;
    svc->exited_gen = gen;
    svc->spawned_pid = 0;
    if (svc->status.state != SERVICE_STOPPED) {
      // Ended without reporting SERVICE_STOPPED.
      unexpected = true;
      svc->status.state = SERVICE_STOPPED;
      svc->status.controls = 0;
      svc->status.checkpoint = 0;
      svc->status.wait_hint = 0;
      svc->status.win32_exit = ERROR_PROCESS_ABORTED;
    }
    name = svc->name;
    gone = std::move(svc->proc);
    MaybeDeleteLocked(svc);
    if (svc->deleted) {
      auto it = services_.find(svc->fold);
      if (it != services_.end() && it->second == svc) services_.erase(it);
    }
    std::erase(zombies_, svc);
    changed_.notify_all();
  }
  if (unexpected)
    server_.LogEvent(kSource, EVENTLOG_ERROR_TYPE,
                     "The " + name + " service terminated unexpectedly (" + wait_text(wait_status) + ").\r\n");
  // gone may be the last owner: the process object goes here, after the lock.
}

DWORD Scm::Handle(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out) {
  switch (op) {
    case wire::kScOpenManager: return OpenManager(c, in, out);
    case wire::kScCreate: return Create(c, in, out);
    case wire::kScOpen: return Open(c, in, out);
    case wire::kScDelete: return Delete(c, in);
    case wire::kScStart: return Start(c, in);
    case wire::kScControl: return Control(c, in, out);
    case wire::kScQuery: return Query(c, in, out, false);
    case wire::kScQueryEx: return Query(c, in, out, true);
    case wire::kScNotify: return Notify(c, in, out);
    case wire::kScClose: return Close(c, in);
    case wire::kScList: return List(c, in, out);
    case wire::kScSidType: return SidType(c, in);
    case wire::kScQueryConfig: return QueryConfig(c, in, out);
    case wire::kScServiceOfProcess: return ServiceOfProcess(c, in, out);
    case wire::kScLogonSource: return LogonSource(c, in);
    case wire::kScLogonSession: return LogonSession(c, in, out);
    case wire::kScEndLogonSession: return EndLogonSession(c, in);
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD Scm::OpenManager(const Caller &c, wire::Reader &in, wire::Writer &out) {
  std::string machine = in.name();
  std::string database = in.name();
  DWORD access = in.u32();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  if (machine.rfind("\\\\", 0) == 0) machine = machine.substr(2);
  if (!machine.empty() && ci_upper(machine) != ci_upper(server_.computer_name())) return RPC_S_SERVER_UNAVAILABLE;
  if (!database.empty() && wire::fold_name(database) != wire::fold_name(SERVICES_ACTIVE_DATABASEA))
    return ERROR_DATABASE_DOES_NOT_EXIST;
  access = map_manager_rights(access);
  if (c.uid != 0 && (access & ~kManagerUserRights)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> g(lock_);
  out.u64(NewHandle(c, true, access, nullptr));
  return ERROR_SUCCESS;
}

DWORD Scm::Create(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t mgr = in.u64();
  std::string name = in.name();
  std::string display = in.name();
  DWORD access = in.u32();
  DWORD type = in.u32();
  DWORD start = in.u32();
  DWORD errctl = in.u32();
  std::string path = in.name();
  std::string account = in.name();
  std::string pw = in.str();
  bool has_password = in.u32() != 0;
  SecretString password(pw.data(), pw.size());
  explicit_bzero(pw.data(), pw.size());
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, mgr, true, SC_MANAGER_CREATE_SERVICE, &h);
  if (e != ERROR_SUCCESS) return e;
  if (!valid_service_name(name)) return ERROR_INVALID_NAME;
  if (path.empty() || (type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS)) != SERVICE_WIN32_OWN_PROCESS ||
      start < SERVICE_AUTO_START || start > SERVICE_DISABLED || errctl > SERVICE_ERROR_CRITICAL ||
      display.size() > kMaxServiceName)
    return ERROR_INVALID_PARAMETER;
  auto it = services_.find(wire::fold_name(name));
  if (it != services_.end() && it->second->marked && !it->second->deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
  Entry existing;
  if (FindEntry(name, &existing) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
  if (it != services_.end()) {
    // The state of a deleted predecessor; its process, if still ending, is
    // kept until OnExit.
    if (it->second->proc) zombies_.push_back(it->second);
    services_.erase(it);
  }
  if (!account_resolves(account, server_.computer_name())) return ERROR_INVALID_SERVICE_ACCOUNT;
  if (has_password && names_system_account(account)) return ERROR_INVALID_SERVICE_ACCOUNT;
  if (display.empty()) display = name;
  std::string object_name = is_local_system(account) ? std::string("LocalSystem") : account;

  Store &st = server_.store();
  EntryDurability durability(object_name);
  uint64_t services, key;
  e = ServicesKey(true, &services);
  if (e == ERROR_SUCCESS) e = st.OpenPath(services, name, true, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  // The values in one transaction, Type last: a key without it (a creation
  // cut short before the values) is not a service entry.
  const std::vector<ValueRecord> values = {
      {"ImagePath", REG_EXPAND_SZ, path + std::string(1, '\0')},
      {"DisplayName", REG_SZ, display + std::string(1, '\0')},
      {"ObjectName", REG_SZ, object_name + std::string(1, '\0')},
      {"ErrorControl", REG_DWORD, dword_bytes(errctl)},
      {"Start", REG_DWORD, dword_bytes(start)},
      {"Type", REG_DWORD, dword_bytes(type)},
  };
  e = st.SetValues(key, values);
  if (e != ERROR_SUCCESS) {
    st.DeleteTree(key);
    return e;
  }
  Entry created;
  e = FindEntry(name, &created);
  if (e != ERROR_SUCCESS) return e;
  auto svc = ServiceFor(created);
  svc->password = std::move(password);
  out.u64(NewHandle(c, false, map_service_rights(access), svc));
  return ERROR_SUCCESS;
}

DWORD Scm::Open(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t mgr = in.u64();
  std::string name = in.name();
  DWORD access = in.u32();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, mgr, true, SC_MANAGER_CONNECT, &h);
  if (e != ERROR_SUCCESS) return e;
  Entry entry;
  e = FindEntry(name, &entry);
  if (e != ERROR_SUCCESS) return e;
  access = map_service_rights(access);
  if (c.uid != 0 && (access & ~kServiceUserRights)) return ERROR_ACCESS_DENIED;
  out.u64(NewHandle(c, false, access, ServiceFor(entry)));
  return ERROR_SUCCESS;
}

DWORD Scm::Delete(const Caller &c, wire::Reader &in) {
  uint64_t hv = in.u64();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, hv, false, DELETE, &h);
  if (e != ERROR_SUCCESS) return e;
  auto svc = h->service;
  if (svc->deleted) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (svc->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  Entry entry;
  e = FindEntry(svc->name, &entry);
  if (e != ERROR_SUCCESS) return e;
  // Kept on disk too, so that a restart finishes the deletion; flushed as
  // the entry itself was.
  EntryDurability durability(entry.account);
  e = server_.store().SetValue(entry.key, "DeleteFlag", REG_DWORD, dword_bytes(1));
  if (e != ERROR_SUCCESS) return e;
  svc->marked = true;
  return ERROR_SUCCESS;
}

DWORD Scm::Start(const Caller &c, wire::Reader &in) {
  uint64_t hv = in.u64();
  uint32_t n = in.u32();
  std::vector<std::string> args;
  for (uint32_t i = 0; i < n && in.ok(); ++i) args.push_back(in.str());
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Service> svc;
  {
    std::lock_guard<std::mutex> g(lock_);
    HandleEntry *h;
    DWORD e = GetHandle(c, hv, false, SERVICE_START, &h);
    if (e != ERROR_SUCCESS) return e;
    svc = h->service;
  }
  return StartService(svc, std::move(args));
}

DWORD Scm::Control(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t hv = in.u64();
  DWORD control = in.u32();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  DWORD need;
  if (control == SERVICE_CONTROL_STOP)
    need = SERVICE_STOP;
  else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
    need = SERVICE_PAUSE_CONTINUE;
  else if (control == SERVICE_CONTROL_INTERROGATE)
    need = SERVICE_INTERROGATE;
  else if (control >= 128 && control <= 255)
    need = SERVICE_USER_DEFINED_CONTROL;
  else
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Service> svc;
  std::shared_ptr<ServiceProcess> proc;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(lock_);
    HandleEntry *h;
    DWORD e = GetHandle(c, hv, false, need, &h);
    if (e != ERROR_SUCCESS) return e;
    svc = h->service;
    // A refusal reports the state the service is in; one that is stopping
    // takes no control at all.
    auto refuse = [&](DWORD code) {
      put_status(out, svc->status);
      out.keep_on_failure();
      return code;
    };
    if (svc->status.state == SERVICE_STOPPED || !svc->proc) return refuse(ERROR_SERVICE_NOT_ACTIVE);
    if (svc->status.state == SERVICE_STOP_PENDING) return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (control == SERVICE_CONTROL_STOP && !(svc->status.controls & SERVICE_ACCEPT_STOP))
      return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
        !(svc->status.controls & SERVICE_ACCEPT_PAUSE_CONTINUE))
      return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    proc = svc->proc;
    gen = svc->gen;
  }
  StatusReport after{};
  DWORD e = proc->Control(control, &after);
  proc.reset();
  std::lock_guard<std::mutex> g(lock_);
  if (e != ERROR_SUCCESS) return e;
  if (svc->gen == gen && svc->exited_gen != gen && svc->status.state != SERVICE_STOPPED) svc->status = after;
  put_status(out, svc->status);
  return ERROR_SUCCESS;
}

DWORD Scm::Query(const Caller &c, wire::Reader &in, wire::Writer &out, bool ex) {
  uint64_t hv = in.u64();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, hv, false, SERVICE_QUERY_STATUS, &h);
  if (e != ERROR_SUCCESS) return e;
  put_status(out, h->service->status);
  if (ex) out.u32(static_cast<uint32_t>(ProcessIdOf(*h->service))).u32(0);
  return ERROR_SUCCESS;
}

DWORD Scm::Notify(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t hv = in.u64();
  uint32_t mask = in.u32();
  uint32_t wait_ms = in.u32();
  uint32_t first = in.u32();  // the registration: refused for a service marked for deletion, as on Windows
  if (!in.done() || (mask & 0x7F) == 0 || wait_ms > 60000) return ERROR_INVALID_PARAMETER;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    // Looked up again after every wake-up: the handle may have been closed.
    HandleEntry *h;
    DWORD e = GetHandle(c, hv, false, SERVICE_QUERY_STATUS, &h);
    if (e != ERROR_SUCCESS) return e;
    if (first && h->service->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    DWORD state = h->service->status.state;
    if (state >= SERVICE_STOPPED && state <= SERVICE_PAUSED && (mask & (1u << (state - 1)))) {
      put_status(out, h->service->status);
      out.u32(static_cast<uint32_t>(ProcessIdOf(*h->service))).u32(0);
      return ERROR_SUCCESS;
    }
    if (stopping_ || changed_.wait_until(g, deadline) == std::cv_status::timeout) return ERROR_TIMEOUT;
  }
}

DWORD Scm::Close(const Caller &c, wire::Reader &in) {
  uint64_t hv = in.u64();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  auto it = handles_.find(hv);
  if (it == handles_.end() || it->second.pid != c.pid) return ERROR_INVALID_HANDLE;
  ReleaseHandleLocked(hv);
  changed_.notify_all();  // a notification waiting on the handle ends
  return ERROR_SUCCESS;
}

DWORD Scm::List(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t mgr = in.u64();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, mgr, true, SC_MANAGER_ENUMERATE_SERVICE, &h);
  if (e != ERROR_SUCCESS) return e;
  std::vector<Entry> entries = AllEntries();
  out.u32(static_cast<uint32_t>(entries.size()));
  for (const auto &en : entries) {
    StatusReport st{en.type, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
    pid_t pid = 0;
    bool marked = false;
    auto it = services_.find(wire::fold_name(en.name));
    if (it != services_.end()) {
      st = it->second->status;
      pid = ProcessIdOf(*it->second);
      marked = it->second->marked;
    }
    out.str(en.name).str(en.display_name).str(en.image_path).str(en.account);
    out.u32(en.start).u32(static_cast<uint32_t>(pid)).u32(marked ? 1 : 0);
    put_status(out, st);
  }
  return ERROR_SUCCESS;
}

DWORD Scm::SidType(const Caller &c, wire::Reader &in) {
  uint64_t hv = in.u64();
  uint32_t type = in.u32();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, hv, false, SERVICE_CHANGE_CONFIG, &h);
  if (e != ERROR_SUCCESS) return e;
  if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED && type != SERVICE_SID_TYPE_RESTRICTED)
    return ERROR_INVALID_PARAMETER;
  auto svc = h->service;
  if (svc->deleted) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (svc->marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  Entry entry;
  e = FindEntry(svc->name, &entry);
  if (e != ERROR_SUCCESS) return e;
  EntryDurability durability(entry.account);
  return server_.store().SetValue(entry.key, "ServiceSidType", REG_DWORD, dword_bytes(type));
}

DWORD Scm::QueryConfig(const Caller &c, wire::Reader &in, wire::Writer &out) {
  uint64_t hv = in.u64();
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, hv, false, SERVICE_QUERY_CONFIG, &h);
  if (e != ERROR_SUCCESS) return e;
  if (h->service->deleted) return ERROR_SERVICE_DOES_NOT_EXIST;
  Entry entry;
  e = FindEntry(h->service->name, &entry);
  if (e != ERROR_SUCCESS) return e;
  out.u32(entry.type).u32(entry.start).u32(entry.error_control);
  out.str(entry.image_path).str(entry.account).str(entry.display_name);
  return ERROR_SUCCESS;
}

// The service whose main process pid is, when that service carries its own
// SID (it was started with a SID type): the broker of a process admits the
// service's SID for that process alone.
DWORD Scm::ServiceOfProcess(const Caller &, wire::Reader &in, wire::Writer &out) {
  uint32_t pid = in.u32();
  if (!in.done() || pid == 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  for (const auto &[fold, svc] : services_) {
    if (svc->running_sid_type == SERVICE_SID_TYPE_NONE || svc->exited_gen == svc->gen) continue;
    bool main = svc->spawned_pid == static_cast<pid_t>(pid) || (svc->proc && svc->proc->pid() == static_cast<pid_t>(pid));
    if (!main) continue;
    out.str(svc->name).u32(svc->running_sid_type);
    return ERROR_SUCCESS;
  }
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

// Only the servers, which run as LocalSystem, know where a login comes from.
DWORD Scm::LogonSource(const Caller &c, wire::Reader &in) {
  wire::LogonSource source = wire::get_logon_source(in);
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  if (c.uid != 0) return ERROR_ACCESS_DENIED;
  // An address as text (IPv4 or IPv6): it becomes a key, nothing more.
  if (source.address.empty() || source.address.size() > 64 ||
      source.address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, source.service, false, SERVICE_START, &h);
  if (e != ERROR_SUCCESS) return e;
  if (h->service->deleted) return ERROR_SERVICE_DOES_NOT_EXIST;
  h->service->logon_source = std::move(source);
  return ERROR_SUCCESS;
}

// A server (LocalSystem) ends the session of a command it started when the
// command's connection has gone; no one else may end a session.
DWORD Scm::LogonSession(const Caller &c, wire::Reader &in, wire::Writer &out) {
  wire::LogonSessionQuery query = wire::get_logon_session_query(in);
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  if (c.uid != 0) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> g(lock_);
  HandleEntry *h;
  DWORD e = GetHandle(c, query.service, false, SERVICE_QUERY_STATUS, &h);
  if (e != ERROR_SUCCESS) return e;
  if (h->service->logon_session == 0) return ERROR_NO_SUCH_LOGON_SESSION;
  wire::put_logon_session_id(out, {h->service->logon_session});
  return ERROR_SUCCESS;
}

DWORD Scm::EndLogonSession(const Caller &c, wire::Reader &in) {
  wire::LogonSessionId id = wire::get_logon_session_id(in);
  if (!in.done()) return ERROR_INVALID_PARAMETER;
  if (c.uid != 0) return ERROR_ACCESS_DENIED;
  return end_logon_session(id.session);
}

}  // namespace ntl::sysproc
