// The console calls. Until the console host is in place they fail cleanly.
#include "kernel/handles.h"
#include "ntlayer/console.h"

using namespace ntl;

extern "C" {

BOOL WINAPI AllocConsole(void) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
BOOL WINAPI FreeConsole(void) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
UINT WINAPI GetConsoleCP(void) { return 437; }
UINT WINAPI GetConsoleOutputCP(void) { return 437; }

BOOL WINAPI SetConsoleMode(HANDLE, DWORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL WINAPI WriteConsoleInputA(HANDLE, CONST INPUT_RECORD *, DWORD, LPDWORD written) {
  if (written) *written = 0;
  return fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI FlushConsoleInputBuffer(HANDLE) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE, LPDWORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL WINAPI WriteConsoleA(HANDLE, CONST VOID *, DWORD, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  return fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI ReadConsoleOutputA(HANDLE, PCHAR_INFO, COORD, COORD, PSMALL_RECT) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE, PCONSOLE_SCREEN_BUFFER_INFO) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI SetConsoleScreenBufferSize(HANDLE, COORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
BOOL WINAPI SetConsoleWindowInfo(HANDLE, BOOL, CONST SMALL_RECT *) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
COORD WINAPI GetLargestConsoleWindowSize(HANDLE) {
  set_last_error(ERROR_CALL_NOT_IMPLEMENTED);
  return COORD{0, 0};
}
BOOL WINAPI SetConsoleCursorPosition(HANDLE, COORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
BOOL WINAPI GetConsoleCursorInfo(HANDLE, PCONSOLE_CURSOR_INFO) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

BOOL WINAPI GenerateConsoleCtrlEvent(DWORD, DWORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return fail(ERROR_CALL_NOT_IMPLEMENTED); }

}  // extern "C"
