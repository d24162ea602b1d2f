#include "Launch.h"

#include <string.h>

#include <new>

#include "ConnectionGuard.h"
#include "ZLOG.h"
#include "ZSECDESC.h"

namespace {

// Serialises every read-modify-write of the daemon process's DACL, so that no
// session's entry is lost by another session's write. Built before main.
class DescriptorLock {
 public:
  DescriptorLock() { InitializeCriticalSection(&lock_); }
  ~DescriptorLock() { DeleteCriticalSection(&lock_); }
  DescriptorLock(const DescriptorLock &) = delete;
  DescriptorLock &operator=(const DescriptorLock &) = delete;
  void Enter() { EnterCriticalSection(&lock_); }
  void Leave() { LeaveCriticalSection(&lock_); }

 private:
  CRITICAL_SECTION lock_;
};

DescriptorLock gDescriptorLock;

const char kStarterName[] = "ZZZ Tarvik Command Starter: %lu";
const char kStarterFile[] = "sesslaunch.exe";
const DWORD kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
// A stopped starter service that never started is a launch under way for
// this long at most (the manager's start time-out and the watch).
const DWORD kStarterLaunchMs = 120000;
const char kStarterPrefix[] = "ZZZ Tarvik Command Starter: ";

// Names of temporary services tried after the first one is taken.
const DWORD kNameAttempts = 64;

bool gAllowRootLogon = false;

// S-1-5-18, and the SIDs of the system's own domains: NT AUTHORITY's
// well-known accounts and groups (S-1-5-x, x other than 21) and BUILTIN's
// aliases (S-1-5-32-x).
bool IsSystemSid(PSID sid) {
  static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 6; ++i)
    if (authority->Value[i] != nt.Value[i]) return false;
  if (*GetSidSubAuthorityCount(sid) == 0) return true;
  return *GetSidSubAuthority(sid, 0) != SECURITY_NT_NON_UNIQUE;
}

bool IsLocalSystemSid(PSID sid) {
  static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 6; ++i)
    if (authority->Value[i] != nt.Value[i]) return false;
  return *GetSidSubAuthorityCount(sid) == 1 && *GetSidSubAuthority(sid, 0) == SECURITY_LOCAL_SYSTEM_RID;
}

// Decides which account the manager is asked to log on. False: the account
// is LocalSystem or one of the system's own and may not log in remotely.
// Otherwise logonAccount is the account, or .\name for a real uid-0
// account that the setting admits (so that the manager looks the name up
// and checks its password).
bool AccountForLogon(const char *account, char *logonAccount) {
  const char *name = account;
  DWORD domainLength = 0;
  for (const char *p = account; *p; ++p) {
    if (*p == '\\') {
      name = p + 1;
      domainLength = static_cast<DWORD>(p - account);
      break;
    }
  }
  char domain[LAUNCH_ACCOUNT_SIZE];
  lstrcpynA(domain, account, static_cast<int>(domainLength + 1));
  lstrcpynA(logonAccount, account, LAUNCH_ACCOUNT_SIZE);
  // Names that mean LocalSystem without being looked up.
  if (lstrcmpiA(name, "LocalSystem") == 0 || lstrcmpiA(name, "SYSTEM") == 0) return false;
  bool systemDomain = lstrcmpiA(domain, "NT AUTHORITY") == 0 || lstrcmpiA(domain, "BUILTIN") == 0;

  BYTE sid[1024];
  DWORD sidSize = sizeof sid;
  char sidDomain[4096];
  DWORD sidDomainSize = sizeof sidDomain;
  SID_NAME_USE use;
  const char *lookup = (domainLength == 1 && domain[0] == '.') ? name : account;
  bool known = LookupAccountNameA(nullptr, lookup, sid, &sidSize, sidDomain, &sidDomainSize, &use) != 0;
  // A bare name of an account of this machine that is uid 0 resolves to
  // LocalSystem's SID in NT AUTHORITY, and is qualified so.
  if (!known && systemDomain)
    known = LookupAccountNameA(nullptr, name, sid, &sidSize, sidDomain, &sidDomainSize, &use) != 0;
  bool systemSid = known && IsSystemSid(sid);
  if (!systemDomain && !systemSid) return true;
  if (!gAllowRootLogon || !known || !IsLocalSystemSid(sid) || lstrcmpiA(domain, "BUILTIN") == 0) return false;
  wsprintfA(logonAccount, ".\\%s", name);
  return true;
}

