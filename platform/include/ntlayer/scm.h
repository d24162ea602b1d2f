/* The Service Control Manager's client calls (served by the system process). */
#ifndef NTLAYER_SCM_H
#define NTLAYER_SCM_H

#include "ntlayer/base.h"
#include "ntlayer/service.h"

NT_BEGIN_DECLS

typedef struct SC_HANDLE__ *SC_HANDLE;
typedef SC_HANDLE *LPSC_HANDLE;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

/* Access rights, start types and error controls are in ntlayer/service.h. */

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                LPCSTR lpServiceStartName, LPCSTR lpPassword);
SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
BOOL WINAPI DeleteService(SC_HANDLE hService);
BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR *lpServiceArgVectors);
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
/* The status with the process id (0 unless the service runs); a buffer
 * shorter than SERVICE_STATUS_PROCESS gives ERROR_INSUFFICIENT_BUFFER with
 * the size needed, another level ERROR_INVALID_LEVEL. */
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded);
/* Closing a handle cancels a notification pending on it. */
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

/* Enumeration and configuration of the entries. */
#define SERVICE_ACTIVE 0x00000001
#define SERVICE_INACTIVE 0x00000002
#define SERVICE_STATE_ALL 0x00000003

typedef struct _ENUM_SERVICE_STATUSA {
  LPSTR lpServiceName;
  LPSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSA, *LPENUM_SERVICE_STATUSA;

typedef struct _QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
} QUERY_SERVICE_CONFIGA, *LPQUERY_SERVICE_CONFIGA;

BOOL WINAPI EnumServicesStatusA(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                                LPENUM_SERVICE_STATUSA lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                                LPDWORD lpServicesReturned, LPDWORD lpResumeHandle);
BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded);

/* Optional configuration: only the service SID type is kept. */
#define SERVICE_CONFIG_SERVICE_SID_INFO 5
#define SERVICE_SID_TYPE_NONE 0x00000000
#define SERVICE_SID_TYPE_UNRESTRICTED 0x00000001
#define SERVICE_SID_TYPE_RESTRICTED 0x00000003

typedef struct _SERVICE_SID_INFO {
  DWORD dwServiceSidType;
} SERVICE_SID_INFO, *LPSERVICE_SID_INFO;

BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);

/* The layer's own (Windows has no such call; win32.h gives the system a
 * stand-in there that fails with ERROR_CALL_NOT_IMPLEMENTED): names the
 * remote address that the next start of the service logs on for, with the
 * caller's limits on failed logins (failures answered at once, and the
 * longest delay in seconds). The manager then counts that logon's failures
 * per account and per address for every caller, delays them, and refuses a
 * logon without checking its password while its account or address is in
 * its delay. Only LocalSystem may name an address (ERROR_ACCESS_DENIED);
 * the handle needs SERVICE_START. Taken by the next start. */
BOOL WINAPI SetServiceLogonSourceA(SC_HANDLE hService, LPCSTR lpAddress, DWORD dwFailuresBeforeDelay,
                                   DWORD dwMaxFailureDelay);

/* The layer's own (stand-ins on Windows as above): the logon session of an
 * account's logon holds every process started under it, including those that
 * left their process group or session. QueryServiceLogonSession gives the
 * logon session of the service's last start, also after its process has
 * ended (as long as the caller's handle is open); ERROR_NO_SUCH_LOGON_SESSION
 * when that start had none (LocalSystem, a failed start, never started); the
 * handle needs SERVICE_QUERY_STATUS. EndLogonSession ends a logon session at
 * once: every process in it is killed and the session is closed;
 * ERROR_NO_SUCH_LOGON_SESSION when it has already ended or never existed.
 * Both are LocalSystem's only (ERROR_ACCESS_DENIED): a session's id is not
 * a capability, so its randomness is no defence that matters. */
BOOL WINAPI QueryServiceLogonSession(SC_HANDLE hService, ULONGLONG *pLogonSession);
BOOL WINAPI EndLogonSession(ULONGLONG LogonSession);

/* Status-change notification: the callback runs on the calling thread, at its
 * next alertable wait (SleepEx), once the service is in one of the states of
 * the mask (at once when it already is). Only the state bits below; the
 * creation and deletion bits give ERROR_NOT_SUPPORTED. */
#define SERVICE_NOTIFY_STATUS_CHANGE 2
#define SERVICE_NOTIFY_STOPPED 0x00000001
#define SERVICE_NOTIFY_START_PENDING 0x00000002
#define SERVICE_NOTIFY_STOP_PENDING 0x00000004
#define SERVICE_NOTIFY_RUNNING 0x00000008
#define SERVICE_NOTIFY_CONTINUE_PENDING 0x00000010
#define SERVICE_NOTIFY_PAUSE_PENDING 0x00000020
#define SERVICE_NOTIFY_PAUSED 0x00000040

typedef VOID(CALLBACK *PFN_SC_NOTIFY_CALLBACK)(PVOID pParameter);

typedef struct _SERVICE_NOTIFY_2A {
  DWORD dwVersion;
  PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
  PVOID pContext;
  DWORD dwNotificationStatus;
  SERVICE_STATUS_PROCESS ServiceStatus;
  DWORD dwNotificationTriggered;
  LPSTR pszServiceNames;
} SERVICE_NOTIFY_2A, *PSERVICE_NOTIFY_2A;
typedef SERVICE_NOTIFY_2A SERVICE_NOTIFYA, *PSERVICE_NOTIFYA;

DWORD WINAPI NotifyServiceStatusChangeA(SC_HANDLE hService, DWORD dwNotifyMask, PSERVICE_NOTIFYA pNotifyBuffer);

NT_END_DECLS

#endif
