// Line mode: the text programs wrote to the console between two pictures,
// and the console's echo of a handed-over line left out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Translator.h"

namespace {

// A picture of rows of text (padded with blanks) and the cursor.
struct Picture {
  // A row may be shorter than the console is wide: Snapshot fills it up with blanks, and copies
  // nothing beyond the column count.
  std::vector<std::string> rows;
  // Counted from 0 and given row first, so {"ab", "", ""}, 0, 2 puts the cursor on the top row
  // just behind "ab".
  SHORT cursorRow, cursorColumn;
};

// Holds the cells for as long as the object lives, so what get() returns must not be used after
// that.
class Snapshot {
 public:
  Snapshot(const Picture &p, SHORT columns) {
    s_.columns = columns;
    s_.rows = static_cast<SHORT>(p.rows.size());
    // One block, row after row, with the cell of row r and column c at r * columns + c.
    // FreeSnapshot releases it in the destructor.
    s_.cells = new CHAR_INFO[static_cast<size_t>(s_.columns) * static_cast<size_t>(s_.rows)];
    for (SHORT r = 0; r < s_.rows; ++r)
      for (SHORT c = 0; c < columns; ++c) {
        CHAR_INFO &cell = s_.cells[r * columns + c];
        // Char is a union of the wide and the narrow character. Clearing the wide one first leaves
        // no stray high byte; in the other order the character would be wiped out.
        cell.Char.UnicodeChar = 0;
        cell.Char.AsciiChar = c < static_cast<SHORT>(p.rows[r].size()) ? p.rows[r][c] : ' ';
        cell.Attributes = 7;
      }
    s_.info.dwSize = COORD{columns, s_.rows};
    // COORD takes the column (X) before the row (Y), the reverse of Picture.
    s_.info.dwCursorPosition = COORD{p.cursorColumn, p.cursorRow};
  }
  ~Snapshot() { FreeSnapshot(s_); }
  const ScreenSnapshot &get() const { return s_; }

