// The screen comparison on made-up pictures: what the terminal is sent to
// go from one console picture to the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Translator.h"

namespace {

// Grey on black, for which RenditionSequence gives the bare reset ESC[0m. Cells the builders leave
// alone hold it, so with the colour styles they need no colour sequence in an expected string.
const WORD kPlain = 0x07;

struct Cell {
  int row, column;
  char character;
  WORD attribute;
};

// A picture of columns x rows: text rows padded with blanks, then cells set.
ScreenSnapshot Picture(int columns, const std::vector<std::string> &rows, COORD cursor,
                       const std::vector<Cell> &cells = {}) {
  // The cells come from new[] and belong to the snapshot, so each test hands its pictures to
  // FreeSnapshot. Text longer than the row is cut at the last column.
  ScreenSnapshot s = {};
  s.columns = static_cast<SHORT>(columns);
  s.rows = static_cast<SHORT>(rows.size());
  s.cells = new CHAR_INFO[columns * rows.size()];
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < columns; ++c) {
      CHAR_INFO &cell = s.cells[r * columns + c];
      // new[] leaves the cells uninitialised and AsciiChar sets just one byte of the Char union.
      // Without the memset, two equal pictures could differ in the other byte.
      memset(&cell, 0, sizeof cell);
      cell.Char.AsciiChar = c < static_cast<int>(rows[r].size()) ? rows[r][c] : ' ';
      cell.Attributes = kPlain;
    }
  // The cells go in after the text and replace both character and attribute, so one can sit
  // anywhere in the picture, even past the end of its row's text.
  for (const Cell &c : cells) {
    s.cells[c.row * columns + c.column].Char.AsciiChar = c.character;
    s.cells[c.row * columns + c.column].Attributes = c.attribute;
  }
  // COORD holds the column first, while Cell holds the row first, and both count from 0. The
  // cursor {5, 1} is therefore column 5 of row 1 and goes out as ESC[2;6f.
  s.info.dwSize = {s.columns, s.rows};
  s.info.dwCursorPosition = cursor;
  return s;
}

// Attributes over a stretch of a row of a wide picture (the halves' flags kept).
struct Mark {
  // Both ends are included: from 0 to 1 covers two cells, the two halves of one wide character.
  int row, from, to;
  WORD attribute;
};

// A cell of a wide picture set as it stands.
struct RawCell {
  // The attribute replaces the half flags too, so a test can build cells that do not pair up, such
  // as a right half with no left half before it.
  int row, column;
  WCHAR unit;
  WORD attribute;
};

// A picture as ReadConsoleOutputW gives it: a wide character in two cells
// with the flags of its halves, one beyond the 16-bit plane as surrogates.
ScreenSnapshot WidePicture(int columns, const std::vector<std::u32string> &rows, COORD cursor,
                           const std::vector<Mark> &marks = {}, const std::vector<RawCell> &raw = {}) {
  // Text, marks and raw cells are laid down in that order, each over the one before. The text must
  // fit the row, a wide character counting as two columns, because nothing here cuts it as Picture
  // does.
  ScreenSnapshot s = {};
  s.columns = static_cast<SHORT>(columns);
  s.rows = static_cast<SHORT>(rows.size());
  s.cells = new CHAR_INFO[columns * rows.size()];
  for (size_t r = 0; r < rows.size(); ++r) {
    CHAR_INFO *row = s.cells + r * columns;
    for (int c = 0; c < columns; ++c) {
      memset(&row[c], 0, sizeof row[c]);
      row[c].Char.UnicodeChar = ' ';
      row[c].Attributes = kPlain;
    }
    int c = 0;
    for (char32_t ch : rows[r]) {
      if (CharacterColumns(ch) == 2) {
        // Within the 16-bit plane both cells repeat the same unit; beyond it they hold the high
        // and the low surrogate. For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D
        // and its lower ten bits 0x200 give 0xDE00.
        bool beyond = ch > 0xFFFF;
        row[c].Char.UnicodeChar = static_cast<WCHAR>(beyond ? 0xD800 + ((ch - 0x10000) >> 10) : ch);
        row[c].Attributes = kPlain | COMMON_LVB_LEADING_BYTE;
        row[c + 1].Char.UnicodeChar = static_cast<WCHAR>(beyond ? 0xDC00 + ((ch - 0x10000) & 0x3FF) : ch);
        row[c + 1].Attributes = kPlain | COMMON_LVB_TRAILING_BYTE;
        c += 2;
      } else {
        row[c++].Char.UnicodeChar = static_cast<WCHAR>(ch);
      }
    }
  }
  for (const Mark &m : marks)
    for (int c = m.from; c <= m.to; ++c) {
      WORD &a = s.cells[m.row * columns + c].Attributes;
      // Just the half flags survive from the old attribute. A left half 0x0107 marked with 0x70
      // becomes 0x0170, so the pair stays one wide character.
      a = static_cast<WORD>((a & (COMMON_LVB_LEADING_BYTE | COMMON_LVB_TRAILING_BYTE)) | m.attribute);
    }
  for (const RawCell &c : raw) {
    s.cells[c.row * columns + c.column].Char.UnicodeChar = c.unit;
    s.cells[c.row * columns + c.column].Attributes = c.attribute;
  }
  s.info.dwSize = {s.columns, s.rows};
  s.info.dwCursorPosition = cursor;
  return s;
}

