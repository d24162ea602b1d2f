#include "testsupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Serialises account changes across test programs running side by side.
class AccountLock {
 public:
  AccountLock() : fd_(open("/tmp/tvtest-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("account lock failed");
  }
  ~AccountLock() { close(fd_); }

 private:
  int fd_;
};

}  // namespace

Account EnsureTestAccount(const std::string &name, const std::string &password) {
  if (name.rfind("tvtest", 0) != 0) throw std::invalid_argument("test accounts begin with tvtest");
  AccountLock lock;
  if (!getpwnam(name.c_str())) {
    ChildResult r = RunProgram({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", name});
    if (r.exit_code != 0 && !getpwnam(name.c_str()))
      throw std::runtime_error("useradd " + name + " failed: " + r.err);
  }
  // The password is set every time: another test program may have made the
  // account with another one.
  ChildResult r = RunProgram({"/usr/sbin/chpasswd"}, name + ":" + password + "\n");
  if (r.exit_code != 0) throw std::runtime_error("chpasswd " + name + " failed: " + r.err);
  struct passwd *pw = getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("account " + name + " not found after useradd");
  return Account{name, password, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

}  // namespace testsupport
