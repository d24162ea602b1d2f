// The line-mode editor: what each byte does for a given console input mode,
// written out as a trace of its effects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Translator.h"

namespace {

const DWORD kLines = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
const DWORD kPassword = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT;
const DWORD kKeys = ENABLE_PROCESSED_INPUT;  // a program reading keys, Ctrl-C still an event
const DWORD kRaw = 0;

// Echoed text as it is; other effects in angle brackets; injected keys in braces.
std::string Trace(const LineAction &a) {
  switch (a.kind) {
    case LineAction::Echo:
      return std::string(a.text, a.length);
    case LineAction::Bell:
      return "<bell>";
    case LineAction::Inject:
      return a.byte < 32 ? "{^" + std::string(1, static_cast<char>(a.byte + 64)) + "}"
                         : "{" + std::string(1, static_cast<char>(a.byte)) + "}";
    case LineAction::CtrlC:
      return "<ctrl-c>";
    case LineAction::Pause:
      return "<pause>";
    case LineAction::Resume:
      return "<resume>";
    case LineAction::Sleep:
      return "<sleep " + std::to_string(a.milliseconds) + ">";
    case LineAction::ReadSpecial:
      return "<special>";
  }
  return "?";
}

struct Typing {
  DWORD mode;
  std::string bytes;
};

// Feeds the bytes through one editor, pausing and resuming output as it asks.
std::string Feed(LineEditor &editor, const std::vector<Typing> &typing, bool *paused) {
  std::string trace;
  LineAction actions[LineEditor::kLineSize + 8];
  for (const Typing &t : typing)
    for (char c : t.bytes) {
      int n = editor.Step(static_cast<BYTE>(c), t.mode, *paused, actions, LineEditor::kLineSize + 8);
      for (int i = 0; i < n; ++i) {
        if (actions[i].kind == LineAction::Pause) *paused = true;
        if (actions[i].kind == LineAction::Resume) *paused = false;
        trace += Trace(actions[i]);
      }
    }
  return trace;
}

TEST(LineEditor, EditsEchoesAndHandsOverWholeLines) {
  struct Case {
    const char *name;
    std::vector<Typing> typing;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"echo, then the line at Enter", {{kLines, "dir\r"}}, "dir{d}{i}{r}\r\n{^M}"},
      {"line feed after the carriage return", {{kLines, "a\r\n"}}, "a{a}\r\n{^M}"},
      {"control characters echoed with a caret", {{kLines, "\x02\t"}}, "^B^I"},
      {"backspace and DEL", {{kLines, "a\b\x02\x7f"}}, "a\b \b^B\b \b\b \b"},
      {"erase on an empty line", {{kLines, "\b\x7f\x1b\x15"}}, ""},
      {"escape kills the line", {{kLines, "ab\x02\x1b\r"}}, "ab^B\b \b\b \b\b \b\b \b\r\n{^M}"},
      {"ctrl-u kills the line", {{kLines, "ab\x15x\r"}}, "ab\b \b\b \bx{x}\r\n{^M}"},
      {"exit pauses after Enter", {{kLines, "exit\r"}}, "exit{e}{x}{i}{t}\r\n{^M}<sleep 400>"},
      {"EXIT in capitals too", {{kLines, "EXIT\r"}}, "EXIT{E}{X}{I}{T}\r\n{^M}<sleep 400>"},
      {"exit with a blank does not", {{kLines, "exit \r"}}, "exit {e}{x}{i}{t}{ }\r\n{^M}"},
      {"ctrl-c drops the line", {{kLines, "ab\x03\r"}}, "ab<ctrl-c><sleep 200>\r\n\n>\r\n{^M}"},
      {"ctrl-c without echo writes nothing", {{kPassword, "ab\x03"}}, "<ctrl-c>"},
      {"ctrl-s pauses, the next byte resumes and is dropped", {{kLines, "\x13xy"}}, "<pause><resume>y"},
      {"ctrl-s twice: the second resumes", {{kLines, "\x13\x13z"}}, "<pause><resume>z"},
      {"ctrl-c resumes and is still ctrl-c", {{kLines, "\x13\x03"}}, "<pause><ctrl-c><resume><sleep 200>\r\n\n>"},
      {"raw keys go in at once, ctrl-a and ctrl-c too", {{kRaw, "\x01\x03q\r"}}, "{^A}{^C}{q}{^M}"},
      {"raw keys: a paused output is resumed, the byte dropped", {{kLines, "\x13"}, {kRaw, "ab"}}, "<pause><resume>{b}"},
      {"keys without lines: ctrl-a prefix", {{kKeys, "\x01q"}}, "<special>{q}"},
      {"password: collected and erased without echo", {{kPassword, "pw\bx\r"}}, "{p}{x}{^M}"},
      {"a new input mode empties the line", {{kLines, "ab"}, {kPassword, "\r"}}, "ab{^M}"},
      {"and the mode before it", {{kLines, "ab"}, {kRaw, "x"}, {kLines, "\r"}}, "ab{x}\r\n{^M}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor editor;
    bool paused = false;
    EXPECT_EQ(Feed(editor, c.typing, &paused), c.trace);
  }
}

TEST(LineEditor, The257thByteRingsTheBellAndIsDropped) {
  LineEditor editor;
  bool paused = false;
  std::string full(256, 'x');
  EXPECT_EQ(Feed(editor, {{kLines, full}}, &paused), full);
  EXPECT_EQ(Feed(editor, {{kLines, "y"}}, &paused), "<bell>");
  std::string sent;
  for (int i = 0; i < 256; ++i) sent += "{x}";
  EXPECT_EQ(Feed(editor, {{kLines, "\r"}}, &paused), sent + "\r\n{^M}");
  // Without echo the bell still rings.
  EXPECT_EQ(Feed(editor, {{kPassword, full + "z"}}, &paused), "<bell>");
}

}  // namespace