 private:
  ScreenSnapshot s_ = {};
};

std::string Between(const Picture &before, const Picture &after, SHORT columns = 8) {
  Snapshot a(before, columns), b(after, columns);
  // Room for every row in full with its "\r\n", and one byte over: 3 rows of 8 columns give 3 * 10
  // + 1 = 31.
  std::string out(static_cast<size_t>(b.get().rows) * (columns + 2) + 1, '\0');
  // The returned length cuts off the unused rest of the buffer.
  out.resize(ConsoleTextBetween(a.get(), b.get(), CharsetAnsi, &out[0]));
  return out;
}

TEST(ConsoleText, WhatWasWrittenFromTheOldCursorToTheNew) {
  struct Case {
    const char *name;
    Picture before, after;
    std::string text;
  };
  // In "scrolled by a line" the old cursor row "abc" is found again one row higher, so the text
  // goes on behind it: "\r\n", then "def". In "back to the row's start" the row changed left of
  // the old cursor, so it is given again after "\r", but only up to the new cursor at column 2: "
  // 7". "abcdefgh" fills all 8 columns, so no line end comes before "ij".
  const std::vector<Case> cases = {
      {"nothing new", {{"ab", "", ""}, 0, 2}, {{"ab", "", ""}, 0, 2}, ""},
      {"a prompt, its blank kept", {{"", "", ""}, 0, 0}, {{"Secret: ", "", ""}, 0, 8}, "Secret: "},
      {"the line end behind the prompt", {{"Secret: ", "", ""}, 0, 8}, {{"Secret: ", "", ""}, 1, 0}, "\r\n"},
      {"lines", {{"", "", ""}, 0, 0}, {{"one", "two", ""}, 2, 0}, "one\r\ntwo\r\n"},
      {"more on the cursor's row", {{"ab", "", ""}, 0, 2}, {{"abcd", "", ""}, 0, 4}, "cd"},
      {"scrolled by a line", {{"x", "y", "abc"}, 2, 3}, {{"y", "abc", "def"}, 2, 3}, "\r\ndef"},
      {"scrolled by two", {{"x", "y", "ab"}, 2, 2}, {{"ab", "c", "d"}, 2, 1}, "\r\nc\r\nd"},
      {"a full row goes on by itself", {{"", "", ""}, 0, 0}, {{"abcdefgh", "ij", ""}, 1, 2}, "abcdefghij"},
      {"back to the row's start", {{" 50%", "", ""}, 0, 4}, {{" 75%", "", ""}, 0, 2}, "\r 7"},
      {"the row written over", {{"ab", " 50%", ""}, 1, 4}, {{"ab", " 75%", ""}, 1, 4}, "\r 75%"},
      {"a cleared console, then text", {{"x", "y", "z"}, 2, 1}, {{"hello", "", ""}, 0, 5}, "hello"},
      {"a cleared console", {{"x", "y", "z"}, 2, 1}, {{"", "", ""}, 0, 0}, ""},
      {"the cursor moved up", {{"ab", "cd", ""}, 1, 2}, {{"ab", "cd", ""}, 0, 1}, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(Between(c.before, c.after), c.text) << c.name;
  // Other dimensions: nothing to follow.
  Snapshot narrow({{"ab", ""}, 0, 2}, 8), wide({{"abc", ""}, 0, 3}, 9);
  char out[64];
  EXPECT_EQ(ConsoleTextBetween(narrow.get(), wide.get(), CharsetAnsi, out), 0u);
}

// With UTF-8 the cells are wide ones: each character once, as UTF-8, and a
// row's end found over them.
TEST(ConsoleText, Utf8CellsGiveEachCharacterOnce) {
  // The caller owns the cells of the returned snapshot and must pass it to FreeSnapshot. Unlike
  // Snapshot, this fills the wide member of Char.
  auto picture = [](std::vector<std::u16string> rows, SHORT cursorRow, SHORT cursorColumn) {
    ScreenSnapshot s = {};
    s.columns = 6;
    s.rows = static_cast<SHORT>(rows.size());
    s.cells = new CHAR_INFO[6 * rows.size()];
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < 6; ++c) {
        CHAR_INFO &cell = s.cells[r * 6 + c];
        cell.Char.UnicodeChar = c < rows[r].size() ? rows[r][c] : u' ';
        cell.Attributes = 7;
      }
    s.info.dwSize = COORD{6, s.rows};
    s.info.dwCursorPosition = COORD{cursorColumn, cursorRow};
    return s;
  };
  ScreenSnapshot before = picture({u"", u""}, 0, 0);
  // "é中:" then a line end: 中 in two cells, the halves flagged.
  ScreenSnapshot after = picture({u"\u00e9\u4e2d\u4e2d:", u"\u0416"}, 1, 1);
  // Cells 1 and 2 both hold the same character; the flags mark them as its left and right half,
  // and the expected text has it once.
  after.cells[1].Attributes |= COMMON_LVB_LEADING_BYTE;
  after.cells[2].Attributes |= COMMON_LVB_TRAILING_BYTE;
  char out[64];
  DWORD n = ConsoleTextBetween(before, after, CharsetUtf8, out);
  // Row 0 ends behind the colon in cell 3: the blanks in cells 4 and 5 are left out before the
  // line end.
  EXPECT_EQ(std::string(out, n), "\u00e9\u4e2d:\r\n\u0416");
  FreeSnapshot(before);
  FreeSnapshot(after);
}

// DropLineEcho works in place: it returns the length that is left and clears the flag once the
// echo's line end has gone by.
TEST(ConsoleText, TheEchoOfAHandedOverLineIsDroppedThroughItsLineEnd) {
  struct Case {
    std::string text;
    bool expected;
    std::string left;
    bool stillExpected;
  };
  // In "ls\r\nPassword: " the first 4 bytes go, 10 stay and the flag is cleared. A lone "l" has no
  // line end yet, so it is dropped and the flag stays set for the following text.
  const std::vector<Case> cases = {
      {"ls\r\n", true, "", false},
      {"ls\r\nPassword: ", true, "Password: ", false},
      {"l", true, "", true},  // the rest of the echo comes with the next look
      {"\r\n", true, "", false},
      {"ls\r\n", false, "ls\r\n", false},
      {"", true, "", true},
  };
  for (const Case &c : cases) {
    std::string text = c.text;
    bool expected = c.expected;
    // For the empty case &text[0] is the string's terminator and the length 0, so there is nothing
    // to read.
    DWORD length = DropLineEcho(&text[0], static_cast<DWORD>(text.size()), &expected);
    EXPECT_EQ(text.substr(0, length), c.left) << c.text;
    EXPECT_EQ(expected, c.stillExpected) << c.text;
  }
}

}  // namespace