// Adds (grant) or removes the access-allowed PROCESS_DUP_HANDLE entry of sid
// in the daemon process's DACL. False when the descriptor was not written.
bool ChangeProcessDacl(PSID sid, bool grant) {
  gDescriptorLock.Enter();
  bool written = false;
  BYTE *buffer = new (std::nothrow) BYTE[4096];
  DWORD needed = 0;
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else if (!GetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl, buffer, 4096,
                                      &needed)) {
    gLog->Error("Failed to GetKernelObjectSecurity(): %lu", GetLastError());
  } else {
    ZSecurityDescriptor descriptor(buffer);
    ZAcl acl(descriptor.Dacl());
    bool changed = grant ? acl.AddAllowed(sid, PROCESS_DUP_HANDLE)
                         : acl.RemoveAllowed(sid, PROCESS_DUP_HANDLE);
    if (changed && descriptor.IsValid() && descriptor.SetDacl(acl.List(), TRUE, FALSE) &&
        descriptor.IsValid()) {
      if (SetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl,
                                  descriptor.Descriptor())) {
        written = true;
      } else {
        gLog->Error("Failed to SetKernelObjectSecurity(): %lu", GetLastError());
      }
    }
  }
  delete[] buffer;
  gDescriptorLock.Leave();
  return written;
}

// The SID of the temporary service itself, NT SERVICE\<name>, as a heap
// copy, or null. Only the service's own process carries it once its SID type
// is set: no other process of the account can use the grant.
PSID LookupServiceSid(const char *serviceName) {
  char name[128];
  wsprintfA(name, "NT SERVICE\\%s", serviceName);
  BYTE sid[1024];
  DWORD sidSize = sizeof sid;
  char domain[4096];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, name, sid, &sidSize, domain, &domainSize, &use)) return nullptr;
  DWORD length = GetLengthSid(sid);
  PSID copy = new (std::nothrow) BYTE[length];
  if (copy == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!CopySid(length, copy, sid)) {
    delete[] static_cast<BYTE *>(copy);
    return nullptr;
  }
  return copy;
}

void FreeGrantSid(LaunchGrant *grant) {
  delete[] static_cast<BYTE *>(grant->sid);
  grant->sid = nullptr;
}

// The directory part of the daemon's module path with fileName behind it,
// quoted when it holds a blank. False when the path cannot be had.
bool BesideModule(const char *fileName, char *path, DWORD size) {
  HMODULE module = GetModuleHandleA(nullptr);
  if (module == nullptr) return false;
  char modulePath[4096];
  DWORD length = GetModuleFileNameA(module, modulePath, sizeof modulePath);
  if (length == 0 || length >= sizeof modulePath) return false;
  modulePath[length] = '\0';
  char *slash = nullptr;
  for (char *p = modulePath; *p; ++p)
    if (*p == '\\') slash = p;
  if (slash == nullptr) return false;
  slash[1] = '\0';
  DWORD dirLength = static_cast<DWORD>(slash + 1 - modulePath);
  DWORD fileLength = static_cast<DWORD>(lstrlenA(fileName));
  bool blank = false;
  for (const char *p = modulePath; *p; ++p)
    if (*p == ' ') blank = true;
  for (const char *p = fileName; *p; ++p)
    if (*p == ' ') blank = true;
  DWORD total = dirLength + fileLength + (blank ? 2 : 0);
  if (total >= size || total > 4096) return false;
  DWORD at = 0;
  if (blank) path[at++] = '"';
  for (DWORD i = 0; i < dirLength; ++i) path[at++] = modulePath[i];
  for (DWORD i = 0; i < fileLength; ++i) path[at++] = fileName[i];
  if (blank) path[at++] = '"';
  path[at] = '\0';
  return true;
}

