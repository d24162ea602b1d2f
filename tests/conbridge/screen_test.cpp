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

const WORD kPlain = 0x07;

struct Cell {
  int row, column;
  char character;
  WORD attribute;
};

// A picture of columns x rows: text rows padded with blanks, then cells set.
ScreenSnapshot Picture(int columns, const std::vector<std::string> &rows, COORD cursor,
                       const std::vector<Cell> &cells = {}) {
  ScreenSnapshot s = {};
  s.columns = static_cast<SHORT>(columns);
  s.rows = static_cast<SHORT>(rows.size());
  s.cells = new CHAR_INFO[columns * rows.size()];
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < columns; ++c) {
      CHAR_INFO &cell = s.cells[r * columns + c];
      memset(&cell, 0, sizeof cell);
      cell.Char.AsciiChar = c < static_cast<int>(rows[r].size()) ? rows[r][c] : ' ';
      cell.Attributes = kPlain;
    }
  for (const Cell &c : cells) {
    s.cells[c.row * columns + c.column].Char.AsciiChar = c.character;
    s.cells[c.row * columns + c.column].Attributes = c.attribute;
  }
  s.info.dwSize = {s.columns, s.rows};
  s.info.dwCursorPosition = cursor;
  return s;
}

struct Writes {
  std::vector<std::string> list;
  std::string All() const {
    std::string all;
    for (const auto &w : list) all += w;
    return all;
  }
  static void Collect(void *context, const char *bytes, DWORD length) {
    static_cast<Writes *>(context)->list.emplace_back(bytes, length);
  }
};

struct Case {
  const char *name;
  ScreenSnapshot before, after;
  bool repaint;
  std::string expected;
  DWORD timeout;
};

const std::string E = "\x1b";

TEST(ScreenComparison, SendsOnlyWhatChanged) {
  const std::vector<std::string> prompt = {"C:\\>", ""};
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
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Writes writes;
    TerminalOutput out(Writes::Collect, &writes);
    if (c.repaint) ForgetPicture(c.before, out);
    EXPECT_EQ(DrawScreenChanges(c.before, c.after, out), c.timeout);
    EXPECT_EQ(writes.All(), c.expected);
    for (const auto &w : writes.list) EXPECT_LE(w.size(), 128u);
    // The terminal now shows the new picture: the same picture again sends nothing.
    Writes again;
    TerminalOutput out2(Writes::Collect, &again);
    EXPECT_EQ(DrawScreenChanges(c.before, c.after, out2), 300u);
    EXPECT_EQ(again.All(), "");
    FreeSnapshot(c.before);
    FreeSnapshot(c.after);
  }
}

TEST(ScreenComparison, ChangedRowsGoOutInWritesOfAtMost128Bytes) {
  std::vector<Cell> highlighted;
  for (int c = 0; c < 100; ++c) highlighted.push_back({0, c, 'h', 0x2F});
  ScreenSnapshot before = Picture(100, {"", "", ""}, {0, 2});
  ScreenSnapshot after = Picture(100, {"", "", "z"}, {1, 2}, highlighted);
  Writes writes;
  TerminalOutput out(Writes::Collect, &writes);
  DrawScreenChanges(before, after, out);
  std::string frame = E + "[7mh" + E + "[0m";
  std::string row0;
  for (int c = 0; c < 100; ++c) row0 += frame;
  EXPECT_EQ(writes.All(), E + "[1;1f" + row0 + E + "[3;1fz" + E + "[3;2f");
  size_t total = 0;
  for (size_t i = 0; i < writes.list.size(); ++i) {
    EXPECT_LE(writes.list[i].size(), 128u) << i;
    total += writes.list[i].size();
  }
  EXPECT_GE(writes.list.size(), total / 128 + 2) << "one write at least per changed row";
  EXPECT_EQ(writes.list.back(), E + "[3;2f");
  FreeSnapshot(before);
  FreeSnapshot(after);
}

TEST(ScreenComparison, HighlightIsTheGreenRedGreenOrWhiteBackground) {
  struct Row {
    WORD attribute;
    bool highlighted;
  };
  for (Row r : std::vector<Row>{{0x70, true}, {0x2F, true}, {0x60, true}, {0xA0, true}, {0xF7, true},
                                {0x1F, false}, {0x4F, false}, {0x07, false}, {0x80, false}, {0x50, false}}) {
    EXPECT_EQ(IsHighlighted(r.attribute), r.highlighted) << std::hex << r.attribute;
  }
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
    BYTE out[64];
    DWORD n = AddCarriageReturns(reinterpret_cast<const BYTE *>(r.in.data()), static_cast<DWORD>(r.in.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), r.out);
  }
  // Only the bytes above 0x7F change code page.
  const BYTE oem[] = {'a', 0x7F, 0x82, 0x9C, 0x0A};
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
        EnterCriticalSection(gScreenLock);
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
        EndScreenCycle();
      });
      while (!holding) std::this_thread::sleep_for(1ms);
    }
    auto woke = std::async(std::launch::async, WakeScreen);
    EXPECT_EQ(woke.wait_for(10s), std::future_status::ready) << "the keystroke waited for the cycle";
    release = true;
    if (cycle.joinable()) cycle.join();
    woke.wait();
    auto next = std::async(std::launch::async, [] {
      bool byKeystroke = BeginScreenCycle();
      EndScreenCycle();
      return byKeystroke;
    });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the keystroke did not start a cycle";
    EXPECT_TRUE(next.get()) << "the cycle does not know a keystroke started it";
  }
}

}  // namespace
