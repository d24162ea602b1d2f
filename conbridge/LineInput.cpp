// Line mode: the remote terminal shows no console screen, so while the
// reading program wants whole lines the translator edits the line itself,
// echoes it, and hands it to the console at the carriage return.
#include <string.h>

#include "Translator.h"

namespace {

const char kErase[] = "\b \b\b \b";  // a control character was echoed as two

}  // namespace

class LineActions {
 public:
  LineActions(LineAction *actions, int capacity) : actions_(actions), capacity_(capacity), count_(0) {}
  bool echo = false;  // whether erases are echoed
  int Count() const { return count_; }
  LineAction &Add(LineAction::Kind kind) {
    LineAction &a = count_ < capacity_ ? actions_[count_++] : overflow_;
    memset(&a, 0, sizeof a);
    a.kind = kind;
    return a;
  }
  void Echo(const char *text, DWORD length, const char *failure) {
    LineAction &a = Add(LineAction::Echo);
    memcpy(a.text, text, length);
    a.length = length;
    a.failure = failure;
  }
  void Inject(BYTE byte) { Add(LineAction::Inject).byte = byte; }
  void Sleep(DWORD milliseconds) { Add(LineAction::Sleep).milliseconds = milliseconds; }

 private:
  LineAction *actions_;
  int capacity_;
  int count_;
  LineAction overflow_;
};

namespace {

bool IsExit(const BYTE *line, DWORD length) {
  static const char kExit[] = "exit";
  if (length != 4) return false;
  for (DWORD i = 0; i < 4; ++i) {
    BYTE c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<BYTE>(c - 'A' + 'a');
    if (c != static_cast<BYTE>(kExit[i])) return false;
  }
  return true;
}

// Whether the effects put keys into the console: with line input on, only
// the Enter hands over the line.
bool HandsOverLine(const LineAction *actions, int count) {
  for (int i = 0; i < count; ++i)
    if (actions[i].kind == LineAction::Inject) return true;
  return false;
}

}  // namespace

void LineEditor::EraseLast(LineActions &actions, const char *failure) {
  DWORD length = charset_ == CharsetUtf8 ? LastCharacterLength(line_, length_) : 1;
  BYTE removed = line_[length_ - length];
  length_ -= length;
  if (actions.echo) {
    // A control character was echoed as two columns, and so is a wide one.
    bool twoColumns = removed < 32;
    if (length > 1) {
      TypedCharacter typed[4];
      Utf8Decoder decoder;
      for (DWORD i = 0; i < length; ++i)
        if (decoder.Feed(line_[length_ + i], typed) == 1) twoColumns = CharacterColumns(typed[0].character) == 2;
    }
    actions.Echo(kErase, twoColumns ? 6 : 3, failure);
  }
}

int LineEditor::Step(BYTE byte, DWORD mode, bool outputPaused, LineAction *list, int capacity) {
  LineActions actions(list, capacity);
  if (mode != previousMode_) {  // the reading program changed: its line is gone
    length_ = 0;
    previousMode_ = mode;
  }
  bool echo = (mode & ENABLE_ECHO_INPUT) != 0;
  actions.echo = echo;

  if (!(mode & ENABLE_PROCESSED_INPUT)) {  // raw keys: everything goes in at once
    if (outputPaused)
      actions.Add(LineAction::Resume);
    else
      actions.Inject(byte);
    return actions.Count();
  }
  if (byte == 3) {
    actions.Add(LineAction::CtrlC);
    length_ = 0;
    if (outputPaused) actions.Add(LineAction::Resume);
    if (echo) {
      actions.Sleep(200);
      actions.Echo("\r\n\n>", 4, "Error echoing CRLF after ^C: %lu");
    }
    return actions.Count();
  }
  if (outputPaused) {
    actions.Add(LineAction::Resume);
    return actions.Count();
  }
  if (byte == 19) {
    actions.Add(LineAction::Pause);
    return actions.Count();
  }
  if (!(mode & ENABLE_LINE_INPUT)) {
    if (byte == 1)
      actions.Add(LineAction::ReadSpecial);
    else
      actions.Inject(byte);
    return actions.Count();
  }

  switch (byte) {
    case 13: {
      for (DWORD i = 0; i < length_; ++i) actions.Inject(line_[i]);
      bool exitLine = IsExit(line_, length_);
      length_ = 0;
      if (echo) actions.Echo("\r\n", 2, "Error echoing CRLF: %lu");
      actions.Inject(13);
      if (exitLine) actions.Sleep(400);  // the interpreter ends before the next read
      break;
    }
    case 10:
      break;
    case 8:
    case 127:
      if (length_ == 0) break;
      EraseLast(actions, "Error erasing a character: %lu");
      break;
    case 27:
    case 21:
      while (length_ > 0) EraseLast(actions, "Error erasing characters: %lu");
      break;
    default:
      if (length_ >= kLineSize) {
        actions.Add(LineAction::Bell);
        break;
      }
      line_[length_++] = byte;
      if (!echo) break;
      if (byte < 32) {
        char shown[2] = {'^', static_cast<char>(byte + 64)};
        actions.Echo(shown, 2, "Error echoing input: %lu");
      } else {
        char shown = static_cast<char>(byte);
        actions.Echo(&shown, 1, "Error echoing input: %lu");
      }
      break;
  }
  return actions.Count();
}

