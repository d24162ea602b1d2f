// The system process: registry, event log and Service Control Manager behind
// one Unix socket in the root's run/ directory.
#pragma once

#include "ntlayer/base.h"
#include "sysproc/store.h"
#include "sysproc/syslog.h"
#include "sysproc/wire.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace ntl::sysproc {

// Who is calling: always taken from the socket (SO_PEERCRED), never from a request.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::string account;  // "SYSTEM" for uid 0, else the account's name (or the uid as text)
};

class Scm;

class Server {
 public:
  // Makes the root's layout and database on first start, takes the root's
  // lock (one system process per root) and listens on the socket.
  static std::unique_ptr<Server> Create(const std::string &root, std::string *error);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Starts the auto-start services, then serves until stop_fd turns readable;
  // then stops the running services and returns. False when some connection
  // thread did not end in time (the Server must then not be destroyed).
  bool Run(int stop_fd);

  Store &store() { return *store_; }
  const std::string &root() const { return root_; }
  const std::string &computer_name() const { return computer_; }
  // An event of the system process itself.
  void LogEvent(const std::string &source, uint32_t type, const std::string &text);
  static std::string AccountOf(uid_t uid);
  // Serves the frames arriving on fd, from that caller, until the stream
  // ends or breaks (the fuzz harness hands it bytes of its own this way).
  void ServeConnection(int fd, const Caller &c);
  // The longest a read may wait for new events (30 s; shorter for the harness).
  void SetMaxEventWait(uint32_t ms) { max_event_wait_ms_ = ms; }

 private:
  Server() = default;
  void RegisterOwnSource();
  void Serve(int fd);
  // Ends a connection's bookkeeping and closes it.
  void DropConnection(int fd);
  // Makes a thread wait for the next connection unless one does already.
  void StartSpare();
  void SpareThread();
  DWORD Dispatch(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out);
  DWORD Registry(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out);
  DWORD EventLog(const Caller &c, uint32_t op, wire::Reader &in, wire::Writer &out);
  // Resolves a key id of a request and checks the caller's access to it.
  DWORD CheckKey(const Caller &c, uint64_t wire_key, bool write, uint64_t *key);
  struct LogSettings {
    LogLimits limits;
    uint32_t events_per_minute = 0;  // for each account but root; 0: no limit
    bool mirror_to_syslog = true;
  };
  struct ReportBucket {
    double tokens;
    std::chrono::steady_clock::time_point when;
  };
  // The log's settings from its registry key, defaults where a value is missing.
  LogSettings ReadLogSettings();
  // Stores an event within the log's size and the reporter's rate, and
  // copies it to the system log. Every event goes through here.
  DWORD StoreEvent(wire::EventRecord *e);
  void ConnectionOpened(pid_t pid);
  void ConnectionClosed(pid_t pid);

  std::string root_;
  std::string computer_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Scm> scm_;
  std::unique_ptr<SyslogMirror> syslog_;
  std::atomic<bool> stopping_{false};
  uint32_t max_event_wait_ms_ = 30000;

  std::mutex conn_lock_;  // taken before the manager's lock, never while it is held
  std::condition_variable conn_changed_;
  std::set<int> conns_;
  std::map<pid_t, int> conns_per_pid_;
  std::map<uid_t, int> conns_per_uid_;
  std::map<int, uid_t> conn_uid_;
  // One thread waits for the next connection, so that the connection does
  // not wait for a thread's creation; the accept loop makes the next one
  // after handing a connection over. Under conn_lock_.
  std::condition_variable spare_changed_;
  bool spare_starting_ = false;  // made, not yet waiting
  bool spare_waiting_ = false;
  int spare_fd_ = -1;  // the connection handed to the waiting thread

  std::mutex rate_lock_;
  std::map<uid_t, ReportBucket> report_rate_;
};

}  // namespace ntl::sysproc
