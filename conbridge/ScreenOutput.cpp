// The output threads: the console screen sent as ANSI sequences (advanced
// mode), and the interpreter's output relayed with code page and line end
// conversion (line mode).
#include <string.h>

#include "Translator.h"

namespace {

void WriteScreenBytes(void *, const char *bytes, DWORD length) {
  if (!WriteSession(bytes, length)) {
    DWORD error = GetLastError();
    // The session output closes when the interpreter has ended.
    if (error != ERROR_INVALID_HANDLE) gLog->Error("Error writing output characters: %lu", error);
  }
}

}  // namespace

void ReadSnapshot(ScreenSnapshot &snapshot) {
  ZAssert(GetConsoleScreenBufferInfo(gState.consoleOutput, &snapshot.info) != FALSE, TRANSLATOR_MODULE, __LINE__);
  COORD size = snapshot.info.dwSize;
  if (snapshot.columns != size.X || snapshot.rows != size.Y || snapshot.cells == nullptr) {
    delete[] snapshot.cells;
    snapshot.cells = new CHAR_INFO[static_cast<size_t>(size.X) * static_cast<size_t>(size.Y)];
  }
  snapshot.columns = size.X;
  snapshot.rows = size.Y;
  COORD origin = {0, 0};
  SMALL_RECT region = {0, 0, static_cast<SHORT>(size.X - 1), static_cast<SHORT>(size.Y - 1)};
  BOOL read = gSettings.charset == CharsetUtf8
                  ? ReadConsoleOutputW(gState.consoleOutput, snapshot.cells, size, origin, &region)
                  : ReadConsoleOutputA(gState.consoleOutput, snapshot.cells, size, origin, &region);
  ZAssert(read != FALSE, TRANSLATOR_MODULE, __LINE__);
}

bool WriteSession(const void *bytes, DWORD length) {
  DWORD written = 0;
  return WriteFile(gState.sessionOutput, bytes, length, &written, NULL) != FALSE;
}

bool BeginScreenCycle() {
  // Keystrokes during the last cycle start this one at once.
  if (!gState.keyDuringCycle.load()) gScreenEvent->WaitFor(gState.pollTimeout.load());
  EnterCriticalSection(gScreenLock);
  if (gState.keyDuringCycle.exchange(false)) gState.pollTimeout = 0;
  return gState.pollTimeout.load() == 0;
}

void EndScreenCycle() {
  gScreenEvent->Reset();
  LeaveCriticalSection(gScreenLock);
}

// Owns the picture the terminal shows; each cycle reads the console and
// sends the difference.
void ScreenThread(void *) {
  ScreenSnapshot shown = {};
  ScreenSnapshot now = {};
  TerminalOutput out(WriteScreenBytes, nullptr);
  const ScreenStyle style = {gSettings.charset, gState.colors};
  for (;;) {
    if (BeginScreenCycle()) Sleep(30);  // a keystroke: let its echo arrive
    gState.pollTimeout = 300;
    if (gState.repaintRequest.exchange(false)) ForgetPicture(shown, out);
    ReadSnapshot(now);
    gState.pollTimeout = DrawScreenChanges(shown, now, out, style);
    EndScreenCycle();
  }
}

void OutputRelayThread(void *) {
  BYTE raw[32], converted[32], translated[64];
  for (;;) {
    gOutputEvent->Wait();
    DWORD n = 0;
    if (!ReadFile(gState.translateRead, raw, sizeof raw, &n, NULL)) {
      DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_INVALID_HANDLE)
        gLog->Error("Read of output translation pipe failed: %lu", error);
      return;
    }
    if (n == 0) continue;
    // What programs wrote to the console meanwhile goes first: terminal
    // text followed by output (a password read's line end, then the answer).
    RelayConsoleTextBeforeOutput();
    // With UTF-8 the interpreter's bytes pass as they are.
    if (gSettings.charset == CharsetUtf8) {
      memcpy(converted, raw, n);
    } else if (!OemToAnsiHigh(raw, n, converted)) {
      gLog->Error("Error translating output: %lu", GetLastError());
      return;
    }
    DWORD outputMode = 0, inputMode = 0;
    if (!GetConsoleMode(gState.consoleOutput, &outputMode)) {
      gLog->Error("Error getting console output mode: %lu", GetLastError());
      return;
    }
    if (!GetConsoleMode(gState.consoleInput, &inputMode)) {
      gLog->Error("Error getting console input mode: %lu", GetLastError());
      return;
    }
    const BYTE *result = converted;
    DWORD length = n;
    if ((outputMode & ENABLE_PROCESSED_OUTPUT) && (inputMode & (ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT))) {
      length = AddCarriageReturns(converted, n, translated);
      result = translated;
    }
    if (!WriteSession(result, length)) {
      gLog->Error("Writing translated output to socket: %lu", GetLastError());
      return;
    }
  }
}
