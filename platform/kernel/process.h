// Process and thread kernel objects (internal).
#pragma once

#include "kernel/handles.h"

#include <sys/types.h>

#include <atomic>
#include <mutex>

namespace ntl {

// A process handle. Waitable through its pidfd (readable once the process has
// ended). A child of this process also gives its exit code; for another
// process (OpenProcess through the broker) the exit code cannot be read.
class ProcessObject : public Object {
 public:
  // Takes ownership of pidfd and of status_fd (the read end of the child's
  // exit-status channel, or -1).
  ProcessObject(pid_t pid, int pidfd, DWORD access, bool is_child, int status_fd = -1);
  ~ProcessObject() override;
  ProcessObject(const ProcessObject &) = delete;
  ProcessObject &operator=(const ProcessObject &) = delete;

  Kind kind() const override { return Kind::Process; }
  int wait_fd() const override { return pidfd_; }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  DWORD access() const { return access_; }
  bool is_child() const { return is_child_; }

  // STILL_ACTIVE while running, then the exit code (an end by a signal as an
  // NT status). False with the last error set when it cannot be known.
  bool exit_code(DWORD &code);
  bool terminate(UINT exit_code);

 private:
  void reap_locked();
  pid_t pid_;
  int pidfd_;
  DWORD access_;
  bool is_child_;
  int status_fd_;
  std::mutex lock_;
  bool ended_ = false;
  DWORD code_ = STILL_ACTIVE;
  bool code_unknown_ = false;  // reaped by someone else
  bool terminated_ = false;
  UINT terminate_code_ = 0;
};

// A pidfd for a process, or -1 with errno set.
int pidfd_open_process(pid_t pid);

// The NT status shown for an end by a signal (0xC0000005 for SIGSEGV ...).
DWORD status_from_signal(int sig);

// The main thread of a child from CreateProcessA: it ends with the process.
class ChildThreadObject : public Object {
 public:
  explicit ChildThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}
  Kind kind() const override { return Kind::Thread; }
  int wait_fd() const override { return process_->wait_fd(); }
  bool exit_code(DWORD &code) { return process_->exit_code(code); }

 private:
  std::shared_ptr<ProcessObject> process_;
};

// A thread handle of this process: waitable once the thread has ended.
class ThreadObject : public Object {
 public:
  ThreadObject();
  ~ThreadObject() override;
  ThreadObject(const ThreadObject &) = delete;
  ThreadObject &operator=(const ThreadObject &) = delete;
  Kind kind() const override { return Kind::Thread; }
  // Made on the first wait: most threads run without anyone waiting for
  // their end, and need no descriptor for it.
  int wait_fd() const override;
  void finish(DWORD code);
  bool finished() const { return finished_.load(); }
  DWORD exit_code() const { return finished_.load() ? code_.load() : STILL_ACTIVE; }
  std::atomic<pid_t> tid{0};

 private:
  mutable std::mutex event_lock_;
  mutable int event_fd_ = -1;
  std::atomic<bool> finished_{false};
  std::atomic<DWORD> code_{STILL_ACTIVE};
};

// The object of the calling thread (made on first use for threads that the
// layer did not start).
std::shared_ptr<ThreadObject> current_thread_object();

}  // namespace ntl
