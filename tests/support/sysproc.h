// A private system process for a test: runs ntsysd in the foreground on the
// current system root (a TestRoot), waits until it answers, and stops it with
// SIGTERM when the object goes. Its copy of the events goes to the socket
// NT_SYSLOG_SOCKET names when the test sets one, else nowhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

class SystemProcess {
 public:
  // Starts ntsysd on NT_SYSTEM_ROOT (set a TestRoot first); throws when it
  // does not answer within the time.
  explicit SystemProcess(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~SystemProcess();
  SystemProcess(const SystemProcess &) = delete;
  SystemProcess &operator=(const SystemProcess &) = delete;

  // Stops it with SIGTERM and waits for its end; its exit status.
  int Stop();
  // Ends it at once with SIGKILL (a crash) and reaps it.
  void Kill();
  // Starts it again on the same root (after Stop or Kill).
  void Start();
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &root() const { return root_; }
  // What it wrote to standard error so far (its log file under the root's run/).
  std::string Log() const;

 private:
  void WaitReady();
  std::string root_;
  std::chrono::milliseconds timeout_;
  pid_t pid_ = -1;
};

// Whether the system process of a root accepts connections.
bool SystemProcessAnswers(const std::string &root);

// Every event of a root, one line each: source, then the raw insertion
// strings, read straight from the system process's store so that nothing in
// between can hide what an event holds.
std::string EventsOf(const std::string &root);

}  // namespace testsupport
