/* The one platform header of the system.
 *
 * On Windows it is the SDK. On Linux it is the NT platform layer: the subset of
 * Win32 that the system calls, with Windows types, widths and error codes. */
#ifndef NTLAYER_WIN32_H
#define NTLAYER_WIN32_H

#ifdef _WIN32
/* Windows Sockets 2 (IPv6, getnameinfo) before windows.h, which would bring
 * in the 1.1 header otherwise. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <lmcons.h>
#include <lmaccess.h>
#include <lmapibuf.h>
#include <lmerr.h>
#include <process.h>
/* The platform layer's own calls, which Windows has not: stand-ins that say
 * so, so that the system calls them on both without conditions of its own. */
static inline BOOL SetServiceLogonSourceA(SC_HANDLE, LPCSTR, DWORD, DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
static inline BOOL QueryServiceLogonSession(SC_HANDLE, ULONGLONG *) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
static inline BOOL EndLogonSession(ULONGLONG) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
#else
#include "ntlayer/base.h"
#include "ntlayer/kernel.h"
#include "ntlayer/console.h"
#include "ntlayer/security.h"
#include "ntlayer/winsock.h"
#include "ntlayer/registry.h"
#include "ntlayer/eventlog.h"
#include "ntlayer/service.h"
#include "ntlayer/scm.h"
#include "ntlayer/netapi.h"
#endif

#endif
