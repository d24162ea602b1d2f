/* processes, threads, synchronisation, pipes, files, environment, paths, module paths, text and code pages. */
#ifndef NTLAYER_KERNEL_H
#define NTLAYER_KERNEL_H

#include <stdarg.h>

#include "ntlayer/base.h"

/* Declares the process-level interface in Windows style: handles and waits, pipes and files,
   processes and threads, locks, environment, memory and narrow text. Most objects are reached
   through a HANDLE, which the creating call hands out and CloseHandle gives up; waits take such
   handles too. Failures are reported by a return value whose form varies from call to call, with
   the detail in GetLastError. Critical sections stand apart: the caller owns their storage and
   must initialise them before use and delete them afterwards. */
NT_BEGIN_DECLS

#ifndef WINAPIV
#define WINAPIV
#endif
#ifndef DECLSPEC_NORETURN
#define DECLSPEC_NORETURN __attribute__((noreturn))
#endif

typedef HANDLE HGLOBAL;
/* A plain int, separate from HANDLE, used by _lopen and _lclose. Its failure value is HFILE_ERROR,
   not a null handle. */
typedef int HFILE;
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

/* Process access rights. */
#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_SET_SESSIONID 0x0004
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_QUOTA 0x0100
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
/* 0x0FFF is the OR of the twelve process rights above, 0x0001 through 0x0800. A new right beyond
   those bits would have to widen this mask as well. */
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0FFF)

/* Thread and event access rights. */
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_SET_INFORMATION 0x0020
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x03FF)
#define EVENT_MODIFY_STATE 0x0002
/* The low bits 0x0003 include EVENT_MODIFY_STATE (0x0002), which SetEvent and ResetEvent need;
   SYNCHRONIZE is the right to wait. */
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003)

/* Handle duplication and handle flags. */
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
/* These two bits serve as both mask and value in SetHandleInformation, and as the result of
   GetHandleInformation. */
#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

/* Waits. */
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
/* Base for a wait on several handles: the index of the abandoned object is added to it, so 0x82
   means index 2. In the same way WAIT_OBJECT_0 + 2 reports that index 2 was signalled. */
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_TIMEOUT ((DWORD)0x00000102L)
/* All bits set, so it must be compared as a DWORD. Check for it before treating a result as an
   index from WAIT_OBJECT_0. */
#define WAIT_FAILED ((DWORD)0xFFFFFFFFL)

/* Process creation flags. */
#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define REALTIME_PRIORITY_CLASS 0x00000100
#define CREATE_NEW_PROCESS_GROUP 0x00000200
/* Says that lpEnvironment holds wide characters; without it the block is read as narrow text. */
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NO_WINDOW 0x08000000

/* Start-up information flags and show-window values. */
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESIZE 0x00000002
#define STARTF_USEPOSITION 0x00000004
#define STARTF_USECOUNTCHARS 0x00000008
#define STARTF_USEFILLATTRIBUTE 0x00000010
#define STARTF_FORCEONFEEDBACK 0x00000040
#define STARTF_FORCEOFFFEEDBACK 0x00000080
/* Makes hStdInput, hStdOutput and hStdError count. The handles must also be inheritable and
   bInheritHandles TRUE for the child to use them. */
#define STARTF_USESTDHANDLES 0x00000100
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

/* Error modes. */
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004
#define SEM_NOOPENFILEERRORBOX 0x8000

/* Files. */
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
/* Also a possible low half of a real size of 4 GB or more, so a caller that asks for the high half
   must check GetLastError before treating it as failure. */
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define HFILE_ERROR ((HFILE)-1)
#define OF_READ 0x00000000
#define OF_WRITE 0x00000001
#define OF_READWRITE 0x00000002
#define OF_SHARE_COMPAT 0x00000000
#define OF_SHARE_EXCLUSIVE 0x00000010
#define OF_SHARE_DENY_WRITE 0x00000020
/* The share modes are values of one field, not independent flags: 0x30 contains the bits of both
   0x10 and 0x20. Compare the field after masking with 0x70. OF_READWRITE | OF_SHARE_DENY_WRITE is
   0x22, and its masked share mode is 0x20. */
#define OF_SHARE_DENY_READ 0x00000030
#define OF_SHARE_DENY_NONE 0x00000040

/* Memory. */
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
/* Equals 0x0040, because LMEM_FIXED is zero. Fixed memory therefore can't be detected by testing a
   bit, only by the absence of LMEM_MOVEABLE. */
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* Names and code pages. */
#define MAX_COMPUTERNAME_LENGTH 15
#define CP_ACP 0
#define CP_OEMCP 1

/* Filled by CreateProcessA on success. The caller then owns both handles and must close each of
   them; closing them doesn't end the process. The ids are plain numbers and need no release. */
typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _STARTUPINFOA {
  /* Size of this structure in bytes, to be set by the caller before CreateProcessA. Zero the rest
     first, so that unused members and flags have no stray values. */
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  /* The STARTF_* bits select which other members are used. For example, wShowWindow counts only
     with STARTF_USESHOWWINDOW. */
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

/* A critical section is a plain structure the caller embeds; its storage
 * holds the layer's recursive lock and is opaque to the system. */
typedef struct _CRITICAL_SECTION {
  /* The union reserves 64 bytes and takes the alignment of the stricter of long long and a
     pointer, so the lock stored inside must fit both limits. Changing the size changes the layout
     of every structure that embeds one. An initialised section must not be copied or moved. */
  union {
    unsigned char bytes[64];
    long long align_ll;
    void *align_p;
  } opaque_;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

/* Handles. */
BOOL WINAPI CloseHandle(HANDLE hObject);
/* The new handle belongs to the target process. DUPLICATE_SAME_ACCESS makes dwDesiredAccess
   ignored, and DUPLICATE_CLOSE_SOURCE closes the source handle, so it must not be used or closed
   again. */
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                            DWORD dwOptions);
BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);
/* Only bits set in dwMask change, each to its value in dwFlags. A mask of HANDLE_FLAG_INHERIT with
   flags 0 stops inheritance and leaves the close protection alone. */
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);

