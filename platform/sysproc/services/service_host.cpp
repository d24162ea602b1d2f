#include "sysproc/services/service_host.h"

#include "sysproc/services/channel.h"
#include "sysproc/services/child.h"
#include "sysproc/services/keeper.h"
#include "sysproc/services/image.h"
#include "sysproc/services/logon.h"
#include "kernel/paths.h"
#include "kernel/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ntl::sysproc {

// ---- SecretString ----

SecretString::SecretString(std::string text) : text_(std::move(text)) {}

SecretString::SecretString(const char *data, size_t size) : text_(data, size) {}

SecretString::SecretString(SecretString &&other) noexcept {
  // Take the bytes by copy and wipe the source, so no buffer moves unwiped.
  text_.assign(other.text_);
  other.clear();
}

SecretString &SecretString::operator=(SecretString &&other) noexcept {
  if (this != &other) {
    clear();
    text_.assign(other.text_);
    other.clear();
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::clear() {
  // The whole capacity: a shorter assignment may have left old bytes behind.
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

// ---- the service process ----

namespace {

using Clock = std::chrono::steady_clock;

DWORD default_start_timeout_ms() {
  if (const char *t = getenv("NT_SERVICE_START_TIMEOUT_MS")) {
    char *end = nullptr;
    unsigned long v = strtoul(t, &end, 10);
    if (end != t && *end == 0 && v > 0 && v <= 600000) return static_cast<DWORD>(v);
  }
  return 30000;
}

constexpr auto kControlTimeout = std::chrono::seconds(30);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A payload of exactly n words.
bool read_words(const svc::Message &m, uint32_t *w, size_t n) {
  svc::Reader r(m.payload);
  for (size_t i = 0; i < n; ++i)
    if (!r.u32(&w[i])) return false;
  return r.at_end();
}

StatusReport status_from(const uint32_t *p) { return StatusReport{p[0], p[1], p[2], p[3], p[4], p[5], p[6]}; }

bool kill_process(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

struct ChildStart {
  const ChildPlan *plan;
  int devnull, chan, err_fd;
};

void start_child(void *start) {
  const auto *s = static_cast<const ChildStart *>(start);
  run_child(*s->plan, s->devnull, s->chan, s->err_fd);
}

// The session keeper's program: NT_SESSION_KEEPER, else ntsession beside
// this program, else the build's.
std::string keeper_path() {
  if (const char *p = getenv("NT_SESSION_KEEPER"); p && *p) return p;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (access((dir + "ntsession").c_str(), X_OK) == 0) return dir + "ntsession";
  }
#ifdef NT_BUILD_BIN_DIR
  return NT_BUILD_BIN_DIR "/ntsession";
#else
  return "/usr/lib/tarvik/ntsession";
#endif
}

struct KeeperStart {
  const char *path;
  char *const *argv;
  char *const *envp;
  int manager, service, devnull;
};

void start_keeper(void *start) {
  const auto *k = static_cast<const KeeperStart *>(start);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(k->devnull, 0) < 0 || dup2(k->manager, keeper::kManagerFd) < 0 || dup2(k->service, keeper::kServiceFd) < 0)
    _exit(127);
  // Its standard output and error are the system process's (its log).
  close_range(keeper::kServiceFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  setsid();
  execve(k->path, k->argv, k->envp);
  _exit(127);
}

// The running keepers, their channels and their sessions' ids, for requests
// about a session after its service process has gone (until the keeper ends).
struct Keeper {
  int channel = -1;
  uint64_t session = 0;
  bool keep_detached = false;  // the session keeps what its command leaves
  pid_t service = 0;           // the service process, once it runs
};

struct Keepers {
  std::mutex mu;
  std::map<pid_t, Keeper> running;
};

Keepers &keepers() {
  static Keepers *k = new Keepers;  // used by detached threads until the end
  return *k;
}

// Keepers are this process's children: each is reaped by a thread of its own,
// which also holds the keeper's channel until then, so that the keeper sees
// the system process's end (and only that) as the channel's close.
// Returns the session's id: random, so that an id is not reused by a later
// session while a server still holds it.
uint64_t reap_keeper_later(pid_t pid, int channel, bool keep_detached) {
  static uint64_t counted = 0;  // where the kernel gives no random bytes
  uint64_t session = 0;
  {
    std::lock_guard g(keepers().mu);
    for (;;) {
      if (getrandom(&session, sizeof session, 0) != static_cast<ssize_t>(sizeof session)) session = ++counted;
      bool taken = session == 0;
      for (const auto &[p, k] : keepers().running) taken = taken || k.session == session;
      if (!taken) break;
    }
    keepers().running[pid] = Keeper{channel, session, keep_detached, 0};
  }
  std::thread([pid, channel] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard g(keepers().mu);
    keepers().running.erase(pid);
    ::close(channel);
  }).detach();
  return session;
}

// A channel to a child: the child's end is kept above the standard
// descriptors and the channel's number, so that the moves the child makes
// cannot clobber each other. False when it cannot be made (errno says why).
bool child_channel(Fd *mine, Fd *theirs) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  *mine = Fd(pair[0]);
  Fd low(pair[1]);
  *theirs = Fd(fcntl(low.get(), F_DUPFD_CLOEXEC, 10));
  return theirs->get() >= 0;
}

// An account logon's session keeper, started before the password's check so
// that its exec and loading run beside the check; it waits for its plan.
// Until handed over it has done nothing, and a logon that goes no further
// kills and reaps it.
struct EarlyKeeper {
  pid_t pid = -1;
  Fd channel;   // the manager's end of the keeper's channel
  Fd lifeline;  // held by the keeper's reaper
  std::string path;

  EarlyKeeper() = default;
  EarlyKeeper(const EarlyKeeper &) = delete;
  EarlyKeeper &operator=(const EarlyKeeper &) = delete;
  ~EarlyKeeper() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }

  // Starts it with the service's channel end and standard input on devnull.
  DWORD start(int service, int devnull) {
    Fd mine, theirs;
    if (!child_channel(&mine, &theirs)) return ERROR_NOT_ENOUGH_MEMORY;
    Fd life(fcntl(mine.get(), F_DUPFD_CLOEXEC, 0));
    if (life.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
    path = keeper_path();
    std::string arg0 = "ntsession";
    char *argv[] = {arg0.data(), nullptr};
    KeeperStart ks{path.c_str(), argv, environ, theirs.get(), service, devnull};
    pid = spawn_child(start_keeper, &ks);
    if (pid < 0) return ERROR_NOT_ENOUGH_MEMORY;
    channel = std::move(mine);
    lifeline = std::move(life);
    return ERROR_SUCCESS;
  }

  // Hands it to its reaper; returns the session's id.
  uint64_t hand_over(bool keep_detached) {
    uint64_t session = reap_keeper_later(pid, lifeline.release(), keep_detached);
    pid = -1;
    return session;
  }
};

// A process's parent and start time (in clock ticks since boot), from its
// own stat entry; false when it has gone.
bool stat_of(pid_t pid, pid_t *parent, unsigned long long *start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  char *close = strrchr(buf, ')');
  if (!close) return false;
  char state = 0;
  int ppid = 0;
  unsigned long long started = 0;
  // Fields 3, 4 and 22 of the entry: the state, the parent and the start.
  if (sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
             &ppid, &started) != 3)
    return false;
  if (parent) *parent = static_cast<pid_t>(ppid);
  if (start) *start = started;
  return true;
}

// The parent of a process; 0 when unknown.
pid_t parent_of(pid_t pid) {
  pid_t parent = 0;
  return stat_of(pid, &parent, nullptr) ? parent : 0;
}

// Whether no child of parent (of any of its threads) but skip started
// before the process that started at start.
bool none_older(pid_t parent, pid_t skip, unsigned long long start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(parent));
  DIR *tasks = opendir(path);
  if (!tasks) return true;  // gone: it has no children
  bool none = true;
  while (dirent *t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::string list = std::string(path) + "/" + t->d_name + "/children";
    FILE *f = fopen(list.c_str(), "re");
    if (!f) continue;
    for (int child; none && fscanf(f, "%d", &child) == 1;) {
      unsigned long long when = 0;
      if (child != skip && stat_of(child, nullptr, &when) && when < start) none = false;
    }
    fclose(f);
  }
  closedir(tasks);
  return none;
}

}  // namespace

