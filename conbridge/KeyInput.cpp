// Remote keystrokes into console key events: one byte a keystroke, the
// Ctrl-A prefix for the keys a terminal cannot send as one byte.
#include "Translator.h"

namespace {

struct Modifier {
  DWORD bit;
  WORD key;
  DWORD mask;  // the control state its own events carry
  const char *down;
  const char *up;
};

// In the order they are pressed; released in the reverse order.
const Modifier kModifiers[] = {
    {SHIFT_PRESSED, VK_SHIFT, 0x10, "WriteConsoleInput for shift down failed: %lu",
     "WriteConsoleInput for shift up failed: %lu"},
    {LEFT_CTRL_PRESSED, VK_CONTROL, 0x18, "WriteConsoleInput for ctrl down failed: %lu",
     "WriteConsoleInput for ctrl up failed: %lu"},
    {LEFT_ALT_PRESSED, VK_MENU, 0x1A, "WriteConsoleInput for alt down failed: %lu",
     "WriteConsoleInput for alt up failed: %lu"},
};

KeyStrokeEvent KeyEvent(bool down, WORD key, WCHAR character, bool wide, DWORD state, const char *failure) {
  KeyStrokeEvent e = {};
  e.record.EventType = KEY_EVENT;
  KEY_EVENT_RECORD &k = e.record.Event.KeyEvent;
  k.bKeyDown = down ? TRUE : FALSE;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = key;
  k.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyA(key, 0));
  if (wide)
    k.uChar.UnicodeChar = character;
  else
    k.uChar.AsciiChar = static_cast<CHAR>(character);
  k.dwControlKeyState = state;
  e.failure = failure;
  return e;
}

// The byte after a Ctrl-A and the key it stands for.
struct SpecialRow {
  char byte;
  WORD key;
};

const SpecialRow kSpecialKeys[] = {
    {'1', VK_F1},        {'2', VK_F1 + 1},  {'3', VK_F1 + 2},   {'4', VK_F1 + 3},    {'5', VK_F1 + 4},
    {'6', VK_F1 + 5},    {'7', VK_F1 + 6},  {'8', VK_F1 + 7},   {'9', VK_F1 + 8},    {'0', VK_F10},
    {'-', VK_F11},       {'_', VK_F11},     {'=', VK_F12},      {'+', VK_F12},       {'U', VK_UP},
    {'D', VK_DOWN},      {'L', VK_LEFT},    {'R', VK_RIGHT},    {'H', VK_HOME},      {'E', VK_END},
    {'P', VK_PRIOR},     {'N', VK_NEXT},    {'I', VK_INSERT},   {'X', VK_DELETE},    {'Z', VK_MENU},
};

char Upper(BYTE b) { return (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b); }

// The keystrokes not yet written, with the message of each event's failure.
const DWORD kQueueSize = 1024;
INPUT_RECORD gQueued[kQueueSize];
const char *gQueuedFailure[kQueueSize];
DWORD gQueuedCount = 0;
bool gWakeDue = false;

void QueueKeyEvent(const KeyStrokeEvent &e) {
  if (gQueuedCount == kQueueSize) FlushKeys();
  gQueued[gQueuedCount] = e.record;
  gQueuedFailure[gQueuedCount] = e.failure;
  ++gQueuedCount;
}

}  // namespace

int BuildKeyStroke(WCHAR character, bool wide, WORD virtualKey, DWORD controlState, KeyStrokeEvent events[8]) {
  int n = 0;
  for (const Modifier &m : kModifiers)
    if (controlState & m.bit) events[n++] = KeyEvent(true, m.key, 0, wide, controlState & m.mask, m.down);
  WORD key = virtualKey & 0xFF;
  DWORD keyState = key == VK_MENU ? LEFT_ALT_PRESSED : controlState;
  events[n++] = KeyEvent(true, key, character, wide, keyState, "WriteConsoleInput for key down failed: %lu");
  events[n++] = KeyEvent(false, key, character, wide, keyState, "WriteConsoleInput for key up failed: %lu");
  for (int i = 2; i >= 0; --i) {
    const Modifier &m = kModifiers[i];
    if (controlState & m.bit) events[n++] = KeyEvent(false, m.key, 0, wide, controlState & m.mask, m.up);
  }
  return n;
}

