// The manager's side of a service process: logon, start of the image, the
// private channel to its dispatcher, status reports and controls (internal).
#pragma once

#include "ntlayer/base.h"

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ntl::sysproc {

// Owns a password. Its bytes are wiped (explicit_bzero) when it is destroyed,
// assigned over, cleared or moved from; it is never copied.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text);
  SecretString(const char *data, size_t size);
  SecretString(SecretString &&other) noexcept;
  SecretString &operator=(SecretString &&other) noexcept;
  SecretString(const SecretString &) = delete;
  SecretString &operator=(const SecretString &) = delete;
  ~SecretString();

  const char *c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void clear();

 private:
  std::string text_;
};

struct StartRequest {
  std::string service_name;
  // As stored, Windows form, maybe quoted and maybe followed by arguments,
  // e.g. "\"C:\\opt\\my dir\\svc.exe\"" or "C:\\opt\\svc.exe -x".
  std::string image_path;
  // ObjectName: empty or LocalSystem, name, .\name, DOMAIN\name.
  std::string account;
  SecretString password;
  // The service main's arguments; argv[0] is the service name (when empty,
  // the service name alone is passed).
  std::vector<std::string> args;
  // How long Start waits for the dispatcher to connect and the service main
  // to run before giving ERROR_SERVICE_REQUEST_TIMEOUT; 0 means the default
  // (30 s, or NT_SERVICE_START_TIMEOUT_MS of the system process).
  DWORD timeout_ms = 0;
  // The client's address as the server saw it (PAM_RHOST of the logon's
  // session); empty when unknown.
  std::string remote_host;
  // The session's processes that left it on purpose (setsid, nohup) live on
  // when its command ends, as they would after a terminal's hang-up.
  bool keep_detached = false;
  // When not null, receives why a logon was refused or its session could not
  // open (for the event log; never a secret).
  std::string *refusal = nullptr;
  // Called with the pid as soon as the process exists, before its dispatcher
  // connects (the service main may already ask for its service's rights).
  std::function<void(pid_t)> on_spawn;
};

struct StatusReport {
  DWORD type, state, controls, win32_exit, specific_exit, checkpoint, wait_hint;
};

class ServiceProcess {
 public:
  // Logs on, starts the image, waits (bounded) until its dispatcher has
  // connected and the service main runs. Returns ERROR_SUCCESS,
  // ERROR_INVALID_SERVICE_ACCOUNT 1057 (account does not resolve),
  // ERROR_SERVICE_LOGON_FAILED 1069 (wrong password, must change, expired,
  // locked), ERROR_SERVICE_REQUEST_TIMEOUT 1053 (no dispatcher in time, or the
  // process ended before connecting; the process is then ended and reaped),
  // ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED /
  // ERROR_BAD_EXE_FORMAT for an image that cannot be run.
  //
  // The password is used for the logon and wiped before Start returns.
  // Callbacks run on a thread of the ServiceProcess, one at a time and in
  // order, only after Start has succeeded: on_status for every status report
  // of the service, then on_exit exactly once with the waitpid status when the
  // process has ended. They may take the caller's locks (Control never waits
  // for them), and on_exit may destroy the ServiceProcess.
  static DWORD Start(StartRequest req, std::function<void(const StatusReport &)> on_status,
                     std::function<void(int wait_status)> on_exit, std::unique_ptr<ServiceProcess> *out);

  // Delivers a control (SERVICE_CONTROL_STOP etc.) and waits (bounded) until
  // the service's handler has returned. ERROR_SUCCESS; ERROR_SERVICE_NOT_ACTIVE
  // when the process has ended or stopped serving controls;
  // ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not return in time;
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL when no handler is registered yet.
  // Controls are delivered one at a time.
  DWORD Control(DWORD control);
  // The same; *after (when not null) receives the last status the service had
  // reported when its handler returned.
  DWORD Control(DWORD control, StatusReport *after);

  pid_t pid() const;
  // The id of the process's logon session (end_logon_session); 0 for a
  // LocalSystem service, which has none.
  uint64_t logon_session() const;

  // A process that still runs is killed and reaped (no on_exit then): the
  // system process stops its services with controls before it lets go of them.
  ~ServiceProcess();

  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  struct State;

 private:
  explicit ServiceProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A console host (pid, running as uid) made the terminal line: the logon
// session the process belongs to (its keeper is an ancestor) records its login
// there (utmp, wtmp, lastlog), once per session. ERROR_ACCESS_DENIED when the
// terminal is not the caller's, ERROR_NOT_FOUND when the process is in no
// logon session (nothing to record), ERROR_INVALID_PARAMETER for a line that
// is not a pseudo-terminal. *ends_console: whether the session's end ends
// every process of the console when its host ends (the host is the session's
// command and the session keeps nothing), so that it needs no guard.
DWORD record_logon_terminal(pid_t pid, uid_t uid, const std::string &line, bool *ends_console);

// Ends a logon session now (its keeper kills every process in it), also
// after its service process has gone. ERROR_NO_SUCH_LOGON_SESSION when no
// running keeper has that id (the session has ended).
DWORD end_logon_session(uint64_t session);

// The PAM service name of service logons: NT_PAM_SERVICE of the system
// process, else "ntlayer".
std::string pam_service_name();

}  // namespace ntl::sysproc