// Creates the temporary service under a name of its own: the clock tick, or
// the next free value when another launch holds that name.
SC_HANDLE CreateStarterService(SC_HANDLE manager, const char *binary, const char *account,
                               const char *password, char *name) {
  DWORD tick = GetTickCount();
  for (DWORD attempt = 0; attempt < kNameAttempts; ++attempt) {
    wsprintfA(name, kStarterName, tick + attempt);
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr,
                                       account, password);
    if (service != nullptr) return service;
    DWORD error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS && error != ERROR_DUPLICATE_SERVICE_NAME &&
        error != ERROR_SERVICE_MARKED_FOR_DELETE)
      return nullptr;
  }
  return nullptr;
}

// The watch of a started command starter: the manager's status-change
// notification, registered before the service is marked for deletion.
struct StarterWatch {
  SERVICE_NOTIFYA notify;
  bool registered;
  bool notified;
};

void CALLBACK StarterNotified(PVOID parameter) {
  PSERVICE_NOTIFYA notify = static_cast<PSERVICE_NOTIFYA>(parameter);
  static_cast<StarterWatch *>(notify->pContext)->notified = true;
}

void WatchStarter(SC_HANDLE service, StarterWatch *watch) {
  memset(watch, 0, sizeof *watch);
  watch->notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
  watch->notify.pfnNotifyCallback = StarterNotified;
  watch->notify.pContext = watch;
  watch->registered =
      NotifyServiceStatusChangeA(service, SERVICE_NOTIFY_STOPPED, &watch->notify) == ERROR_SUCCESS;
}

// Waits until the started command starter has stopped. True with its last
// status; false on time-out or when the status cannot be read. The stop is
// seen the moment the manager reports it; without a notification (or when
// the notification failed) the status is polled.
bool WaitForStarter(SC_HANDLE service, const char *account, StarterWatch *watch,
                    SERVICE_STATUS *status) {
  DWORD begin = GetTickCount();
  if (watch->registered) {
    for (DWORD waited = 0; !watch->notified && waited < LAUNCH_STARTER_WAIT_MS; waited = GetTickCount() - begin)
      SleepEx(LAUNCH_STARTER_WAIT_MS - waited, TRUE);
    if (watch->notified && watch->notify.dwNotificationStatus == ERROR_SUCCESS) {
      memcpy(status, &watch->notify.ServiceStatus, sizeof *status);
      return true;
    }
  }
  DWORD pause = 5;
  for (;;) {
    if (!QueryServiceStatus(service, status)) {
      gLog->Error("Failed to query the command starter of %s: %lu", account, GetLastError());
      return false;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) return true;
    if (GetTickCount() - begin >= LAUNCH_STARTER_WAIT_MS) {
      gLog->Error("Command starter of %s did not stop within %lu seconds", account,
                  static_cast<DWORD>(LAUNCH_STARTER_WAIT_MS / 1000));
      return false;
    }
    Sleep(pause);
    if (pause < 100) pause *= 2;
  }
}

// Settles the fate of the command's ends after the starter is done.
// takenAll: the starter reported that it took all of them over. Otherwise
// each end the daemon still holds is closed here. Either way every end is no
// longer the caller's afterwards.
void SettleCommandEnds(HANDLE *ends[3], bool takenAll) {
  for (int i = 0; i < 3; ++i) {
    HANDLE h = *ends[i];
    if (h == INVALID_HANDLE_VALUE) continue;
    DWORD flags = 0;
    // The broker closes the daemon's copy when the starter duplicates it
    // with DUPLICATE_CLOSE_SOURCE; a copy still open was never taken.
    if (!takenAll && GetHandleInformation(h, &flags)) {
      ZAssert(CloseHandle(h) != 0, "LAUNCH", __LINE__);
    }
    *ends[i] = INVALID_HANDLE_VALUE;
  }
}

}  // namespace

void WipeSecret(void *buffer, SIZE_T length) {
  volatile BYTE *p = static_cast<volatile BYTE *>(buffer);
  while (length-- > 0) *p++ = 0;
}

void AllowRootLogon(bool allowed) { gAllowRootLogon = allowed; }

namespace {

// The tick of a temporary service's name, or false for any other name.
bool StarterTick(const char *name, DWORD *tick) {
  const char *p = name;
  for (const char *q = kStarterPrefix; *q; ++p, ++q)
    if (*p != *q) return false;
  if (*p == '\0') return false;
  DWORD value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9' || value > 429496729) return false;
    value = value * 10 + static_cast<DWORD>(*p - '0');
  }
  *tick = value;
  return true;
}