void KeyForCharacter(BYTE character, WORD *virtualKey, DWORD *controlState) {
  SHORT scan = VkKeyScanA(static_cast<CHAR>(character));
  if (scan == -1) {  // no key of the layout types it: the character alone
    *virtualKey = 0;
    return;
  }
  *virtualKey = static_cast<WORD>(scan & 0xFF);
  BYTE shifts = static_cast<BYTE>((scan >> 8) & 0xFF);
  if (shifts & 0x01) *controlState |= SHIFT_PRESSED;
  if (shifts & 0x02) *controlState |= LEFT_CTRL_PRESSED;
  if (shifts & 0x04) *controlState |= LEFT_ALT_PRESSED;
}

namespace {

DWORD TakePendingModifiers() {
  DWORD state = 0;
  if (gState.pendingAlt) state |= LEFT_ALT_PRESSED;
  if (gState.pendingCtrl) state |= LEFT_CTRL_PRESSED;
  if (gState.pendingShift) state |= SHIFT_PRESSED;
  gState.pendingAlt = gState.pendingCtrl = gState.pendingShift = false;
  return state;
}

void QueueKeyStroke(WCHAR character, bool wide, WORD virtualKey, DWORD state) {
  KeyStrokeEvent events[8];
  int count = BuildKeyStroke(character, wide, virtualKey, state, events);
  int keyDown = (count - 2) / 2;  // behind the modifier presses
  for (int i = 0; i < count; ++i) {
    QueueKeyEvent(events[i]);
    // The Alt key alone is held a moment, as a hand would.
    if (i == keyDown && (virtualKey & 0xFF) == VK_MENU) {
      FlushKeys();
      Sleep(100);
    }
  }
}

}  // namespace

void InjectKey(BYTE character, WORD virtualKey) {
  if (gSettings.charset == CharsetUtf8) {
    // A single byte is a character of the ANSI code page.
    WCHAR wide = character;
    if (character > 0x7F &&
        MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(&character), 1, &wide, 1) != 1) {
      gLog->Error("Error translating input: %lu", GetLastError());
      return;
    }
    InjectCharacter(wide, virtualKey);
    return;
  }
  char oem = 0;
  char ansi = static_cast<char>(character);
  if (!CharToOemBuffA(&ansi, &oem, 1)) {
    gLog->Error("Error translating input: %lu", GetLastError());
    return;
  }
  DWORD state = TakePendingModifiers();
  if (virtualKey == 0) KeyForCharacter(character, &virtualKey, &state);
  QueueKeyStroke(static_cast<BYTE>(oem), false, virtualKey, state);
}

void InjectCharacter(DWORD character, WORD virtualKey) {
  DWORD state = TakePendingModifiers();
  if (virtualKey == 0 && character < 0x80) KeyForCharacter(static_cast<BYTE>(character), &virtualKey, &state);
  if (character > 0xFFFF) {
    // Beyond the 16-bit plane: a keystroke for each of its two surrogates.
    DWORD value = character - 0x10000;
    QueueKeyStroke(static_cast<WCHAR>(0xD800 + (value >> 10)), true, virtualKey, state);
    QueueKeyStroke(static_cast<WCHAR>(0xDC00 + (value & 0x3FF)), true, virtualKey, state);
    return;
  }
  QueueKeyStroke(static_cast<WCHAR>(character), true, virtualKey, state);
}

void InjectTyped(const TypedCharacter &typed) {
  if (typed.single)
    InjectKey(static_cast<BYTE>(typed.character), 0);
  else
    InjectCharacter(typed.character, 0);
}

