// The line-mode editor: what each byte does for a given console input mode,
// written out as a trace of its effects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Translator.h"

namespace {

// Line input makes the editor collect bytes until Enter, echo input shows them, and processed
// input makes Ctrl-C an event.
const DWORD kLines = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
const DWORD kPassword = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT;
const DWORD kKeys = ENABLE_PROCESSED_INPUT;  // a program reading keys, Ctrl-C still an event
// With no bit set, Ctrl-A and Ctrl-C are injected like other keys.
const DWORD kRaw = 0;

// Echoed text as it is; other effects in angle brackets; injected keys in braces.
std::string Trace(const LineAction &a) {
  switch (a.kind) {
    case LineAction::Echo:
      // Built from pointer and length, so the trace does not rely on a terminator behind the text.
      return std::string(a.text, a.length);
    case LineAction::Bell:
      return "<bell>";
    case LineAction::Inject:
      // Adding 64 turns a control byte into its caret letter: 13 becomes 'M' and shows as {^M}, 1
      // becomes {^A}.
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
  // A kind without a case above shows up as "?" in the trace, and the comparison fails.
  return "?";
}

// Bytes that arrive under one input mode. A case lists several of these to change the mode in the
// middle of a line.
struct Typing {
  DWORD mode;
  std::string bytes;
};

// Feeds the bytes through one editor, pausing and resuming output as it asks.
std::string Feed(LineEditor &editor, const std::vector<Typing> &typing, bool *paused) {
  std::string trace;
  // Enter can hand over a full line in one step, one Inject a byte; the 8 spare places take the
  // line end's echo, the Enter key and the sleep after "exit".
  LineAction actions[LineEditor::kLineSize + 8];
  for (const Typing &t : typing)
    for (char c : t.bytes) {
      int n = editor.Step(static_cast<BYTE>(c), t.mode, *paused, actions, LineEditor::kLineSize + 8);
      for (int i = 0; i < n; ++i) {
        // The paused state belongs to the caller, and the editor only asks for changes. It must be
        // updated before the next byte, or the "x" after Ctrl-S would not be taken as the one that
        // resumes.
        if (actions[i].kind == LineAction::Pause) *paused = true;
        if (actions[i].kind == LineAction::Resume) *paused = false;
        trace += Trace(actions[i]);
      }
    }
  return trace;
}

// In line mode a byte is echoed at once but injected only at Enter, so in the traces the braces
// follow the whole echoed line. In the modes without line input each key is injected as it comes.
TEST(LineEditor, EditsEchoesAndHandsOverWholeLines) {
  struct Case {
    const char *name;
    std::vector<Typing> typing;
    std::string trace;
  };
  // An erase is written as "\b \b" for each column. In "escape kills the line" the byte 0x02 was
  // echoed as "^B", two columns, so with "a" and "b" the line takes four of them. Ctrl-C empties
  // the line too: the Enter after it injects {^M} alone. After a change of mode the earlier "ab"
  // is gone, and Enter injects nothing of it.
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
    // A new editor and pause state for each case, so that no half-typed line reaches the next one.
    LineEditor editor;
    bool paused = false;
    EXPECT_EQ(Feed(editor, c.typing, &paused), c.trace);
  }
}

// With UTF-8 an erase takes the whole character, and a wide one's two columns.
TEST(LineEditor, Utf8ErasesWholeCharacters) {
  struct Case {
    const char *name;
    TranslatorCharset charset;
    std::string bytes;
    std::string trace;
  };
  // One backspace takes the three bytes of 中 and writes "\b \b" twice, once a column. The
  // unfinished "\xe2\x82" is no character, so it needs two backspaces. Under ANSI the backspace
  // removes only 0xA9, and 0xC3 is still injected at Enter.
  const std::vector<Case> cases = {
      {"é erased as one", CharsetUtf8, "a\xc3\xa9\b\r", "a\xc3\xa9\b \b{a}\r\n{^M}"},
      {"€ erased as one", CharsetUtf8, "\xe2\x82\xac\x7f\r", "\xe2\x82\xac\b \b\r\n{^M}"},
      {"中 erased over its two columns", CharsetUtf8, "\xe4\xb8\xad\b", "\xe4\xb8\xad\b \b\b \b"},
      {"an emoji over its two columns", CharsetUtf8, "\xf0\x9f\x98\x80\b", "\xf0\x9f\x98\x80\b \b\b \b"},
      {"a malformed byte erased alone", CharsetUtf8, "a\xe9\b\r", "a\xe9\b \b{a}\r\n{^M}"},
      {"a broken sequence byte by byte", CharsetUtf8, "\xe2\x82\b\b", "\xe2\x82\b \b\b \b"},
      {"the line killed character by character", CharsetUtf8, "\xc3\xa9\xe4\xb8\xad\x15",
       "\xc3\xa9\xe4\xb8\xad\b \b\b \b\b \b"},
      {"ANSI erases one byte", CharsetAnsi, "\xc3\xa9\b\r", "\xc3\xa9\b \b{\xc3}\r\n{^M}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor editor(c.charset);
    bool paused = false;
    EXPECT_EQ(Feed(editor, {{kLines, c.bytes}}, &paused), c.trace);
  }
}

// The client's bytes as characters: whole sequences, and a malformed one as
// single bytes, none dropped, the byte that broke it taken afresh.
TEST(Utf8Input, SequencesAreCharactersAndMalformedBytesSingles) {
  // The expected characters are hexadecimal numbers with blanks between them; "b:" marks a byte
  // given back alone because it is not part of a valid sequence.
  struct Case {
    std::string bytes;
    std::string characters;
  };
  // In "\xe2\x82\xc3\xa9" the byte 0xC3 cannot continue the sequence, so 0xE2 and 0x82 come out as
  // singles. 0xC3 then starts a new sequence, which 0xA9 completes to e9.
  const std::vector<Case> cases = {
      {"a\xc3\xa9", "61 e9"},
      {"\xe2\x82\xac\xe4\xb8\xad", "20ac 4e2d"},
      {"\xf0\x9f\x98\x80", "1f600"},
      {"\xe9t\xe9t", "b:e9 74 b:e9 74"},             // Latin-1 text
      {"\xc3(", "b:c3 28"},                          // broken by an ASCII byte
      {"\xe2\x82\xc3\xa9", "b:e2 b:82 e9"},          // broken by a new sequence
      {"\x80\xbf", "b:80 b:bf"},                     // continuation bytes alone
      {"\xc0\xaf\xe0\x80\xaf", "b:c0 b:af b:e0 b:80 b:af"},  // overlong forms
      {"\xed\xa0\x80", "b:ed b:a0 b:80"},             // a surrogate
      {"\xf4\x90\x80\x80\xff", "b:f4 b:90 b:80 b:80 b:ff"},  // beyond U+10FFFF
      {"\x03\x01", "3 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    Utf8Decoder decoder;
    std::string got;
    // One byte can yield several characters: at most three held bytes of a broken four-byte
    // sequence and the byte that broke it.
    TypedCharacter typed[4];
    for (char b : c.bytes) {
      int n = decoder.Feed(static_cast<BYTE>(b), typed);
      for (int i = 0; i < n; ++i) {
        char text[16];
        wsprintfA(text, typed[i].single ? "b:%lx" : "%lx", typed[i].character);
        got += (got.empty() ? "" : " ") + std::string(text);
      }
    }
    // Each case ends with its last sequence complete or given up, so nothing may be left in the
    // decoder.
    EXPECT_FALSE(decoder.Holding());
    EXPECT_EQ(got, c.characters);
  }
  // An unfinished sequence is held, and given back as single bytes.
  Utf8Decoder decoder;
  TypedCharacter typed[4];
  // 0xE4 0xB8 are the first two of the three bytes of 中, so neither call has a character to return
  // yet.
  EXPECT_EQ(decoder.Feed(0xE4, typed), 0);
  EXPECT_EQ(decoder.Feed(0xB8, typed), 0);
  // An ASSERT, since the next line reads both entries, which are filled only if two bytes came
  // back.
  ASSERT_EQ(decoder.TakeHeld(typed), 2);
  EXPECT_TRUE(typed[0].single && typed[0].character == 0xE4 && typed[1].single && typed[1].character == 0xB8);
  EXPECT_FALSE(decoder.Holding());
}

// One editor serves all the steps: the line must stay full from one Feed to the next, and Enter
// must empty it before the password line fills it again.
TEST(LineEditor, The257thByteRingsTheBellAndIsDropped) {
  LineEditor editor;
  bool paused = false;
  std::string full(256, 'x');
  EXPECT_EQ(Feed(editor, {{kLines, full}}, &paused), full);
  EXPECT_EQ(Feed(editor, {{kLines, "y"}}, &paused), "<bell>");
  std::string sent;
  for (int i = 0; i < 256; ++i) sent += "{x}";
  // The "y" that rang the bell is not among the injected keys, and the full line still takes
  // Enter.
  EXPECT_EQ(Feed(editor, {{kLines, "\r"}}, &paused), sent + "\r\n{^M}");
  // Without echo the bell still rings.
  EXPECT_EQ(Feed(editor, {{kPassword, full + "z"}}, &paused), "<bell>");
}

}  // namespace
