// The command translator: the process-wide state and the operations of its
// parts (start-up, screen output, key input, line input, session input).
#ifndef TRANSLATOR_H
#define TRANSLATOR_H

#include <atomic>

#include "win32.h"

#include "TranslatorSettings.h"
#include "ZEVENT.h"
#include "ZLOG.h"

// The module name in the translator's assertions.
#define TRANSLATOR_MODULE "conbridge"

enum TranslatorProtocol { ProtocolTelnet, ProtocolRlogin };
enum TranslatorMode { ModeAdvanced, ModeLine };

// ---------------------------------------------------------------------------
// UTF-8.

const DWORD kReplacementCharacter = 0xFFFD;

// The bytes of a character (1 to 4); a surrogate or a value beyond Unicode
// goes out as the replacement character.
DWORD EncodeUtf8(DWORD character, char out[4]);

// A character typed by the client: a whole UTF-8 sequence, or a single byte
// that began or broke a malformed one (taken in the ANSI code page).
struct TypedCharacter {
  DWORD character;
  bool single;
};

// Puts the client's bytes together into characters. A byte that cannot
// continue the sequence begun ends it: the bytes held so far come out as
// single bytes, never dropped, and the byte is taken afresh.
class Utf8Decoder {
 public:
  Utf8Decoder() : held_(0) {}
  // The characters complete with this byte, in order (0 to 4).
  int Feed(BYTE byte, TypedCharacter out[4]);
  bool Holding() const { return held_ > 0; }
  // The bytes of an unfinished sequence, as single bytes.
  int TakeHeld(TypedCharacter out[4]);

 private:
  BYTE bytes_[4];
  DWORD held_;
};

// The byte count of the last character of a UTF-8 text: a whole sequence,
// else one byte.
DWORD LastCharacterLength(const BYTE *bytes, DWORD length);
// The columns a terminal gives a character: 2 for the wide ones, else 1.
int CharacterColumns(DWORD character);

// ---------------------------------------------------------------------------
// Session input: the client's bytes with the daemon's markers (0xFF).

// Called with a new remote window size (columns, rows) once a telnet state
// record or an rlogin window-change sequence has been read.
typedef void (*WindowSizeHandler)(SHORT columns, SHORT rows);

// Called before each read of the pipe, which may wait: what the caller has
// gathered from the bytes so far must go out first.
typedef void (*BeforeReadHandler)();

// The reader of one session input. It reads what the pipe holds, up to its
// buffer, and hands it out a byte at a time. Bytes of an rlogin 0xFF that
// began no window-change sequence are held and delivered as data.
struct SessionReader {
  HANDLE input;
  TranslatorProtocol protocol;
  WindowSizeHandler windowSize;
  BeforeReadHandler beforeRead;  // may be null
  bool dataFollows;    // the last record's lastByte was 255: the next byte is data
  BYTE held[16];       // bytes read ahead and given back, delivered before new reads
  DWORD heldCount;
  BYTE buffer[4096];   // the last read; bytes from next on are still to come
  DWORD next, filled;
  bool ended;          // a read has failed; reported once the held bytes are out
  DWORD endError;
  DWORD lastFill;      // GetTickCount of the last read that delivered bytes
  DWORD fillsInTick;   // reads that delivered bytes within the tick of lastFill
  bool streaming;      // bytes stream in: they gather before each read
};

void InitSessionReader(SessionReader &reader, HANDLE input, TranslatorProtocol protocol,
                       WindowSizeHandler windowSize, BeforeReadHandler beforeRead = nullptr);
// One data byte, or false when the input has ended or failed (the error is
// the last error; only errors other than 109 and 6 are logged).
bool ReadSessionByte(SessionReader &reader, BYTE *byte);
// The marker handlers; false when the input ended or failed inside them.
bool ReadStateRecord(SessionReader &reader);
bool ReadRloginWindowSize(SessionReader &reader, bool *wasSequence);

// Whether bytes of the last read are still to be handed out: they came in
// the same burst as the byte last read.
bool SessionBytesWaiting(const SessionReader &reader);

// The translator's own reader of its session input.
bool ReadSessionByte(BYTE *byte);
bool SessionBytesWaiting();

// ---------------------------------------------------------------------------
// The start-up question.

// Whether the question's default is advanced mode for the terminal type:
// the xterm, screen, tmux, linux, rxvt, putty and ansi families, xterms,
// and vt100 to vt520.
bool DefaultsToAdvancedMode(const char *terminalType);
// The answer byte has been read: the Enter that the user types behind it
// (a carriage return, with the line feed or NUL the client sends after it)
// is part of the answer, and the translator's reader drops it if it is the
// next input. afterCarriageReturn: the answer was the carriage return
// itself, so only its line feed or NUL is left.
void DropAnswerLineEnd(bool afterCarriageReturn);

// ---------------------------------------------------------------------------
// Console resize.

