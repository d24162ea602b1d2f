// Prints the directory that ZExe finds for this executable and, given a
// source name, registers it with this executable as message file.
#include "ZEXE.h"
#include "ZLOG.h"

#include <stdio.h>

ZLog *gLog = new ZLog("zexe_probe");

int main(int argc, char **argv) {
  gLog->SetInteractive(true);
  ZExe exe;
  printf("%s\n", exe.Directory());
  if (argc > 1 && !exe.AddEventSource(argv[1], exe.Directory(), "zexe_probe.exe")) {
    printf("add failed: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  return 0;
}
