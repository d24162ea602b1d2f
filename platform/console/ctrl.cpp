// Console control events: Ctrl-C for the console's foreground programs, and
// the handlers and the ignore flag of a process.
#include "console/host.h"

#include "kernel/inject.h"
#include "ntlayer/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

using namespace ntl;
using namespace ntl::console;

namespace {

struct Handlers {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> list;
  bool ignore = false;
  int wake[2] = {-1, -1};  // the signal handler's note to the dispatch thread
  bool dispatching = false;
};

Handlers &handlers() {
  static auto *h = new Handlers;  // signals may come until the very end
  return *h;
}

void on_interrupt(int) {
  int saved = errno;
  char b = 1;
  ssize_t n = ::write(handlers().wake[1], &b, 1);
  (void)n;
  errno = saved;
}

// Runs the handlers on a thread of their own, the last registered first, as
// Windows does; when none of them takes the event the process ends.
void dispatch_loop() {
  Handlers &h = handlers();
  for (;;) {
    char b;
    ssize_t n = ::read(h.wake[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<PHANDLER_ROUTINE> list;
    {
      std::lock_guard<std::mutex> g(h.lock);
      list = h.list;
    }
    bool handled = false;
    for (auto it = list.rbegin(); it != list.rend() && !handled; ++it) handled = (*it)(CTRL_C_EVENT) != FALSE;
    if (!handled) ExitProcess(STATUS_CONTROL_C_EXIT);
  }
}

// SIGINT's disposition from the flag and the handlers (lock held).
bool apply_locked(Handlers &h) {
  struct sigaction act {};
  if (h.ignore) {
    act.sa_handler = SIG_IGN;
  } else if (!h.list.empty()) {
    if (!h.dispatching) {
      if (pipe2(h.wake, O_CLOEXEC) != 0) return fail_errno();
      fcntl(h.wake[1], F_SETFL, O_NONBLOCK);
      try {
        std::thread(dispatch_loop).detach();
      } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
      }
      h.dispatching = true;
    }
    act.sa_handler = on_interrupt;
    act.sa_flags = SA_RESTART;
  } else {
    act.sa_handler = SIG_DFL;
  }
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGINT, &act, nullptr) != 0) return fail_errno();
  return TRUE;
}

// The foreground process group of this process's console, 0 when none, -1
// when the process has no console.
pid_t foreground_group(pid_t &session) {
  int fd = -1;
  bool own = false;
  if (Console *c = Console::hosted()) {
    fd = c->master();
  } else {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    own = true;
  }
  if (fd < 0) return -1;
  pid_t group = tcgetpgrp(fd);
  session = tcgetsid(fd);
  if (own) ::close(fd);
  return group > 0 ? group : 0;
}

}  // namespace

extern "C" {

BOOL WINAPI GenerateConsoleCtrlEvent(DWORD event, DWORD group) {
  NT_INJECT("GenerateConsoleCtrlEvent");
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return fail(ERROR_INVALID_PARAMETER);
  pid_t session = -1;
  pid_t fg = foreground_group(session);
  if (fg < 0) return fail(ERROR_INVALID_HANDLE);
  pid_t target = fg;
  if (group != 0) {
    // Only a group of the console's own programs.
    if (session <= 0 || getsid(static_cast<pid_t>(group)) != session) return fail(ERROR_INVALID_PARAMETER);
    target = static_cast<pid_t>(group);
  }
  if (target > 0 && kill(-target, SIGINT) != 0 && errno != ESRCH) return fail_errno();
  return TRUE;
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  NT_INJECT("SetConsoleCtrlHandler");
  Handlers &h = handlers();
  std::lock_guard<std::mutex> g(h.lock);
  if (!routine) {
    h.ignore = add != FALSE;
  } else if (add) {
    h.list.push_back(routine);
  } else {
    auto it = std::find(h.list.rbegin(), h.list.rend(), routine);
    if (it == h.list.rend()) return fail(ERROR_INVALID_PARAMETER);
    h.list.erase(std::next(it).base());
  }
  return apply_locked(h);
}

}  // extern "C"
