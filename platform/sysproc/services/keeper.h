// The channel between the manager and a logon's session keeper (internal,
// shared by both sides): the keeper opens the logon's PAM session, starts the
// service process inside the session's cgroup, reports its start and end, and
// ends the session. One message per packet (channel.h's framing); each
// message is one struct with one put and one get.
#pragma once

#include "sysproc/services/channel.h"
#include "sysproc/services/child.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace ntl::sysproc::keeper {

// The keeper's descriptors as the manager starts it.
inline constexpr int kManagerFd = 3;  // this channel
inline constexpr int kServiceFd = 4;  // the service's private channel end

enum class Msg : uint32_t {
  Plan = 101,     // manager -> keeper: the session and the service process
  Started = 102,  // keeper -> manager: the service's pid, its pidfd passed along
  Failed = 103,   // keeper -> manager: Windows code and reason, nothing runs
  Exited = 104,   // keeper -> manager: the service process's wait status
  End = 105,      // manager -> keeper: end the session now
  Terminal = 106, // manager -> keeper: the session's terminal line, for its login records
};

struct Plan {
  std::string pam_service;
  std::string user;
  std::string remote_host;  // PAM_RHOST, empty when unknown
  std::string tty;          // PAM_TTY, empty when there is none
  bool keep_detached = false;
  ChildPlan child;  // argv/envp are sealed by get

  svc::Message put() const;
  bool get(const svc::Message &m);
};

struct Started {
  uint32_t pid = 0;
  svc::Message put() const;
  bool get(const svc::Message &m);
};

struct Failed {
  uint32_t error = 0;
  std::string reason;
  svc::Message put() const;
  bool get(const svc::Message &m);
};

struct Exited {
  uint32_t wait_status = 0;
  svc::Message put() const;
  bool get(const svc::Message &m);
};

struct Terminal {
  std::string line;  // "/dev/pts/N"
  svc::Message put() const;
  bool get(const svc::Message &m);
};

}  // namespace ntl::sysproc::keeper
