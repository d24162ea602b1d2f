// The guard of the console's sessions: a small process, forked when the first
// child is attached, that outlives the host. When the host ends, for whatever
// reason, the guard hangs up every process of the attached sessions and ends
// those still there after a grace period, so that no program of a console
// whose host has gone is left behind (Windows ends a console's processes when
// the console closes).
#include "console/host.h"

#include <dirent.h>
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

// The session and state of a process from /proc/<pid>/stat.
bool read_stat(pid_t pid, pid_t &sid, char &state) {
  char path[48] = "/proc/";
  int at = 6;
  char digits[16];
  int nd = 0;
  for (pid_t v = pid; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) path[at++] = digits[--nd];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "pid (name) S ppid pgrp session ...": the name may hold anything, so
  // count from its last ')'.
  char *p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i)
    if (buf[i] == ')') {
      p = buf + i + 1;
      break;
    }
  if (!p) return false;
  long fields[4] = {0, 0, 0, 0};
  int field = -1;  // -1: the state letter
  while (*p == ' ') ++p;
  state = *p++;
  for (field = 0; field < 3; ++field) {
    while (*p == ' ') ++p;
    long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    fields[field] = v;
  }
  sid = static_cast<pid_t>(fields[2]);
  return true;
}

// Sends sig (0: none) to every live process of the sessions; the number found.
int signal_sessions(const pid_t *sids, int count, int sig) {
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  const pid_t self = getpid();
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto *e = reinterpret_cast<struct dirent64 *>(buf + off);
      off += e->d_reclen;
      pid_t pid = 0;
      const char *s = e->d_name;
      if (*s < '1' || *s > '9') continue;
      for (; *s >= '0' && *s <= '9'; ++s) pid = pid * 10 + (*s - '0');
      if (*s || pid == self) continue;
      pid_t sid;
      char state;
      if (!read_stat(pid, sid, state) || state == 'Z' || state == 'X') continue;
      for (int i = 0; i < count; ++i) {
        if (sids[i] != sid) continue;
        ++found;
        if (sig) {
          kill(pid, sig);
          if (sig == SIGHUP) kill(pid, SIGCONT);
        }
        break;
      }
    }
  }
  close(dir);
  return found;
}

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

  pid_t sids[kMaxSessions];
  int count = 0;
  for (;;) {
    pollfd p{from_host, POLLIN, 0};
    int ready = poll(&p, 1, 1000);
    if (ready == 0) {
      // A session without processes is over, and its number may come back
      // as another session: forget it.
      int kept = 0;
      for (int i = 0; i < count; ++i)
        if (signal_sessions(&sids[i], 1, 0) > 0) sids[kept++] = sids[i];
      count = kept;
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pid_t sid;
    ssize_t n = read(from_host, &sid, sizeof sid);
    if (n == static_cast<ssize_t>(sizeof sid)) {
      if (count < kMaxSessions) sids[count++] = sid;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the host has ended
  }
  if (count > 0 && signal_sessions(sids, count, SIGHUP) > 0) {
    for (int t = 0; t < kGraceTenths && signal_sessions(sids, count, 0) > 0; ++t) nap_tenth();
    for (int t = 0; t < 50 && signal_sessions(sids, count, SIGKILL) > 0; ++t) nap_tenth();
  }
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
