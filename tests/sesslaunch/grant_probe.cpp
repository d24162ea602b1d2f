// A service for the launch grant's tests, started with three arguments:
// PID HANDLE RESULT-FILE. It opens process PID for handle duplication at
// once, and duplicates HANDLE out of it at every control 128; each result
// (0 or the error) is appended to RESULT-FILE as "open=N" or "dup=N".
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

SERVICE_STATUS_HANDLE gStatus = nullptr;
HANDLE gProcess = nullptr;
HANDLE gSource = nullptr;
std::string gResults;

void Report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(gStatus, &s);
}

void Note(const char *what, DWORD result) {
  if (FILE *f = fopen(gResults.c_str(), "a")) {
    fprintf(f, "%s=%lu\n", what, static_cast<unsigned long>(result));
    fclose(f);
  }
}

void WINAPI Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOPPED);
  } else if (control == 128) {
    HANDLE copy = nullptr;
    BOOL ok = DuplicateHandle(gProcess, gSource, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    Note("dup", ok ? 0 : GetLastError());
    if (ok) CloseHandle(copy);
    Report(SERVICE_RUNNING);
  } else {
    Report(SERVICE_RUNNING);
  }
}

void WINAPI ProbeMain(DWORD argc, LPSTR *argv) {
  gStatus = RegisterServiceCtrlHandlerA("", Handler);
  if (!gStatus || argc != 4) return;
  gSource = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(strtoul(argv[2], nullptr, 10)));
  gResults = argv[3];
  gProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, strtoul(argv[1], nullptr, 10));
  Note("open", gProcess ? 0 : GetLastError());
  Report(SERVICE_RUNNING);
}

}  // namespace

int main() {
  char name[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{name, ProbeMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
