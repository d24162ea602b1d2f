/* The console: standard handles, modes, the screen buffer, console input,
 * control events, and the keyboard calls that go with them. */
#ifndef NTLAYER_CONSOLE_H
#define NTLAYER_CONSOLE_H

#include "ntlayer/base.h"

/* Declares a Windows-style console interface as plain C types, constants and calls. A caller gets
   a handle from GetStdHandle and passes it to the mode, input or screen calls. Input travels as an
   array of INPUT_RECORD, where a type word selects the valid union member, while screen contents
   come back as a grid of CHAR_INFO cells. The A and W forms of a call share the same structures
   and differ only in which character member of the union they use. */
NT_BEGIN_DECLS

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

/* Input modes. */
#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT 0x0002
#define ENABLE_ECHO_INPUT 0x0004
#define ENABLE_WINDOW_INPUT 0x0008
#define ENABLE_MOUSE_INPUT 0x0010
/* Output modes. */
#define ENABLE_PROCESSED_OUTPUT 0x0001
#define ENABLE_WRAP_AT_EOL_OUTPUT 0x0002

/* Cell attributes. */
#define FOREGROUND_BLUE 0x0001
#define FOREGROUND_GREEN 0x0002
#define FOREGROUND_RED 0x0004
#define FOREGROUND_INTENSITY 0x0008
#define BACKGROUND_BLUE 0x0010
#define BACKGROUND_GREEN 0x0020
#define BACKGROUND_RED 0x0040
#define BACKGROUND_INTENSITY 0x0080
/* The two halves of a wide character, and underline. */
#define COMMON_LVB_LEADING_BYTE 0x0100
#define COMMON_LVB_TRAILING_BYTE 0x0200
#define COMMON_LVB_UNDERSCORE 0x8000

/* Input event types. */
#define KEY_EVENT 0x0001
#define MOUSE_EVENT 0x0002
#define WINDOW_BUFFER_SIZE_EVENT 0x0004
#define MENU_EVENT 0x0008
#define FOCUS_EVENT 0x0010

/* Control key state of a key or mouse event. */
#define RIGHT_ALT_PRESSED 0x0001
#define LEFT_ALT_PRESSED 0x0002
#define RIGHT_CTRL_PRESSED 0x0004
#define LEFT_CTRL_PRESSED 0x0008
#define SHIFT_PRESSED 0x0010
#define NUMLOCK_ON 0x0020
#define SCROLLLOCK_ON 0x0040
#define CAPSLOCK_ON 0x0080
#define ENHANCED_KEY 0x0100

/* Console control events. */
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

/* Virtual-key codes. */
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_CANCEL 0x03
#define VK_MBUTTON 0x04
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_CLEAR 0x0C
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_PAUSE 0x13
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_SELECT 0x29
#define VK_PRINT 0x2A
#define VK_EXECUTE 0x2B
#define VK_SNAPSHOT 0x2C
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_HELP 0x2F
/* '0'..'9' and 'A'..'Z' are their own virtual-key codes. */
#define VK_LWIN 0x5B
#define VK_RWIN 0x5C
#define VK_APPS 0x5D
#define VK_NUMPAD0 0x60
#define VK_NUMPAD1 0x61
#define VK_NUMPAD2 0x62
#define VK_NUMPAD3 0x63
#define VK_NUMPAD4 0x64
#define VK_NUMPAD5 0x65
#define VK_NUMPAD6 0x66
#define VK_NUMPAD7 0x67
#define VK_NUMPAD8 0x68
#define VK_NUMPAD9 0x69
#define VK_MULTIPLY 0x6A
#define VK_ADD 0x6B
#define VK_SEPARATOR 0x6C
#define VK_SUBTRACT 0x6D
#define VK_DECIMAL 0x6E
#define VK_DIVIDE 0x6F
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_F13 0x7C
#define VK_F14 0x7D
#define VK_F15 0x7E
#define VK_F16 0x7F
#define VK_F17 0x80
#define VK_F18 0x81
#define VK_F19 0x82
#define VK_F20 0x83
#define VK_F21 0x84
#define VK_F22 0x85
#define VK_F23 0x86
#define VK_F24 0x87
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5
#define VK_OEM_1 0xBA      /* ;: */
#define VK_OEM_PLUS 0xBB   /* =+ */
#define VK_OEM_COMMA 0xBC  /* ,< */
#define VK_OEM_MINUS 0xBD  /* -_ */
#define VK_OEM_PERIOD 0xBE /* .> */
#define VK_OEM_2 0xBF      /* /? */
#define VK_OEM_3 0xC0      /* `~ */
#define VK_OEM_4 0xDB      /* [{ */
#define VK_OEM_5 0xDC      /* \| */
#define VK_OEM_6 0xDD      /* ]} */
#define VK_OEM_7 0xDE      /* '" */
#define VK_OEM_102 0xE2

