// The Service Control Manager of the system process: service entries in the
// registry, their run-time state, and the handles that client processes hold.
#pragma once

#include "ntlayer/base.h"
#include "sysproc/services/logon_throttle.h"
#include "sysproc/services/service_host.h"
#include "sysproc/wire.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ntl::sysproc {

class Server;
struct Caller;

class Scm {
 public:
  explicit Scm(Server &server);
  ~Scm();
  Scm(const Scm &) = delete;
  Scm &operator=(const Scm &) = delete;

  // Removes the entries marked for deletion before the last stop, then starts
  // every auto-start service (on a thread of its own, so that services can
  // already reach the system process while they start).
  void Startup();
  // Tells every running service to stop and waits (bounded) for them to end.
  void StopAll(std::chrono::milliseconds timeout);
  DWORD Handle(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out);
  // Closes every handle that a process held.
  void ProcessGone(pid_t pid);

 private:
  struct Service;
  struct HandleEntry {
    pid_t pid = 0;
    bool manager = false;
    DWORD access = 0;
    std::shared_ptr<Service> service;
  };
  struct Entry {
    std::string name;  // as stored
    uint64_t key = 0;
    std::string image_path, display_name, account;
    uint32_t type = 0, start = 0, error_control = 0;
    uint32_t sid_type = 0;  // ServiceSidType
  };

  static pid_t ProcessIdOf(const Service &svc);
  DWORD ServicesKey(bool create, uint64_t *key);
  // HKLM\SYSTEM\CurrentControlSet\Control\Session Manager: KeepDetachedProcesses is 1.
  bool KeepDetachedProcesses();
  DWORD FindEntry(const std::string &name, Entry *entry);
  std::vector<Entry> AllEntries();
  std::shared_ptr<Service> ServiceFor(const Entry &e);
  DWORD GetHandle(const Caller &c, uint64_t h, bool manager, DWORD need, HandleEntry **out);
  uint64_t NewHandle(const Caller &c, bool manager, DWORD access, std::shared_ptr<Service> svc);
  void ReleaseHandleLocked(uint64_t h);
  // Deletes the entry of a marked service once it has stopped and has no handles.
  void MaybeDeleteLocked(const std::shared_ptr<Service> &svc);
  DWORD StartService(const std::shared_ptr<Service> &svc, std::vector<std::string> args);
  void OnStatus(const std::weak_ptr<Service> &w, uint64_t gen, const StatusReport &r);
  void OnExit(const std::weak_ptr<Service> &w, uint64_t gen, int wait_status);

  DWORD OpenManager(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD Create(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD Open(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD Delete(const Caller &c, wire::Reader &in);
  DWORD Start(const Caller &c, wire::Reader &in);
  DWORD Control(const Caller &c, wire::Reader &in, wire::Writer &out);
  // With `ex`, the process id and flags follow the status.
  DWORD Query(const Caller &c, wire::Reader &in, wire::Writer &out, bool ex);
  // Waits until the service is in a state of the mask, or the bounded time
  // has passed (ERROR_TIMEOUT); the reply is that of Query with `ex`.
  DWORD Notify(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD Close(const Caller &c, wire::Reader &in);
  DWORD List(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD SidType(const Caller &c, wire::Reader &in);
  DWORD QueryConfig(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD ServiceOfProcess(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD LogonSource(const Caller &c, wire::Reader &in);
  DWORD LogonSession(const Caller &c, wire::Reader &in, wire::Writer &out);
  DWORD EndLogonSession(const Caller &c, wire::Reader &in);

  Server &server_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Service>> services_;  // by folded name
  std::vector<std::shared_ptr<Service>> zombies_;  // deleted, process still ending
  std::map<uint64_t, HandleEntry> handles_;
  uint64_t next_handle_ = 0x1000;
  uint64_t next_gen_ = 1;
  bool stopping_ = false;
  std::thread autostart_;
  LogonThrottle throttle_;  // the servers' logins, across all of them
};

}  // namespace ntl::sysproc
