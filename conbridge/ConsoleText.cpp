// Line mode: what programs write to the console itself (a password prompt
// on the terminal) reaches the client as text, in order with the pipe's
// output. The console is looked at now and then, and before each block of
// the pipe's output; what was written since the last look, from its cursor
// to the cursor now, goes to the client. The console's own echo of a line
// the translator handed over does not: the translator echoed it already.
#include <string.h>

#include "Translator.h"

namespace {

const DWORD kPollTime = 100;       // a look at the cursor
const DWORD kFullLookTime = 1000;  // a look at the whole console, cursor moved or not

WCHAR CharacterOf(const CHAR_INFO &cell, TranslatorCharset charset) {
  return charset == CharsetUtf8 ? cell.Char.UnicodeChar : static_cast<BYTE>(cell.Char.AsciiChar);
}

bool SameCells(const ScreenSnapshot &a, int rowA, const ScreenSnapshot &b, int rowB, int columns,
               TranslatorCharset charset) {
  const CHAR_INFO *x = a.cells + rowA * a.columns;
  const CHAR_INFO *y = b.cells + rowB * b.columns;
  for (int c = 0; c < columns; ++c)
    if (CharacterOf(x[c], charset) != CharacterOf(y[c], charset)) return false;
  return true;
}

// The row's length without its trailing blanks.
int TextLength(const ScreenSnapshot &s, int row, TranslatorCharset charset) {
  const CHAR_INFO *cells = s.cells + row * s.columns;
  int length = s.columns;
  while (length > 0 && CharacterOf(cells[length - 1], charset) == ' ') --length;
  return length;
}

bool SameRowsAbove(const ScreenSnapshot &previous, const ScreenSnapshot &current, int row, int scrolled,
                   TranslatorCharset charset) {
  for (int r = scrolled; r < row; ++r)
    if (!SameCells(previous, r, current, r - scrolled, previous.columns, charset)) return false;
  return true;
}

// How many rows the console scrolled between the pictures: the smallest
// count under which the rows above the old cursor, and its row up to it,
// stand unchanged; -1 when none does.
int ScrolledRows(const ScreenSnapshot &previous, const ScreenSnapshot &current, TranslatorCharset charset) {
  const int row = previous.info.dwCursorPosition.Y, column = previous.info.dwCursorPosition.X;
  for (int scrolled = 0; scrolled <= row; ++scrolled)
    if (SameCells(previous, row, current, row - scrolled, column, charset) &&
        SameRowsAbove(previous, current, row, scrolled, charset))
      return scrolled;
  return -1;
}

// ANSI: the OEM bytes as they stand (converted with the rest); UTF-8: each
// character once.
char *AppendCells(char *out, const ScreenSnapshot &s, int row, int from, int to, TranslatorCharset charset) {
  const CHAR_INFO *cells = s.cells + row * s.columns;
  for (int c = from; c < to; ++c) {
    if (charset == CharsetAnsi)
      *out++ = cells[c].Char.AsciiChar;
    else
      out += CellText(cells, c, s.columns, CharsetUtf8, out);
  }
  return out;
}

CRITICAL_SECTION *NewLock() {
  CRITICAL_SECTION *lock = new CRITICAL_SECTION;
  InitializeCriticalSection(lock);
  return lock;
}

CRITICAL_SECTION *gTextLock = NewLock();
ScreenSnapshot gSeen = {};  // the console as it was when last looked at
bool gSeenValid = false;
bool gEchoExpected = false;  // a handed-over line whose echo has not all been seen
DWORD gLastFullLook = 0;

}  // namespace