// Each dimension, taken as the unsigned 16-bit number of the wire, is
// clamped to its limit; 0 (a client that does not know) gives 80 or 24.
void ClampRemoteSize(SHORT *columns, SHORT *rows, DWORD maxColumns, DWORD maxRows);
// One step smaller after a refusal: rows while above 24, then columns.
// false when neither can shrink further.
bool ShrinkRemoteSize(SHORT *columns, SHORT *rows);
// Applies the remote window size of the translator state to the console.
void ResizeConsole();

// ---------------------------------------------------------------------------
// Screen output.

// The 128-byte output buffer of the screen thread and where its bytes go.
class TerminalOutput {
 public:
  typedef void (*Writer)(void *context, const char *bytes, DWORD length);
  static const DWORD kSize = 128;

  TerminalOutput(Writer writer, void *context);
  void Append(char c);  // the caller keeps the buffer below kSize
  DWORD Length() const { return length_; }
  void Flush();

 private:
  Writer writer_;
  void *context_;
  char buffer_[kSize];
  DWORD length_;
};

// One picture of the console: what GetConsoleScreenBufferInfo reported and
// the cells of the whole buffer, row by row.
struct ScreenSnapshot {
  CONSOLE_SCREEN_BUFFER_INFO info;
  CHAR_INFO *cells;  // columns * rows, owned
  SHORT columns;
  SHORT rows;
};

// How the screen goes out. With UTF-8 the cells hold UTF-16 units
// (ReadConsoleOutputW), else bytes of the OEM code page (ReadConsoleOutputA).
// With colours every run of cells carries the rendition of its attribute;
// without, only highlighted cells are marked, in reverse video.
struct ScreenStyle {
  TranslatorCharset charset;
  bool colors;
};

void FreeSnapshot(ScreenSnapshot &snapshot);
// Reads the whole console into the snapshot (its cells kept when the
// dimensions stay).
void ReadSnapshot(ScreenSnapshot &snapshot);
bool IsHighlighted(WORD attribute);
void EmitCell(TerminalOutput &out, char character, WORD attribute);
void MoveCursor(TerminalOutput &out, int row, int column);
// The SGR sequence of a console attribute: its colours, intensity as bold,
// underline; the default colours as the terminal's own. Returns its length.
DWORD RenditionSequence(WORD attribute, char out[32]);
// The bytes of the cell at column `at` of a row as the terminal gets them
// (ANSI: the OEM byte in its ANSI form); 0 for the right half of a wide
// character, which its left half gives.
DWORD CellText(const CHAR_INFO *row, int at, int columns, TranslatorCharset charset, char bytes[4]);
// Whether a terminal type is of a family that shows colours: xterm, screen,
// tmux, linux, rxvt, putty and ansi, alone or with a variant behind '-' or
// '.' (xterm-256color, screen.xterm-256color), and xterms.
bool TerminalHasColors(const char *type);
// The repaint request: forget what the terminal shows and clear it.
void ForgetPicture(ScreenSnapshot &previous, TerminalOutput &out);
// Brings the terminal from previous to current, changed stretches only, and
// makes previous the picture the terminal now shows in its dimensions.
// Returns the next poll time-out: 100 ms after a change, else 300 ms.
DWORD DrawScreenChanges(ScreenSnapshot &previous, const ScreenSnapshot &current, TerminalOutput &out,
                        const ScreenStyle &style);

// Line mode: a carriage return before each line feed that lacks one within
// the same read. out holds twice the input. Returns the length of out.
DWORD AddCarriageReturns(const BYTE *in, DWORD length, BYTE *out);
// OEM to ANSI for the bytes above 0x7F only. false when the conversion failed.
bool OemToAnsiHigh(const BYTE *in, DWORD length, BYTE *out);

// Line mode, what programs write to the console itself: the text between
// two pictures of the same dimensions, from the cursor of previous to the
// cursor of current, past the rows the console scrolled by. A row that ends
// before the cursor goes on gets "\r\n"; a cursor back on its row gives
// "\r" and the row up to it; a cursor that went up gives nothing; when the
// scrolling cannot be followed (a cleared console, more than a screen gone
// by) all that stands before the cursor is new. Characters as the console
// keeps them. out holds rows * (columns + 2) + 1 bytes; returns the length.
// The cells are those of the session's character set; out holds three bytes
// a cell and two a row more.
DWORD ConsoleTextBetween(const ScreenSnapshot &previous, const ScreenSnapshot &current, TranslatorCharset charset,
                         char *out);
// While *expected, drops text up to and including its first "\r\n" (the
// console's echo of a line the translator handed over and echoed itself)
// and clears *expected once that came. Returns the length left.
DWORD DropLineEcho(char *text, DWORD length, bool *expected);
// The line about to be handed over will be echoed by the console.
void ExpectConsoleLineEcho();
// Sends what programs wrote to the console since the last look: with
// wholeConsole false, only when its cursor has moved.
void RelayConsoleText(bool wholeConsole);
// The same before a block of the interpreter's output is sent, at most once
// a tick (called by the output relay only).
void RelayConsoleTextBeforeOutput();
// Line mode's second output thread: looks at the console every 100 ms.
void ConsoleTextThread(void *);

