// The start of a service process, shared by the manager (LocalSystem
// services) and the session keeper (logons of an account): everything the
// child needs is prepared first, the child itself only makes system calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ntl::sysproc {

struct ChildPlan {
  std::string path;
  std::vector<std::string> argv_text, env_text;
  std::vector<char *> argv, envp;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string cwd;

  // Points argv and envp at the texts (after the last change to them).
  void seal();
};

// Sets NAME=value in env, replacing an earlier value of NAME.
void set_env(std::vector<std::string> *env, const std::string &name, const std::string &value);

// In the child: default signal dispositions and an empty mask, a new session,
// umask 022, 0-2 on devnull, the channel at its fixed number and nothing else
// inherited, the plan's credentials and directory, then the exec. A failing
// step's errno goes to err_fd (which closes at exec) and the child ends.
[[noreturn]] void run_child(const ChildPlan &plan, int devnull, int chan, int err_fd);

// Windows code for an exec's errno.
unsigned long error_from_exec_errno(int err);

}  // namespace ntl::sysproc
