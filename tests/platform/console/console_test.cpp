// The console: the screen buffer read back in code page 437 with attributes,
// the buffer and window calls with their refusals, key events reaching an
// attached program as the bytes of a terminal, Ctrl-C, and the end of the
// host hanging up every program of its sessions.
#include "win32.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"
#include "win32child.h"

namespace {

// Every test process hosts its own console; its largest window is lowered.
[[maybe_unused]] const bool kLargest = (setenv("NTLAYER_CONSOLE_LARGEST", "100x50", 1), true);

std::string Child() { return testsupport::TestDir() + "/console_child"; }

HANDLE OpenConsole(const char *name) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
  return h;
}

// Tests in one process share its console: each starts from a new console's state.
void ResetConsole() {
  HANDLE in = OpenConsole("CONIN$"), out = OpenConsole("CONOUT$");
  SMALL_RECT one{0, 0, 0, 0}, full{0, 0, 79, 24};
  EXPECT_TRUE(SetConsoleWindowInfo(out, TRUE, &one));
  EXPECT_TRUE(SetConsoleScreenBufferSize(out, COORD{80, 25}));
  EXPECT_TRUE(SetConsoleWindowInfo(out, TRUE, &full));
  EXPECT_TRUE(SetConsoleMode(in, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  DWORD n;
  WriteFile(out, "\x1b[2J\x1b[H", 7, &n, nullptr);
  CloseHandle(in);
  CloseHandle(out);
}

struct Cells {
  std::vector<CHAR_INFO> cells;
  int cols = 0;
  std::string Row(int row) const {
    std::string s;
    for (int c = 0; c < cols; ++c) s += cells[row * cols + c].Char.AsciiChar;
    return s;
  }
  WORD Attr(int row, int col) const { return cells[row * cols + col].Attributes; }
};

Cells ReadScreen(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  EXPECT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  Cells c;
  c.cols = info.dwSize.X;
  c.cells.resize(static_cast<size_t>(info.dwSize.X) * info.dwSize.Y);
  SMALL_RECT region{0, 0, static_cast<SHORT>(info.dwSize.X - 1), static_cast<SHORT>(info.dwSize.Y - 1)};
  EXPECT_TRUE(ReadConsoleOutputA(out, c.cells.data(), info.dwSize, COORD{0, 0}, &region));
  return c;
}

bool ScreenShows(HANDLE out, const std::string &text) {
  return testsupport::WaitUntil([&] {
    Cells c = ReadScreen(out);
    for (size_t row = 0; row * c.cols < c.cells.size(); ++row)
      if (c.Row(static_cast<int>(row)).find(text) != std::string::npos) return true;
    return false;
  });
}

// Starts a program with `in` as its standard input and a pipe as its output.
void Start(testsupport::Win32Child &child, const std::string &line, HANDLE in, DWORD flags = 0) {
  ASSERT_TRUE(child.Start(line, {.input = in, .flags = flags})) << child.error();
}

void Key(std::vector<INPUT_RECORD> &r, WORD vk, char ch, DWORD state) {
  for (BOOL down : {TRUE, FALSE}) {
    INPUT_RECORD e{};
    e.EventType = KEY_EVENT;
    e.Event.KeyEvent.bKeyDown = down;
    e.Event.KeyEvent.wRepeatCount = 1;
    e.Event.KeyEvent.wVirtualKeyCode = vk;
    e.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
    e.Event.KeyEvent.uChar.AsciiChar = ch;
    e.Event.KeyEvent.dwControlKeyState = state;
    r.push_back(e);
  }
}

// A character key as the US layout gives it.
void Char(std::vector<INPUT_RECORD> &r, char ch) {
  SHORT scan = VkKeyScanA(ch);
  DWORD state = ((scan & 0x100) ? SHIFT_PRESSED : 0) | ((scan & 0x200) ? LEFT_CTRL_PRESSED : 0);
  Key(r, static_cast<WORD>(scan & 0xFF), ch, state);
}

void Send(HANDLE in, const std::vector<INPUT_RECORD> &r) {
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(in, r.data(), static_cast<DWORD>(r.size()), &written)) << GetLastError();
  EXPECT_EQ(written, r.size());
}

TEST(ConsoleScreen, CellsInCodePage437WithAttributes) {
  ResetConsole();
  HANDLE out = OpenConsole("CONOUT$");
  const char text[] = "plain \x1b[7mrv\x1b[0m \x1b[31;42mrg\x1b[0m \x1b[1;34mbb\x1b[0m \xc3\xa9\xe2\x94\x80\xe2\x82\xac\r\nnext";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(out, text, sizeof text - 1, &n, nullptr));
  ASSERT_TRUE(ScreenShows(out, "next"));
  Cells c = ReadScreen(out);
  struct Case {
    int col;
    char ch;
    WORD attr;
  } cases[] = {
      {0, 'p', 0x07},                            // default colours
      {6, 'r', 0x70},                            // reverse video of the default
      {9, 'r', FOREGROUND_RED | BACKGROUND_GREEN},  // colours
      {12, 'b', FOREGROUND_BLUE | FOREGROUND_INTENSITY},  // bold is intensity
      {15, static_cast<char>(0x82), 0x07},      // é
      {16, static_cast<char>(0xC4), 0x07},      // a box-drawing line
      {17, '?', 0x07},                          // the euro sign has no 437 form
      {18, ' ', 0x07},                          // an empty cell
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.col);
    EXPECT_EQ(c.Row(0)[k.col], k.ch);
    EXPECT_EQ(c.Attr(0, k.col), k.attr);
  }
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  EXPECT_EQ(info.dwSize.X, 80);
  EXPECT_EQ(info.dwSize.Y, 25);
  EXPECT_EQ(info.dwCursorPosition.X, 4);
  EXPECT_EQ(info.dwCursorPosition.Y, 1);
  EXPECT_EQ(info.srWindow.Right, 79);
  EXPECT_EQ(info.srWindow.Bottom, 24);
  EXPECT_EQ(info.dwMaximumWindowSize.X, 80);
  EXPECT_EQ(info.dwMaximumWindowSize.Y, 25);

  // A region partly outside the buffer is cut to it and says so.
  CHAR_INFO part[4 * 3];
  SMALL_RECT region{78, 0, 81, 2};
  ASSERT_TRUE(ReadConsoleOutputA(out, part, COORD{4, 3}, COORD{0, 0}, &region));
  EXPECT_EQ(region.Left, 78);
  EXPECT_EQ(region.Right, 79);
  EXPECT_EQ(region.Bottom, 2);
  HANDLE in = OpenConsole("CONIN$");
  EXPECT_FALSE(ReadConsoleOutputA(in, part, COORD{4, 3}, COORD{5, 0}, &region));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A program that writes without pause must not hold the screen's readers
