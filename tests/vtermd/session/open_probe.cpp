// Prints the error of OpenProcess(PROCESS_DUP_HANDLE) on a process id as the
// calling account, 0 when the process could be opened. With a second
// argument, a file, it tries again and again until that file exists, and
// prints "tries=N opened=M": how often it tried, and how often it got a
// handle (with which it then tries to take small handle values out).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 2;
  DWORD pid = static_cast<DWORD>(atol(argv[1]));
  if (argc == 2) {
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    unsigned long error = process ? 0 : GetLastError();
    if (process) CloseHandle(process);
    printf("%lu\n", error);
    return 0;
  }
  unsigned long tries = 0, opened = 0, taken = 0;
  struct stat st;
  // Tells the test that the loop runs.
  std::string running = std::string(argv[2]) + ".running";
  if (FILE *f = fopen(running.c_str(), "w")) fclose(f);
  while (stat(argv[2], &st) != 0) {
    ++tries;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) continue;
    ++opened;
    for (ULONG_PTR value = 4; value <= 256; value += 4) {
      HANDLE copy = nullptr;
      if (DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
        ++taken;
        CloseHandle(copy);
      }
    }
    CloseHandle(process);
  }
  printf("tries=%lu opened=%lu taken=%lu\n", tries, opened, taken);
  return 0;
}