/* Last error. */
DWORD WINAPI GetLastError(void);
VOID WINAPI SetLastError(DWORD dwErrCode);

/* Pipes and files. */
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                       DWORD nSize);
/* May return fewer bytes than asked for, so use the returned count. On a file, success with a
   count of 0 is the end; on a pipe, a closed write end shows as failure with ERROR_BROKEN_PIPE. */
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPVOID lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped);
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
/* The distance is signed and measured from the FILE_* origin, so -16 with FILE_END goes to 16
   bytes before the end. With a high half supplied, both halves form one 64-bit distance. */
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
HFILE WINAPI _lopen(LPCSTR lpPathName, int iReadWrite);
HFILE WINAPI _lclose(HFILE hFile);

/* Processes. */
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetCurrentProcessId(void);
/* Gives STILL_ACTIVE (259) while the process runs. A process can also exit with 259, so wait on
   the handle when the difference matters. */
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
DECLSPEC_NORETURN VOID WINAPI ExitProcess(UINT uExitCode);
UINT WINAPI SetErrorMode(UINT uMode);
LPSTR WINAPI GetCommandLineA(void);
VOID WINAPI RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                           CONST ULONG_PTR *lpArguments);
VOID WINAPI DebugBreak(void);

/* Threads. */
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetCurrentThreadId(void);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DECLSPEC_NORETURN VOID WINAPI ExitThread(DWORD dwExitCode);
/* Unlike CreateThread, it takes a routine without a result and reports failure as -1. The thread's
   handle is closed when the thread ends, so the caller must not close it. */
uintptr_t _beginthread(void (*start_address)(void *), unsigned stack_size, void *arglist);
DECLSPEC_NORETURN void _endthread(void);
VOID WINAPI Sleep(DWORD dwMilliseconds);
/* With bAlertable, routines queued to the thread (the callbacks of
 * NotifyServiceStatusChangeA) run inside the wait, which then returns
 * WAIT_IO_COMPLETION; otherwise 0 when the time has passed. */
#define WAIT_IO_COMPLETION 0x000000C0L
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
DWORD WINAPI GetTickCount(void);

/* Synchronisation. */
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
/* Matters for manual-reset events, which stay signalled until this call. An auto-reset event
   clears itself when it releases one waiting thread. */
BOOL WINAPI ResetEvent(HANDLE hEvent);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
/* With bWaitAll FALSE the result gives the lowest signalled index, so busy handles early in the
   array can hold back later ones. */
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, CONST HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/* Returns FALSE at once if another thread holds the lock. A thread that already holds it succeeds
   again and owes one more LeaveCriticalSection. */
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Environment, directories, modules, names. */
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
LPSTR WINAPI GetEnvironmentStringsA(void);
/* Takes the block from GetEnvironmentStringsA, which is a run of zero-terminated strings ended by
   an empty one. Keep the original pointer, because walking the block moves away from the address
   to free. */
BOOL WINAPI FreeEnvironmentStringsA(LPSTR penv);
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
/* nSize goes in as the buffer size and comes back as the length without the terminating zero.
   MAX_COMPUTERNAME_LENGTH + 1, or 16 bytes, is enough. */
BOOL WINAPI GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

/* Memory. */
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
/* Returns NULL on success and the handle itself on failure, the reverse of the usual test. */
HLOCAL WINAPI LocalFree(HLOCAL hMem);
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);

/* Text: wsprintf formats (l is 32 bits, h 16 bits; the output fills at most
 * 1024 bytes: 1023 characters and the terminating zero), narrow string
 * helpers and the code pages. */
int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
int WINAPI wvsprintfA(LPSTR lpOutput, LPCSTR lpFmt, va_list arglist);
int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
int WINAPI lstrlenA(LPCSTR lpString);
LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
/* iMaxLength counts the terminating zero: with 4, "abcdef" becomes "abc". */
LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2);
/* Converts exactly cchDstLength characters and doesn't stop at a zero, so the terminator is copied
   only if the count includes it. */
BOOL WINAPI CharToOemBuffA(LPCSTR lpszSrc, LPSTR lpszDst, DWORD cchDstLength);
BOOL WINAPI OemToCharBuffA(LPCSTR lpszSrc, LPSTR lpszDst, DWORD cchDstLength);
BOOL WINAPI CharToOemA(LPCSTR lpszSrc, LPSTR lpszDst);
BOOL WINAPI OemToCharA(LPCSTR lpszSrc, LPSTR lpszDst);
/* CP_ACP and CP_OEMCP only (single-byte code pages: one character a byte);
 * no flags. A length of -1 takes the string with its terminating zero. */
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
UINT WINAPI GetACP(void);
UINT WINAPI GetOEMCP(void);

/* These names are replaced wherever they appear as whole tokens after this header, including
   members or variables of the same name. */
#define wsprintf wsprintfA
#define wvsprintf wvsprintfA
#define lstrcmp lstrcmpA
#define lstrcmpi lstrcmpiA
#define lstrlen lstrlenA
#define lstrcpy lstrcpyA
#define lstrcpyn lstrcpynA
#define lstrcat lstrcatA

NT_END_DECLS

#endif