// until it stops: each read waits a moment and sees whole lines (but for the
// one being written).
TEST(ConsoleScreen, ReadsUnderEndlessOutputWaitLittleAndSeeWholeLines) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$"), out = OpenConsole("CONOUT$");
  const std::string line = "0123456789" + std::string(68, 'x');  // 78 characters
  // 40 MB: far longer than the reads take, at the terminal's full speed.
  char path[] = "/tmp/tvconsole-out.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    std::string block;
    while (block.size() < (1 << 20)) block += line + "\n";
    for (int i = 0; i < 40; ++i) ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    close(fd);
  }
  testsupport::Win32Child writer;
  Start(writer, std::string("/bin/sh -c \"echo started; exec cat ") + path + " >/dev/tty\"", in);
  ASSERT_EQ(writer.Read("\n"), "started\n");
  ASSERT_TRUE(ScreenShows(out, line));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    Cells c = ReadScreen(out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    int partial = 0;
    for (int row = 0; row < 25; ++row) {
      const std::string text = c.Row(row);
      if (text.find_first_not_of(' ') != std::string::npos && text != line + "  ") ++partial;
    }
    EXPECT_LE(partial, 1);
  }
  TerminateProcess(writer.process().hProcess, 1);
  unlink(path);
  CloseHandle(in);
  CloseHandle(out);
}

