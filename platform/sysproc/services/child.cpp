/*
 * Turns a prepared plan into a running service process. The sealing step builds the pointer arrays
 * beforehand, so the child has only system calls left to make before the exec. A step that fails
 * sends its errno through the error pipe, and the last function maps such a number to a Windows
 * code.
 */
#include "sysproc/services/child.h"

#include "ntlayer/base.h"
#include "sysproc/services/channel.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ntl::sysproc {

void ChildPlan::seal() {
  argv.clear();
  envp.clear();
  // The pointers lead into the strings' own buffers, so a plan changed or copied afterwards must
  // be sealed again.
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
}

void set_env(std::vector<std::string> *env, const std::string &name, const std::string &value) {
  std::string prefix = name + "=";
  for (auto &e : *env) {
    // The prefix includes the equals sign, so setting PATH leaves PATHEXT=x alone.
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

namespace {

[[noreturn]] void child_fail(int err_fd) {
  int e = errno;
  ssize_t ignored = ::write(err_fd, &e, sizeof e);
  (void)ignored;
  // _exit runs no exit handlers and flushes no stdio buffers, which here belong to the manager.
  _exit(127);
}

}  // namespace

void run_child(const ChildPlan &plan, int devnull, int chan, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  setsid();
  umask(022);
  if (dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) child_fail(err_fd);
  if (dup2(chan, svc::kChannelFd) < 0) child_fail(err_fd);
  // Nothing else of the starter reaches the service; the error pipe itself
  // closes at exec.
  close_range(svc::kChannelFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  // The system calls themselves: the C library's would change the
  // credentials of every thread of the manager, whose memory this child shares.
  if (syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) child_fail(err_fd);
  // The uid goes last: once it is no longer 0, the groups and gid could not be changed.
  if (syscall(SYS_setgid, plan.gid) != 0 || syscall(SYS_setuid, plan.uid) != 0) child_fail(err_fd);
  if (chdir(plan.cwd.c_str()) != 0 && chdir("/") != 0) child_fail(err_fd);
  execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(err_fd);
}

unsigned long error_from_exec_errno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace ntl::sysproc
