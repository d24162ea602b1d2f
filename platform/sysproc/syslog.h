// The event log's copy in the machine's system log: each stored event also
// goes to the syslog socket as one datagram, so that the journal and log
// shipping see logons without knowing the event log.
#pragma once

#include "sysproc/store.h"
#include "sysproc/wire.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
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

  // Sends one stored event; never blocks (a full or missing receiver drops it).
  void Send(const wire::EventRecord &event);

 private:
  std::string TextOf(const wire::EventRecord &event);

  Store &store_;
  std::string path_;
  int fd_ = -1;

  struct Tables {
    std::vector<std::string> tables;
    std::chrono::steady_clock::time_point loaded;
  };
  std::mutex lock_;  // the cache and the failure report; a leaf lock
  std::map<std::string, Tables> cache_;  // by EventMessageFile value
  bool failing_ = false;
};

}  // namespace ntl::sysproc
