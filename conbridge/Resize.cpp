// Keeps the console's window and screen buffer at the size of the remote
// window, shrinking step by step while the console refuses.
#include <stdarg.h>

#include "Translator.h"

namespace {

const SHORT kDefaultColumns = 80;
const SHORT kDefaultRows = 24;

SHORT Smaller(SHORT a, SHORT b) { return a < b ? a : b; }

// The three steps of one attempt; on failure *step names the one that failed.
bool ApplyConsoleSize(COORD buffer, SHORT columns, SHORT rows, const char **step) {
  // A console window may never reach outside its buffer, so it is first cut to what fits both the
  // old and the new size; only then can the buffer change and the window grow. From an 80x300
  // buffer to 100x40 the window goes to 80x40, the buffer to 100x40, then the window to 100x40.
  // The rectangle's edges are inclusive, hence the - 1.
  SMALL_RECT first = {0, 0, static_cast<SHORT>(Smaller(buffer.X, columns) - 1),
                      static_cast<SHORT>(Smaller(buffer.Y, rows) - 1)};
  if (!SetConsoleWindowInfo(gState.consoleOutput, TRUE, &first)) {
    *step = "SetConsoleWindowInfo[#1]";
    return false;
  }
  COORD size = {columns, rows};
  if (!SetConsoleScreenBufferSize(gState.consoleOutput, size)) {
    *step = "SetConsoleScreenBufferSize";
    return false;
  }
  SMALL_RECT second = {0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
  if (!SetConsoleWindowInfo(gState.consoleOutput, TRUE, &second)) {
    *step = "SetConsoleWindowInfo[#2]";
    return false;
  }
  return true;
}

CONSOLE_SCREEN_BUFFER_INFO QueryBuffer() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  ZAssert(GetConsoleScreenBufferInfo(gState.consoleOutput, &info) != FALSE, TRANSLATOR_MODULE, __LINE__);
  return info;
}

void TellRemoteUser(const char *format, ...) {
  // wvsprintfA stores at most 1024 bytes, so the text cannot overrun this array.
  char text[1025];
  va_list args;
  va_start(args, format);
  int length = wvsprintfA(text, format, args);
  va_end(args);
  if (length > 0) WriteSession(text, static_cast<DWORD>(length));  // a failure is ignored
}

}  // namespace

namespace {

// Read as unsigned, a negative value counts as very large: -1 becomes 65535 and is cut to limit.
// Zero gives unknown, which is not checked against limit.
SHORT ClampDimension(SHORT value, DWORD limit, SHORT unknown) {
  DWORD size = static_cast<WORD>(value);
  if (size == 0) return unknown;
  return static_cast<SHORT>(size > limit ? limit : size);
}

}  // namespace

void ClampRemoteSize(SHORT *columns, SHORT *rows, DWORD maxColumns, DWORD maxRows) {
  *columns = ClampDimension(*columns, maxColumns, kDefaultColumns);
  *rows = ClampDimension(*rows, maxRows, kDefaultRows);
}

// Rows go first, down to 24, then columns down to 1: 100x26 is followed by 100x25, 100x24, 99x24.
// False means that neither can shrink further.
bool ShrinkRemoteSize(SHORT *columns, SHORT *rows) {
  if (*rows > kDefaultRows) {
    --*rows;
    return true;
  }
  if (*columns > 1) {
    --*columns;
    return true;
  }
  return false;
}

void ResizeConsole() {
  // Held through all retries and their sleeps, so that no screen cycle reads the console between
  // two steps.
  EnterCriticalSection(gScreenLock);
  SHORT columns = gState.remoteWidth, rows = gState.remoteHeight;
  ClampRemoteSize(&columns, &rows, gSettings.maxColumns, gSettings.maxRows);
  COORD accepted = {0, 0};  // the size the console last accepted: where it stood before
  bool first = true;
  for (;;) {
    CONSOLE_SCREEN_BUFFER_INFO info = QueryBuffer();
    // Taken on the first pass only, as a failed attempt may already have changed the buffer.
    if (first) accepted = info.dwSize;
    first = false;
    const char *step = "";
    if (ApplyConsoleSize(info.dwSize, columns, rows, &step)) break;
    DWORD error = GetLastError();
    if (!ShrinkRemoteSize(&columns, &rows)) {
      // Nothing smaller is left to try: back to the size it accepted last.
      const char *ignored;
      // The buffer is queried again because the failed attempt may have resized it after info was
      // read.
      ApplyConsoleSize(QueryBuffer().dwSize, accepted.X, accepted.Y, &ignored);
      columns = accepted.X;
      rows = accepted.Y;
      TellRemoteUser("\r\n%s failed: %lu [%hd,%hd]\r\nWindows NT refusing to create a remote window "
                     "that large, keeping: %hdx%hd\r\n",
                     step, error, info.dwSize.Y, info.dwSize.X, rows, columns);
      break;
    }
    TellRemoteUser("\r\n%s failed: %lu [%hd,%hd]\r\nWindows NT refusing to create a remote window "
                   "that large, trying: %hdx%hd...",
                   step, error, info.dwSize.Y, info.dwSize.X, rows, columns);
    Sleep(1000);
  }
  // The screen may have been clamped or shrunk, so the size settled on replaces the requested one.
  gState.remoteWidth = columns;
  gState.remoteHeight = rows;
  LeaveCriticalSection(gScreenLock);
}