// Deletes one candidate when its binary is the starter's.
void RemoveIfStarter(SC_HANDLE manager, const char *name, const char *binary) {
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
  if (service == nullptr) return;
  BYTE *config = new (std::nothrow) BYTE[8192];
  DWORD needed = 0;
  if (config != nullptr &&
      QueryServiceConfigA(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(config), 8192, &needed) &&
      lstrcmpiA(reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(config)->lpBinaryPathName, binary) == 0) {
    if (DeleteService(service))
      gLog->Info("Removed the stale command starter service %s", name);
    else if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      gLog->Error("Failed to remove the stale command starter service %s: %lu", name, GetLastError());
  }
  delete[] config;
  ZAssert(CloseServiceHandle(service) != 0, "LAUNCH", __LINE__);
}

}  // namespace

void RemoveStaleStarterServices() {
  char binary[4096 + 3];
  if (!BesideModule(kStarterFile, binary, sizeof binary)) return;
  SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    gLog->Error("Failed to look for stale command starter services: %lu", GetLastError());
    return;
  }
  const DWORD size = 65536;
  BYTE *buffer = new (std::nothrow) BYTE[size];
  DWORD resume = 0;
  bool more = buffer != nullptr;
  while (more) {
    DWORD needed = 0, count = 0;
    more = false;
    BOOL listed = EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_INACTIVE,
                                      reinterpret_cast<LPENUM_SERVICE_STATUSA>(buffer), size, &needed, &count,
                                      &resume);
    if (!listed && GetLastError() == ERROR_MORE_DATA && count > 0) more = true;
    else if (!listed) gLog->Error("Failed to look for stale command starter services: %lu", GetLastError());
    LPENUM_SERVICE_STATUSA services = reinterpret_cast<LPENUM_SERVICE_STATUSA>(buffer);
    for (DWORD i = 0; i < count; ++i) {
      DWORD tick = 0;
      if (!StarterTick(services[i].lpServiceName, &tick)) continue;
      // A launch of another daemon may be between its creation and its start.
      bool underWay = services[i].ServiceStatus.dwWin32ExitCode == ERROR_SERVICE_NEVER_STARTED &&
                      GetTickCount() - tick < kStarterLaunchMs;
      if (!underWay) RemoveIfStarter(manager, services[i].lpServiceName, binary);
    }
  }
  delete[] buffer;
  ZAssert(CloseServiceHandle(manager) != 0, "LAUNCH", __LINE__);
}

void QualifyAccountName(const char *typedName, char *account) {
  for (const char *p = typedName; *p; ++p) {
    if (*p == '\\') {
      lstrcpynA(account, typedName, LAUNCH_ACCOUNT_SIZE);
      return;
    }
  }
  BYTE sid[1024];
  DWORD sidSize = sizeof sid;
  char domain[4096];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, typedName, sid, &sidSize, domain, &domainSize, &use)) {
    domain[0] = '.';
    domain[1] = '\0';
  }
  // wsprintfA stops at 1024 characters, the size of the account buffer.
  wsprintfA(account, "%s\\%s", domain, typedName);
}

