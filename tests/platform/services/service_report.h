// What a test service process sees, written as "key=value" lines (a key may
// repeat) to a report file that the tests read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern "C" char **environ;

namespace svctest {

inline std::string LinkOf(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// Written to a temporary name and renamed, so a reader sees all or nothing.
inline void WriteServiceReport(const std::string &file, const std::vector<std::string> &args) {
  std::string out;
  out += "pid=" + std::to_string(getpid()) + "\n";
  out += "uid=" + std::to_string(getuid()) + "\n";
  out += "euid=" + std::to_string(geteuid()) + "\n";
  out += "gid=" + std::to_string(getgid()) + "\n";
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i) out += "group=" + std::to_string(groups[i]) + "\n";
  for (const auto &a : args) out += "arg=" + a + "\n";
  for (char **e = environ; *e; ++e) out += std::string("env=") + *e + "\n";
  char cwd[4096];
  out += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int fd = 0; fd < 3; ++fd) out += "stdfd=" + LinkOf("/proc/self/fd/" + std::to_string(fd)) + "\n";
  // Beyond the standard handles and the channel (3) nothing of the manager's.
  for (int fd = 4; fd < 1024; ++fd) {
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    if (access(p.c_str(), F_OK) == 0) out += "extrafd=" + LinkOf(p) + "\n";
  }
  // What the logon's session gave the process.
  {
    std::ifstream in("/proc/self/loginuid");
    std::string v;
    in >> v;
    out += "loginuid=" + v + "\n";
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  out += "nofile=" + std::to_string(files.rlim_cur) + "\n";
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("0::", 0) == 0) out += "cgroup=" + line.substr(3) + "\n";
  }
  std::string tmp = file + ".tmp";
  std::ofstream(tmp, std::ios::binary) << out;
  std::rename(tmp.c_str(), file.c_str());
}

}  // namespace svctest