// Writes are kept apart as well as joined, because the tests check the size and the boundaries of
// each write and not just the whole text.
struct Writes {
  std::vector<std::string> list;
  std::string All() const {
    std::string all;
    for (const auto &w : list) all += w;
    return all;
  }
  // Static, so that it can serve as a plain callback, with the Writes object passed through
  // context. The bytes are copied by length, so a zero byte would be kept and the sender's buffer
  // may be reused.
  static void Collect(void *context, const char *bytes, DWORD length) {
    static_cast<Writes *>(context)->list.emplace_back(bytes, length);
  }
};

struct Case {
  const char *name;
  ScreenSnapshot before, after;
  // Makes RunCases call ForgetPicture on the before picture first, so that even an identical after
  // picture is drawn in full behind ESC[2J.
  bool repaint;
  std::string expected;
  // What DrawScreenChanges must return: 100 when cells were sent, 300 when nothing or just the
  // cursor changed.
  DWORD timeout;
};

// A std::string rather than a literal, so that E + "[0m" joins text; two literals cannot be added.
const std::string E = "\x1b";
// With the second field false, the one rendition sent is reverse video around highlighted cells,
// and other attributes go out as bare characters. With true, attributes become colour sequences.
const ScreenStyle kAnsiPlain = {CharsetAnsi, false};
const ScreenStyle kUtf8Plain = {CharsetUtf8, false};
const ScreenStyle kUtf8Colors = {CharsetUtf8, true};
const ScreenStyle kAnsiColors = {CharsetAnsi, true};

// Each case, and then the same picture again, which sends nothing.
void RunCases(std::vector<Case> &cases, const ScreenStyle &style) {
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Writes writes;
    TerminalOutput out(Writes::Collect, &writes);
    if (c.repaint) ForgetPicture(c.before, out);
    // This call must also bring c.before up to c.after, since the second call below compares the
    // same two snapshots and expects no bytes. The writes are read while out still exists, so
    // everything must have reached Collect by the time this returns.
    EXPECT_EQ(DrawScreenChanges(c.before, c.after, out, style), c.timeout);
    EXPECT_EQ(writes.All(), c.expected);
    for (const auto &w : writes.list) EXPECT_LE(w.size(), 128u);
    Writes again;
    TerminalOutput out2(Writes::Collect, &again);
    // 300 here even after a case that returned 100: the return value reflects this comparison
    // alone.
    EXPECT_EQ(DrawScreenChanges(c.before, c.after, out2, style), 300u);
    EXPECT_EQ(again.All(), "");
    FreeSnapshot(c.before);
    FreeSnapshot(c.after);
  }
}

