// The translator's session input reader on what a daemon writes into the
// session pipe: data bytes, telnet state records behind their marker, rlogin
// window-change sequences and the client's own 255s. The first byte picks
// the protocol.
#include "Translator.h"

#include <cstdlib>

namespace {

void WindowSize(SHORT columns, SHORT rows) {
  ClampRemoteSize(&columns, &rows, 128, 100);
  if (columns < 1 || columns > 128 || rows < 1 || rows > 100) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  HANDLE read, write;
  // The input is at most a few kilobytes: it fits the pipe.
  if (!CreatePipe(&read, &write, nullptr, 65536)) abort();
  DWORD written = 0;
  if (size > 1 && (!WriteFile(write, data + 1, static_cast<DWORD>(size - 1), &written, nullptr) ||
                   written != size - 1))
    abort();
  CloseHandle(write);
  SessionReader reader;
  InitSessionReader(reader, read, (data[0] & 1) ? ProtocolRlogin : ProtocolTelnet, WindowSize);
  BYTE b;
  size_t delivered = 0;
  while (ReadSessionByte(reader, &b)) {
    if (reader.heldCount > sizeof reader.held) abort();
    // Markers and records are consumed, never more bytes delivered than came.
    if (++delivered > size - 1) abort();
  }
  CloseHandle(read);
  return 0;
}
