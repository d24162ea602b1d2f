// The session input between a telnet daemon and the translator: the client's
// data bytes, with the negotiated terminal state (a TelnetState record behind
// the marker 0xFF) whenever it has changed. Shared by the daemons and the
// translator.
//
// Writer (the telnet session, WriteTelnetSessionByte): for each data byte,
//   1. if the state has changed, or the data byte is 0xFF: the marker 0xFF
//      (one write of one byte), then the record (one write of 92 bytes) with
//      changed = 1 and lastByte = the data byte; then changed := 0;
//   2. the data byte (one write of one byte).
// So a data byte 0xFF always travels right behind a record.
//
// Reader (the translator): every 0xFF that does not follow a record is the
// marker; the 92 bytes after it are the record. The byte after a record is
// data even when it is 0xFF, if the record's lastByte is 0xFF: that is how a
// client's data byte 255 (telnet IAC IAC) crosses without being taken for a
// marker. After a record whose lastByte is not 0xFF, a 0xFF is a marker again.
//
// rlogin sessions send the client's bytes unchanged; there 0xFF 0xFF 's' 's'
// and eight bytes are a window-change sequence.
#ifndef TELNETSTATE_H
#define TELNETSTATE_H

#include <stddef.h>

#include "win32.h"

#define SESSION_INPUT_MARKER 0xFF
#define TELNET_TERMINAL_TYPE_SIZE 52

// The negotiated state of one telnet session, written to the pipe exactly as
// it lies in memory: numbers little-endian, flags 32-bit 0 or 1.
struct TelnetState {
  DWORD terminalTypeRequested;  // the TERMINAL-TYPE SEND request has gone out
  BYTE lastByte;                // on the pipe: the data byte after the record
  BYTE padding[3];
  DWORD changed;                // always 1 in a record on the pipe
  DWORD willEcho;
  DWORD willSuppressGoAhead;
  DWORD doTerminalType;
  DWORD doWindowSize;
  DWORD doSuppressGoAhead;
  char terminalType[TELNET_TERMINAL_TYPE_SIZE];  // at most 49 characters and a NUL
  DWORD rows;
  DWORD columns;
};

#define TELNET_STATE_SIZE 92
static_assert(sizeof(TelnetState) == TELNET_STATE_SIZE, "TelnetState is 92 bytes on the pipe");
static_assert(offsetof(TelnetState, lastByte) == 4 && offsetof(TelnetState, changed) == 8 &&
                  offsetof(TelnetState, willEcho) == 12 && offsetof(TelnetState, willSuppressGoAhead) == 16 &&
                  offsetof(TelnetState, doTerminalType) == 20 && offsetof(TelnetState, doWindowSize) == 24 &&
                  offsetof(TelnetState, doSuppressGoAhead) == 28 && offsetof(TelnetState, terminalType) == 32 &&
                  offsetof(TelnetState, rows) == 84 && offsetof(TelnetState, columns) == 88,
              "TelnetState field offsets");
static_assert(sizeof(DWORD) == 4, "flags and sizes are 32 bits");

// Which write of a session byte failed: the session logs each with its own text.
enum SessionWriteResult {
  SessionWriteDone,
  SessionWriteMarkerFailed,
  SessionWriteRecordFailed,
  SessionWriteByteFailed
};

// Writes one data byte of a telnet session to the session input, preceded
// by the marker and the record where the rules above ask for them. On a
// failed write the WriteFile error is the last error.
SessionWriteResult WriteTelnetSessionByte(HANDLE inputPipe, TelnetState &state, BYTE byte);

#endif
