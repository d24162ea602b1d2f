// The reader of the session input: data bytes, with the daemon's telnet
// state records and the rlogin client's window-change sequences consumed on
// the way (see daemon/TelnetState.h for the marker rules).
#include <string.h>

#include "TelnetState.h"
#include "Translator.h"

namespace {

const BYTE kRloginMagic[4] = {0xFF, 0xFF, 0x73, 0x73};
const DWORD kRloginSequenceSize = 12;
// A stream: this many reads within one tick, the daemon's one-byte writes
// caught as they come. Its bytes gather this long before a read (ms), and it
// lasts while each gathered read comes on time with at least this many bytes.
const DWORD kStreamingFills = 16;
const DWORD kGatherTime = 1;
const DWORD kStreamBytes = 16;

// Keystrokes, however fast a user types, come a few a tick and a byte or
// two a read, and are never held.
void NoteFill(SessionReader &reader, DWORD n, bool gathered) {
  DWORD now = GetTickCount();
  if (reader.streaming) {
    if (gathered) reader.streaming = now - reader.lastFill <= kGatherTime + 1 && n >= kStreamBytes;
    reader.fillsInTick = 0;
  } else {
    reader.fillsInTick = now == reader.lastFill ? reader.fillsInTick + 1 : 1;
    reader.streaming = reader.fillsInTick >= kStreamingFills;
  }
  reader.lastFill = now;
}

bool IsSessionEnd(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_INVALID_HANDLE; }

// Reads what the pipe holds into the buffer; a read that delivers nothing is
// read again. Failures are logged with message unless they end the session.
// After a failure every read fails with the same error.
bool FillBuffer(SessionReader &reader, const char *message) {
  if (reader.beforeRead) reader.beforeRead();
  if (reader.ended) {
    SetLastError(reader.endError);
    return false;
  }
  // The daemon writes a byte a write: a reader that waits on the empty pipe
  // is woken by each and contends with the writer at every byte. While bytes
  // stream in they gather a moment first (the queued keys are out already);
  // a half-full read means the writer may be waiting, and reads at once.
  const bool gather = reader.streaming && reader.filled < sizeof reader.buffer / 2;
  if (gather) Sleep(kGatherTime);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(reader.input, reader.buffer, sizeof reader.buffer, &n, NULL)) {
      DWORD error = GetLastError();
      if (!IsSessionEnd(error)) gLog->Error(message, error);
      reader.ended = true;
      reader.endError = error;
      SetLastError(error);
      return false;
    }
    if (n > 0) {
      reader.next = 0;
      reader.filled = n;
      NoteFill(reader, n, gather);
      return true;
    }
  }
}

// Up to length bytes from the buffer, filling it when it is empty.
bool ReadBytes(SessionReader &reader, BYTE *bytes, DWORD length, DWORD *got, const char *message) {
  if (reader.next == reader.filled && !FillBuffer(reader, message)) return false;
  DWORD n = reader.filled - reader.next;
  if (n > length) n = length;
  memcpy(bytes, reader.buffer + reader.next, n);
  reader.next += n;
  *got = n;
  return true;
}

// One byte: a held one first, then the buffer and the pipe.
bool ReadRaw(SessionReader &reader, BYTE *byte) {
  if (reader.heldCount > 0) {
    *byte = reader.held[0];
    memmove(reader.held, reader.held + 1, --reader.heldCount);
    return true;
  }
  DWORD n;
  return ReadBytes(reader, byte, 1, &n, "Read of socket input pipe failed: %lu");
}

// Gives bytes back in front of those held, to be read again in order.
void GiveBack(SessionReader &reader, const BYTE *bytes, DWORD count) {
  memmove(reader.held + count, reader.held, reader.heldCount);
  memcpy(reader.held, bytes, count);
  reader.heldCount += count;
}

}  // namespace

void InitSessionReader(SessionReader &reader, HANDLE input, TranslatorProtocol protocol,
                       WindowSizeHandler windowSize, BeforeReadHandler beforeRead) {
  reader.input = input;
  reader.protocol = protocol;
  reader.windowSize = windowSize;
  reader.beforeRead = beforeRead;
  reader.dataFollows = false;
  reader.heldCount = 0;
  reader.next = reader.filled = 0;
  reader.ended = false;
  reader.endError = 0;
  reader.lastFill = 0;
  reader.fillsInTick = 0;
  reader.streaming = false;
}

bool ReadSessionByte(SessionReader &reader, BYTE *byte) {
  for (;;) {
    BYTE b;
    if (!ReadRaw(reader, &b)) return false;
    if (reader.dataFollows) {  // the data byte behind a record that carried 255
      reader.dataFollows = false;
      *byte = b;
      return true;
    }
    if (b != SESSION_INPUT_MARKER) {
      *byte = b;
      return true;
    }
    if (reader.protocol == ProtocolTelnet) {
      if (!ReadStateRecord(reader)) return false;
    } else {
      bool wasSequence = false;
      if (!ReadRloginWindowSize(reader, &wasSequence)) return false;
      if (!wasSequence) {  // the client's own 0xFF
        *byte = b;
        return true;
      }
    }
  }
}

bool ReadStateRecord(SessionReader &reader) {
  TelnetState record;
  BYTE *bytes = reinterpret_cast<BYTE *>(&record);
  DWORD have = 0;
  while (have < sizeof record) {
    DWORD n = 0;
    if (!ReadBytes(reader, bytes + have, sizeof record - have, &n,
                   "Read of socket input pipe for telnet state failed: %lu"))
      return false;
    have += n;
  }
  reader.dataFollows = record.lastByte == SESSION_INPUT_MARKER;
  reader.windowSize(static_cast<SHORT>(record.columns & 0xFFFF), static_cast<SHORT>(record.rows & 0xFFFF));
  return true;
}

// The first 0xFF has been read. A sequence whose first four bytes do not
// match is the client's data: its 0xFF is delivered and the bytes after it
// are read again, so that a sequence right behind a data 0xFF is still seen.
bool ReadRloginWindowSize(SessionReader &reader, bool *wasSequence) {
  BYTE sequence[kRloginSequenceSize];
  sequence[0] = kRloginMagic[0];
  *wasSequence = false;
  for (DWORD i = 1; i < sizeof kRloginMagic; ++i) {
    if (!ReadRaw(reader, &sequence[i])) {
      GiveBack(reader, sequence + 1, i - 1);
      return true;  // the 0xFF is data; the end is reported after it
    }
    if (sequence[i] != kRloginMagic[i]) {
      GiveBack(reader, sequence + 1, i);
      return true;
    }
  }
  for (DWORD i = sizeof kRloginMagic; i < kRloginSequenceSize; ++i)
    if (!ReadRaw(reader, &sequence[i])) return false;  // a sequence cut short
  *wasSequence = true;
  SHORT rows = static_cast<SHORT>((sequence[4] << 8) | sequence[5]);
  SHORT columns = static_cast<SHORT>((sequence[6] << 8) | sequence[7]);
  reader.windowSize(columns, rows);
  return true;
}

bool SessionBytesWaiting(const SessionReader &reader) { return reader.heldCount > 0 || reader.next < reader.filled; }
