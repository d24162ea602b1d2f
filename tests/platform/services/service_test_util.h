// Helpers of the service process tests: starting a service image through the
// manager's side directly, recording what it reports, reading its report.
#pragma once

#include "sysproc/services/service_host.h"
#include "testsupport.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace svctest {

using ntl::sysproc::SecretString;
using ntl::sysproc::ServiceProcess;
using ntl::sysproc::StartRequest;
using ntl::sysproc::StatusReport;

// What a started service reported, and how its process ended.
struct Recorder {
  std::mutex lock;
  std::vector<StatusReport> statuses;
  std::optional<int> exit_status;

  std::vector<DWORD> states() {
    std::lock_guard g(lock);
    std::vector<DWORD> s;
    for (auto &r : statuses) s.push_back(r.state);
    return s;
  }
  bool has_state(DWORD state) {
    for (DWORD s : states())
      if (s == state) return true;
    return false;
  }
  bool exited() {
    std::lock_guard g(lock);
    return exit_status.has_value();
  }
};

inline DWORD Start(StartRequest req, const std::shared_ptr<Recorder> &rec, std::unique_ptr<ServiceProcess> *out) {
  return ServiceProcess::Start(
      std::move(req),
      [rec](const StatusReport &s) {
        std::lock_guard g(rec->lock);
        rec->statuses.push_back(s);
      },
      [rec](int st) {
        std::lock_guard g(rec->lock);
        rec->exit_status = st;
      },
      out);
}

// key=value lines, a key may repeat.
using Report = std::multimap<std::string, std::string>;

inline std::optional<Report> ReadReport(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Report r;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return r;
}

inline std::vector<std::string> All(const Report &r, const std::string &key) {
  std::vector<std::string> v;
  auto [a, b] = r.equal_range(key);
  for (auto i = a; i != b; ++i) v.push_back(i->second);
  return v;
}

inline std::string One(const Report &r, const std::string &key) {
  auto v = All(r, key);
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
}

inline std::string EnvOf(const Report &r, const std::string &name) {
  for (auto &e : All(r, "env"))
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  return "<unset>";
}

// Account changes of these tests, serialised with the test support's own
// (the same lock file), since test programs run side by side.
class AccountLock {
 public:
  AccountLock() : fd_(open("/tmp/tvtest-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) { flock(fd_, LOCK_EX); }
  ~AccountLock() { close(fd_); }
  AccountLock(const AccountLock &) = delete;
  AccountLock &operator=(const AccountLock &) = delete;

 private:
  int fd_;
};

inline void RunLocked(const std::vector<std::string> &argv) {
  AccountLock lock;
  testsupport::RunProgram(argv);
}

// An account that knows its password but may not log on (restriction is
// the command that makes it so, the account's name appended). The password
// is set only when the account is made: setting it again would lift the
// restriction for a moment, under the feet of a test running beside.
void EnsureRestrictedAccount(const std::string &name, const std::string &password,
                             std::vector<std::string> restriction);

// The account's groups as NSS gives them.
std::vector<gid_t> GroupsOf(const std::string &name, gid_t gid);

// Does any file under dir contain text?
bool TreeContains(const std::string &dir, const std::string &text);

}  // namespace svctest
