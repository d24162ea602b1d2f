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

namespace {

void ApplyWindowSize(SHORT columns, SHORT rows) {
  FlushKeys();  // the keys typed before the change
  gState.remoteWidth = columns;
  gState.remoteHeight = rows;
  ResizeConsole();
}

}  // namespace

bool ReadSessionByte(BYTE *byte) {
  if (gState.reader.windowSize == nullptr)
    InitSessionReader(gState.reader, gState.sessionInput, gState.protocol, ApplyWindowSize, FlushKeys);
  return ReadSessionByte(gState.reader, byte);
}
