// The guard of the console's sessions: a small process, forked when the first
// child is attached, that outlives the host. When the host ends, for whatever
// reason, the guard hangs up the process group of each attached session's
// leader and ends what is still there after a grace period, so that no
// program of a console whose host has gone is left behind (Windows ends a
// console's processes when the console closes). At rest it costs nothing.
// A console whose logon session ends it (its host is the session's command,
// and the session keeps nothing) has none: the session's keeper ends every
// process of the session when the command ends.
#include "console/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ntl::console {
namespace {

constexpr int kMaxSessions = 64;
constexpr int kGraceTenths = 30;  // seconds * 10 between the hang-up and the kill

// From here on only async-signal-safe calls: the guard is forked from a
// process with other threads.

void nap_tenth() {
  timespec ts{0, 100 * 1000 * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Whether the process group still has a member.
bool group_alive(pid_t pgid) { return kill(-pgid, 0) == 0 || errno == EPERM; }

// The attached sessions: their leaders' groups (each leader's pid is its
// session's and its group's id) and a pidfd of the leader while it lives.
struct Attached {
  pid_t sid;
  int pidfd;
};

[[noreturn]] void guard_main(int from_host) {
  // Nothing of the host's stays open here: not the terminal, not the pipes
  // whose end the host's peers wait for.
  if (from_host != 3) {
    dup2(from_host, 3);
    from_host = 3;
  }
  syscall(SYS_close_range, 4U, ~0U, 0U);
  close(0);
  close(1);
  close(2);
  setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, nullptr);
  sigaction(SIGINT, &ign, nullptr);
  sigaction(SIGPIPE, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // It sleeps until the host writes or ends, or a leader ends: nothing is
  // looked at on a timer, and nothing scans /proc.
  Attached sessions[kMaxSessions];
  int count = 0;
  for (;;) {
    pollfd p[kMaxSessions + 1];
    p[0] = {from_host, POLLIN, 0};
    for (int i = 0; i < count; ++i) p[i + 1] = {sessions[i].pidfd, POLLIN, 0};
    int ready = poll(p, static_cast<nfds_t>(count + 1), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A leader has ended: a group without members is over, and its number
    // may come back as another's: forget it. A group that lives on stays,
    // without a pidfd (-1 is not polled).
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (p[i + 1].revents && sessions[i].pidfd >= 0) {
        close(sessions[i].pidfd);
        sessions[i].pidfd = -1;
        if (!group_alive(sessions[i].sid)) continue;
      }
      sessions[kept++] = sessions[i];
    }
    count = kept;
    if (!p[0].revents) continue;
    pid_t sid;
    ssize_t n = read(from_host, &sid, sizeof sid);
    if (n == static_cast<ssize_t>(sizeof sid)) {
      if (count < kMaxSessions && sid > 0) {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, sid, 0));
        sessions[count++] = {sid, fd};
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the host has ended
  }
  // The hang-up, then the end of what stays after the grace period. (A
  // logon session's keeper ends whatever else of the login is left.)
  int live = 0;
  for (int i = 0; i < count; ++i) {
    if (!group_alive(sessions[i].sid)) continue;
    kill(-sessions[i].sid, SIGHUP);
    kill(-sessions[i].sid, SIGCONT);
    sessions[live++] = sessions[i];
  }
  auto any_alive = [&] {
    for (int i = 0; i < live; ++i)
      if (group_alive(sessions[i].sid)) return true;
    return false;
  };
  for (int t = 0; t < kGraceTenths && any_alive(); ++t) nap_tenth();
  for (int i = 0; i < live; ++i) kill(-sessions[i].sid, SIGKILL);
  _exit(0);
}

std::mutex g_guard_lock;
int g_guard_fd = -1;

}  // namespace

int guard_descriptor() {
  std::lock_guard<std::mutex> g(g_guard_lock);
  if (g_guard_fd < 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) guard_main(p[0]);
    close(p[0]);
    if (pid < 0) {
      close(p[1]);
      return -1;
    }
    g_guard_fd = p[1];
  }
  return g_guard_fd;
}

}  // namespace ntl::console
