// The screen comparison: from the picture the terminal shows and the one the
// console holds now to the ANSI sequences that bring the terminal up to date.
// No console call here, so that the cases can be tried on made-up pictures.
#include <string.h>

#include "Translator.h"

namespace {

const char kClearScreen[] = "\x1b[2J";
const char kEraseToEnd[] = "\x1b[0K";
const char kReverse[] = "\x1b[7m";
const char kNormal[] = "\x1b[0m";

void Sequence(TerminalOutput &out, const char *text) {
  for (; *text; ++text) EmitCell(out, *text, 0);
}

bool SameCell(const CHAR_INFO &a, const CHAR_INFO &b) {
  return a.Char.AsciiChar == b.Char.AsciiChar && a.Attributes == b.Attributes;
}

bool BlankCell(const CHAR_INFO &c) { return c.Char.AsciiChar == ' ' && !IsHighlighted(c.Attributes); }

// Gives the snapshot an array of its new dimensions with every cell 0.
void ZeroCells(ScreenSnapshot &snapshot, SHORT columns, SHORT rows) {
  delete[] snapshot.cells;
  size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  snapshot.cells = new CHAR_INFO[count];
  memset(snapshot.cells, 0, count * sizeof(CHAR_INFO));
  snapshot.columns = columns;
  snapshot.rows = rows;
}

// Sends one row's changed stretch; false when the row has not changed.
bool DrawRow(const CHAR_INFO *before, const CHAR_INFO *now, int row, int columns, TerminalOutput &out) {
  int firstChanged = 0;
  while (firstChanged < columns && SameCell(before[firstChanged], now[firstChanged])) ++firstChanged;
  if (firstChanged == columns) return false;
  int lastChanged = columns - 1;
  while (lastChanged > firstChanged && SameCell(before[lastChanged], now[lastChanged])) --lastChanged;
  int lastVisible = columns - 1;
  while (lastVisible > firstChanged && BlankCell(now[lastVisible])) --lastVisible;

  MoveCursor(out, row, firstChanged);
  if (lastVisible + 4 < lastChanged) {
    for (int c = firstChanged; c <= lastVisible; ++c) EmitCell(out, now[c].Char.AsciiChar, now[c].Attributes);
    Sequence(out, kEraseToEnd);
  } else {
    for (int c = firstChanged; c <= lastChanged; ++c) EmitCell(out, now[c].Char.AsciiChar, now[c].Attributes);
  }
  out.Flush();
  return true;
}

bool SameCursor(const COORD &a, const COORD &b) { return a.X == b.X && a.Y == b.Y; }

}  // namespace

TerminalOutput::TerminalOutput(Writer writer, void *context) : writer_(writer), context_(context), length_(0) {}

void TerminalOutput::Append(char c) { buffer_[length_++] = c; }

void TerminalOutput::Flush() {
  if (length_ > 0) writer_(context_, buffer_, length_);
  length_ = 0;
}

void FreeSnapshot(ScreenSnapshot &snapshot) {
  delete[] snapshot.cells;
  snapshot.cells = nullptr;
  snapshot.columns = 0;
  snapshot.rows = 0;
}

bool IsHighlighted(WORD attribute) {
  WORD background = attribute & 0x70;
  return background == 0x20 || background == 0x60 || background == 0x70;
}

void EmitCell(TerminalOutput &out, char character, WORD attribute) {
  bool highlighted = IsHighlighted(attribute);
  if (out.Length() >= TerminalOutput::kSize) out.Flush();
  char shown = character;
  if (static_cast<BYTE>(character) > 0x7F) OemToCharBuffA(&character, &shown, 1);
  if (highlighted) {
    Sequence(out, kReverse);
    if (out.Length() >= TerminalOutput::kSize) out.Flush();
  }
  out.Append(shown);
  if (highlighted) Sequence(out, kNormal);
}

void MoveCursor(TerminalOutput &out, int row, int column) {
  char text[32];
  wsprintfA(text, "\x1b[%u;%uf", static_cast<unsigned>(row + 1), static_cast<unsigned>(column + 1));
  Sequence(out, text);
}

void ForgetPicture(ScreenSnapshot &previous, TerminalOutput &out) {
  size_t count = static_cast<size_t>(previous.columns) * static_cast<size_t>(previous.rows);
  if (previous.cells != nullptr) memset(previous.cells, 0, count * sizeof(CHAR_INFO));
  Sequence(out, kClearScreen);
}

DWORD DrawScreenChanges(ScreenSnapshot &previous, const ScreenSnapshot &current, TerminalOutput &out) {
  DWORD timeout = 300;
  if (previous.columns != current.columns || previous.rows != current.rows) {
    ZeroCells(previous, current.columns, current.rows);
    timeout = 100;
    Sequence(out, kClearScreen);
  }
  bool changed = false;
  for (int row = 0; row < current.rows; ++row) {
    size_t at = static_cast<size_t>(row) * static_cast<size_t>(current.columns);
    if (DrawRow(previous.cells + at, current.cells + at, row, current.columns, out)) changed = true;
  }
  const COORD &cursor = current.info.dwCursorPosition;
  if (changed) {
    timeout = 100;
    MoveCursor(out, cursor.Y, cursor.X);
  } else if (!SameCursor(cursor, previous.info.dwCursorPosition)) {
    MoveCursor(out, cursor.Y, cursor.X);
  }
  out.Flush();
  // The terminal now shows current: previous takes its cells and cursor.
  if (previous.cells != nullptr && current.cells != nullptr)
    memcpy(previous.cells, current.cells,
           static_cast<size_t>(current.columns) * static_cast<size_t>(current.rows) * sizeof(CHAR_INFO));
  previous.info = current.info;
  return timeout;
}

DWORD AddCarriageReturns(const BYTE *in, DWORD length, BYTE *out) {
  DWORD n = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out[n++] = '\r';
    out[n++] = in[i];
  }
  return n;
}

bool OemToAnsiHigh(const BYTE *in, DWORD length, BYTE *out) {
  if (!OemToCharBuffA(reinterpret_cast<const char *>(in), reinterpret_cast<char *>(out), length)) return false;
  for (DWORD i = 0; i < length; ++i)
    if (in[i] <= 0x7F) out[i] = in[i];
  return true;
}