// Positions in the expected strings are row;column counted from 1. Once any cell is sent, the
// cursor's place follows at the end even if it did not move, because drawing has moved the
// terminal's own cursor.
TEST(ScreenComparison, SendsOnlyWhatChanged) {
  const std::vector<std::string> prompt = {"C:\\>", ""};
  // The two shorter rows pin down when ESC[0K, four bytes long, replaces blanks. With five cells
  // to clear, the first blank goes out and four remain, so an erase saves nothing and blanks are
  // sent. With six, five remain and the erase is shorter. The count runs to the last changed cell,
  // not to the row's end. A highlighted blank is sent as a character, since an erase would lose
  // its reverse video.
  std::vector<Case> cases = {
      {"no change", Picture(10, prompt, {4, 0}), Picture(10, prompt, {4, 0}), false, "", 300},
      {"cursor move alone", Picture(10, prompt, {4, 0}), Picture(10, prompt, {5, 1}), false, E + "[2;6f", 300},
      {"one typed character", Picture(10, prompt, {4, 0}), Picture(10, {"C:\\>d", ""}, {5, 0}), false,
       E + "[1;5fd" + E + "[1;6f", 100},
      {"row 5 shorter", Picture(12, {"abcdefghij", ""}, {0, 1}), Picture(12, {"abcde", ""}, {0, 1}), false,
       E + "[1;6f     " + E + "[2;1f", 100},
      {"row 6 shorter", Picture(12, {"abcdefghijk", ""}, {0, 1}), Picture(12, {"abcde", ""}, {0, 1}), false,
       E + "[1;6f " + E + "[0K" + E + "[2;1f", 100},
      {"change in the middle", Picture(12, {"0123456789", ""}, {0, 1}), Picture(12, {"01X    Y89", ""}, {0, 1}),
       false, E + "[1;3fX    Y" + E + "[2;1f", 100},
      {"highlighted blank at the end", Picture(10, {"ab", ""}, {0, 1}),
       Picture(10, {"ab", ""}, {0, 1}, {{0, 9, ' ', 0x70}}), false, E + "[1;10f" + E + "[7m " + E + "[0m" + E + "[2;1f",
       100},
      {"OEM characters in their ANSI form", Picture(6, {"", ""}, {0, 1}),
       Picture(6, {"", ""}, {0, 1}, {{0, 0, '\x82', kPlain}, {0, 1, '\x81', kPlain}, {0, 2, '\x9c', kPlain},
                                     {0, 3, '\x7f', kPlain}}),
       false, E + "[1;1f\xe9\xfc\xa3\x7f" + E + "[2;1f", 100},
      {"repaint", Picture(10, {"abc", ""}, {3, 0}), Picture(10, {"abc", ""}, {3, 0}), true,
       E + "[2J" + E + "[1;1fabc" + E + "[0K" + E + "[2;1f " + E + "[0K" + E + "[1;4f", 100},
      {"new buffer dimensions", Picture(10, {"abc", ""}, {3, 0}), Picture(6, {"abc", "", "x"}, {1, 2}), false,
       E + "[2J" + E + "[1;1fabc   " + E + "[2;1f " + E + "[0K" + E + "[3;1fx" + E + "[0K" + E + "[3;2f", 100},
  };
  RunCases(cases, kAnsiPlain);
}

TEST(ScreenComparison, Utf8CellsGoOutAsUtf8AndAWideCharacterOnce) {
  const std::vector<std::u32string> blank = {U"", U""};
  // A wide character is sent whole from its left column even if just its right cell differs, as
  // with the 0x0A attribute below. Cells with nothing to show still fill one column, so what
  // follows stays in place: a lone surrogate or a control character becomes U+FFFD, a right half
  // without its left a blank.
  std::vector<Case> cases = {
      {"Latin, Greek, Cyrillic, CJK, box drawing and an emoji", WidePicture(14, blank, {0, 1}),
       WidePicture(14, {U"\u00e9 \u03a9 \u0416 \u4e2d \u2500 \U0001F600", U""}, {0, 1}), false,
       E + "[1;1f\u00e9 \u03a9 \u0416 \u4e2d \u2500 \U0001F600" + E + "[2;1f", 100},
      {"a wide character for two narrow ones", WidePicture(6, {U"ab\u4e2d", U""}, {0, 1}),
       WidePicture(6, {U"abxy", U""}, {0, 1}), false, E + "[1;3fxy" + E + "[2;1f", 100},
      {"a change in the right half goes out from the left half", WidePicture(6, {U"\u4e2d", U""}, {0, 1}),
       WidePicture(6, {U"\u4e2d", U""}, {0, 1}, {}, {{0, 1, 0x4e2d, 0x0A | COMMON_LVB_TRAILING_BYTE}}), false,
       E + "[1;1f\u4e2d" + E + "[2;1f", 100},
      {"a row of wide characters gets shorter", WidePicture(10, {U"\u4e2d\u4e2d\u4e2d\u4e2d", U""}, {0, 1}),
       WidePicture(10, {U"\u4e2d", U""}, {0, 1}), false, E + "[1;3f " + E + "[0K" + E + "[2;1f", 100},
      {"what no terminal shows in a cell", WidePicture(6, blank, {0, 1}),
       WidePicture(6, blank, {0, 1}, {},
                   {{0, 0, 0xDC00, kPlain}, {0, 1, 0x01, kPlain}, {0, 2, 'x', kPlain | COMMON_LVB_TRAILING_BYTE},
                    {0, 3, 0xD83D, kPlain}}),
       false, E + "[1;1f\ufffd\ufffd \ufffd" + E + "[2;1f", 100},
      {"a highlighted wide character in reverse video", WidePicture(6, blank, {0, 1}),
       WidePicture(6, {U"\u4e2d", U""}, {0, 1}, {{0, 0, 1, 0x70}}), false,
       E + "[1;1f" + E + "[7m\u4e2d" + E + "[0m" + E + "[2;1f", 100},
  };
  RunCases(cases, kUtf8Plain);
}

