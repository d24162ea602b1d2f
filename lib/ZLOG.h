// The process logger, the assertion and the start-up banner.
#ifndef ZLOG_H
#define ZLOG_H

#include <stdarg.h>

#include "win32.h"

// The one message identifier of the system's message table: informational
// severity, code 0x1999, text "%1\r\n".
#define ZLOG_EVENT_ID ((DWORD)0x40001999L)

// Largest message the logger delivers, in characters (the wvsprintfA limit).
#define ZLOG_MAX_MESSAGE 1024

// One per process, reached through gLog. Starts in event-log mode; the format
// and arguments follow wvsprintfA ("%lu" is a DWORD), and nothing is appended.
class ZLog {
 public:
  explicit ZLog(const char *sourceName);
  ~ZLog();
  ZLog(const ZLog &) = delete;
  ZLog &operator=(const ZLog &) = delete;

  void Info(const char *format, ...);
  void Warning(const char *format, ...);
  void Error(const char *format, ...);
  // Delivers the message, then ends the process with exit code 1 at once.
  [[noreturn]] void Fatal(const char *format, ...);

  // true: following messages go to the console; false: to the event log.
  void SetInteractive(bool interactive);

 private:
  enum Level { LevelInfo, LevelWarning, LevelError, LevelFatal };
  void Write(Level level, const char *format, va_list args);

  CRITICAL_SECTION lock_;
  char *sourceName_;
  char *buffer_;        // 4096 bytes, reused for every message under the lock
  HANDLE eventSource_;  // null when the source could not be registered
  bool eventLogMode_;
};

// The process logger; each program defines it as its first global object.
extern ZLog *gLog;

// A broken invariant: when condition is false, logs "Assertion failed in
// file: <module> at line <line>, Last error= <code>" through ZLog::Error and
// ends the process abnormally (EXCEPTION_ACCESS_VIOLATION). module is the
// capital module name ("ZTHREAD", "ZEVENT", ...) or a program's source name.
void ZAssert(bool condition, const char *module, int line);

// The maker's two lines of every banner.
#define ZBANNER_LICENSOR "Licensed by Tarvik Software, Inc."
#define ZBANNER_RIGHTS "Copyright (c) Tarvik Software, Inc. All rights reserved."

// Prints the start-up banner on standard error when that is a console;
// prints nothing when standard error is redirected or absent.
void PrintStartupBanner(const char *productName, const char *version,
                        const char *licensorLine = ZBANNER_LICENSOR,
                        const char *rightsNotice = ZBANNER_RIGHTS);

#endif