bool LaunchAsUser(const char *account, const char *password, const char *commandLine,
                  DWORD showWindow, HANDLE *input, HANDLE *output, HANDLE *error,
                  LaunchGrant *grant) {
  grant->sid = nullptr;
  grant->active = false;
  grant->logonSession = 0;

  // No session runs as LocalSystem or in the system's own domains, whatever
  // the password: refused before anything is created.
  char logonAccount[LAUNCH_ACCOUNT_SIZE];
  if (!AccountForLogon(account, logonAccount)) {
    gLog->Error("Refused the login of the system account %s", account);
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return false;
  }

  char show[16], pid[16], in[16], out[16], err[16];
  wsprintfA(show, "%lu", showWindow);
  wsprintfA(pid, "%lu", GetCurrentProcessId());
  wsprintfA(in, "%lu", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(*input)));
  wsprintfA(out, "%lu", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(*output)));
  wsprintfA(err, "%lu", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(*error)));

  char binary[4096 + 3];
  if (!BesideModule(kStarterFile, binary, sizeof binary)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }

  SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;

  char name[64];
  SC_HANDLE service = CreateStarterService(manager, binary, logonAccount, password, name);
  if (service == nullptr) {
    DWORD code = GetLastError();
    ZAssert(CloseServiceHandle(manager) != 0, "LAUNCH", __LINE__);
    SetLastError(code);
    return false;
  }

  // The right to duplicate handles out of the daemon goes to the service's
  // own SID, never to the account, whose other processes would share it.
  SERVICE_SID_INFO sidInfo;
  sidInfo.dwServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED;
  if (ChangeServiceConfig2A(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo))
    grant->sid = LookupServiceSid(name);
  if (grant->sid == nullptr || !ChangeProcessDacl(grant->sid, true)) {
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) code = ERROR_INVALID_SECURITY_DESCR;
    DeleteService(service);
    ZAssert(CloseServiceHandle(service) != 0, "LAUNCH", __LINE__);
    ZAssert(CloseServiceHandle(manager) != 0, "LAUNCH", __LINE__);
    FreeGrantSid(grant);
    SetLastError(code);
    return false;
  }
  grant->active = true;
  // Failed logins are then counted and delayed by the manager, across servers.
  StateLoginSource(service);

  LPCSTR arguments[6] = {commandLine, show, pid, in, out, err};
  bool started = StartServiceA(service, 6, arguments) != 0;
  DWORD code = started ? ERROR_SUCCESS : GetLastError();
  StarterWatch watch;
  if (started) {
    WatchStarter(service, &watch);
    // Taken while the handle still names this start; Windows has no such call.
    ULONGLONG session = 0;
    if (QueryServiceLogonSession(service, &session)) grant->logonSession = session;
  }
  bool deleted = DeleteService(service) != 0;
  if (started && !deleted) code = GetLastError();

  bool ok = started && deleted;
  if (started) {
    // Nothing reports back from the starter but its service status: watch it
    // until it has stopped, so the grant goes as soon as the starter is done
    // and a starter that never handed over cannot leave the session waiting.
    SERVICE_STATUS status;
    HANDLE *ends[3] = {input, output, error};
    if (WaitForStarter(service, account, &watch, &status)) {
      if (status.dwWin32ExitCode == ERROR_SUCCESS) {
        SettleCommandEnds(ends, true);
      } else if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        // Took the ends over, then could not start the command.
        SettleCommandEnds(ends, true);
        ok = false;
        code = status.dwServiceSpecificExitCode != 0 ? status.dwServiceSpecificExitCode
                                                     : ERROR_SERVICE_SPECIFIC_ERROR;
      } else {
        SettleCommandEnds(ends, false);
        ok = false;
        code = status.dwWin32ExitCode;
      }
    } else {
      DWORD flags = 0;
      bool handedOver = true;
      for (HANDLE *end : ends)
        if (*end != INVALID_HANDLE_VALUE && GetHandleInformation(*end, &flags))
          handedOver = false;
      SettleCommandEnds(ends, false);
      if (!handedOver) {
        ok = false;
        code = ERROR_SERVICE_REQUEST_TIMEOUT;
      }
    }
  }

  ZAssert(CloseServiceHandle(service) != 0, "LAUNCH", __LINE__);
  ZAssert(CloseServiceHandle(manager) != 0, "LAUNCH", __LINE__);

  // The starter has stopped (or is given up on): it needs the grant no more.
  ReleaseLaunchGrant(grant);
  if (!ok) {
    SetLastError(code);
    return false;
  }
  return true;
}

void ReleaseLaunchGrant(LaunchGrant *grant) {
  if (!grant->active) return;
  ChangeProcessDacl(grant->sid, false);
  grant->active = false;
  FreeGrantSid(grant);
}

void EndCommandSession(const LaunchGrant *grant) {
  if (grant->logonSession == 0) return;
  if (!EndLogonSession(grant->logonSession) && GetLastError() != ERROR_NO_SUCH_LOGON_SESSION)
    gLog->Error("Failed to end the command's logon session: %lu", GetLastError());
}