struct ServiceProcess::State {
  pid_t pid = -1;
  Fd chan;
  Fd pidfd;
  Fd keeper;  // the logon's session keeper (an account's logon), whose child the process is
  uint64_t session = 0;  // its logon session's id; 0 without a keeper
  Fd wake;  // eventfd: the destructor stops the reader

  std::function<void(const StatusReport &)> on_status;
  std::function<void(int)> on_exit;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<StatusReport> statuses;
  bool exited = false;
  int wait_status = 0;
  bool channel_open = true;
  bool stopping = false;
  bool go = false;  // Start succeeded: callbacks may run

  // The control in flight.
  std::mutex control_mu;
  uint32_t control_seq = 0;
  bool ack_ready = false;
  DWORD ack_result = 0;
  StatusReport ack_status{};

  std::thread reader;
  std::thread callbacks;

  // No further callbacks; a process that still runs is killed, and the
  // reader (when running) reaps it and ends.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      if (!exited) {
        kill_process(pidfd.get());
        end_session();
      }
      cv.notify_all();
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake.get(), &one, sizeof one);
    (void)ignored;
  }

  void handle(const svc::Message &m) {
    uint32_t w[9];
    if (m.type == svc::Msg::Status && read_words(m, w, 7)) {
      std::lock_guard lock(mu);
      statuses.push_back(status_from(w));
      cv.notify_all();
    } else if (m.type == svc::Msg::ControlDone && read_words(m, w, 9)) {
      // Word 0 names the control answered: a late answer to a control that
      // timed out is not taken for the current one.
      std::lock_guard lock(mu);
      if (w[0] != control_seq) return;
      ack_ready = true;
      ack_result = w[1];
      ack_status = status_from(w + 2);
      cv.notify_all();
    }
    // Anything else from the service is ignored: it cannot disturb the manager.
  }

  // The logon session ends at once: the keeper kills what is left of it.
  void end_session() {
    if (keeper.get() >= 0) svc::send_message(keeper.get(), svc::Message{static_cast<svc::Msg>(keeper::Msg::End), {}});
  }

  // A keeper's child: its wait status comes from the keeper, which reaps it.
  int keeper_wait_status() {
    for (;;) {
      pollfd p{keeper.get(), POLLIN, 0};
      int n = poll(&p, 1, 10000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      svc::Message m;
      if (svc::recv_message(keeper.get(), &m) != svc::RecvResult::Ok) break;
      keeper::Exited e;
      if (e.get(m)) return static_cast<int>(e.wait_status);
    }
    return SIGKILL;  // the keeper has gone without telling: as killed
  }

  void reap() {
    int st = 0;
    if (keeper.get() >= 0) {
      st = keeper_wait_status();
    } else {
      pid_t r;
      do {
        r = waitpid(pid, &st, 0);
      } while (r < 0 && errno == EINTR);
    }
    std::lock_guard lock(mu);
    exited = true;
    wait_status = st;
    cv.notify_all();
  }

  void drain_channel() {
    for (;;) {
      pollfd p{chan.get(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      svc::Message m;
      if (svc::recv_message(chan.get(), &m) != svc::RecvResult::Ok) break;
      handle(m);
    }
    std::lock_guard lock(mu);
    channel_open = false;
    cv.notify_all();
  }

  void read_loop() {
    bool chan_live = true;
    for (;;) {
      pollfd p[3] = {{chan_live ? chan.get() : -1, POLLIN, 0}, {pidfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = poll(p, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents) {
        // Stopping: the destructor has killed a running process.
        {
          std::lock_guard lock(mu);
          if (exited) return;
        }
        reap();
        return;
      }
      if (p[0].revents) {
        svc::Message m;
        svc::RecvResult r = svc::recv_message(chan.get(), &m);
        if (r == svc::RecvResult::Ok) {
          handle(m);
        } else if (r == svc::RecvResult::Closed || r == svc::RecvResult::Error) {
          chan_live = false;
          std::lock_guard lock(mu);
          channel_open = false;
          cv.notify_all();
        }
      }
      if (p[1].revents) {
        if (chan_live) drain_channel();
        reap();
        return;
      }
    }
  }

  void callback_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || (go && (!statuses.empty() || exited)); });
      if (stopping) return;
      if (!statuses.empty()) {
        StatusReport s = statuses.front();
        statuses.pop_front();
        lock.unlock();
        if (on_status) on_status(s);
        lock.lock();
        continue;
      }
      if (exited) {
        int st = wait_status;
        // The state stays alive through shared ownership even when on_exit
        // destroys the ServiceProcess.
        lock.unlock();
        if (on_exit) on_exit(st);
        return;
      }
    }
  }
};