TEST(ScreenComparison, ColoursGoOutAsRunsOfOneRendition) {
  const std::vector<std::u32string> blank = {U"", U""};
  // A rendition stays in force across cells and cursor moves until the next one replaces it, and
  // is reset before the final cursor move. Terminals may erase with the current background, so
  // ESC[0K is allowed under a coloured foreground (0x04), needs ESC[0m first after a coloured
  // background (0x47), and is not used where the blanks themselves are coloured (0x17).
  std::vector<Case> cases = {
      {"a rendition where it changes, back to normal at the end", WidePicture(8, blank, {0, 1}),
       WidePicture(8, {U"abcd", U"ef"}, {0, 1}, {{0, 0, 1, 0x0C}, {0, 3, 3, 0x17}, {1, 0, 1, 0x0C}}), false,
       E + "[1;1f" + E + "[0;1;31mab" + E + "[0mc" + E + "[0;44md" + E + "[2;1f" + E + "[0;1;31mef" + E + "[0m" +
           E + "[2;1f",
       100},
      {"underline, reverse, bright background", WidePicture(8, blank, {0, 1}),
       WidePicture(8, {U"uvw", U""}, {0, 1}, {{0, 0, 0, 0x07 | COMMON_LVB_UNDERSCORE}, {0, 1, 1, 0x70}, {0, 2, 2, 0xE0}}),
       false, E + "[1;1f" + E + "[0;4mu" + E + "[0;7mv" + E + "[0;30;103mw" + E + "[0m" + E + "[2;1f", 100},
      {"no erase over a coloured background", WidePicture(12, {U"abcdefghij", U""}, {0, 1}),
       WidePicture(12, {U"ab", U""}, {0, 1}, {{0, 2, 11, 0x17}}), false,
       E + "[1;3f" + E + "[0;44m          " + E + "[0m" + E + "[2;1f", 100},
      {"an erase behind coloured text on the terminal's background", WidePicture(12, {U"abcdefghij", U""}, {0, 1}),
       WidePicture(12, {U"ab", U""}, {0, 1}, {{0, 0, 1, 0x04}}), false,
       E + "[1;1f" + E + "[0;31mab" + E + "[0K" + E + "[0m" + E + "[2;1f", 100},
      {"the background back to normal before an erase", WidePicture(12, {U"abcdefghij", U""}, {0, 1}),
       WidePicture(12, {U"ab", U""}, {0, 1}, {{0, 0, 1, 0x47}}), false,
       E + "[1;1f" + E + "[0;41mab" + E + "[0m" + E + "[0K" + E + "[2;1f", 100},
  };
  RunCases(cases, kUtf8Colors);

  // Colours with the ANSI character set: the OEM byte in its ANSI form.
  std::vector<Case> ansi = {
      {"colours with ANSI characters", Picture(4, {"", ""}, {0, 1}),
       Picture(4, {"", ""}, {0, 1}, {{0, 0, '\x82', 0x02}}), false,
       E + "[1;1f" + E + "[0;32m\xe9" + E + "[0m" + E + "[2;1f", 100},
  };
  RunCases(ansi, kAnsiColors);
}

