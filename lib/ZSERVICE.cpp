// Service management by name and the service run time.
#include "ZSERVICE.h"

#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZTHREAD.h"

#include <string.h>

SERVICE_STATUS_HANDLE ZService::statusHandle_ = NULL;

namespace {

const DWORD kModulePathSize = 2048;
const DWORD kWaitHint = 3000;

// Closes a handle this module opened; a failed close is a broken invariant.
// The last error of the operation survives the close.
void CloseOwned(SC_HANDLE handle) {
  DWORD error = GetLastError();
  ZAssert(CloseServiceHandle(handle) != FALSE, "ZSERVICE", __LINE__);
  SetLastError(error);
}

enum ServiceOperation { ServiceOpRemove, ServiceOpStart, ServiceOpStop };

// Remove, start and stop: open the manager and the service, do the one
// operation, close both.
bool OperateOnService(const char *name, ServiceOperation operation) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) return false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (service == NULL) {
    CloseOwned(manager);
    return false;
  }
  BOOL done = FALSE;
  SERVICE_STATUS status;
  switch (operation) {
    case ServiceOpRemove:
      done = DeleteService(service);
      break;
    case ServiceOpStart:
      done = StartServiceA(service, 0, NULL);
      break;
    case ServiceOpStop:
      done = ControlService(service, SERVICE_CONTROL_STOP, &status);
      break;
  }
  CloseOwned(service);
  CloseOwned(manager);
  return done != FALSE;
}

void RunServiceBody(void *) { ServiceBody(); }

}  // namespace

bool ZService::Install(const char *name, const char *account, const char *password) {
  char module[kModulePathSize];
  DWORD length = GetModuleFileNameA(NULL, module, kModulePathSize);
  if (length == 0 || length >= kModulePathSize) {
    // A truncated path must not pass as success: some platforms leave no code.
    if (length != 0 && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // A path with a blank is quoted, or the manager would take its first word.
  // (Copied by hand: the formatting calls stop at 1024 characters.)
  char binaryPath[kModulePathSize + 3];
  bool hasBlank = memchr(module, ' ', length) != NULL;
  DWORD at = 0;
  if (hasBlank) binaryPath[at++] = '"';
  memcpy(binaryPath + at, module, length);
  at += length;
  if (hasBlank) binaryPath[at++] = '"';
  binaryPath[at] = 0;

  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) return false;
  SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath, NULL, NULL, NULL,
                                     account, password);
  if (service == NULL) {
    CloseOwned(manager);
    return false;
  }
  CloseOwned(service);
  CloseOwned(manager);
  return true;
}

bool ZService::Remove(const char *name) { return OperateOnService(name, ServiceOpRemove); }

bool ZService::Start(const char *name) { return OperateOnService(name, ServiceOpStart); }

bool ZService::Stop(const char *name) { return OperateOnService(name, ServiceOpStop); }

ZEvent &ZService::StopEvent() {
  static ZEvent stopEvent;
  return stopEvent;
}

void ZService::RunDispatcher() {
  StopEvent();
  // An own-process service is not found by name: the empty name serves.
  static char emptyName[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{emptyName, ZService::ServiceMain}, {NULL, NULL}};
  if (StartServiceCtrlDispatcherA(table)) return;
  DWORD error = GetLastError();
  if (error == ERROR_INVALID_FUNCTION) return;
  gLog->Fatal("Error in StartServiceCtrlDispatcher(): %lu", error);
}

void WINAPI ZService::ServiceMain(DWORD, LPSTR *) {
  statusHandle_ = RegisterServiceCtrlHandlerA("", ZService::ControlHandler);
  if (statusHandle_ == NULL) gLog->Fatal("Error registering control handler: %lu", GetLastError());
  ReportStatus(SERVICE_START_PENDING);
  ZStartThread(RunServiceBody, NULL, 0);
  ReportStatus(SERVICE_RUNNING);
  StopEvent().Wait();
  ReportStatus(SERVICE_STOPPED);
}

namespace {

// The state last reported, and the lock that keeps a report and the state
// it records together, so that an answer to a control never reports a state
// the service has already left (RUNNING while it stops).
struct StatusRecord {
  CRITICAL_SECTION lock;
  DWORD state;
  StatusRecord() : state(SERVICE_START_PENDING) { InitializeCriticalSection(&lock); }
};

StatusRecord &LastStatus() {
  static StatusRecord record;
  return record;
}

}  // namespace

void WINAPI ZService::ControlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    ReportStatus(SERVICE_STOP_PENDING);
    StopEvent().Set();
  } else {
    // Any other control is answered with the state the service is in; the
    // lock (which a thread may enter again) holds until the report is sent.
    StatusRecord &last = LastStatus();
    EnterCriticalSection(&last.lock);
    ReportStatus(last.state);
    LeaveCriticalSection(&last.lock);
  }
}

void ZService::ReportStatus(DWORD state) {
  StatusRecord &last = LastStatus();
  EnterCriticalSection(&last.lock);
  last.state = state;
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = 0;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? 1 : 0;
  status.dwWaitHint = kWaitHint;
  if (!SetServiceStatus(statusHandle_, &status))
    gLog->Error("Failed in reporting service status: %lu", GetLastError());
  LeaveCriticalSection(&last.lock);
}
