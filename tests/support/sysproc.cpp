/*
 * Runs ntsysd as a forked child of the test and speaks just enough of its socket protocol to tell
 * when it is up. Start forks and execs, then WaitReady polls for the child's end and for an
 * answered ping until one of them or the timeout decides. The state they share is pid_: above 0 it
 * names the current child, and Stop, Kill and a failed start put it back to -1, which Start needs
 * before it runs again. EventsOf stands apart and reads the event store through the sqlite3
 * program.
 */
#include "sysproc.h"

#include "testsupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string log_path(const std::string &root) { return root + "/ntsysd-test.log"; }

// Reaps pid within the time; false if it is still running.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int *status) {
  bool done = WaitUntil(
      [&] {
        pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD counts as done, since no such child is left to wait for; status then keeps the
        // caller's value.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      timeout);
  return done;
}

}  // namespace

bool SystemProcessAnswers(const std::string &root) {
  std::string path = root + "/run/ntsysd.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, so a root too long for sun_path counts as not
  // answering.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (ok) {
    // A ping: payload length 0, operation 1; the answer is a frame with code 0.
    unsigned char ping[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    unsigned char reply[8] = {};
    ok = send(fd, ping, sizeof ping, MSG_NOSIGNAL) == 8;
    size_t got = 0;
    // A stream may deliver the 8 bytes in pieces; a closed connection (0) or an error ends the
    // loop as no answer.
    while (ok && got < sizeof reply) {
      ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
    ok = ok && reply[4] == 0 && reply[5] == 0 && reply[6] == 0 && reply[7] == 0;
  }
  close(fd);
  return ok;
}

SystemProcess::SystemProcess(std::chrono::milliseconds timeout) : timeout_(timeout) {
  const char *root = getenv("NT_SYSTEM_ROOT");
  if (!root || !*root) throw std::runtime_error("SystemProcess needs a TestRoot (NT_SYSTEM_ROOT)");
  root_ = root;
  Start();
}

SystemProcess::~SystemProcess() {
  if (pid_ > 0) Stop();
}

void SystemProcess::Start() {
  if (pid_ > 0) throw std::runtime_error("system process already running");
  std::string bin = BinDir() + "/ntsysd";
  // Test events stay out of the machine's system log unless a test gives a socket of its own.
  setenv("NT_SYSLOG_SOCKET", (root_ + "/run/no-syslog").c_str(), 0);
  // Append mode keeps the earlier runs' output when the process is started again on the same root.
  int log = open(log_path(root_).c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (log >= 0) dup2(log, 2);
    execl(bin.c_str(), "ntsysd", "--foreground", "--root", root_.c_str(), static_cast<char *>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test; WaitReady then reports
    // the end at start-up.
    _exit(127);
  }
  if (log >= 0) close(log);
  pid_ = pid;
  WaitReady();
}

void SystemProcess::WaitReady() {
  int status = 0;
  bool ready = WaitUntil(
      [&] {
        // An ended child also returns true, to stop the polling at once, so pid_ must be tested
        // before ready below.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return SystemProcessAnswers(root_);
      },
      timeout_);
  if (pid_ < 0) throw std::runtime_error("ntsysd ended at start-up: " + Log());
  if (!ready) {
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    Kill();
    throw std::runtime_error("ntsysd did not answer in time: " + Log());
  }
}

// The result is the raw wait status, so exit code 3 comes back as 768; -1 means nothing was
// running.
int SystemProcess::Stop() {
  if (pid_ <= 0) return -1;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(30), &status)) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(10), &status);
  }
  pid_ = -1;
  return status;
}

void SystemProcess::Kill() {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10), &status);
  pid_ = -1;
}

std::string SystemProcess::Log() const {
  std::ifstream in(log_path(root_));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string EventsOf(const std::string &root) {
  ChildResult r = RunProgram({"/usr/bin/sqlite3", "-readonly", root + "/system32/config/system.db",
                              "SELECT source, hex(strings) FROM events ORDER BY id;"},
                             "", 0, std::chrono::seconds(30));
  std::string events;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Hex digits hold no bar, so the last one is the separator: "App|4869" becomes "App: Hi".
    size_t bar = line.rfind('|');
    if (bar == std::string::npos) continue;
    events += line.substr(0, bar) + ": ";
    for (size_t i = bar + 1; i + 1 < line.size(); i += 2)
      events.push_back(static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16)));
    events += "\n";
  }
  return events;
}

}  // namespace testsupport
