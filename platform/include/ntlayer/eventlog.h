/* The event log (served by the system process). */
#ifndef NTLAYER_EVENTLOG_H
#define NTLAYER_EVENTLOG_H

#include "ntlayer/base.h"

/* Declares the calls that write to an event log: register a source by name, report events through
   the handle obtained, then deregister it. */
NT_BEGIN_DECLS

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

typedef PVOID PSID; /* as in the security calls */

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
/* wNumStrings counts the entries of lpStrings, while dwDataSize is the size of lpRawData in bytes. */
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                         PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings,
                         LPVOID lpRawData);

NT_END_DECLS

#endif