DWORD ConsoleTextBetween(const ScreenSnapshot &previous, const ScreenSnapshot &current, TranslatorCharset charset,
                         char *out) {
  char *start = out;
  if (previous.columns != current.columns || previous.rows != current.rows) return 0;
  const int nowRow = current.info.dwCursorPosition.Y, nowColumn = current.info.dwCursorPosition.X;
  const int oldRow = previous.info.dwCursorPosition.Y;
  int fromRow = 0, fromColumn = 0;
  int scrolled = ScrolledRows(previous, current, charset);
  if (scrolled >= 0) {
    fromRow = oldRow - scrolled;
    fromColumn = previous.info.dwCursorPosition.X;
  } else if (SameRowsAbove(previous, current, oldRow, 0, charset)) {
    fromRow = oldRow;  // the cursor's row written over from its start
    *out++ = '\r';
  }
  // else the console was cleared or more than a screen went by: what it
  // shows up to the cursor is new.
  if (nowRow < fromRow) return 0;  // the cursor went up: a program that addresses it
  if (nowRow == fromRow && nowColumn < fromColumn) {
    *out++ = '\r';  // back to the start of the row, then what stands there now
    fromColumn = 0;
  }
  for (int row = fromRow; row <= nowRow; ++row) {
    int from = row == fromRow ? fromColumn : 0;
    int to = row == nowRow ? nowColumn : TextLength(current, row, charset);
    if (to > from) out = AppendCells(out, current, row, from, to, charset);
    // A full row went on into the next by itself.
    if (row < nowRow && TextLength(current, row, charset) < current.columns) {
      *out++ = '\r';
      *out++ = '\n';
    }
  }
  return static_cast<DWORD>(out - start);
}

DWORD DropLineEcho(char *text, DWORD length, bool *expected) {
  if (!*expected) return length;
  for (DWORD i = 0; i + 1 < length; ++i)
    if (text[i] == '\r' && text[i + 1] == '\n') {
      *expected = false;
      memmove(text, text + i + 2, length - i - 2);
      return length - i - 2;
    }
  return 0;  // the echo so far, its line end still to come
}

void ExpectConsoleLineEcho() {
  EnterCriticalSection(gTextLock);
  gEchoExpected = true;
  LeaveCriticalSection(gTextLock);
}

void RelayConsoleTextBeforeOutput() {
  // A stream of output blocks costs one look per tick: within one tick of
  // the last block nothing a user could tell apart has happened.
  static DWORD lastLook = 0;
  DWORD tick = GetTickCount();
  if (tick == lastLook) return;
  lastLook = tick;
  RelayConsoleText(false);
}

void RelayConsoleText(bool wholeConsole) {
  EnterCriticalSection(gTextLock);
  DWORD tick = GetTickCount();
  CONSOLE_SCREEN_BUFFER_INFO info;
  bool look = wholeConsole || !gSeenValid;
  if (!look && GetConsoleScreenBufferInfo(gState.consoleOutput, &info))
    look = info.dwCursorPosition.X != gSeen.info.dwCursorPosition.X ||
           info.dwCursorPosition.Y != gSeen.info.dwCursorPosition.Y || info.dwSize.X != gSeen.columns ||
           info.dwSize.Y != gSeen.rows;
  if (look) {
    static ScreenSnapshot now = {};
    ReadSnapshot(now);
    gLastFullLook = tick;
    if (gSeenValid) {
      DWORD size = static_cast<DWORD>(now.rows) * (3 * static_cast<DWORD>(now.columns) + 2) + 1;
      char *text = new char[size];
      BYTE *converted = new BYTE[size];
      DWORD length =
          DropLineEcho(text, ConsoleTextBetween(gSeen, now, gSettings.charset, text), &gEchoExpected);
      // A closed session output ends the session anyway.
      if (length > 0 && gSettings.charset == CharsetUtf8)
        WriteSession(text, length);
      else if (length > 0 && OemToAnsiHigh(reinterpret_cast<const BYTE *>(text), length, converted))
        WriteSession(converted, length);
      delete[] converted;
      delete[] text;
    }
    // The picture just read becomes the one seen; the old one's cells are reused.
    ScreenSnapshot old = gSeen;
    gSeen = now;
    now = old;
    gSeenValid = true;
  }
  LeaveCriticalSection(gTextLock);
}

void ConsoleTextThread(void *) {
  for (;;) {
    Sleep(kPollTime);
    gOutputEvent->Wait();  // Ctrl-S holds this output too
    RelayConsoleText(GetTickCount() - gLastFullLook >= kFullLookTime);
  }
}
