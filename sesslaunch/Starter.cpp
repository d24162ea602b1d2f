// The command starter: the binary of a daemon's temporary service. Running
// under the user's account, it takes the session's pipe ends over from the
// daemon, publishes the user's environment and starts the session command.
#include "win32.h"

#include <stdarg.h>

#include "ZLOG.h"
#include "ZMATH.h"
#include "ZSID.h"
#include "ZUSER.h"

ZLog *gLog = new ZLog("Tarvik Command Starter");

void WINAPI StarterMain(DWORD argc, LPSTR *argv);
void WINAPI StarterControlHandler(DWORD control);
void ReportStarterStatus(DWORD state);

namespace {

const char kStarterName[] = "ZZZ Tarvik Command Starter: %lu";
const DWORD kNoHandle = 0xFFFFFFFFu;

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;

// How the starter ended, for the daemon that watches its service: 0 when the
// command runs; the error code when the daemon's handles were not taken; and
// ERROR_SERVICE_SPECIFIC_ERROR with the code when they were taken but the
// command could not be started.
DWORD gExitCode = ERROR_SUCCESS;
DWORD gSpecificExitCode = 0;

HANDLE ToHandle(DWORD value) {
  return value == kNoHandle ? INVALID_HANDLE_VALUE
                            : reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

// Logs the failure and records it for the final status report.
void Fail(bool handlesTaken, DWORD code, const char *format, ...) {
  char text[1025];
  va_list args;
  va_start(args, format);
  wvsprintfA(text, format, args);
  va_end(args);
  gLog->Error("%s", text);
  if (code == ERROR_SUCCESS) code = ERROR_GEN_FAILURE;
  if (handlesTaken) {
    gExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    gSpecificExitCode = code;
  } else {
    gExitCode = code;
  }
}

// Takes a daemon handle over and closes it at once.
void TakeAndDrop(HANDLE daemon, DWORD value) {
  if (value == kNoHandle) return;
  HANDLE taken;
  if (DuplicateHandle(daemon, ToHandle(value), GetCurrentProcess(), &taken, 0, FALSE,
                      DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
    CloseHandle(taken);
}

bool SetVariable(const char *name, const char *value, const char *failure) {
  if (SetEnvironmentVariableA(name, value)) return true;
  DWORD code = GetLastError();
  Fail(false, code, failure, code);
  return false;
}

// Everything of StarterMain between the start-pending and the final report.
void StartCommand(char *commandLine, DWORD showWindow, DWORD daemonPid, DWORD inValue,
                  DWORD outValue, DWORD errValue) {
  ZToken token;
  PSID userSid = token.UserSid();
  if (userSid == nullptr) {
    DWORD code = GetLastError();
    Fail(false, code, "Can't get Sid from the access token: %lu", code);
    return;
  }
  ZSid sid(userSid);
  if (sid.Sid() == nullptr || !IsValidSid(sid.Sid())) {
    Fail(false, ERROR_INVALID_SID, "Can't find the Sid for the current process.");
    return;
  }
  const char *domain = sid.DomainName();
  const char *user = sid.AccountName();
  if (!SetVariable("USERDOMAIN", domain ? domain : "", "Could set USERDOMAIN: %lu")) return;
  if (!SetVariable("USERNAME", user ? user : "", "Could set USERNAME: %lu")) return;

  ZUser userInfo(sid.DisplayName());
  const char *home = userInfo.HomeDirectory();

  // The interpreter's line holds the whole command as the daemon passed it
  // (rexec allows 4094 characters): a command is run whole or not at all.
  char command[4096 + 1024 + 4096 + 32];
  const char *toRun = commandLine;
  if (commandLine[0] == '\x01') {
    char systemDir[4096];
    UINT length = GetSystemDirectoryA(systemDir, sizeof systemDir);
    if (length == 0 || length >= sizeof systemDir) {
      DWORD code = GetLastError();
      Fail(false, code, "Couldn't find system directory: %lu", code);
      return;
    }
    if (lstrlenA(commandLine + 1) >= 4096) {
      Fail(false, ERROR_FILENAME_EXCED_RANGE, "Command too long: %d characters", lstrlenA(commandLine + 1));
      return;
    }
    char script[1024];
    wsprintfA(script, "%s\\remote.cmd", home);
    lstrcpyA(command, systemDir);
    lstrcatA(command, "\\cmd.exe /c ");
    HFILE probe = _lopen(script, OF_READ);
    if (probe != HFILE_ERROR) {
      _lclose(probe);
      lstrcatA(command, "call ");
      lstrcatA(command, script);
      lstrcatA(command, "&");
    }
    lstrcatA(command, commandLine + 1);
    toRun = command;
  }

  if (!SetVariable("HOMESHARE", "", "Could set HOMESHARE: %lu")) return;
  if (lstrlenA(home) >= 2 && home[1] == ':') {
    char drive[3] = {home[0], ':', '\0'};
    if (!SetVariable("HOMEDRIVE", drive, "Could set HOMEDRIVE: %lu")) return;
    if (!SetVariable("HOMEPATH", home + 2, "Could set HOMEPATH: %lu")) return;
    if (!SetCurrentDirectoryA(home)) SetCurrentDirectoryA("C:\\");
  } else {
    if (!SetVariable("HOMEDRIVE", "", "Could set HOMEDRIVE: %lu")) return;
    if (!SetVariable("HOMEPATH", home, "Could set HOMEPATH: %lu")) return;
    SetCurrentDirectoryA("C:\\");
  }

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(showWindow);

  HANDLE daemon = nullptr;
  if (inValue != kNoHandle || outValue != kNoHandle || errValue != kNoHandle) {
    daemon = OpenProcess(PROCESS_DUP_HANDLE, FALSE, daemonPid);
    if (daemon == nullptr) {
      DWORD code = GetLastError();
      Fail(false, code, "OpenProcess = %lu", code);
      return;
    }
    const DWORD options = DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS;
    // From the first duplication on, every end leaves the daemon, even when
    // a step fails: the daemon then knows all of them gone and never has to
    // guess which handle values are still its own.
    if (!DuplicateHandle(daemon, ToHandle(inValue), GetCurrentProcess(), &startup.hStdInput, 0,
                         TRUE, options)) {
      DWORD code = GetLastError();
      TakeAndDrop(daemon, outValue);
      TakeAndDrop(daemon, errValue);
      Fail(true, code, "Duplicate hIn = %lu", code);
      return;
    }
    if (!DuplicateHandle(daemon, ToHandle(outValue), GetCurrentProcess(), &startup.hStdOutput, 0,
                         TRUE, options)) {
      DWORD code = GetLastError();
      TakeAndDrop(daemon, errValue);
      Fail(true, code, "Duplicate hOut = %lu", code);
      return;
    }
    if (errValue == kNoHandle) {
      if (!DuplicateHandle(GetCurrentProcess(), startup.hStdOutput, GetCurrentProcess(),
                           &startup.hStdError, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        DWORD code = GetLastError();
        Fail(true, code, "Duplicate hErr from StdOut = %lu", code);
        return;
      }
    } else if (!DuplicateHandle(daemon, ToHandle(errValue), GetCurrentProcess(),
                                &startup.hStdError, 0, TRUE, options)) {
      DWORD code = GetLastError();
      Fail(true, code, "Duplicate hErr = %lu", code);
      return;
    }
    startup.dwFlags |= STARTF_USESTDHANDLES;
  }

  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  PROCESS_INFORMATION process;
  if (!CreateProcessA(nullptr, const_cast<char *>(toRun), nullptr, nullptr, TRUE,
                      CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process)) {
    DWORD code = GetLastError();
    Fail(daemon != nullptr, code, "CreateProcess = %lu", code);
    return;
  }
  ReportStarterStatus(SERVICE_RUNNING);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

}  // namespace

void ReportStarterStatus(DWORD state) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = state == SERVICE_STOPPED ? gExitCode : ERROR_SUCCESS;
  status.dwServiceSpecificExitCode = state == SERVICE_STOPPED ? gSpecificExitCode : 0;
  status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 1 : 0;
  status.dwWaitHint = 500;
  SetServiceStatus(gStatusHandle, &status);
}

void WINAPI StarterControlHandler(DWORD control) {
  ReportStarterStatus(control == SERVICE_CONTROL_STOP ? SERVICE_STOP_PENDING : SERVICE_RUNNING);
}

void WINAPI StarterMain(DWORD argc, LPSTR *argv) {
  if (argc != 7) {
    gLog->Error("Argc = %d", static_cast<int>(argc));
    // Stopped all the same: a service that never reports it keeps its
    // process waiting in the dispatcher for good.
    gExitCode = ERROR_INVALID_PARAMETER;
    gStatusHandle = RegisterServiceCtrlHandlerA(kStarterName, StarterControlHandler);
    if (gStatusHandle != nullptr) ReportStarterStatus(SERVICE_STOPPED);
    return;
  }
  char *commandLine = argv[1];
  DWORD showWindow = ZParseNumber(argv[2]);
  DWORD daemonPid = ZParseNumber(argv[3]);
  DWORD inValue = ZParseNumber(argv[4]);
  DWORD outValue = ZParseNumber(argv[5]);
  DWORD errValue = ZParseNumber(argv[6]);

  gStatusHandle = RegisterServiceCtrlHandlerA(kStarterName, StarterControlHandler);
  if (gStatusHandle == nullptr) {
    DWORD code = GetLastError();
    Fail(false, code, "RegisterServiceCtrlHandler = %lu", code);
    ReportStarterStatus(SERVICE_STOPPED);
    return;
  }
  ReportStarterStatus(SERVICE_START_PENDING);
  StartCommand(commandLine, showWindow, daemonPid, inValue, outValue, errValue);
  ReportStarterStatus(SERVICE_STOPPED);
}

int main() {
  PrintStartupBanner("Tarvik Command Starter", "1.0.10");
  char name[sizeof kStarterName];
  lstrcpynA(name, kStarterName, sizeof name);
  SERVICE_TABLE_ENTRYA table[2] = {{name, StarterMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table)) {
    delete gLog;
    gLog = nullptr;
    return 0;
  }
  gLog->Error("StartServiceCtrlDispatcher = %lu", GetLastError());
  return 0;
}
