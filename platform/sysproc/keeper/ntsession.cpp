// The session keeper: one per logon of an account, started by the system
// process with the logon's plan. It opens the logon's PAM session (so that
// pam_systemd's scope, pam_limits, pam_loginuid and the rest apply to this
// process and so to the service process it forks), holds the PAM handle while
// the session lives, and ends the session: when the session's command (what
// the service process left running) has ended, when the system process asks
// or goes away, or when the session's cgroup has emptied. Ending it kills
// every process left in the cgroup (or, without one, below this subreaper),
// then closes the PAM session.
#include "sysproc/services/child.h"
#include "sysproc/services/keeper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <lastlog.h>
#include <linux/sched.h>
#include <paths.h>
#include <fcntl.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

using namespace ntl::sysproc;
namespace svc = ntl::svc;

namespace {

int g_manager = keeper::kManagerFd;

void say(const char *what, const std::string &detail) {
  std::fprintf(stderr, "ntsession[%d]: %s%s%s\n", static_cast<int>(getpid()), what, detail.empty() ? "" : ": ",
               detail.c_str());
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// This process's cgroup in the unified hierarchy ("0::/path"), and where that
// hierarchy is mounted.
std::string own_cgroup() {
  std::istringstream in(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

std::string cgroup2_mount() {
  std::istringstream in(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    // "id parent maj:min root mountpoint options ... - fstype source options"
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream f(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (root == "/") return point;
  }
  return {};
}

std::string join(const std::string &mount, const std::string &path) {
  return path == "/" ? mount : mount + path;
}

// PAM asks nothing of a session; informational texts (a message of the day)
// are answered with success and go nowhere.
int converse(int count, const pam_message **msgs, pam_response **resp, void *) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  for (int i = 0; i < count; ++i)
    if (msgs[i]->msg_style != PAM_TEXT_INFO && msgs[i]->msg_style != PAM_ERROR_MSG) return PAM_CONV_ERR;
  *resp = static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  return *resp ? PAM_SUCCESS : PAM_BUF_ERR;
}

void fail(DWORD error, const std::string &reason) {
  keeper::Failed f{static_cast<uint32_t>(error), reason};
  svc::send_message(g_manager, f.put());
}

class Session {
 public:
  // What needs no plan, done while the system process checks the password.
  void prepare();
  int run(keeper::Plan plan);

 private:
  bool open_pam();
  void close_pam();
  void place_cgroup();
  bool start_service();
  void on_children();
  void record_login(const std::string &line);
  void record_logout();
  std::set<pid_t> session_command(const std::set<pid_t> &orphans) const;
  void end_session(bool kill_all);
  bool empty() const;
  void kill_everything();
  void finish();

  keeper::Plan plan_;
  pam_handle_t *pam_ = nullptr;
  bool cred_ = false, open_ = false;
  std::string mount_, home_cgroup_, cgroup_;  // cgroup_: the session's, as a directory
  bool own_cgroup_ = false;                    // made here (not logind's scope)
  int events_ = -1;                            // inotify on cgroup.events
  int sigfd_ = -1;
  pid_t service_ = -1;
  bool service_done_ = false;
  std::set<pid_t> leaders_;  // the session's command(s), left by the service process
  bool ending_ = false;
  bool killing_ = false;
  std::string line_;  // the login record's line ("pts/N"), once written
};

// A record's text field: as much as fits, zero-filled, no terminator needed.
template <size_t N>
void put_field(char (&field)[N], const std::string &text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The utmp entry of the session's line, as Debian's login programs write it.
utmpx login_entry(short type, const std::string &line, const std::string &user, const std::string &host) {
  utmpx ut{};
  ut.ut_type = type;
  ut.ut_pid = getpid();
  put_field(ut.ut_line, line);
  std::string id = line.size() > sizeof ut.ut_id ? line.substr(line.size() - sizeof ut.ut_id) : line;
  put_field(ut.ut_id, id);
  put_field(ut.ut_user, user);
  put_field(ut.ut_host, host);
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
    std::memcpy(ut.ut_addr_v6, &a4, sizeof a4);
  else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    std::memcpy(ut.ut_addr_v6, &a6, sizeof a6);
  timeval now{};
  gettimeofday(&now, nullptr);
  ut.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
  ut.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
  return ut;
}

// The terminal login's records: utmp (who), wtmp (last) and lastlog, once
// per session; the logout closes them.
void Session::record_login(const std::string &line) {
  if (!line_.empty() || line.rfind("/dev/", 0) != 0) return;
  line_ = line.substr(5);
  utmpx ut = login_entry(USER_PROCESS, line_, plan_.user, plan_.remote_host);
  setutxent();
  pututxline(&ut);
  endutxent();
  updwtmpx(_PATH_WTMP, &ut);
  lastlog ll{};
  ll.ll_time = static_cast<int32_t>(ut.ut_tv.tv_sec);
  put_field(ll.ll_line, line_);
  put_field(ll.ll_host, plan_.remote_host);
  int fd = open(_PATH_LASTLOG, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t ignored = pwrite(fd, &ll, sizeof ll, static_cast<off_t>(plan_.child.uid) * static_cast<off_t>(sizeof ll));
    (void)ignored;
    close(fd);
  }
}

void Session::record_logout() {
  if (line_.empty()) return;
  utmpx ut = login_entry(DEAD_PROCESS, line_, "", "");
  setutxent();
  pututxline(&ut);
  endutxent();
  updwtmpx(_PATH_WTMP, &ut);
  line_.clear();
}

bool Session::open_pam() {
  pam_conv conv{converse, nullptr};
  int rc = pam_start(plan_.pam_service.c_str(), plan_.user.c_str(), &conv, &pam_);
  if (rc != PAM_SUCCESS) {
    fail(ERROR_SERVICE_LOGON_FAILED, std::string("pam_start: ") + pam_strerror(nullptr, rc));
    return false;
  }
  if (!plan_.remote_host.empty()) pam_set_item(pam_, PAM_RHOST, plan_.remote_host.c_str());
  if (!plan_.tty.empty()) pam_set_item(pam_, PAM_TTY, plan_.tty.c_str());
  rc = pam_setcred(pam_, PAM_ESTABLISH_CRED | PAM_SILENT);
  if (rc != PAM_SUCCESS) {
    fail(ERROR_SERVICE_LOGON_FAILED, std::string("pam_setcred: ") + pam_strerror(pam_, rc));
    return false;
  }
  cred_ = true;
  rc = pam_open_session(pam_, PAM_SILENT);
  if (rc != PAM_SUCCESS) {
    fail(ERROR_SERVICE_LOGON_FAILED, std::string("pam_open_session: ") + pam_strerror(pam_, rc));
    return false;
  }
  open_ = true;
  // The session's variables (XDG_SESSION_ID and the like) over the check's.
  if (char **env = pam_getenvlist(pam_)) {
    for (char **e = env; *e; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos && eq > 0) set_env(&plan_.child.env_text, kv.substr(0, eq), kv.substr(eq + 1));
      free(*e);
    }
    free(env);
  }
  return true;
}

void Session::close_pam() {
  if (!pam_) return;
  if (open_) pam_close_session(pam_, PAM_SILENT);
  if (cred_) pam_setcred(pam_, PAM_DELETE_CRED | PAM_SILENT);
  pam_end(pam_, PAM_SUCCESS);
  pam_ = nullptr;
}

// The session's cgroup: the scope pam_systemd moved this process into, else
// one made here beside this process's own, else none (the subreaper alone).
void Session::place_cgroup() {
  if (mount_.empty() || home_cgroup_.empty()) return;
  std::string now = own_cgroup();
  if (!now.empty() && now != home_cgroup_) {
    cgroup_ = join(mount_, now);
    return;
  }
  std::string parent = join(mount_, home_cgroup_);
  std::string dir = parent + "/ntsession-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) == 0) {
    cgroup_ = dir;
    own_cgroup_ = true;
  }
}

// A fork whose child starts in the cgroup directory dir; *inside tells
// whether it did (a kernel without clone3 or CLONE_INTO_CGROUP gives a plain
// fork, and the caller moves the child).
pid_t fork_into(const std::string &dir, bool *inside) {
  *inside = false;
  int cg = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg >= 0) {
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(cg);
    long pid = syscall(SYS_clone3, &args, sizeof args);
    int err = errno;
    if (pid != 0) close(cg);
    if (pid >= 0) {
      *inside = true;
      return static_cast<pid_t>(pid);
    }
    errno = err;
  }
  return fork();
}

bool Session::start_service() {
  int errp[2], sync[2];
  if (pipe2(errp, O_CLOEXEC) != 0 || pipe2(sync, O_CLOEXEC) != 0) {
    fail(ERROR_NOT_ENOUGH_MEMORY, "pipe");
    return false;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int high_null = fcntl(devnull, F_DUPFD_CLOEXEC, 10);
  int high_chan = fcntl(keeper::kServiceFd, F_DUPFD_CLOEXEC, 10);
  int high_err = fcntl(errp[1], F_DUPFD_CLOEXEC, 10);
  if (devnull < 0 || high_null < 0 || high_chan < 0 || high_err < 0) {
    fail(ERROR_NOT_ENOUGH_MEMORY, "descriptors");
    return false;
  }
  // Born in the cgroup made here where the kernel can (clone3's
  // CLONE_INTO_CGROUP): a move through cgroup.procs waits for an RCU grace
  // period, tens of milliseconds on every login. In logind's scope the fork
  // alone puts it there.
  bool born_inside = false;
  pid_t pid = own_cgroup_ ? fork_into(cgroup_, &born_inside) : fork();
  if (pid < 0) {
    fail(ERROR_NOT_ENOUGH_MEMORY, "fork");
    return false;
  }
  if (pid == 0) {
    // Waits until it is in the session's cgroup, so that nothing it starts
    // can begin outside.
    close(sync[1]);
    char go;
    while (read(sync[0], &go, 1) < 0 && errno == EINTR) {
    }
    run_child(plan_.child, high_null, high_chan, high_err);
  }
  close(sync[0]);
  close(errp[1]);
  close(high_err);
  close(high_null);
  close(high_chan);
  close(devnull);
  close(keeper::kServiceFd);
  service_ = pid;
  if (own_cgroup_ && !born_inside && !write_file(cgroup_ + "/cgroup.procs", std::to_string(pid))) {
    say("cannot move the service process into its cgroup", cgroup_);
    rmdir(cgroup_.c_str());
    cgroup_.clear();
    own_cgroup_ = false;
  }
  ssize_t ignored = write(sync[1], "g", 1);
  (void)ignored;
  close(sync[1]);
  // The rest runs while the service process loads.
  if (!cgroup_.empty() && !own_cgroup_) {
    // The scope now has the service process: this keeper goes back home, so
    // that the scope empties when the session's processes have gone.
    if (!write_file(join(mount_, home_cgroup_) + "/cgroup.procs", std::to_string(getpid()))) {
      say("cannot leave the session's scope", cgroup_);
      cgroup_.clear();
    }
  }
  if (!cgroup_.empty()) {
    events_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events_ < 0 || inotify_add_watch(events_, (cgroup_ + "/cgroup.events").c_str(), IN_MODIFY) < 0) {
      say("cannot watch the session's cgroup", cgroup_);
      if (events_ >= 0) close(events_);
      events_ = -1;
    }
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(errp[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(errp[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    service_done_ = true;
    fail(error_from_exec_errno(child_errno), std::string("exec: ") + std::strerror(child_errno));
    return false;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  keeper::Started s{static_cast<uint32_t>(pid)};
  svc::send_message(g_manager, s.put(), pidfd);
  if (pidfd >= 0) close(pidfd);
  return true;
}

// This process's children, from its own entry (no scan of /proc).
std::set<pid_t> own_children() {
  std::set<pid_t> out;
  std::string self = std::to_string(getpid());
  std::istringstream in(read_file("/proc/" + self + "/task/" + self + "/children"));
  for (long p; in >> p;) out.insert(static_cast<pid_t>(p));
  return out;
}

// A process's start time (clock ticks after boot), from its own stat entry.
unsigned long long start_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return ~0ULL;
  std::istringstream f(stat.substr(close + 2));
  std::string field;
  // Field 22 of the entry; the state is field 3, the first after the name.
  for (int i = 3; i < 22 && f >> field; ++i) {
  }
  unsigned long long t = ~0ULL;
  f >> t;
  return t;
}

// What the service process left running is the session's command: its
// child, which has come here, alive or ended (a zombie that nothing has
// reaped yet). Whatever else came here descends from it and started later:
// the oldest is the command.
std::set<pid_t> Session::session_command(const std::set<pid_t> &orphans) const {
  pid_t oldest = 0;
  unsigned long long when = ~0ULL;
  for (pid_t p : orphans) {
    unsigned long long t = start_time(p);
    if (t < when) {
      when = t;
      oldest = p;
    }
  }
  if (oldest == 0) return {};
  return {oldest};
}

bool populated(const std::string &dir) {
  std::istringstream in(read_file(dir + "/cgroup.events"));
  for (std::string key, value; in >> key >> value;)
    if (key == "populated") return value != "0";
  return false;
}

bool Session::empty() const {
  if (!cgroup_.empty() && events_ >= 0) return !populated(cgroup_);
  return own_children().empty();
}

void Session::kill_everything() {
  killing_ = true;
  if (!cgroup_.empty()) {
    if (write_file(cgroup_ + "/cgroup.kill", "1")) return;
    std::istringstream in(read_file(cgroup_ + "/cgroup.procs"));
    for (long p; in >> p;) kill(static_cast<pid_t>(p), SIGKILL);
  }
  // What came to this subreaper; their own children follow them here.
  for (pid_t p : own_children()) kill(p, SIGKILL);
}

void Session::on_children() {
  for (;;) {
    int st = 0;
    siginfo_t info{};
    // When the service has ended, its command is taken before anything else
    // is reaped: it is here then, even when it has ended too.
    if (!service_done_ && waitid(P_PID, service_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == service_) {
      std::set<pid_t> orphans = own_children();
      orphans.erase(service_);
      leaders_ = session_command(orphans);
      while (waitpid(service_, &st, 0) < 0 && errno == EINTR) {
      }
      service_done_ = true;
      keeper::Exited e{static_cast<uint32_t>(st)};
      svc::send_message(g_manager, e.put());
      if (leaders_.empty()) end_session(!plan_.keep_detached);
    }
    info = siginfo_t{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    pid_t p = info.si_pid;
    if (p == service_ && !service_done_) continue;
    if (waitpid(p, &st, WNOHANG) != p) break;
    if (leaders_.erase(p) && leaders_.empty() && service_done_) end_session(!plan_.keep_detached);
  }
  if (killing_) kill_everything();
}

void Session::end_session(bool kill_all) {
  ending_ = true;
  if (kill_all) kill_everything();
}

void Session::prepare() {
  home_cgroup_ = own_cgroup();
  mount_ = cgroup2_mount();
  // Orphans of the session come here, so that its end is seen and nothing
  // outlives it even without a cgroup.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  sigfd_ = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
}

int Session::run(keeper::Plan plan) {
  plan_ = std::move(plan);
  if (!open_pam()) {
    close_pam();
    return 1;
  }
  place_cgroup();
  if (!start_service()) {
    finish();
    return 1;
  }
  bool manager_live = true;
  for (;;) {
    on_children();
    // Every process of the session has gone (zombies that already left the
    // cgroup are reaped by finish).
    if (service_done_ && empty()) break;
    pollfd p[3] = {{sigfd_, POLLIN, 0}, {manager_live ? g_manager : -1, POLLIN, 0}, {events_, POLLIN, 0}};
    int n = poll(p, 3, -1);
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents) {
      signalfd_siginfo info;
      while (read(sigfd_, &info, sizeof info) > 0) {
      }
    }
    if (p[2].revents) {
      char buf[4096];
      while (read(events_, buf, sizeof buf) > 0) {
      }
    }
    if (p[1].revents) {
      svc::Message m;
      svc::RecvResult r = svc::recv_message(g_manager, &m);
      keeper::Terminal terminal;
      if (r == svc::RecvResult::Ok && m.type == static_cast<svc::Msg>(keeper::Msg::End)) {
        end_session(true);
      } else if (r == svc::RecvResult::Ok && terminal.get(m)) {
        record_login(terminal.line);
      } else if (r == svc::RecvResult::Closed || r == svc::RecvResult::Error) {
        // The system process has gone: nothing would end this session.
        manager_live = false;
        end_session(true);
      }
    }
  }
  finish();
  return 0;
}

void Session::finish() {
  // Reap what is left (zombies of processes that already left the cgroup).
  for (;;) {
    int st;
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p <= 0) break;
  }
  record_logout();
  close_pam();
  if (own_cgroup_) rmdir(cgroup_.c_str());
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  Session session;
  session.prepare();
  svc::Message m;
  keeper::Plan plan;
  if (svc::recv_message(g_manager, &m) != svc::RecvResult::Ok || !plan.get(m)) {
    say("no plan from the system process", "");
    return 2;
  }
  return session.run(std::move(plan));
}