/* MapVirtualKeyA translations. */
#define MAPVK_VK_TO_VSC 0
#define MAPVK_VSC_TO_VK 1
#define MAPVK_VK_TO_CHAR 2
#define MAPVK_VSC_TO_VK_EX 3

typedef struct _COORD {
  SHORT X;
  SHORT Y;
} COORD, *PCOORD;

/* Both corners are inclusive, so the width is Right - Left + 1 and the height Bottom - Top + 1. A
   full 80 by 25 screen is 0, 0, 79, 24. */
typedef struct _SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
} SMALL_RECT, *PSMALL_RECT;

typedef struct _CHAR_INFO {
  /* The two members overlap. Use AsciiChar with ReadConsoleOutputA and UnicodeChar with
     ReadConsoleOutputW, since the structure itself doesn't record which one was filled. */
  union {
    WCHAR UnicodeChar;
    CHAR AsciiChar;
  } Char;
  /* Foreground, background and COMMON_LVB bits combined by OR. For example, red and green text
     with intensity on a blue background is 0x04 | 0x02 | 0x08 | 0x10 = 0x1E. */
  WORD Attributes;
} CHAR_INFO, *PCHAR_INFO;

typedef struct _KEY_EVENT_RECORD {
  /* TRUE for a press and FALSE for a release, so a complete keystroke takes two records. */
  BOOL bKeyDown;
  WORD wRepeatCount;
  WORD wVirtualKeyCode;
  WORD wVirtualScanCode;
  /* Holds the translated character, and is zero for keys that produce none, such as the arrows.
     Those are told apart by wVirtualKeyCode. */
  union {
    WCHAR UnicodeChar;
    CHAR AsciiChar;
  } uChar;
  /* An OR of the control key state bits. Left and right Ctrl and Alt have separate bits, so a test
     for either Ctrl key needs RIGHT_CTRL_PRESSED | LEFT_CTRL_PRESSED, which is 0x000C. */
  DWORD dwControlKeyState;
} KEY_EVENT_RECORD, *PKEY_EVENT_RECORD;

typedef struct _MOUSE_EVENT_RECORD {
  COORD dwMousePosition;
  DWORD dwButtonState;
  DWORD dwControlKeyState;
  /* Zero means a button was pressed or released; other values mark moves, double clicks and wheel
     turns. */
  DWORD dwEventFlags;
} MOUSE_EVENT_RECORD, *PMOUSE_EVENT_RECORD;

typedef struct _WINDOW_BUFFER_SIZE_RECORD {
  COORD dwSize;
} WINDOW_BUFFER_SIZE_RECORD, *PWINDOW_BUFFER_SIZE_RECORD;

typedef struct _MENU_EVENT_RECORD {
  UINT dwCommandId;
} MENU_EVENT_RECORD, *PMENU_EVENT_RECORD;

typedef struct _FOCUS_EVENT_RECORD {
  BOOL bSetFocus;
} FOCUS_EVENT_RECORD, *PFOCUS_EVENT_RECORD;

typedef struct _INPUT_RECORD {
  /* Exactly one of the *_EVENT values, and it must be set before the record is written. It decides
     which member of Event is valid: KEY_EVENT goes with KeyEvent, MOUSE_EVENT with MouseEvent, and
     so on. The other members share the same storage and hold no separate data. */
  WORD EventType;
  union {
    KEY_EVENT_RECORD KeyEvent;
    MOUSE_EVENT_RECORD MouseEvent;
    WINDOW_BUFFER_SIZE_RECORD WindowBufferSizeEvent;
    MENU_EVENT_RECORD MenuEvent;
    FOCUS_EVENT_RECORD FocusEvent;
  } Event;
} INPUT_RECORD, *PINPUT_RECORD;

typedef struct _CONSOLE_SCREEN_BUFFER_INFO {
  /* Size of the whole buffer in columns and rows, which can be larger than the visible window in
     srWindow. */
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  /* The visible part of the buffer, with inclusive corners. Top 100 and Bottom 124 show 25 rows,
     and a cursor at buffer row 110 is then on window row 10. */
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
} CONSOLE_SCREEN_BUFFER_INFO, *PCONSOLE_SCREEN_BUFFER_INFO;