namespace {

// The keystrokes of the bytes the editor hands over: with UTF-8 a whole
// sequence is one keystroke, and a sequence left unfinished goes in as
// single bytes before anything else happens.
Utf8Decoder gLineDecoder;

void InjectLineByte(BYTE byte) {
  if (gSettings.charset == CharsetAnsi) {
    InjectKey(byte, 0);
    return;
  }
  TypedCharacter typed[4];
  int count = gLineDecoder.Feed(byte, typed);
  for (int i = 0; i < count; ++i) InjectTyped(typed[i]);
}

void InjectHeldBytes() {
  TypedCharacter typed[4];
  int count = gLineDecoder.TakeHeld(typed);
  for (int i = 0; i < count; ++i) InjectTyped(typed[i]);
}

}  // namespace

void LineInputLoop() {
  static LineEditor editor(gSettings.charset);
  static LineAction actions[LineEditor::kLineSize + 8];
  DWORD lastMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  DWORD mode = lastMode;
  for (;;) {
    BYTE byte;
    if (!ReadSessionByte(&byte)) return;  // the reader wrote the queued keys before it read
    if (!InputQueued()) mode = QueryInputMode(&lastMode);
    int count = editor.Step(byte, mode, !gOutputEvent->IsSet(), actions,
                            static_cast<int>(sizeof actions / sizeof actions[0]));
    // A line handed over while the console echoes lines: the translator
    // has echoed it, so the console's echo is not sent again.
    const DWORD echoedLines = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    if ((mode & echoedLines) == echoedLines && HandsOverLine(actions, count)) ExpectConsoleLineEcho();
    for (int i = 0; i < count; ++i) {
      const LineAction &a = actions[i];
      if (a.kind != LineAction::Inject) {
        InjectHeldBytes();
        FlushKeys();  // the keys typed before go first
      }
      switch (a.kind) {
        case LineAction::Echo:
          RelayConsoleText(false);  // what programs wrote to the console goes first
          if (!WriteSession(a.text, a.length)) gLog->Error(a.failure, GetLastError());
          break;
        case LineAction::Bell:
          WriteSession("\a", 1);
          break;
        case LineAction::Inject:
          InjectLineByte(a.byte);
          break;
        case LineAction::CtrlC:
          if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            gLog->Error("GenerateConsoleCtrlEvent failed: %lu", GetLastError());
          break;
        case LineAction::Pause:
          gOutputEvent->Reset();
          break;
        case LineAction::Resume:
          gOutputEvent->Set();
          break;
        case LineAction::Sleep:
          Sleep(a.milliseconds);
          break;
        case LineAction::ReadSpecial: {
          BYTE next;
          if (!ReadSessionByte(&next)) return;
          SpecialKey(next);
          break;
        }
      }
    }
  }
}
