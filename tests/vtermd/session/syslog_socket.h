// A datagram socket standing in for /dev/log, named to the system process
// through NT_SYSLOG_SOCKET while the object lives (make it before the root).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vtermdtest {

class SyslogSocket {
 public:
  SyslogSocket();
  ~SyslogSocket();
  SyslogSocket(const SyslogSocket &) = delete;
  SyslogSocket &operator=(const SyslogSocket &) = delete;
  // Reads datagrams until one holds text (every one read is kept in read());
  // that one, or "" on time-out.
  std::string WaitFor(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  const std::vector<std::string> &read() const { return read_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::vector<std::string> read_;
};

}  // namespace vtermdtest
