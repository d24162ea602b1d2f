/*
 * Sends a telnet session's data bytes to the translator, putting the marker and state record in
 * front where needed.
 */
#include "TelnetState.h"

#include <string.h>

namespace {

bool WriteWhole(HANDLE pipe, const void *data, DWORD length) {
  DWORD written = 0;
  return WriteFile(pipe, data, length, &written, NULL) && written == length;
}

}  // namespace

SessionWriteResult WriteTelnetSessionByte(HANDLE inputPipe, TelnetState &state, BYTE byte) {
  if (state.changed || byte == SESSION_INPUT_MARKER) {
    TelnetState record;
    memcpy(&record, &state, sizeof record);
    record.changed = 1;
    record.lastByte = byte;
    const BYTE marker = SESSION_INPUT_MARKER;
    if (!WriteWhole(inputPipe, &marker, 1)) return SessionWriteMarkerFailed;
    if (!WriteWhole(inputPipe, &record, sizeof record)) return SessionWriteRecordFailed;
    // Cleared only after the whole record is written, so a failed write leaves the change to be
    // sent with the next byte.
    state.changed = 0;
  }
  return WriteWhole(inputPipe, &byte, 1) ? SessionWriteDone : SessionWriteByteFailed;
}