TEST(ScreenComparison, RenditionSequences) {
  struct Row {
    WORD attribute;
    const char *sequence;
  };
  // Console colours have blue as bit 1 and red as bit 4, the reverse of the terminal's numbering,
  // so 0x01 gives 34. Each sequence starts with 0 to drop the previous rendition. Grey foreground
  // and black background are the defaults and are left out: 0x4E gives 1;33 for bright yellow and
  // 41 for red, while 0x2F gives just 1 and 42. 0x70 is sent as reverse video, and a bright
  // background uses the 100 range.
  for (const Row &r : std::vector<Row>{{0x07, "\x1b[0m"},
                                       {0x0F, "\x1b[0;1m"},
                                       {0x01, "\x1b[0;34m"},
                                       {0x09, "\x1b[0;1;34m"},
                                       {0x70, "\x1b[0;7m"},
                                       {0x2F, "\x1b[0;1;42m"},
                                       {0x4E, "\x1b[0;1;33;41m"},
                                       {0x87, "\x1b[0;100m"},
                                       {0x00, "\x1b[0;30m"},
                                       {0x07 | COMMON_LVB_UNDERSCORE, "\x1b[0;4m"}}) {
    char sequence[32];
    // The result is a length. Comparing exactly n bytes also catches a terminating zero counted by
    // mistake.
    DWORD n = RenditionSequence(r.attribute, sequence);
    EXPECT_EQ(std::string(sequence, n), r.sequence) << std::hex << r.attribute;
  }
}

// Wide characters fill writes of at most 128 bytes, never cut in two.
TEST(ScreenComparison, Utf8WritesNeverCutACharacter) {
  // Sixty characters fill the 120 columns and take 180 bytes, more than one write holds. After the
  // six bytes of ESC[1;1f, 122 bytes are left: room for 40 characters and two bytes over, so a
  // plain cut at 128 would split the 41st.
  std::u32string wide(60, U'\u4e2d');
  ScreenSnapshot before = WidePicture(120, {U""}, {0, 0});
  ScreenSnapshot after = WidePicture(120, {wide}, {0, 0});
  Writes writes;
  TerminalOutput out(Writes::Collect, &writes);
  DrawScreenChanges(before, after, out, kUtf8Plain);
  std::string text;
  for (int i = 0; i < 60; ++i) text += "\u4e2d";
  EXPECT_EQ(writes.All(), E + "[1;1f" + text + E + "[1;1f");
  for (const auto &w : writes.list) {
    EXPECT_LE(w.size(), 128u);
    // UTF-8 continuation bytes have the form 10xxxxxx. If a character were cut, the next write
    // would begin with one, so checking first bytes is enough.
    EXPECT_NE(static_cast<BYTE>(w[0]) & 0xC0, 0x80) << "a write begins inside a character";
  }
  FreeSnapshot(before);
  FreeSnapshot(after);
}

TEST(ScreenComparison, ChangedRowsGoOutInWritesOfAtMost128Bytes) {
  std::vector<Cell> highlighted;
  for (int c = 0; c < 100; ++c) highlighted.push_back({0, c, 'h', 0x2F});
  ScreenSnapshot before = Picture(100, {"", "", ""}, {0, 2});
  ScreenSnapshot after = Picture(100, {"", "", "z"}, {1, 2}, highlighted);
  Writes writes;
  TerminalOutput out(Writes::Collect, &writes);
  DrawScreenChanges(before, after, out, kAnsiPlain);
  // Without colours each highlighted cell carries its own frame of nine bytes, four on either side
  // of the letter. The first row is thus 900 bytes and has to be spread over several writes.
  std::string frame = E + "[7mh" + E + "[0m";
  std::string row0;
  for (int c = 0; c < 100; ++c) row0 += frame;
  EXPECT_EQ(writes.All(), E + "[1;1f" + row0 + E + "[3;1fz" + E + "[3;2f");
  size_t total = 0;
  for (size_t i = 0; i < writes.list.size(); ++i) {
    EXPECT_LE(writes.list[i].size(), 128u) << i;
    total += writes.list[i].size();
  }
  // The total is 919 bytes: 906 for the first row, 7 for the third and 6 for the cursor. 919 / 128
  // + 2 asks for at least 9 writes.
  EXPECT_GE(writes.list.size(), total / 128 + 2) << "one write at least per changed row";
  // The final cursor move is a write of its own, although it would fit behind the short last row.
  EXPECT_EQ(writes.list.back(), E + "[3;2f");
  FreeSnapshot(before);
  FreeSnapshot(after);
}

TEST(ScreenComparison, HighlightIsTheGreenRedGreenOrWhiteBackground) {
  struct Row {
    WORD attribute;
    bool highlighted;
  };
  // The background alone decides: 0xF7 counts and 0x07 does not, with the same foreground. Its
  // brightness bit changes nothing, as 0xA0 counts like 0x2F and 0x80 by itself does not.
  for (Row r : std::vector<Row>{{0x70, true}, {0x2F, true}, {0x60, true}, {0xA0, true}, {0xF7, true},
                                {0x1F, false}, {0x4F, false}, {0x07, false}, {0x80, false}, {0x50, false}}) {
    EXPECT_EQ(IsHighlighted(r.attribute), r.highlighted) << std::hex << r.attribute;
  }
}

