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

void Relay(RelayBlock *block, bool urgent, const char *readFailure) {
  char buffer[1024];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(block->pipe, buffer, sizeof buffer, &count, NULL)) {
      DWORD error = GetLastError();
      // Every writer has closed the pipe, or the session closed our end.
      if (error != ERROR_BROKEN_PIPE && error != ERROR_INVALID_HANDLE) gLog->Error(readFailure, error);
      break;
    }
    if (count == 0) break;
    bool sent = urgent ? block->socket->SendUrgent(buffer, static_cast<int>(count))
                       : block->socket->SendAll(buffer, static_cast<int>(count));
    if (!sent) gLog->Error("Socket write failed: %d", WSAGetLastError());
  }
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