typedef struct _CONSOLE_CURSOR_INFO {
  /* The share of the character cell that the cursor fills, as a percentage from 1 to 100, unlike
     the COORD member of the same name in other structures. */
  DWORD dwSize;
  BOOL bVisible;
} CONSOLE_CURSOR_INFO, *PCONSOLE_CURSOR_INFO;

/* Receives one of the CTRL_* event values. Returning TRUE marks the event as handled; FALSE passes
   it on to the next handler. */
typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD dwCtrlType);

HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);

BOOL WINAPI AllocConsole(void);
BOOL WINAPI FreeConsole(void);
UINT WINAPI GetConsoleCP(void);
UINT WINAPI GetConsoleOutputCP(void);

/* Modes: a console input handle shows the terminal's processed, line and echo
 * settings; an output handle processed output and wrap. */
BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
/* Replaces the whole mode, so change a single setting by reading the mode first and altering just
   its bit. Input and output bits overlap: 0x0002 is line input on an input handle but wrap on an
   output handle. */
BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);

/* Console input. */
BOOL WINAPI WriteConsoleInputA(HANDLE hConsoleInput, CONST INPUT_RECORD *lpBuffer, DWORD nLength,
                               LPDWORD lpNumberOfEventsWritten);
BOOL WINAPI WriteConsoleInputW(HANDLE hConsoleInput, CONST INPUT_RECORD *lpBuffer, DWORD nLength,
                               LPDWORD lpNumberOfEventsWritten);
BOOL WINAPI FlushConsoleInputBuffer(HANDLE hConsoleInput);
BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE hConsoleInput, LPDWORD lpcNumberOfEvents);

/* Console output and the screen buffer. */
BOOL WINAPI WriteConsoleA(HANDLE hConsoleOutput, CONST VOID *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
/* dwBufferSize describes lpBuffer as a grid of cells and lpReadRegion names the screen rectangle,
   which the call updates to what it really read. With a buffer 80 cells wide, the cell at row 2,
   column 5 is at index 2 * 80 + 5 = 165. */
BOOL WINAPI ReadConsoleOutputA(HANDLE hConsoleOutput, PCHAR_INFO lpBuffer, COORD dwBufferSize,
                               COORD dwBufferCoord, PSMALL_RECT lpReadRegion);
BOOL WINAPI ReadConsoleOutputW(HANDLE hConsoleOutput, PCHAR_INFO lpBuffer, COORD dwBufferSize,
                               COORD dwBufferCoord, PSMALL_RECT lpReadRegion);
BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE hConsoleOutput,
                                       PCONSOLE_SCREEN_BUFFER_INFO lpConsoleScreenBufferInfo);
BOOL WINAPI SetConsoleScreenBufferSize(HANDLE hConsoleOutput, COORD dwSize);
/* With bAbsolute TRUE the rectangle holds buffer coordinates; with FALSE its members are offsets
   from the current window corners. The window must fit inside the buffer, so when growing both,
   enlarge the buffer first, and when shrinking both, shrink the window first. */
BOOL WINAPI SetConsoleWindowInfo(HANDLE hConsoleOutput, BOOL bAbsolute, CONST SMALL_RECT *lpConsoleWindow);
COORD WINAPI GetLargestConsoleWindowSize(HANDLE hConsoleOutput);
BOOL WINAPI SetConsoleCursorPosition(HANDLE hConsoleOutput, COORD dwCursorPosition);
BOOL WINAPI GetConsoleCursorInfo(HANDLE hConsoleOutput, PCONSOLE_CURSOR_INFO lpConsoleCursorInfo);

/* Control events. */
BOOL WINAPI GenerateConsoleCtrlEvent(DWORD dwCtrlEvent, DWORD dwProcessGroupId);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

/* Keyboard (US layout). */
SHORT WINAPI VkKeyScanA(CHAR ch);
/* Takes a bare virtual-key code or scan code, and gives 0 when there is no translation. A result
   of VkKeyScanA carries the shift state in its high byte, so mask it first: 'A' gives 0x0141,
   whose low byte 0x41 is the key. */
UINT WINAPI MapVirtualKeyA(UINT uCode, UINT uMapType);

NT_END_DECLS

#endif