TEST(ScreenComparison, ColoursForTheFamiliesThatShowThem) {
  // Case is ignored, and a family name may be followed by a suffix set off by a dash or a dot. A
  // bare prefix is not enough: xtermx and ansiterm are refused below, though xterms is accepted.
  for (const char *type : {"xterm", "XTERM", "xterm-256color", "xterms", "screen", "screen-256color", "screen.xterm-256color",
                           "tmux-256color", "linux", "rxvt-unicode", "putty", "ansi"})
    EXPECT_TRUE(TerminalHasColors(type)) << type;
  for (const char *type : {"vt100", "vt220", "dumb", "unknown", "", "xtermx", "lin", "ansiterm"})
    EXPECT_FALSE(TerminalHasColors(type)) << type;
}

TEST(LineModeOutput, LineFeedsGetTheirCarriageReturn) {
  struct Row {
    std::string in, out;
  };
  for (const Row &r : std::vector<Row>{{"a\nb", "a\r\nb"},
                                       {"a\r\nb", "a\r\nb"},
                                       {"\n", "\r\n"},
                                       {"\n\n", "\r\n\r\n"},
                                       {"\r", "\r"},
                                       {"x\r\r\n", "x\r\r\n"}}) {
    // The output can be twice as long as the input, as two line feeds become four bytes. A line
    // feed that already follows a carriage return gets no second one.
    BYTE out[64];
    DWORD n = AddCarriageReturns(reinterpret_cast<const BYTE *>(r.in.data()), static_cast<DWORD>(r.in.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), r.out);
  }
  // Only the bytes above 0x7F change code page.
  const BYTE oem[] = {'a', 0x7F, 0x82, 0x9C, 0x0A};
  // The conversion is byte for byte, so the output has the input's size. 0x82 becomes 0xE9 and
  // 0x9C becomes 0xA3, while 0x7F and the line feed stay.
  BYTE ansi[sizeof oem];
  ASSERT_TRUE(OemToAnsiHigh(oem, sizeof oem, ansi));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ansi), sizeof ansi), std::string("a\x7f\xe9\xa3\n"));
}

// A keystroke never waits for a screen cycle, and wakes the next cycle at
// once whether or not a cycle held the lock when it came.
TEST(ScreenWake, AKeystrokeStartsTheNextCycleAtOnceAndNeverWaitsForOne) {
  using namespace std::chrono_literals;
  for (bool duringCycle : {false, true}) {
    SCOPED_TRACE(duringCycle ? "during a cycle" : "between cycles");
    gState.pollTimeout = 600000;  // at rest the cycle would wait ten minutes
    std::atomic<bool> holding{false}, release{false};
    std::thread cycle;
    if (duringCycle) {
      cycle = std::thread([&] {
        // Takes the lock by hand instead of through BeginScreenCycle, which would wait for a wake
        // or the long timeout. EndScreenCycle then ends the cycle on the same thread, as a
        // critical section must be left by its owner.
        EnterCriticalSection(gScreenLock);
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
        EndScreenCycle();
      });
      while (!holding) std::this_thread::sleep_for(1ms);
    }
    // Run on another thread so that a WakeScreen that blocks shows up as a timeout here and does
    // not hang the test.
    auto woke = std::async(std::launch::async, WakeScreen);
    // EXPECT and not ASSERT: the test must go on to set release and join, since destroying a
    // joinable std::thread terminates the program.
    EXPECT_EQ(woke.wait_for(10s), std::future_status::ready) << "the keystroke waited for the cycle";
    release = true;
    if (cycle.joinable()) cycle.join();
    woke.wait();
    // Begin and End run in one task because the thread that enters the lock has to leave it.
    auto next = std::async(std::launch::async, [] {
      bool byKeystroke = BeginScreenCycle();
      EndScreenCycle();
      return byKeystroke;
    });
    // Ten seconds is far below the ten-minute poll, so being ready in time means the wake was
    // remembered. ASSERT keeps get() from being reached on failure, but the destructor of a
    // std::async future still waits for its task.
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the keystroke did not start a cycle";
    EXPECT_TRUE(next.get()) << "the cycle does not know a keystroke started it";
  }
}

}  // namespace