// The wide read: one UTF-16 unit a cell, the two halves of a wide character
// flagged, a character beyond the 16-bit plane as its surrogates over its
// two cells; underline kept in the attribute.
TEST(ConsoleScreen, WideCellsWithTheHalvesOfWideCharacters) {
  ResetConsole();
  HANDLE out = OpenConsole("CONOUT$");
  // ... then e with a dot below and a circumflex, and x with an acute (no
  // composed form: shown without it).
  const char text[] =
      "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80\xe2\x94\x80\xce\xa9 \x1b[4;31mu\x1b[0m e\xcc\xa3\xcc\x82x\xcc\x81"
      "\r\nnext";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(out, text, sizeof text - 1, &n, nullptr));
  ASSERT_TRUE(ScreenShows(out, "next"));
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  std::vector<CHAR_INFO> cells(static_cast<size_t>(info.dwSize.X) * info.dwSize.Y);
  SMALL_RECT region{0, 0, static_cast<SHORT>(info.dwSize.X - 1), static_cast<SHORT>(info.dwSize.Y - 1)};
  ASSERT_TRUE(ReadConsoleOutputW(out, cells.data(), info.dwSize, COORD{0, 0}, &region));
  struct Case {
    int col;
    WCHAR ch;
    WORD attr;
  } cases[] = {
      {0, 0x00E9, 0x07},
      {1, 0x20AC, 0x07},
      {2, 0x4E2D, 0x07 | COMMON_LVB_LEADING_BYTE},
      {3, 0x4E2D, 0x07 | COMMON_LVB_TRAILING_BYTE},
      {4, 0xD83D, 0x07 | COMMON_LVB_LEADING_BYTE},  // U+1F600
      {5, 0xDE00, 0x07 | COMMON_LVB_TRAILING_BYTE},
      {6, 0x2500, 0x07},
      {7, 0x03A9, 0x07},
      {8, ' ', 0x07},
      {9, 'u', FOREGROUND_RED | COMMON_LVB_UNDERSCORE},
      {10, ' ', 0x07},
      {11, 0x1EC7, 0x07},  // ệ, composed over two marks
      {12, 'x', 0x07},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.col);
    EXPECT_EQ(cells[k.col].Char.UnicodeChar, k.ch);
    EXPECT_EQ(cells[k.col].Attributes, k.attr);
  }
  // The narrow read of the same screen is unchanged: the right half a blank.
  std::vector<CHAR_INFO> narrow(cells.size());
  ASSERT_TRUE(ReadConsoleOutputA(out, narrow.data(), info.dwSize, COORD{0, 0}, &region));
  EXPECT_EQ(narrow[0].Char.AsciiChar, static_cast<char>(0x82));
  EXPECT_EQ(narrow[3].Char.AsciiChar, ' ');
  EXPECT_EQ(narrow[3].Attributes, 0x07);
  EXPECT_EQ(narrow[12].Char.AsciiChar, 'x');
}

// A screen that has not changed is read from what the last read gave: a
// change right after a read, of any kind, is in the next read, in both
// forms of the read and for a part of the screen as for all of it.
TEST(ConsoleScreen, AChangeRightAfterAReadIsInTheNextRead) {
  HANDLE out = OpenConsole("CONOUT$");
  auto wideRow = [&](int row, int width) {
    std::vector<CHAR_INFO> cells(static_cast<size_t>(width));
    SMALL_RECT region{0, static_cast<SHORT>(row), static_cast<SHORT>(width - 1), static_cast<SHORT>(row)};
    EXPECT_TRUE(ReadConsoleOutputW(out, cells.data(), COORD{static_cast<SHORT>(width), 1}, COORD{0, 0}, &region));
    return cells;
  };
  struct Case {
    const char *name, *setup, *change, *undo;
    int row;
    const char *text;  // the row's start after the change, as the A read gives it
    WORD attr;         // of the row's first cell
  } cases[] = {
      {"overwrite", "abc", "\rX", "", 0, "Xbc ", 0x07},
      {"erase the line", "abc", "\x1b[2K", "", 0, "    ", 0x07},
      {"insert a character (a part-width move)", "abc", "\r\x1b[@", "", 0, " abc", 0x07},
      {"colour only", "abc", "\r\x1b[31mabc\x1b[0m", "", 0, "abc ", FOREGROUND_RED},
      {"scroll the screen", "\x1b[25;1Hbottom", "\n", "", 23, "bottom", 0x07},
      {"scroll a region", "\x1b[3;5r\x1b[5;1Hfive", "\n", "\x1b[r", 3, "five", 0x07},
      {"reverse video", "abc", "\x1b[?5h", "\x1b[?5l", 0, "abc ", 0x70},
      {"the alternate screen", "abc", "\x1b[?1049h", "\x1b[?1049l", 0, "    ", 0x07},
      {"back from the alternate screen", "abc\x1b[?1049hx", "\x1b[?1049l", "", 0, "abc ", 0x07},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ResetConsole();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(out, k.setup, static_cast<DWORD>(strlen(k.setup)), &n, nullptr));
    // Both forms read, the whole screen and one row, before the change.
    ReadScreen(out);
    wideRow(k.row, 80);
    ASSERT_TRUE(WriteFile(out, k.change, static_cast<DWORD>(strlen(k.change)), &n, nullptr));
    Cells after = ReadScreen(out);
    std::vector<CHAR_INFO> afterWide = wideRow(k.row, 80);
    const std::string text = k.text;
    EXPECT_EQ(after.Row(k.row).substr(0, text.size()), text);
    EXPECT_EQ(after.Attr(k.row, 0), k.attr);
    for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(afterWide[i].Char.UnicodeChar, static_cast<WCHAR>(text[i])) << i;
    EXPECT_EQ(afterWide[0].Attributes, k.attr);
    WriteFile(out, k.undo, static_cast<DWORD>(strlen(k.undo)), &n, nullptr);
  }

  // A wide character over two narrow ones, and a bigger buffer.
  ResetConsole();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(out, "ab", 2, &n, nullptr));
  EXPECT_EQ(wideRow(0, 2)[1].Char.UnicodeChar, 'b');
  ASSERT_TRUE(WriteFile(out, "\r\xe4\xb8\xad", 4, &n, nullptr));
  std::vector<CHAR_INFO> row = wideRow(0, 2);
  EXPECT_EQ(row[0].Attributes, 0x07 | COMMON_LVB_LEADING_BYTE);
  EXPECT_EQ(row[1].Attributes, 0x07 | COMMON_LVB_TRAILING_BYTE);
  ReadScreen(out);
  ASSERT_TRUE(SetConsoleScreenBufferSize(out, COORD{90, 30}));
  ASSERT_TRUE(WriteFile(out, "\x1b[30;85Hend", 11, &n, nullptr));
  Cells bigger = ReadScreen(out);
  ASSERT_EQ(bigger.cols, 90);
  EXPECT_EQ(bigger.Row(29).substr(84, 3), "end");
  ResetConsole();
  CloseHandle(out);
}

