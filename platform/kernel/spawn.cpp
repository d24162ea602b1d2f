/*
 * Starts a child process meant to exec at once. spawn_child blocks all signals, runs child_entry
 * through clone on shared memory or through fork, then restores the caller's mask. child_entry
 * drops inherited handlers and calls the callback, which can use reset_signals_for_exec to clear
 * ignores and the mask before its exec.
 */
#include "kernel/spawn.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ntl {

namespace {

struct ChildStart {
  void (*child)(void *);
  void *arg;
};

int child_entry(void *start) {
  const auto *s = static_cast<const ChildStart *>(start);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;
    // Ignored signals stay ignored. Without CLONE_SIGHAND the dispositions are the child's own, so
    // the parent keeps its handlers.
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  s->child(s->arg);
  _exit(127);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShareMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif
#else
constexpr bool kShareMemory = true;
#endif

}  // namespace

void reset_signals_for_exec(bool keep_ctrl_c_ignore) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) continue;
    if (keep_ctrl_c_ignore && sig == SIGINT && current.sa_handler == SIG_IGN) continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t spawn_child(void (*child)(void *), void *arg) {
  ChildStart start{child, arg};
  sigset_t all, old;
  // The child inherits this full mask, so no handler can run in it before child_entry resets them.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int error = 0;
  if (kShareMemory) {
    // The child's own stack; the caller's is the waiting thread's.
    constexpr size_t kStackSize = 64 * 1024;
    void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      pid = -1;
      error = errno;
    } else {
      // The stack grows down, so its top is passed. CLONE_VFORK holds this thread until the child
      // execs or exits; only then may the stack be unmapped.
      pid = clone(child_entry, static_cast<char *>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
      error = errno;
      munmap(stack, kStackSize);
    }
  } else {
    pid = fork();
    if (pid == 0) child_entry(&start);
    error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Set last, because munmap may overwrite the errno of a failed clone.
  errno = error;
  return pid;
}

}  // namespace ntl
