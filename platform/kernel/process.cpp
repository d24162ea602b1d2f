// Processes: creation, process handles, exit codes, the ends of a process.
#include "kernel/process.h"

#include "kernel/hooks.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "kernel/paths.h"
#include "kernel/spawn.h"
#include "ntlayer/kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace ntl {

int pidfd_open_process(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

DWORD status_from_signal(int sig) {
  switch (sig) {
    case SIGSEGV: return STATUS_ACCESS_VIOLATION;
    case SIGBUS: return STATUS_IN_PAGE_ERROR;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case SIGTRAP: return STATUS_BREAKPOINT;
    case SIGINT:
    case SIGHUP: return STATUS_CONTROL_C_EXIT;
    case SIGABRT: return 3;  // what the C runtime's abort() leaves
    default: return 1;       // ended from outside, as by TerminateProcess(h, 1)
  }
}

ProcessObject::ProcessObject(pid_t pid, int pidfd, DWORD access, bool is_child, int status_fd)
    : pid_(pid), pidfd_(pidfd), access_(access), is_child_(is_child), status_fd_(status_fd) {}

ProcessObject::~ProcessObject() {
  if (is_child_) {
    std::lock_guard<std::mutex> g(lock_);
    if (!ended_) reap_locked();
    if (!ended_) {
      // Windows has no zombies: a child whose last handle goes is reaped
      // when it ends.
      pid_t pid = pid_;
      try {
        std::thread([pid] {
          siginfo_t info;
          while (waitid(P_PID, pid, &info, WEXITED) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (...) {
      }
    }
  }
  if (status_fd_ >= 0) ::close(status_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ProcessObject::reap_locked() {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int r;
  while ((r = waitid(P_PID, pid_, &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
  }
  bool lost = false;
  if (r != 0 && errno == ECHILD) {
    // Someone else reaped it (or SIGCHLD is ignored): the pidfd still tells
    // that it has ended, but the status is gone.
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    lost = true;
  } else if (r != 0 || info.si_pid != pid_) {
    return;
  }
  ended_ = true;
  // A layer child hands over its full 32-bit code before it ends; the last
  // one it wrote counts.
  DWORD reported = 0;
  bool have_report = false;
  if (status_fd_ >= 0) {
    DWORD buf[16];
    ssize_t n;
    while ((n = ::read(status_fd_, buf, sizeof buf)) > 0) {
      if (n >= static_cast<ssize_t>(sizeof(DWORD))) {
        reported = buf[n / sizeof(DWORD) - 1];
        have_report = true;
      }
    }
  }
  if (have_report) {
    code_ = reported;
  } else if (lost) {
    code_unknown_ = true;
  } else if (info.si_code == CLD_EXITED) {
    code_ = static_cast<DWORD>(info.si_status);
  } else if (terminated_ && info.si_status == SIGKILL) {
    code_ = terminate_code_;
  } else {
    code_ = status_from_signal(info.si_status);
  }
}

bool ProcessObject::exit_code(DWORD &code) {
  std::lock_guard<std::mutex> g(lock_);
  if (is_child_) {
    if (!ended_) reap_locked();
    if (code_unknown_) {
      set_last_error(ERROR_NOT_SUPPORTED);
      return false;
    }
    code = ended_ ? code_ : STILL_ACTIVE;
    return true;
  }
  pollfd p{pidfd_, POLLIN, 0};
  if (pid_ == getpid() || poll(&p, 1, 0) == 0) {
    code = STILL_ACTIVE;
    return true;
  }
  // The exit code of a process that is not our child cannot be read on Linux.
  set_last_error(ERROR_NOT_SUPPORTED);
  return false;
}

bool ProcessObject::terminate(UINT exit_code) {
  if (!(access_ & PROCESS_TERMINATE)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (ended_) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
    set_last_error(errno == ESRCH ? ERROR_ACCESS_DENIED : error_from_errno(errno));
    return false;
  }
  terminated_ = true;
  terminate_code_ = exit_code;
  return true;
}

// The C runtime's rules, in the form of its command-line parser.
std::vector<std::string> split_command_line(const char *cmd) {
  std::vector<std::string> args;
  if (!cmd) return args;
  const char *p = cmd;
  // The program name: quotes group and are dropped, backslashes are plain.
  std::string name;
  bool in_quotes = false;
  while (*p && (in_quotes || (*p != ' ' && *p != '\t'))) {
    if (*p == '"')
      in_quotes = !in_quotes;
    else
      name += *p;
    ++p;
  }
  args.push_back(name);
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    in_quotes = false;
    for (;;) {
      size_t slashes = 0;
      while (*p == '\\') {
        ++p;
        ++slashes;
      }
      bool copy = true;
      if (*p == '"') {
        if (slashes % 2 == 0) {
          if (in_quotes && p[1] == '"') {
            ++p;  // "" inside quotes is one quote, the quotes go on
          } else {
            copy = false;
            in_quotes = !in_quotes;
          }
        }
        slashes /= 2;
      }
      arg.append(slashes, '\\');
      if (!*p || (!in_quotes && (*p == ' ' || *p == '\t'))) break;
      if (copy) arg += *p;
      ++p;
    }
    args.push_back(arg);
  }
  return args;
}

std::string program_name_of(const char *cmd) {
  auto args = split_command_line(cmd);
  return args.empty() ? std::string() : args[0];
}

namespace {

// Quotes one argument so that the C runtime's rules give it back.
std::string quote_argument(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

// Ends the process by a signal with its default action, past any handler a
// run-time (a sanitizer, say) may have installed.
[[noreturn]] void die_by_signal(int sig) {
  struct kernel_sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    uint64_t mask;
  } act{};
  act.handler = nullptr;  // SIG_DFL
  syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof(uint64_t));
  uint64_t unblock = uint64_t{1} << (sig - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, sizeof(uint64_t));
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  _exit(128 + sig);
}

// Moves a descriptor above the standard ones (close-on-exec), so that
// placing the child's standard descriptors cannot overwrite it.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The error CreateProcessA reports for a failed exec.
DWORD exec_error(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    default: return error_from_errno(err);
  }
}

// The program of a command line without application name. An unquoted name
// with blanks is tried piece by piece, as Windows does: for
// "C:\Program Files\x y" first "C:\Program", then "C:\Program Files\x",
// then the whole line.
bool find_program(const char *cmdline, std::string &program) {
  std::string first = program_name_of(cmdline);
  if (resolve_executable(first, program)) return true;
  const DWORD err = last_error();
  const char *p = cmdline;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '"') {
    std::string line = p;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t pos = first.size();
    while (pos < line.size()) {
      size_t blank = line.find_first_of(" \t", pos + 1);
      std::string candidate = line.substr(0, blank);
      if (candidate.find_first_of("\\/") != std::string::npos && exe_file(candidate, program) &&
          access(program.c_str(), X_OK) == 0)
        return true;
      if (blank == std::string::npos) break;
      pos = blank;
    }
  }
  set_last_error(err);
  return false;
}

std::string g_command_line;
std::once_flag g_command_line_once;

}  // namespace
}  // namespace ntl

using namespace ntl;

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  if (!code) return fail(ERROR_INVALID_PARAMETER);
  if (h == GetCurrentProcess()) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  auto p = std::dynamic_pointer_cast<ProcessObject>(handle_get(h));
  if (!p) return fail(ERROR_INVALID_HANDLE);
  return p->exit_code(*code) ? TRUE : FALSE;
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
  if (h == GetCurrentProcess()) ExitProcess(code);
  auto p = std::dynamic_pointer_cast<ProcessObject>(handle_get(h));
  if (!p) return fail(ERROR_INVALID_HANDLE);
  if (p->pid() == getpid()) ExitProcess(code);
  return p->terminate(code) ? TRUE : FALSE;
}

VOID WINAPI ExitProcess(UINT code) {
  report_exit_code(code);
  _exit(static_cast<int>(code & 0xFF));
}

VOID WINAPI RaiseException(DWORD code, DWORD flags, DWORD nargs, CONST ULONG_PTR *args) {
  (void)flags;
  (void)nargs;
  (void)args;
  // No handler in this layer: the process ends abnormally, and a layer parent
  // sees the exception code as the exit code.
  if (code == EXCEPTION_ACCESS_VIOLATION) die_by_signal(SIGSEGV);
  report_exit_code(code);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  die_by_signal(SIGABRT);
}

VOID WINAPI DebugBreak(void) {
  // Stops in an attached debugger; otherwise SIGTRAP's default action ends
  // the process, which a layer parent sees as STATUS_BREAKPOINT.
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigaction(SIGTRAP, &act, nullptr);
  raise(SIGTRAP);
}

LPSTR WINAPI GetCommandLineA(void) {
  std::call_once(g_command_line_once, [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str(), line;
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      if (!line.empty()) line += ' ';
      line += quote_argument(raw.substr(start, end - start));
      start = end + 1;
    }
    g_command_line = line;
  });
  return g_command_line.data();
}

}  // extern "C"

namespace {

// What the child of CreateProcessA does between its start and the exec; all
// of it prepared by the parent (see spawn_child).
struct ChildSetup {
  const int *std_src;
  ConsoleChild console;
  bool new_group;
  bool layer_child;
  const std::vector<int> *unshare;
  const std::vector<int> *withhold;
  char *pid_field;
  int status_write;
  const char *dir;
  const char *program;
  char *const *argv;
  char *const *envp;
  int error_write;
};

void start_child(void *setup) {
  const ChildSetup &c = *static_cast<const ChildSetup *>(setup);
  // What this process ignores (SIGPIPE, for its own pipes, and more) is not
  // the child's: only a layer child keeps Ctrl-C's ignore flag.
  reset_signals_for_exec(c.layer_child);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  if (c.console.new_session)
    setsid();
  else if (c.new_group)
    setpgid(0, 0);
  // The first layer process of a new group starts with Ctrl-C ignored, as on
  // Windows; any other program gets the default, as every program does.
  if (c.new_group && c.layer_child) sigaction(SIGINT, &ign, nullptr);
  for (int i = 0; i < 3; ++i) dup2(c.std_src[i], i);
  if (c.console.ctty >= 0) ioctl(c.console.ctty, TIOCSCTTY, 0);
  if (c.console.guard >= 0) {
    pid_t session = getpid();
    ssize_t g = write(c.console.guard, &session, sizeof session);
    (void)g;
  }
  for (int fd : *c.unshare) fcntl(fd, F_SETFD, 0);
  for (int fd : *c.withhold) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (c.pid_field) {
    fcntl(c.status_write, F_SETFD, 0);
    pid_t me = getpid();
    for (int i = 9; i >= 0; --i, me /= 10) c.pid_field[i] = static_cast<char>('0' + me % 10);
  }
  int err = 0;
  if (c.dir && chdir(c.dir) != 0) {
    err = errno;
  } else {
    execve(c.program, c.argv, c.envp);
    err = errno;
  }
  ssize_t n = write(c.error_write, &err, sizeof err);
  (void)n;
  _exit(127);
}

}  // namespace

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES psa, LPSECURITY_ATTRIBUTES tsa,
                           BOOL inherit, DWORD flags, LPVOID env_block, LPCSTR cwd, LPSTARTUPINFOA si,
                           LPPROCESS_INFORMATION pi) {
  NT_INJECT("CreateProcessA");
  if (!si || !pi || (!app && (!cmdline || !*cmdline))) return fail(ERROR_INVALID_PARAMETER);
  if (flags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_UNICODE_ENVIRONMENT))
    return fail(ERROR_NOT_SUPPORTED);

  // The program and its argument vector.
  std::string program;
  if (app) {
    std::string p;
    if (!windows_to_linux_path(app, p)) return FALSE;
    // The application name is taken as written, .exe rule included.
    if (!exe_file(app, program)) {
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        program = p;
      else
        return FALSE;
    }
  } else if (!find_program(cmdline, program)) {
    return FALSE;
  }
  std::vector<std::string> args = cmdline && *cmdline ? split_command_line(cmdline)
                                                      : std::vector<std::string>{app};
  if (access(program.c_str(), X_OK) != 0) return fail(exec_error(errno));

  std::string dir;
  if (cwd) {
    struct stat st;
    if (!windows_to_linux_path(cwd, dir)) return FALSE;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  }

  // The environment: the block given ("name=value\0...\0\0") or ours.
  std::vector<std::string> env;
  if (env_block) {
    for (const char *e = static_cast<const char *>(env_block); *e; e += strlen(e) + 1) env.emplace_back(e);
  } else {
    std::lock_guard<std::mutex> g(environment_lock());
    for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  const std::string var = std::string(kInheritVar) + "=";
  std::erase_if(env, [&](const std::string &e) { return e.compare(0, var.size(), var) == 0; });

  // Every descriptor the child needs is prepared here; between its start and
  // the exec the child only moves descriptors.
  struct Fds {
    std::vector<int> owned;
    ~Fds() {
      for (int fd : owned) ::close(fd);
    }
    int keep(int fd) {
      if (fd >= 0) owned.push_back(fd);
      return fd;
    }
  } fds;

  HANDLE std_h[3];
  if (si->dwFlags & STARTF_USESTDHANDLES) {
    std_h[0] = si->hStdInput;
    std_h[1] = si->hStdOutput;
    std_h[2] = si->hStdError;
  } else {
    for (int i = 0; i < 3; ++i) std_h[i] = std_handle(i);
  }
  const ConsoleChild console = console_prepare_child(std_h, flags, env);
  auto inheritables = inherit ? handle_inheritables() : std::vector<std::pair<HANDLE, ObjectPtr>>{};
  int std_src[3];
  std::string entries;
  std::vector<int> withhold;  // inheritable descriptors the child must not keep
  auto add_entry = [&](HANDLE h, int fd, Kind kind) {
    if (!entries.empty()) entries += ',';
    entries += std::to_string(reinterpret_cast<uintptr_t>(h)) + ":" + std::to_string(fd) + ":" +
               std::to_string(static_cast<int>(kind));
  };
  std::vector<bool> used(inheritables.size(), false);
  for (int i = 0; i < 3; ++i) {
    ObjectPtr obj = std_h[i] ? handle_get(std_h[i]) : nullptr;
    int src = obj ? obj->fd() : -1;
    std_src[i] = src >= 0 ? fds.keep(fcntl(src, F_DUPFD_CLOEXEC, 3))
                          : fds.keep(above_standard(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC)));
    if (std_src[i] < 0) return fail_errno();
    // A standard handle that is also inherited is the standard descriptor
    // itself in the child, so that closing the handle closes the pipe end.
    for (size_t k = 0; k < inheritables.size(); ++k) {
      if (!used[k] && inheritables[k].first == std_h[i]) {
        used[k] = true;
        if (inheritables[k].second->fd() > 2) withhold.push_back(inheritables[k].second->fd());
        add_entry(std_h[i], i, inheritables[k].second->kind());
        break;
      }
    }
  }
  std::vector<int> unshare;  // inherited descriptors below 3, moved up
  for (size_t k = 0; k < inheritables.size(); ++k) {
    if (used[k]) continue;
    int fd = inheritables[k].second->fd();
    if (fd < 0) continue;  // only descriptor-backed objects cross
    if (fd <= 2) {
      fd = fds.keep(fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (fd < 0) return fail_errno();
      unshare.push_back(fd);
    }
    add_entry(inheritables[k].first, fd, inheritables[k].second->kind());
  }
  if (!inherit) {
    for (auto &[h, obj] : handle_inheritables())
      if (obj->fd() > 2) withhold.push_back(obj->fd());
  }

  // Only a layer program takes over the setting and the exit-status channel;
  // any other program would just hold them.
  const bool layer_child = is_layer_program(program);
  int status[2] = {-1, -1}, errp[2];
  if (layer_child && pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno();
  // The read end of the exit-status channel goes to the process object; until
  // then it is closed on every way out.
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
    int release() {
      int f = fd;
      fd = -1;
      return f;
    }
  } status_read{status[0]};
  if (layer_child) status[1] = fds.keep(above_standard(status[1]));
  if ((layer_child && status[1] < 0) || pipe2(errp, O_CLOEXEC) != 0) {
    return fail_errno();
  }
  fds.keep(errp[0]);
  errp[1] = fds.keep(above_standard(errp[1]));
  if (errp[1] < 0) {
    return fail_errno();
  }

  // The command line as written, for a child that needs more than its
  // arguments (the command interpreter takes its text as written).
  const std::string line_var = "NTLAYER_COMMAND_LINE=";
  std::erase_if(env, [&](const std::string &e) { return e.compare(0, line_var.size(), line_var) == 0; });
  if (cmdline && *cmdline) env.push_back(line_var + cmdline);
  // The child's pid goes into the first ten characters once it is known.
  if (layer_child)
    env.push_back(var + "0000000000;" + std::to_string(status[1]) + ";" + std::to_string(error_mode()) + ";" +
                  entries);
  const size_t pid_at = var.size();
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *pid_field = layer_child ? env.back().data() + pid_at : nullptr;
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char *dir_c = dir.empty() ? nullptr : dir.c_str();
  const char *prog_c = program.c_str();
  const bool new_group = (flags & CREATE_NEW_PROCESS_GROUP) != 0;

  ChildSetup setup{std_src,   console, new_group, layer_child, &unshare,    &withhold, pid_field,
                   status[1], dir_c,   prog_c,    argv.data(), envp.data(), errp[1]};
  pid_t pid = spawn_child(start_child, &setup);
  if (pid < 0) {
    return fail(errno == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(errno));
  }
  ::close(errp[1]);
  fds.owned.erase(std::find(fds.owned.begin(), fds.owned.end(), errp[1]));
  int child_err = 0;
  ssize_t got;
  while ((got = read(errp[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(exec_error(child_err));
  }
  int pidfd = pidfd_open_process(pid);
  if (pidfd < 0) {
    // Cannot happen for a child that is not yet reaped; stay safe anyway.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail_errno();
  }
  auto proc = std::make_shared<ProcessObject>(pid, pidfd, PROCESS_ALL_ACCESS, true, status_read.release());
  pi->hProcess = handle_insert(proc, psa && psa->bInheritHandle);
  pi->hThread = handle_insert(std::make_shared<ChildThreadObject>(proc), tsa && tsa->bInheritHandle);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

}  // extern "C"