TEST(ConsoleScreen, BufferAndWindowRefusals) {
  ResetConsole();
  HANDLE out = OpenConsole("CONOUT$");
  COORD largest = GetLargestConsoleWindowSize(out);
  EXPECT_EQ(largest.X, 100);  // the lowered setting
  EXPECT_EQ(largest.Y, 50);
  struct Step {
    const char *what;
    bool window;  // SetConsoleWindowInfo (absolute), else SetConsoleScreenBufferSize
    SMALL_RECT rect;
    bool ok;
  } steps[] = {
      {"window outside the buffer", true, {0, 0, 80, 24}, false},
      {"buffer below the window", false, {79, 25, 0, 0}, false},
      {"larger buffer", false, {120, 60, 0, 0}, true},
      {"window above the largest", true, {0, 0, 119, 59}, false},
      {"window of the largest size", true, {0, 0, 99, 49}, true},
      {"buffer below the new window", false, {99, 50, 0, 0}, false},
      {"window inverted", true, {10, 0, 9, 10}, false},
      {"window at a negative place", true, {-1, 0, 50, 10}, false},
      {"buffer too large", false, {32767, 100, 0, 0}, false},
      {"window of 80 by 40", true, {0, 0, 79, 39}, true},
      {"buffer of the window", false, {80, 40, 0, 0}, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    SetLastError(0);
    BOOL r = s.window ? SetConsoleWindowInfo(out, TRUE, &s.rect)
                      : SetConsoleScreenBufferSize(out, COORD{s.rect.Left, s.rect.Top});
    EXPECT_EQ(r != FALSE, s.ok);
    if (!s.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  EXPECT_EQ(info.dwSize.X, 80);
  EXPECT_EQ(info.dwSize.Y, 40);
  EXPECT_EQ(info.srWindow.Right, 79);
  EXPECT_EQ(info.srWindow.Bottom, 39);
  // A relative window moves the corners by the amounts given.
  SMALL_RECT shrink{0, 0, -10, -5};
  ASSERT_TRUE(SetConsoleWindowInfo(out, FALSE, &shrink));
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  EXPECT_EQ(info.srWindow.Right, 69);
  EXPECT_EQ(info.srWindow.Bottom, 34);
  // Only console handles have a screen.
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_FALSE(GetConsoleScreenBufferInfo(w, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetConsoleScreenBufferSize(w, COORD{80, 25}));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ConsoleAttach, ChildTakesTheTerminalAsItsControllingOne) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$");
  HANDLE out = OpenConsole("CONOUT$");
  ASSERT_TRUE(SetConsoleScreenBufferSize(out, COORD{100, 30}));
  testsupport::Win32Child attached;
  Start(attached, "\"" + Child() + "\" info", in);
  EXPECT_EQ(attached.Read("\n"), "tty=1 ctty=1 leader=1 foreground=1 named=1 size=100x30\n");
  EXPECT_EQ(attached.Wait(), 0u);
  // A child with a console of its own is not attached to ours.
  testsupport::Win32Child apart;
  Start(apart, "\"" + Child() + "\" info", in, CREATE_NEW_CONSOLE);
  EXPECT_EQ(apart.Read("\n"), "tty=1 ctty=0 leader=1 foreground=0 named=0 size=100x30\n");
  EXPECT_EQ(apart.Wait(), 0u);
}

TEST(ConsoleAttach, ResizeReachesTheProgram) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$");
  HANDLE out = OpenConsole("CONOUT$");
  testsupport::Win32Child child;
  Start(child, "\"" + Child() + "\" winch", in);
  ASSERT_EQ(child.Read("ready\n"), "ready\n");
  SMALL_RECT small{0, 0, 59, 19};
  ASSERT_TRUE(SetConsoleWindowInfo(out, TRUE, &small));
  ASSERT_TRUE(SetConsoleScreenBufferSize(out, COORD{60, 20}));
  EXPECT_EQ(child.Read("\n"), "60x20\n");
  EXPECT_EQ(child.Wait(), 0u);
}

TEST(ConsoleInput, KeyEventsArriveAsTerminalBytes) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$");
  HANDLE out = OpenConsole("CONOUT$");
  for (bool app : {false, true}) {
    SCOPED_TRACE(app ? "application cursor mode" : "normal cursor mode");
    testsupport::Win32Child child;
    Start(child, "\"" + Child() + "\" keys" + (app ? " app" : ""), in);
    ASSERT_TRUE(ScreenShows(out, app ? "READY-APP" : "READY-NORMAL"));
    struct Case {
      const char *what;
      std::vector<INPUT_RECORD> keys;
      std::string bytes;
    };
    std::vector<Case> cases(12);
    cases[0] = {"a", {}, "61"};
    Char(cases[0].keys, 'a');
    cases[1] = {"shift A", {}, "41"};
    Key(cases[1].keys, VK_SHIFT, 0, SHIFT_PRESSED);
    Char(cases[1].keys, 'A');
    cases[2] = {"ctrl B", {}, "02"};
    Char(cases[2].keys, 0x02);
    cases[3] = {"F5", {}, "1b 5b 31 35 7e"};
    Key(cases[3].keys, VK_F5, 0, 0);
    cases[4] = {"ctrl F4", {}, "1b 5b 31 3b 35 53"};
    Key(cases[4].keys, VK_F4, 0, LEFT_CTRL_PRESSED);
    cases[5] = {"alt x", {}, "1b 78"};
    Key(cases[5].keys, 'X', 'x', LEFT_ALT_PRESSED);
    cases[6] = {"alt alone", {}, ""};
    Key(cases[6].keys, VK_MENU, 0, LEFT_ALT_PRESSED);
    cases[7] = {"escape", {}, "1b"};
    Key(cases[7].keys, VK_ESCAPE, 0x1B, 0);
    cases[8] = {"cursor up", {}, app ? "1b 4f 41" : "1b 5b 41"};
    Key(cases[8].keys, VK_UP, 0, 0);
    cases[9] = {"an accented letter (437) without a key", {}, "c3 a9"};
    Key(cases[9].keys, 0xFF, static_cast<char>(0x82), SHIFT_PRESSED | LEFT_CTRL_PRESSED | LEFT_ALT_PRESSED);
    cases[10] = {"ctrl C, processed input off", {}, "03"};
    Char(cases[10].keys, 0x03);
    cases[11] = {"ctrl with a letter key event", {}, "18"};
    Key(cases[11].keys, 'X', 'x', LEFT_CTRL_PRESSED);
    std::string expected;
    // Wide events: characters as UTF-8, one beyond the 16-bit plane from its
    // two surrogate events, a lone surrogate as U+FFFD.
    struct Wide {
      std::vector<WCHAR> units;
      std::string bytes;
    };
    for (const Wide &w : std::vector<Wide>{{{0x00E9}, "c3 a9"},
                                           {{0x4E2D}, "e4 b8 ad"},
                                           {{0xD83D, 0xDE00}, "f0 9f 98 80"},
                                           {{0xDE00}, "ef bf bd"},
                                           {{'q'}, "71"}}) {
      std::vector<INPUT_RECORD> keys;
      for (WCHAR u : w.units) {
        Key(keys, 0, 0, 0);
        keys[keys.size() - 2].Event.KeyEvent.uChar.UnicodeChar = u;
        keys[keys.size() - 1].Event.KeyEvent.uChar.UnicodeChar = u;
      }
      Char(keys, ',');
      keys[keys.size() - 2].Event.KeyEvent.uChar.UnicodeChar = ',';
      keys[keys.size() - 1].Event.KeyEvent.uChar.UnicodeChar = ',';
      DWORD written = 0;
      ASSERT_TRUE(WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written));
      EXPECT_EQ(written, keys.size());
      expected += w.bytes + " 2c ";
    }
    for (Case &c : cases) {
      Send(in, c.keys);
      std::vector<INPUT_RECORD> comma;
      Char(comma, ',');
      Send(in, comma);
      expected += c.bytes + (c.bytes.empty() ? "" : " ") + "2c ";
    }
    std::vector<INPUT_RECORD> end;
    Char(end, '.');
    Send(in, end);
    EXPECT_EQ(child.Read("\n"), expected + "\n");
    EXPECT_EQ(child.Wait(), 0u);
  }
}

