// The asking side of the broker tests, a layer program that the tests run
// under test accounts:
//   broker_client describe                     this process's owner and DACL
//   broker_client open <pid> <access>          OpenProcess, prints open=<error>
//   broker_client dup <pid> <handle> <options> <text>
//       opens for PROCESS_DUP_HANDLE, duplicates the handle out of <pid> and
//       writes <text> to the copy; prints open=, dup= and write= codes.
//   broker_client hold <text>
//       puts <text> into a new pipe, prints the read end's handle value and
//       keeps it until its standard input ends.
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "secutil.h"

namespace {

unsigned long Code(BOOL ok) { return ok ? 0 : static_cast<unsigned long>(GetLastError()); }

int Describe() {
  sectest::Bytes sd = sectest::ReadProcessSecurity();
  PSID owner = nullptr;
  BOOL defaulted, present = FALSE;
  PACL dacl = nullptr;
  if (sd.empty() || !GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted))
    return 2;
  printf("%s", sectest::Text(owner).c_str());
  for (const sectest::Entry &e : sectest::Entries(dacl))
    printf(" %d:%s:%lx", e.type, sectest::Text(e.sid.data()).c_str(), static_cast<unsigned long>(e.mask));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "describe") return Describe();
  if (mode == "open" && argc == 4) {
    HANDLE h = OpenProcess(strtoul(argv[3], nullptr, 0), FALSE, strtoul(argv[2], nullptr, 0));
    printf("open=%lu", Code(h != nullptr));
    if (h) CloseHandle(h);
    return 0;
  }
  if (mode == "dup" && argc == 6) {
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, strtoul(argv[2], nullptr, 0));
    printf("open=%lu", Code(process != nullptr));
    if (!process) return 0;
    HANDLE source = reinterpret_cast<HANDLE>(strtoull(argv[3], nullptr, 0));
    HANDLE copy = nullptr;
    BOOL ok = DuplicateHandle(process, source, GetCurrentProcess(), &copy, 0, FALSE, strtoul(argv[4], nullptr, 0));
    printf(" dup=%lu", Code(ok));
    if (ok) {
      DWORD written = 0;
      printf(" write=%lu", Code(WriteFile(copy, argv[5], static_cast<DWORD>(strlen(argv[5])), &written, nullptr)));
      CloseHandle(copy);
    }
    CloseHandle(process);
    return 0;
  }
  if (mode == "hold" && argc == 3) {
    HANDLE readEnd, writeEnd;
    DWORD n = 0;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return 2;
    WriteFile(writeEnd, argv[2], static_cast<DWORD>(strlen(argv[2])), &n, nullptr);
    CloseHandle(writeEnd);
    printf("%lu\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(readEnd)));
    fflush(stdout);
    char c;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) {
    }
    return 0;
  }
  fprintf(stderr, "usage: broker_client describe | open <pid> <access> | dup <pid> <handle> <options> <text> | hold <text>\n");
  return 2;
}
