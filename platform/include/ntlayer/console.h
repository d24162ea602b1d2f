/* console handles and modes (standard handles, GetConsoleMode; the screen comes later). */
#ifndef NTLAYER_CONSOLE_H
#define NTLAYER_CONSOLE_H

#include "ntlayer/base.h"

NT_BEGIN_DECLS

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

/* Input modes. */
#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_WINDOW_INPUT 0x0008
#define ENABLE_MOUSE_INPUT 0x0010
/* Output modes. */
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002

HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);
/* Succeeds for a handle on a terminal; any other handle fails with
 * ERROR_INVALID_HANDLE, as a redirected standard handle does on Windows. */
BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);

NT_END_DECLS

#endif
