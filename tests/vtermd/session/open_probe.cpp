// Prints the error of OpenProcess(PROCESS_DUP_HANDLE) on a process id as the
// calling account, 0 when the process could be opened.
#include <cstdio>
#include <cstdlib>

#include "win32.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(atol(argv[1])));
  unsigned long error = process ? 0 : GetLastError();
  if (process) CloseHandle(process);
  printf("%lu\n", error);
  return 0;
}
