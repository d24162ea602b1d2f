#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

void BecomeAccount(uid_t uid) {
  if (uid == 0) return;
  struct passwd *pw = getpwuid(uid);
  if (!pw) _exit(126);
  if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(uid) != 0)
    _exit(126);
  setenv("HOME", pw->pw_dir, 1);
  setenv("USER", pw->pw_name, 1);
  setenv("LOGNAME", pw->pw_name, 1);
}

// Whether some other thread of this process is running (or in an
// uninterruptible wait) rather than blocked.
bool OtherThreadBusy() {
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  std::string self = std::to_string(gettid());
  bool busy = false;
  while (dirent *e = readdir(tasks)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    int fd = open((std::string("/proc/self/task/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "tid (name) S ...": the state follows the last parenthesis.
    const char *paren = strrchr(buf, ')');
    if (paren && (paren[2] == 'R' || paren[2] == 'D')) busy = true;
  }
  closedir(tasks);
  return busy;
}

// Forks, runs body in the child with its standard handles on pipes, feeds
// input and collects output until the child ends or the time runs out.
ChildResult Spawn(const std::function<void()> &body, const std::string &input,
                  std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The child runs code of its own, with only this thread: a lock that
  // another thread holds at the fork (the sanitizers' allocator's, say, while
  // the layer's broker thread starts) stays held in the child for ever. So
  // fork once the other threads are blocked; a busy one is waited for a
  // little, not for ever.
  WaitUntil([] { return !OtherThreadBusy(); }, std::chrono::seconds(2));
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    body();
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

ChildResult RunProgram(const std::vector<std::string> &argv, const std::string &input, uid_t uid,
                       std::chrono::milliseconds timeout) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  return Spawn(
      [&] {
        BecomeAccount(uid);
        execv(args[0], args.data());
        _exit(127);
      },
      input, timeout);
}

ChildResult RunInChild(const std::function<int()> &fn, uid_t uid, std::chrono::milliseconds timeout) {
  return Spawn(
      [&] {
        BecomeAccount(uid);
        int code = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(code);
      },
      "", timeout);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string> &argv, const std::string &logPath)
    : log_(logPath) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  WaitUntil([] { return !OtherThreadBusy(); }, std::chrono::seconds(2));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
}

bool BackgroundProgram::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

BackgroundProgram::~BackgroundProgram() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (!WaitUntil([&] { return !Running(); }, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string BackgroundProgram::Log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + strerror(errno);
  return "";
}

std::string BindOver(const std::string &source, const std::string &target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "binding " + source + " over " + target + ": " + strerror(errno);
  return "";
}

}  // namespace testsupport
