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

// Appends bytes that belong together, in a write of their own when the
// buffer has no room for all of them.
void Put(TerminalOutput &out, const char *bytes, DWORD length) {
  if (out.Length() + length > TerminalOutput::kSize) out.Flush();
  for (DWORD i = 0; i < length; ++i) out.Append(bytes[i]);
}

void Put(TerminalOutput &out, const char *text) { Put(out, text, lstrlenA(text)); }

// What of an attribute the rendition shows: colours, intensity, underline.
const WORD kRenditionBits = 0x00FF | COMMON_LVB_UNDERSCORE;
const WORD kNormalRendition = 0x07;

bool IsLeading(const CHAR_INFO &c) { return (c.Attributes & COMMON_LVB_LEADING_BYTE) != 0; }
bool IsTrailing(const CHAR_INFO &c) { return (c.Attributes & COMMON_LVB_TRAILING_BYTE) != 0; }
bool IsHighSurrogate(DWORD u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(DWORD u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool SameCell(const CHAR_INFO &a, const CHAR_INFO &b, const ScreenStyle &style) {
  if (a.Attributes != b.Attributes) return false;
  return style.charset == CharsetUtf8 ? a.Char.UnicodeChar == b.Char.UnicodeChar : a.Char.AsciiChar == b.Char.AsciiChar;
}

// A cell that an erase to the end of the row gives back: a space shown
// plainly (with colours: on the terminal's own background, not underlined).
bool BlankCell(const CHAR_INFO &c, const ScreenStyle &style) {
  bool space = style.charset == CharsetUtf8 ? c.Char.UnicodeChar == ' ' : c.Char.AsciiChar == ' ';
  if (!space) return false;
  if (style.colors) return (c.Attributes & (0x00F0 | COMMON_LVB_UNDERSCORE)) == 0;
  return !IsHighlighted(c.Attributes);
}

}  // namespace

DWORD CellText(const CHAR_INFO *row, int at, int columns, TranslatorCharset charset, char bytes[4]) {
  const CHAR_INFO &cell = row[at];
  if (charset == CharsetAnsi) {
    char character = cell.Char.AsciiChar;
    bytes[0] = character;
    if (static_cast<BYTE>(character) > 0x7F) OemToCharBuffA(&character, bytes, 1);
    return 1;
  }
  if (IsTrailing(cell) && at > 0 && IsLeading(row[at - 1])) return 0;
  DWORD character = cell.Char.UnicodeChar;
  if (IsTrailing(cell)) {
    character = ' ';  // a right half without its left one keeps its column
  } else if (IsHighSurrogate(character)) {
    // Beyond the 16-bit plane: the low surrogate is in the right half.
    DWORD low = at + 1 < columns && IsTrailing(row[at + 1]) ? row[at + 1].Char.UnicodeChar : 0;
    character = IsLeading(cell) && IsLowSurrogate(low)
                    ? 0x10000 + ((character - 0xD800) << 10) + (low - 0xDC00)
                    : kReplacementCharacter;
  } else if (IsLowSurrogate(character) || character < 0x20 || character == 0x7F) {
    character = kReplacementCharacter;  // nothing a terminal could show in the cell
  }
  return EncodeUtf8(character, bytes);
}

namespace {

// The rendition the terminal is in within one cycle.
struct Pen {
  WORD rendition;
};

void Emit(TerminalOutput &out, const CHAR_INFO *row, int at, int columns, const ScreenStyle &style, Pen &pen) {
  char bytes[4];
  DWORD length = CellText(row, at, columns, style.charset, bytes);
  if (length == 0) return;
  WORD attribute = row[at].Attributes;
  if (style.colors) {
    WORD rendition = attribute & kRenditionBits;
    if (rendition != pen.rendition) {
      char sequence[32];
      Put(out, sequence, RenditionSequence(rendition, sequence));
      pen.rendition = rendition;
    }
    Put(out, bytes, length);
  } else if (style.charset == CharsetAnsi) {
    EmitCell(out, row[at].Char.AsciiChar, attribute);
  } else if (IsHighlighted(attribute)) {
    Put(out, kReverse);
    Put(out, bytes, length);
    Put(out, kNormal);
  } else {
    Put(out, bytes, length);
  }
}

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
bool DrawRow(const CHAR_INFO *before, const CHAR_INFO *now, int row, int columns, TerminalOutput &out,
             const ScreenStyle &style, Pen &pen) {
  // Most rows of most cycles have not changed: one compare says so.
  if (memcmp(before, now, static_cast<size_t>(columns) * sizeof(CHAR_INFO)) == 0) return false;
  int firstChanged = 0;
  while (firstChanged < columns && SameCell(before[firstChanged], now[firstChanged], style)) ++firstChanged;
  if (firstChanged == columns) return false;
  int lastChanged = columns - 1;
  while (lastChanged > firstChanged && SameCell(before[lastChanged], now[lastChanged], style)) --lastChanged;
  if (style.charset == CharsetUtf8) {
    // A wide character goes out whole, from its left half.
    if (firstChanged > 0 && IsTrailing(now[firstChanged]) && IsLeading(now[firstChanged - 1])) --firstChanged;
    if (lastChanged + 1 < columns && IsLeading(now[lastChanged]) && IsTrailing(now[lastChanged + 1])) ++lastChanged;
  }
  int lastVisible = columns - 1;
  while (lastVisible > firstChanged && BlankCell(now[lastVisible], style)) --lastVisible;

  MoveCursor(out, row, firstChanged);
  if (lastVisible + 4 < lastChanged) {
    for (int c = firstChanged; c <= lastVisible; ++c) Emit(out, now, c, columns, style, pen);
    if (style.colors && (pen.rendition & (0x00F0 | COMMON_LVB_UNDERSCORE)) != 0) {
      // The erase fills with the background in effect: the terminal's own.
      Put(out, kNormal);
      pen.rendition = kNormalRendition;
    }
    Sequence(out, kEraseToEnd);
  } else {
    for (int c = firstChanged; c <= lastChanged; ++c) Emit(out, now, c, columns, style, pen);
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

DWORD RenditionSequence(WORD attribute, char out[32]) {
  // Console colour bits (blue 1, green 2, red 4) to the terminal's (red 1, green 2, blue 4).
  auto ansi = [](WORD bits) { return ((bits & 1) << 2) | (bits & 2) | ((bits & 4) >> 2); };
  WORD foreground = attribute & 0x0F, background = (attribute >> 4) & 0x0F;
  bool underline = (attribute & COMMON_LVB_UNDERSCORE) != 0;
  int n = wsprintfA(out, "\x1b[0");
  if (foreground == 0 && background == 7) {
    // The console's reverse video of the default colours.
    n += wsprintfA(out + n, ";7");
  } else {
    if (foreground & 0x08) n += wsprintfA(out + n, ";1");
    if ((foreground & 0x07) != 0x07) n += wsprintfA(out + n, ";3%d", ansi(foreground & 0x07));
    if (background != 0) n += wsprintfA(out + n, (background & 0x08) ? ";10%d" : ";4%d", ansi(background & 0x07));
  }
  if (underline) n += wsprintfA(out + n, ";4");
  n += wsprintfA(out + n, "m");
  return static_cast<DWORD>(n);
}

void ForgetPicture(ScreenSnapshot &previous, TerminalOutput &out) {
  size_t count = static_cast<size_t>(previous.columns) * static_cast<size_t>(previous.rows);
  if (previous.cells != nullptr) memset(previous.cells, 0, count * sizeof(CHAR_INFO));
  Sequence(out, kClearScreen);
}

DWORD DrawScreenChanges(ScreenSnapshot &previous, const ScreenSnapshot &current, TerminalOutput &out,
                        const ScreenStyle &style) {
  DWORD timeout = 300;
  if (previous.columns != current.columns || previous.rows != current.rows) {
    ZeroCells(previous, current.columns, current.rows);
    timeout = 100;
    Sequence(out, kClearScreen);
  }
  bool changed = false;
  Pen pen = {kNormalRendition};  // each cycle starts and ends in the normal rendition
  for (int row = 0; row < current.rows; ++row) {
    size_t at = static_cast<size_t>(row) * static_cast<size_t>(current.columns);
    if (DrawRow(previous.cells + at, current.cells + at, row, current.columns, out, style, pen)) changed = true;
  }
  if (pen.rendition != kNormalRendition) Put(out, kNormal);
  const COORD &cursor = current.info.dwCursorPosition;
  if (changed) {
    timeout = 100;
    MoveCursor(out, cursor.Y, cursor.X);
  } else if (!SameCursor(cursor, previous.info.dwCursorPosition)) {
    MoveCursor(out, cursor.Y, cursor.X);
  }
  out.Flush();
  // The terminal now shows current: previous takes its cells (when a row
  // differed: else they are the same already) and cursor.
  if (changed && previous.cells != nullptr && current.cells != nullptr)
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