// Every failed write ends the translator, with the message of the first
// event that did not go in.
void FlushKeys() {
  if (gQueuedCount > 0) {
    DWORD written = 0;
    BOOL done = gSettings.charset == CharsetUtf8
                    ? WriteConsoleInputW(gState.consoleInput, gQueued, gQueuedCount, &written)
                    : WriteConsoleInputA(gState.consoleInput, gQueued, gQueuedCount, &written);
    if (!done) {
      DWORD error = GetLastError();
      gLog->Error(gQueuedFailure[written < gQueuedCount ? written : 0], error);
      ExitProcess(1);
    }
    gQueuedCount = 0;
  }
  if (gWakeDue) {
    gWakeDue = false;
    WakeScreen();
  }
}

bool InputQueued() { return gQueuedCount > 0 || gWakeDue; }

void WakeScreenAfterKeys() { gWakeDue = true; }

void SpecialKey(BYTE byte) {
  switch (Upper(byte)) {
    case 1:
      InjectKey(1, 0);
      return;
    case 18:
      EnterCriticalSection(gScreenLock);
      gState.repaintRequest = true;
      LeaveCriticalSection(gScreenLock);
      return;
    case 'A':
      gState.pendingAlt = true;
      return;
    case 'C':
      gState.pendingCtrl = true;
      return;
    case 'S':
      gState.pendingShift = true;
      return;
    default:
      break;
  }
  for (const SpecialRow &row : kSpecialKeys)
    if (row.byte == Upper(byte)) {
      InjectKey(0, row.key);
      return;
    }
}

void WakeScreen() {
  // The flag goes up before the lock is tried: a cycle that holds the lock
  // now looks at it only after releasing the lock.
  gState.keyDuringCycle = true;
  if (!TryEnterCriticalSection(gScreenLock)) return;
  gState.keyDuringCycle = false;
  gState.pollTimeout = 0;
  gScreenEvent->Set();
  LeaveCriticalSection(gScreenLock);
}

DWORD QueryInputMode(DWORD *lastMode) {
  DWORD mode = 0;
  if (GetConsoleMode(gState.consoleInput, &mode)) {
    *lastMode = mode;
  } else {
    gLog->Error("Could get input mode: %lu", GetLastError());
  }
  return *lastMode;
}

namespace {

// One byte as the advanced loop handles it; false when the input ended.
bool HandleAdvancedByte(BYTE byte, DWORD mode) {
  bool processed = (mode & ENABLE_PROCESSED_INPUT) != 0;
  bool lines = processed && (mode & ENABLE_LINE_INPUT) != 0;
  bool enterAtPrompt = false;
  if (processed && byte == 3) {
    FlushKeys();
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) gLog->Error("GenerateConsoleCtrlEvent failed: %lu", GetLastError());
  } else if (lines && byte == 27) {
    InjectKey(27, VK_ESCAPE);
  } else if (lines && byte == 18) {
    EnterCriticalSection(gScreenLock);
    gState.repaintRequest = true;
    LeaveCriticalSection(gScreenLock);
  } else if (byte == 1) {
    BYTE next;
    if (!ReadSessionByte(&next)) return false;
    SpecialKey(next);
  } else {
    InjectKey(byte, 0);
    enterAtPrompt = lines && byte == 13;
  }
  WakeScreenAfterKeys();
  if (enterAtPrompt) {
    FlushKeys();
    Sleep(400);  // the command starts before the next key
  }
  return true;
}

}  // namespace

void AdvancedInputLoop() {
  DWORD lastMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  DWORD mode = lastMode;
  Utf8Decoder decoder;
  for (;;) {
    BYTE byte;
    if (!ReadSessionByte(&byte)) return;  // the reader wrote the queued keys before it read
    if (!InputQueued()) mode = QueryInputMode(&lastMode);
    if (gSettings.charset == CharsetAnsi) {
      if (!HandleAdvancedByte(byte, mode)) return;
      continue;
    }
    // UTF-8: a whole sequence is one keystroke; the bytes below 0x80 are
    // handled as they always are.
    TypedCharacter typed[4];
    int count = decoder.Feed(byte, typed);
    for (int i = 0; i < count; ++i) {
      if (typed[i].character < 0x80) {
        if (!HandleAdvancedByte(static_cast<BYTE>(typed[i].character), mode)) return;
      } else {
        InjectTyped(typed[i]);
        WakeScreenAfterKeys();
      }
    }
  }
}
