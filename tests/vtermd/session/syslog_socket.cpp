/*
 * Binds a datagram socket in a fresh directory under /tmp, publishes its path in the environment,
 * then collects what arrives. A wait does not search datagrams that earlier waits consumed, so
 * waits must follow arrival order.
 */
#include "syslog_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vtermdtest {

SyslogSocket::SyslogSocket() {
  char dir[] = "/tmp/tvsyslog.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  path_ = dir_ + "/log";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is 24 bytes, well inside sun_path; the + 1 copies its NUL.
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind " + path_);
  setenv("NT_SYSLOG_SOCKET", path_.c_str(), 1);
}

SyslogSocket::~SyslogSocket() {
  unsetenv("NT_SYSLOG_SOCKET");
  close(fd_);
  // rmdir removes only an empty directory, so the socket file goes first.
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

std::string SyslogSocket::WaitFor(const std::string &text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    // Time-outs and interrupting signals both loop back, where the recomputed remainder ends or
    // resumes the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return "";
    read_.emplace_back(buf, static_cast<size_t>(n));
    if (read_.back().find(text) != std::string::npos) return read_.back();
  }
}

}  // namespace vtermdtest
