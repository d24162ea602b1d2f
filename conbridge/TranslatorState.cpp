// The translator's process-wide state. The logger comes first: everything
// after it may log while it is built.
#include "Translator.h"

ZLog *gLog = new ZLog("Tarvik Command Translator");

namespace {

CRITICAL_SECTION *NewLock() {
  CRITICAL_SECTION *lock = new CRITICAL_SECTION;
  InitializeCriticalSection(lock);
  return lock;
}

}  // namespace

CRITICAL_SECTION *gScreenLock = NewLock();
ZEvent *gScreenEvent = new ZEvent;
ZEvent *gOutputEvent = new ZEvent;

TranslatorState gState = {
    ProtocolTelnet,
    ModeAdvanced,
    false,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    80, 24,
    {300},
    {false},
    {false},
    false, false, false,
    {},
};

TranslatorSettings gSettings = DefaultTranslatorSettings();

namespace {

void ApplyWindowSize(SHORT columns, SHORT rows) {
  FlushKeys();  // the keys typed before the change
  gState.remoteWidth = columns;
  gState.remoteHeight = rows;
  ResizeConsole();
}

// What is left of the Enter behind the question's answer.
enum AnswerLineEnd { NoLineEnd, CarriageReturn, LineFeedOrNul };
AnswerLineEnd gAnswerLineEnd = NoLineEnd;

}  // namespace

void DropAnswerLineEnd(bool afterCarriageReturn) {
  gAnswerLineEnd = afterCarriageReturn ? LineFeedOrNul : CarriageReturn;
}

bool ReadSessionByte(BYTE *byte) {
  if (gState.reader.windowSize == nullptr)
    InitSessionReader(gState.reader, gState.sessionInput, gState.protocol, ApplyWindowSize, FlushKeys);
  for (;;) {
    if (!ReadSessionByte(gState.reader, byte)) return false;
    AnswerLineEnd left = gAnswerLineEnd;
    gAnswerLineEnd = NoLineEnd;
    if (left == CarriageReturn && *byte == 13) {
      gAnswerLineEnd = LineFeedOrNul;
    } else if (!(left == LineFeedOrNul && (*byte == 10 || *byte == 0))) {
      return true;
    }
  }
}

bool SessionBytesWaiting() { return SessionBytesWaiting(gState.reader); }
