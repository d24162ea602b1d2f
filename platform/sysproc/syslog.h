// The event log's copy in the machine's system log: each stored event also
// goes to the syslog socket as one datagram, so that the journal and log
// shipping see logons without knowing the event log.
#pragma once

#include "sysproc/store.h"
#include "sysproc/wire.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ntl::sysproc {

// The registry value that turns the copy off: REG_DWORD 0 under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application.
inline constexpr const char *kSyslogValue = "MirrorToSyslog";
// The socket it writes to: $NT_SYSLOG_SOCKET, else /dev/log.
inline constexpr const char *kSyslogSocketVar = "NT_SYSLOG_SOCKET";

class SyslogMirror {
 public:
  explicit SyslogMirror(Store &store);
  ~SyslogMirror();
  SyslogMirror(const SyslogMirror &) = delete;
  SyslogMirror &operator=(const SyslogMirror &) = delete;

  // Queues one stored event for the system log and returns at once: the
  // texts are formatted and sent on a thread of the mirror's own, in order.
  // A full queue, or a full or missing receiver, drops the copy.
  void Send(const wire::EventRecord &event);

 private:
  void Run();
  std::string TextOf(const wire::EventRecord &event);
  void Deliver(const std::string &datagram);

  Store &store_;
  std::string path_;
  int fd_ = -1;

  struct Tables {
    std::vector<std::string> tables;
    std::chrono::steady_clock::time_point loaded;
  };
  std::map<std::string, Tables> cache_;  // by EventMessageFile value; the sender's own
  bool failing_ = false;                 // the sender's own

  std::mutex lock_;  // the queue; a leaf lock
  std::condition_variable queued_;
  std::deque<wire::EventRecord> queue_;
  bool stopping_ = false;
  bool dropping_ = false;
  std::thread sender_;
};

}  // namespace ntl::sysproc