ServiceProcess::ServiceProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

pid_t ServiceProcess::pid() const { return state_->pid; }

ServiceProcess::~ServiceProcess() {
  auto s = state_;
  s->stop();
  if (s->reader.joinable()) s->reader.join();
  // The callback thread may be the caller (on_exit) or inside a callback that
  // waits for the caller's lock: it is let go, not waited for. It holds the
  // state and starts no further callback.
  if (s->callbacks.joinable()) s->callbacks.detach();
}

// Whether the session's end ends every process of a console whose host is
// caller, a process of the session below its keeper (chain: caller, its
// parent, ... the keeper). The session ends with its command, the oldest
// process the service process left behind: the host is it when it is the
// service's child, or came from it to the keeper, and no other child of the
// two is older.
bool ends_console_of(const std::vector<pid_t> &chain, const Keeper &k) {
  if (k.keep_detached || k.service == 0) return false;
  const pid_t caller = chain.front(), keeper = chain.back();
  if (caller == k.service) return false;
  if (chain.size() == 3 ? chain[1] != k.service : chain.size() != 2) return false;
  unsigned long long start = 0;
  if (!stat_of(caller, nullptr, &start)) return false;
  return none_older(keeper, k.service, start) && none_older(k.service, caller, start);
}

DWORD record_logon_terminal(pid_t pid, uid_t uid, const std::string &line, bool *ends_console) {
  *ends_console = false;
  if (line.rfind("/dev/pts/", 0) != 0 || line.find("/..") != std::string::npos || line.size() > 64)
    return ERROR_INVALID_PARAMETER;
  struct stat st{};
  if (stat(line.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return ERROR_INVALID_PARAMETER;
  if (st.st_uid != uid) return ERROR_ACCESS_DENIED;
  // The keeper is an ancestor: the subreaper of every orphan of its session.
  std::vector<pid_t> chain;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    chain.push_back(pid);
    {
      std::lock_guard g(keepers().mu);
      auto it = keepers().running.find(pid);
      if (it != keepers().running.end()) {
        keeper::Terminal t{line};
        if (!svc::send_message(it->second.channel, t.put())) return ERROR_NOT_FOUND;
        *ends_console = ends_console_of(chain, it->second);
        return ERROR_SUCCESS;
      }
    }
    pid = parent_of(pid);
  }
  return ERROR_NOT_FOUND;
}

DWORD end_logon_session(uint64_t session) {
  std::lock_guard g(keepers().mu);
  for (const auto &[pid, k] : keepers().running) {
    if (session == 0 || k.session != session) continue;
    // A keeper that has already closed its end has ended its session.
    return svc::send_message(k.channel, svc::Message{static_cast<svc::Msg>(keeper::Msg::End), {}})
               ? ERROR_SUCCESS
               : ERROR_NO_SUCH_LOGON_SESSION;
  }
  return ERROR_NO_SUCH_LOGON_SESSION;
}

uint64_t ServiceProcess::logon_session() const { return state_->session; }

DWORD ServiceProcess::Control(DWORD control) { return Control(control, nullptr); }

DWORD ServiceProcess::Control(DWORD control, StatusReport *after) {
  State &s = *state_;
  std::lock_guard one_at_a_time(s.control_mu);
  uint32_t seq;
  {
    std::lock_guard lock(s.mu);
    if (s.exited || !s.channel_open) return ERROR_SERVICE_NOT_ACTIVE;
    s.ack_ready = false;
    seq = ++s.control_seq;
  }
  svc::Message m{svc::Msg::Control, {}};
  m.put_u32(seq);
  m.put_u32(control);
  if (!svc::send_message(s.chan.get(), m)) return ERROR_SERVICE_NOT_ACTIVE;
  std::unique_lock lock(s.mu);
  bool done = s.cv.wait_for(lock, kControlTimeout, [&] { return s.ack_ready || s.exited || !s.channel_open; });
  if (!done) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (!s.ack_ready) return ERROR_SERVICE_NOT_ACTIVE;
  if (after) *after = s.ack_status;
  return s.ack_result;
}

namespace {

// Waits for one message from the starting service, bounded by the deadline
// and cut short when the process ends. Ok, or the error Start reports.
DWORD wait_message(ServiceProcess::State &s, Clock::time_point deadline, svc::Message *m);

}  // namespace

DWORD ServiceProcess::Start(StartRequest req, std::function<void(const StatusReport &)> on_status,
                            std::function<void(int wait_status)> on_exit, std::unique_ptr<ServiceProcess> *out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  out->reset();

  Logon logon;
  if (DWORD rc = resolve_account(req.account, &logon)) return rc;

  // Descriptors the child moves into place are kept above the standard ones
  // and the channel's number, so the moves cannot clobber each other.
  Fd mine, theirs;
  if (!child_channel(&mine, &theirs)) return error_from_exec_errno(errno);
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() >= 0 && devnull.get() < 10) devnull = Fd(fcntl(devnull.get(), F_DUPFD_CLOEXEC, 10));
  if (theirs.get() < 0 || devnull.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;

  // An account's session keeper starts beside the password's check; its
  // failure to start counts only once the password has passed.
  EarlyKeeper keeper;
  DWORD keeper_error = logon.local_system ? ERROR_SUCCESS : keeper.start(theirs.get(), devnull.get());
  if (!logon.local_system) {
    theirs.reset();
    devnull.reset();
  }

  PamTransaction pam;
  if (!logon.local_system) {
    DWORD rc = authenticate(&logon, req.password, &pam, req.refusal);
    req.password.clear();
    if (rc) return rc;
  }
  req.password.clear();

  Image image;
  if (DWORD rc = resolve_image(req.image_path, &image)) return rc;

  ChildPlan plan;
  plan.path = image.path;
  plan.argv_text = image.argv;
  plan.uid = logon.uid;
  plan.gid = logon.gid;
  plan.groups = logon.groups;
  plan.env_text = logon.pam_env;
  set_env(&plan.env_text, "HOME", logon.home);
  set_env(&plan.env_text, "USER", logon.user);
  set_env(&plan.env_text, "LOGNAME", logon.user);
  set_env(&plan.env_text, "SHELL", logon.shell);
  set_env(&plan.env_text, "PATH", logon.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                                 : "/usr/local/bin:/usr/bin:/bin");
  // The service's layer reaches the same system process.
  set_env(&plan.env_text, "NT_SYSTEM_ROOT", system_root());
  set_env(&plan.env_text, svc::kChannelVariable, std::to_string(svc::kChannelFd));
  // A service starts in the system directory, as on NT.
  plan.cwd = system_directory();
  plan.seal();

  auto state = std::make_shared<State>();
  state->chan = std::move(mine);
  state->wake = Fd(eventfd(0, EFD_CLOEXEC));
  state->on_status = std::move(on_status);
  state->on_exit = std::move(on_exit);
  if (state->wake.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;

  pid_t pid = -1;
  if (logon.local_system) {
    int errp[2];
    if (pipe2(errp, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    Fd err_read(errp[0]), err_write(errp[1]);
    if (err_write.get() < 10) err_write = Fd(fcntl(err_write.get(), F_DUPFD_CLOEXEC, 10));
    if (err_write.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
    ChildStart child{&plan, devnull.get(), theirs.get(), err_write.get()};
    pid = spawn_child(start_child, &child);
    if (pid < 0) return ERROR_NOT_ENOUGH_MEMORY;
    err_write.reset();
    state->pid = pid;
    if (req.on_spawn) req.on_spawn(pid);
    theirs.reset();
    devnull.reset();
    state->pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    auto reap_now = [&](DWORD rc) {
      kill(pid, SIGKILL);  // not reaped yet: the pid is still this child
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return rc;
    };
    if (state->pidfd.get() < 0) return reap_now(ERROR_NOT_ENOUGH_MEMORY);
    // The exec either fails (errno on the pipe) or closes the pipe.
    int child_errno = 0;
    ssize_t got;
    do {
      got = read(err_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) return reap_now(error_from_exec_errno(child_errno));
  } else {
    // An account's logon: its session keeper opens the PAM session and starts
    // the service process in it.
    keeper::Plan kp;
    kp.pam_service = pam_service_name();
    kp.user = logon.user;
    kp.remote_host = req.remote_host;
    kp.keep_detached = req.keep_detached;
    kp.child = plan;
    if (keeper_error) return keeper_error;
    const std::string path = keeper.path;
    const pid_t kpid = keeper.pid;
    state->keeper = std::move(keeper.channel);
    state->session = keeper.hand_over(kp.keep_detached);
    if (!svc::send_message(state->keeper.get(), kp.put())) return ERROR_SERVICE_LOGON_FAILED;
    // The keeper answers once the service process runs, or why it does not.
    for (;;) {
      pollfd p{state->keeper.get(), POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(req.timeout_ms ? req.timeout_ms : default_start_timeout_ms()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        state->end_session();
        return ERROR_SERVICE_REQUEST_TIMEOUT;
      }
      svc::Message km;
      int passed = -1;
      svc::RecvResult r = svc::recv_message(state->keeper.get(), &km, &passed);
      Fd passed_fd(passed);
      if (r == svc::RecvResult::Malformed) continue;
      if (r != svc::RecvResult::Ok) {
        if (req.refusal) *req.refusal = "the session keeper " + path + " did not start";
        return ERROR_SERVICE_LOGON_FAILED;
      }
      keeper::Started started;
      keeper::Failed failed;
      if (started.get(km) && passed_fd.get() >= 0) {
        pid = static_cast<pid_t>(started.pid);
        state->pid = pid;
        state->pidfd = std::move(passed_fd);
        {
          std::lock_guard g(keepers().mu);
          auto it = keepers().running.find(kpid);
          if (it != keepers().running.end()) it->second.service = pid;
        }
        if (req.on_spawn) req.on_spawn(pid);
        break;
      }
      if (failed.get(km)) {
        if (req.refusal) *req.refusal = failed.reason;
        return failed.error;
      }
    }
  }
  auto give_up = [&](DWORD rc) {
    kill_process(state->pidfd.get());
    if (state->keeper.get() >= 0) {
      state->end_session();
    } else {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    return rc;
  };

  DWORD timeout = req.timeout_ms ? req.timeout_ms : default_start_timeout_ms();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  svc::Message m;
  for (;;) {
    if (DWORD rc = wait_message(*state, deadline, &m)) return give_up(rc);
    svc::Reader r(m.payload);
    uint32_t version = 0;
    if (m.type == svc::Msg::Connect && r.u32(&version) && r.at_end()) break;
    state->handle(m);
  }

  svc::Message start{svc::Msg::Start, {}};
  std::vector<std::string> args = req.args;
  if (args.empty()) args.push_back(req.service_name);
  if (args.size() > svc::kMaxArgs) return give_up(ERROR_INVALID_PARAMETER);
  start.put_u32(static_cast<uint32_t>(args.size()));
  for (const auto &a : args) start.put_string(a);
  if (start.payload.size() > svc::kMaxMessage) return give_up(ERROR_INVALID_PARAMETER);
  if (!svc::send_message(state->chan.get(), start)) return give_up(ERROR_SERVICE_REQUEST_TIMEOUT);
  // The password was checked before the spawn; PAM's end (its modules'
  // clean-up) runs while the service starts. Before the Start it would hold
  // up a dispatcher that is already waiting for it.
  pam.end();

  for (;;) {
    if (DWORD rc = wait_message(*state, deadline, &m)) return give_up(rc);
    svc::Reader r(m.payload);
    uint32_t result = 0;
    if (m.type == svc::Msg::Started && r.u32(&result) && r.at_end()) {
      if (result != ERROR_SUCCESS) return give_up(result);
      break;
    }
    state->handle(m);
  }

  try {
    state->reader = std::thread([s = state] { s->read_loop(); });
    state->callbacks = std::thread([s = state] { s->callback_loop(); });
  } catch (const std::system_error &) {
    // Without its threads nobody would see the service's reports or its end.
    state->stop();
    if (state->reader.joinable()) {
      state->reader.join();  // it reaps
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return give_up(ERROR_NOT_ENOUGH_MEMORY);
  }
  out->reset(new ServiceProcess(state));
  {
    std::lock_guard lock(state->mu);
    state->go = true;
    state->cv.notify_all();
  }
  return ERROR_SUCCESS;
}

namespace {

DWORD wait_message(ServiceProcess::State &s, Clock::time_point deadline, svc::Message *m) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd p[2] = {{s.chan.get(), POLLIN, 0}, {s.pidfd.get(), POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (p[0].revents & POLLIN) {
      svc::RecvResult r = svc::recv_message(s.chan.get(), m);
      if (r == svc::RecvResult::Ok) return ERROR_SUCCESS;
      if (r == svc::RecvResult::Malformed) continue;
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // The process ended, or hung up, before its dispatcher ran.
    if (p[0].revents || p[1].revents) return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
}

}  // namespace

}  // namespace ntl::sysproc