TEST(ConsoleInput, CtrlCInterruptsTheForegroundUnlessIgnored) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$");
  {
    testsupport::Win32Child child;
    Start(child, "\"" + Child() + "\" wait", in);
    ASSERT_EQ(child.Read("ready\n"), "ready\n");
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_EQ(child.Wait(), STATUS_CONTROL_C_EXIT);
  }
  // Ignoring Ctrl-C is inherited: the child reads on, and a line ends it.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  testsupport::Win32Child child;
  Start(child, "\"" + Child() + "\" wait", in);
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  ASSERT_EQ(child.Read("ready\n"), "ready\n");
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  std::vector<INPUT_RECORD> line;
  Char(line, 'x');
  Char(line, '\r');
  Send(in, line);
  EXPECT_EQ(child.Wait(), 0u);
  EXPECT_FALSE(GenerateConsoleCtrlEvent(7, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ConsoleInput, ModesAreTheTerminals) {
  ResetConsole();
  HANDLE in = OpenConsole("CONIN$");
  HANDLE out = OpenConsole("CONOUT$");
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  ASSERT_TRUE(GetConsoleMode(out, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
  ASSERT_TRUE(SetConsoleMode(in, ENABLE_PROCESSED_INPUT));
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
  EXPECT_FALSE(SetConsoleMode(in, ENABLE_ECHO_INPUT));  // echo needs line input
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(SetConsoleMode(in, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
  // Line input with echo: what is typed shows on the screen.
  std::vector<INPUT_RECORD> keys;
  for (char c : std::string("echoed")) Char(keys, c);
  Send(in, keys);
  EXPECT_TRUE(ScreenShows(out, "echoed"));
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  return all.empty() || close == std::string::npos || all[close + 2] == 'Z';
}

TEST(ConsoleEnd, TheHostsEndLeavesNoProgramOfItsSessions) {
  testsupport::Win32Child host;
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Start(host, "\"" + Child() + "\" host", nul);
  std::string pids = host.Read("\n", 10000);
  while (std::count(pids.begin(), pids.end(), '\n') < 3) {
    std::string more = host.Read("\n", 10000);
    if (more.empty()) break;
    pids += more;
  }
  std::istringstream ss(pids);
  std::vector<pid_t> left;
  for (pid_t p; ss >> p;) left.push_back(p);
  ASSERT_EQ(left.size(), 3u) << pids;
  for (pid_t p : left) EXPECT_FALSE(Gone(p)) << p;
  // The host ends abruptly; its background programs, also the one that
  // ignores the hang-up, and the shell go.
  kill(static_cast<pid_t>(host.process().dwProcessId), SIGKILL);
  EXPECT_EQ(WaitForSingleObject(host.process().hProcess, 10000), WAIT_OBJECT_0);
  for (pid_t p : left) EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(p); }, std::chrono::seconds(15))) << p;
  for (pid_t p : left)
    if (!Gone(p)) kill(p, SIGKILL);  // holds the test's output open otherwise
}

}  // namespace
