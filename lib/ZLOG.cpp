// The process logger, the assertion and the start-up banner.
#include "ZLOG.h"

#include <string.h>

namespace {

// wvsprintfA is given no buffer size and stops at 1024 characters, so this leaves room for its
// longest result and for the zero that Write puts behind it.
const DWORD kBufferSize = 4096;

struct LevelForm {
  const char *prefix;
  DWORD stdHandle;
  WORD eventType;
};

// Indexed by ZLog::Level, so the rows must keep the order of that enumeration. Event types have no
// fatal grade; a fatal message is recorded as an error.
const LevelForm kLevels[] = {
    {"INFORMATION: ", STD_OUTPUT_HANDLE, EVENTLOG_INFORMATION_TYPE},
    {"WARNING: ", STD_ERROR_HANDLE, EVENTLOG_WARNING_TYPE},
    {"ERROR: ", STD_ERROR_HANDLE, EVENTLOG_ERROR_TYPE},
    {"FATAL ERROR: ", STD_ERROR_HANDLE, EVENTLOG_ERROR_TYPE},
};

// Writes all of text; a failed write is dropped without notice.
void WriteAll(HANDLE handle, const char *text, DWORD length) {
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    DWORD written = 0;
    // A write that succeeds with 0 bytes also ends the loop, which would otherwise never finish.
    if (!WriteFile(handle, text, length, &written, NULL) || written == 0) return;
    text += written;
    // length is unsigned: the cap keeps it from wrapping below zero.
    length -= written < length ? written : length;
  }
}

}  // namespace

ZLog::ZLog(const char *sourceName) {
  InitializeCriticalSection(&lock_);
  // A failed registration is tolerated: the handle stays null, and Write then drops what is meant
  // for the event log.
  eventSource_ = RegisterEventSourceA(NULL, sourceName);
  buffer_ = new char[kBufferSize];
  buffer_[0] = '\0';
  size_t length = strlen(sourceName);
  sourceName_ = new char[length + 1];
  memcpy(sourceName_, sourceName, length + 1);
  eventLogMode_ = true;
}

ZLog::~ZLog() {
  if (eventSource_ != NULL) DeregisterEventSource(eventSource_);
  delete[] sourceName_;
  delete[] buffer_;
  DeleteCriticalSection(&lock_);
}

// Logging leaves the caller's last error as it was: callers log a failure and
// then return false with the failing call's code still in place.
void ZLog::Write(Level level, const char *format, va_list args) {
  DWORD savedError = GetLastError();
  const LevelForm &form = kLevels[level];
  // All threads format into the one buffer_, so the lock is held until the text is delivered. It
  // also keeps another message from getting between a prefix and its text on the console.
  EnterCriticalSection(&lock_);
  HANDLE console = NULL;
  // Only the console needs the prefix; in the event log the event type carries the level.
  if (!eventLogMode_) {
    console = GetStdHandle(form.stdHandle);
    WriteAll(console, form.prefix, (DWORD)strlen(form.prefix));
  }
  int length = wvsprintfA(buffer_, format, args);
  if (length < 0) length = 0;
  // A cut result may be counted as the whole limit although the limit holds
  // the terminating zero too: count what is stored, so no zero is written.
  if (length >= ZLOG_MAX_MESSAGE - 1) length = lstrlenA(buffer_);
  if (length > ZLOG_MAX_MESSAGE) length = ZLOG_MAX_MESSAGE;
  buffer_[length] = '\0';
  if (eventLogMode_) {
    if (eventSource_ != NULL) {
      LPCSTR strings[1] = {buffer_};
      ReportEventA(eventSource_, form.eventType, 0, ZLOG_EVENT_ID, NULL, 1, 0, strings, NULL);
    }
  } else {
    WriteAll(console, buffer_, (DWORD)length);
  }
  LeaveCriticalSection(&lock_);
  SetLastError(savedError);
}

void ZLog::Info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(LevelInfo, format, args);
  va_end(args);
}

void ZLog::Warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(LevelWarning, format, args);
  va_end(args);
}

void ZLog::Error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(LevelError, format, args);
  va_end(args);
}

void ZLog::Fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(LevelFatal, format, args);
  va_end(args);
  // Write has released the lock by now. ExitProcess does not return, which the noreturn
  // declaration relies on.
  ExitProcess(1);
}

void ZLog::SetInteractive(bool interactive) {
  // Under the lock, so a message another thread is writing ends in the mode it began in.
  EnterCriticalSection(&lock_);
  eventLogMode_ = !interactive;
  LeaveCriticalSection(&lock_);
}

// A function and not a macro: callers put calls with effects, such as CloseHandle, into the
// condition, and these run in every build.
void ZAssert(bool condition, const char *module, int line) {
  if (condition) return;
  // Read before anything else is called, so the log shows the code of the call that failed.
  DWORD error = GetLastError();
  if (gLog != NULL)
    gLog->Error("Assertion failed in file: %s at line %d, Last error= %lu\n", module, line, error);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, NULL);
}

void PrintStartupBanner(const char *productName, const char *version, const char *licensorLine,
                        const char *rightsNotice) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so it serves as the test for one; the mode
  // itself is not used.
  if (!GetConsoleMode(err, &mode)) {
    if (GetLastError() == ERROR_INVALID_HANDLE) return;  // redirected or absent: no console
    DebugBreak();
    return;
  }
  const char *parts[] = {
      productName, " version ", version, "\n",
      licensorLine, "\n",
      rightsNotice, "\n\n",
      "This program is part of the Tarvik remote access system. It gives remote\n"
      "users a command prompt under their own account and password.\n\n",
      "Diagnostics of its services and of the sessions they start are written\n"
      "to the Application event log.\n\n",
  };
  for (const char *part : parts) WriteAll(err, part, (DWORD)strlen(part));
}
