#include "SessionPipe.h"

#include "ZLOG.h"

namespace {

// Replaces a handle by an inheritable duplicate of itself.
bool MakeInheritable(HANDLE *handle) {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(process, *handle, process, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return false;
  CloseHandle(*handle);
  *handle = copy;
  return true;
}

void CloseIfOpen(HANDLE *handle) {
  if (*handle != INVALID_HANDLE_VALUE && *handle != NULL) CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
}

// TCP keeps one urgent mark: a mark that overtakes one the peer has not
// taken yet turns the older urgent byte into data. So every urgent byte
// leaves as a send of its own, and the next one only after a pause.
const DWORD kUrgentSpacingMs = 100;

struct UrgentPace {
  bool sentBefore = false;
  DWORD lastSent = 0;  // tick of the last urgent send
};

bool SendUrgentBytes(ZSocket *socket, const char *bytes, DWORD count, UrgentPace *pace) {
  for (DWORD i = 0; i < count; ++i) {
    DWORD since = GetTickCount() - pace->lastSent;
    if (pace->sentBefore && since < kUrgentSpacingMs) Sleep(kUrgentSpacingMs - since);
    bool sent = socket->SendUrgent(bytes + i, 1);
    pace->sentBefore = true;
    pace->lastSent = GetTickCount();
    if (!sent) return false;
  }
  return true;
}

void Relay(RelayBlock *block, bool urgent, const char *readFailure) {
  char buffer[1024];
  UrgentPace pace;
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(block->pipe, buffer, sizeof buffer, &count, NULL)) {
      DWORD error = GetLastError();
      // Every writer has closed the pipe, or the session closed our end.
      if (error != ERROR_BROKEN_PIPE && error != ERROR_INVALID_HANDLE) gLog->Error(readFailure, error);
      break;
    }
    if (count == 0) break;
    bool sent = urgent ? SendUrgentBytes(block->socket, buffer, count, &pace)
                       : block->socket->SendAll(buffer, static_cast<int>(count));
    if (!sent) gLog->Error("Socket write failed: %d", WSAGetLastError());
  }
  if (block->done != nullptr) block->done->Set();
  if (block->waitFirst != nullptr) block->waitFirst->Wait();
  block->socket->Shutdown(SD_BOTH);
  delete block;
}

}  // namespace

bool CreateSessionPipe(HANDLE *readEnd, bool readInheritable, HANDLE *writeEnd, bool writeInheritable,
                       DWORD bufferSize) {
  *readEnd = INVALID_HANDLE_VALUE;
  *writeEnd = INVALID_HANDLE_VALUE;
  bool made = CreatePipe(readEnd, writeEnd, NULL, bufferSize) != FALSE;
  if (!made) {
    *readEnd = INVALID_HANDLE_VALUE;
    *writeEnd = INVALID_HANDLE_VALUE;
  }
  if (made && readInheritable) made = MakeInheritable(readEnd);
  if (made && writeInheritable) made = MakeInheritable(writeEnd);
  if (made) return true;
  DWORD error = GetLastError();
  CloseIfOpen(readEnd);
  CloseIfOpen(writeEnd);
  SetLastError(error);
  return false;
}

void RelayOutput(void *block) { Relay(static_cast<RelayBlock *>(block), false, "Process pipe read failed: %lu"); }

void RelayUrgent(void *block) {
  Relay(static_cast<RelayBlock *>(block), true, "Process oob pipe read failed: %lu");
}
