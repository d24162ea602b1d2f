/*
 * Creates the accounts and groups that tests log in with, by running the system's user tools and
 * reading the result back from the account databases. The two Ensure functions can be repeated:
 * they reuse an entry that exists, throw if its id is not the one asked for, and leave it in place
 * afterwards. RootAlias instead ties a uid 0 account to the lifetime of an object. Each of them
 * holds the same file lock while it looks and changes, so a check and the change that follows it
 * are one step to other test programs.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Serialises account changes across test programs running side by side.
class AccountLock {
 public:
  // flock belongs to this one open of the file, so a second AccountLock blocks even within the
  // same process: never call a function that takes the lock while holding it. O_CLOEXEC keeps the
  // tools run under the lock from inheriting it.
  AccountLock() : fd_(open("/tmp/tvtest-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("account lock failed");
  }
  ~AccountLock() { close(fd_); }

 private:
  int fd_;
};

// Hashes the password with the stored hash as the setting, which carries method and salt, so the
// right password reproduces the stored string. An empty or locked entry counts as not having it.
bool HasPassword(const std::string &name, const std::string &password) {
  struct spwd *sp = getspnam(name.c_str());
  if (!sp || !sp->sp_pwdp || sp->sp_pwdp[0] == '\0' || sp->sp_pwdp[0] == '!' || sp->sp_pwdp[0] == '*')
    return false;
  struct crypt_data data {};
  const char *hashed = crypt_r(password.c_str(), sp->sp_pwdp, &data);
  return hashed && hashed[0] != '*' && std::string(hashed) == sp->sp_pwdp;
}

}  // namespace

Account EnsureTestAccount(const std::string &name, const std::string &password, uid_t uid) {
  // rfind from position 0 matches only a prefix, which keeps real accounts from having their
  // passwords rewritten.
  if (name.rfind("tvtest", 0) != 0) throw std::invalid_argument("test accounts begin with tvtest");
  AccountLock lock;
  if (!getpwnam(name.c_str())) {
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-m", "-s", "/bin/sh"};
    // Zero leaves the choice of uid to useradd.
    if (uid != 0) {
      // A uid beyond the login.defs range, without a lastlog record (the
      // file would grow sparse to the uid's offset).
      argv.insert(argv.end(), {"-l", "-u", std::to_string(uid), "-K", "UID_MAX=" + std::to_string(uid)});
    }
    argv.push_back(name);
    ChildResult r = RunProgram(argv);
    if (r.exit_code != 0 && !getpwnam(name.c_str()))
      throw std::runtime_error("useradd " + name + " failed: " + r.err);
  }
  if (uid != 0 && getpwnam(name.c_str()) && getpwnam(name.c_str())->pw_uid != uid)
    throw std::runtime_error("account " + name + " exists with another uid");
  // Set the password only when the account does not have it already: test
  // programs run side by side, and rewriting the shadow file under another
  // program's logon of the same account made that logon fail now and then.
  if (!HasPassword(name, password)) {
    // chpasswd reads name:password from its input, which keeps the password off the command line.
    ChildResult r = RunProgram({"/usr/sbin/chpasswd"}, name + ":" + password + "\n");
    if (r.exit_code != 0) throw std::runtime_error("chpasswd " + name + " failed: " + r.err);
  }
  struct passwd *pw = getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("account " + name + " not found after useradd");
  return Account{name, password, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

gid_t EnsureTestGroup(const std::string &name, gid_t gid, const std::vector<std::string> &members) {
  if (name.rfind("tvtest", 0) != 0) throw std::invalid_argument("test groups begin with tvtest");
  AccountLock lock;
  if (!getgrnam(name.c_str())) {
    ChildResult r = RunProgram({"/usr/sbin/groupadd", "-g", std::to_string(gid), "-K",
                                "GID_MAX=" + std::to_string(gid), name});
    if (r.exit_code != 0 && !getgrnam(name.c_str()))
      throw std::runtime_error("groupadd " + name + " failed: " + r.err);
  }
  struct group *gr = getgrnam(name.c_str());
  if (!gr || gr->gr_gid != gid) throw std::runtime_error("group " + name + " exists with another gid");
  for (const std::string &member : members) {
    bool in = false;
    // Looked up afresh for each member, as usermod may just have changed the list.
    for (char **m = getgrnam(name.c_str())->gr_mem; m && *m; ++m) in = in || member == *m;
    if (in) continue;
    // Without -a, -G would drop the member's other supplementary groups.
    ChildResult r = RunProgram({"/usr/sbin/usermod", "-a", "-G", name, member});
    if (r.exit_code != 0) throw std::runtime_error("usermod -a -G " + name + " " + member + " failed: " + r.err);
  }
  return gid;
}

RootAlias::RootAlias() {
  unsigned char random[12];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, random, sizeof random) != static_cast<ssize_t>(sizeof random))
    throw std::runtime_error("no random bytes for the password");
  close(fd);
  std::string password = "Tv0-";
  // Two hex digits a byte, high half first: 0xAF adds "af", and 12 bytes give 24 digits.
  for (unsigned char b : random) {
    password += "0123456789abcdef"[b >> 4];
    password += "0123456789abcdef"[b & 15];
  }
  std::string name = "tvtestr0" + std::to_string(getpid());
  AccountLock lock;
  if (!getpwnam(name.c_str())) {
    ChildResult r = RunProgram({"/usr/sbin/useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/nonexistent", "-s",
                                "/bin/sh", name});
    if (r.exit_code != 0) throw std::runtime_error("useradd " + name + " failed: " + r.err);
  }
  ChildResult r = RunProgram({"/usr/sbin/chpasswd"}, name + ":" + password + "\n");
  if (r.exit_code != 0) throw std::runtime_error("chpasswd " + name + " failed: " + r.err);
  account_ = Account{name, password, 0, 0, "/nonexistent"};
}

RootAlias::~RootAlias() {
  AccountLock lock;
  // -f: uid 0 always has processes, which userdel would otherwise wait for.
  RunProgram({"/usr/sbin/userdel", "-f", account_.name});
}

}  // namespace testsupport