// A screen cycle runs from its begin to its end with the screen lock held.
// The begin waits for a keystroke or the poll time-out; true when a
// keystroke started the cycle.
bool BeginScreenCycle();
void EndScreenCycle();
void ScreenThread(void *);
void OutputRelayThread(void *);

// ---------------------------------------------------------------------------
// Key input.

// One event of a keystroke and the message that logs its failed write.
struct KeyStrokeEvent {
  INPUT_RECORD record;
  const char *failure;
};
// The events of one keystroke: modifier presses, the key, its release and the
// modifier releases. The character is UTF-16 when wide (WriteConsoleInputW),
// else OEM; 0 for keys without a character. Returns the count (at most 8).
int BuildKeyStroke(WCHAR character, bool wide, WORD virtualKey, DWORD controlState, KeyStrokeEvent events[8]);
// Virtual key and the control state the layout needs for a character.
void KeyForCharacter(BYTE character, WORD *virtualKey, DWORD *controlState);

// Queues the events of one keystroke. Queued keystrokes reach the console
// in one write when the translator next does anything else (FlushKeys).
// The character is a byte of the ANSI code page, with either character set.
void InjectKey(BYTE character, WORD virtualKey);
// The keystroke of one character (UTF-8 sessions): two, one for each
// surrogate, beyond the 16-bit plane.
void InjectCharacter(DWORD character, WORD virtualKey);
// A typed character: a single byte in the ANSI code page, else as itself.
void InjectTyped(const TypedCharacter &typed);
// Writes the queued keystrokes into the console, then wakes the screen
// thread when a byte asked for it. Called before each read of the session
// pipe, before a resize, a sleep, a control event and a write to the session.
void FlushKeys();
// Whether keystrokes or a screen wake wait for FlushKeys: nothing has
// reached the console since, so its input mode is the one last read.
bool InputQueued();
// Wakes the screen thread at the next FlushKeys.
void WakeScreenAfterKeys();
void SpecialKey(BYTE byte);
void AdvancedInputLoop();
// Wakes the screen thread at once after a keystroke. While a cycle runs it
// does not wait for the cycle: the cycle starts the next one at its end.
void WakeScreen();

// ---------------------------------------------------------------------------
// Line input: the editor apart from its effects.

struct LineAction {
  enum Kind { Echo, Bell, Inject, CtrlC, Pause, Resume, Sleep, ReadSpecial } kind;
  BYTE byte;             // Inject
  DWORD milliseconds;    // Sleep
  char text[8];          // Echo (at most 6 bytes)
  DWORD length;          // Echo
  const char *failure;   // Echo: the message of a failed write
};

class LineEditor {
 public:
  static const DWORD kLineSize = 256;
  // With UTF-8 an erase takes a whole character (all bytes of a sequence).
  explicit LineEditor(TranslatorCharset charset = CharsetAnsi) : charset_(charset), length_(0), previousMode_(0) {}
  // What one byte does, given the console input mode and whether output is
  // paused. actions receives the effects in order; returns their count.
  int Step(BYTE byte, DWORD mode, bool outputPaused, LineAction *actions, int capacity);
  DWORD Length() const { return length_; }

 private:
  // Removes the last character; the erase it needs on the terminal.
  void EraseLast(class LineActions &actions, const char *failure);

  TranslatorCharset charset_;
  BYTE line_[kLineSize];
  DWORD length_;
  DWORD previousMode_;
};

void LineInputLoop();

// The console input mode for a loop: the query's answer, or after a failed
// query the last one seen (processed, line and echo input before any).
DWORD QueryInputMode(DWORD *lastMode);

// ---------------------------------------------------------------------------
// The translator state, one per process.

struct TranslatorState {
  TranslatorProtocol protocol;
  TranslatorMode mode;
  bool colors;  // from the Colors setting and the terminal type, before the threads start
  HANDLE sessionInput, sessionOutput, sessionError;
  HANDLE consoleInput, consoleOutput;
  HANDLE translateRead, translateWrite, translateWriteCopy;
  SHORT remoteWidth, remoteHeight;
  std::atomic<DWORD> pollTimeout;
  std::atomic<bool> repaintRequest;
  std::atomic<bool> keyDuringCycle;  // a keystroke came while a cycle held the lock
  bool pendingAlt, pendingCtrl, pendingShift;
  SessionReader reader;
};

extern TranslatorState gState;
// The session's settings from the command line (defaults without them).
extern TranslatorSettings gSettings;
extern CRITICAL_SECTION *gScreenLock;
extern ZEvent *gScreenEvent;
extern ZEvent *gOutputEvent;

// Writes all bytes to the session output; the WriteFile result.
bool WriteSession(const void *bytes, DWORD length);

#endif
