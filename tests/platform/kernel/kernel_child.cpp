// A layer program the kernel tests start: each mode shows one thing the
// parent checks (argument vector, inherited handles, ends of a process ...).
#include "win32.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void Put(HANDLE h, const std::string &text) {
  DWORD n;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void Out(const std::string &text) { Put(GetStdHandle(STD_OUTPUT_HANDLE), text); }

HANDLE HandleArg(const char *text) { return reinterpret_cast<HANDLE>(strtoull(text, nullptr, 0)); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 0; i < argc; ++i) Out(std::string("[") + argv[i] + "]\n");
    return 0;
  }
  if (mode == "probe") {
    // Each argument is a handle value: write through it when it is valid.
    for (int i = 2; i < argc; ++i) {
      HANDLE h = HandleArg(argv[i]);
      DWORD flags = 0;
      if (!GetHandleInformation(h, &flags)) {
        Out("invalid " + std::to_string(GetLastError()) + "\n");
        continue;
      }
      DWORD n;
      BOOL ok = WriteFile(h, "via-handle", 10, &n, nullptr);
      Out(std::string(ok ? "wrote" : "write-failed") + (flags & HANDLE_FLAG_INHERIT ? " inherit\n" : "\n"));
    }
    return 0;
  }
  if (mode == "pipe") {
    HANDLE r, w;
    if (CreatePipe(&r, &w, nullptr, 0))
      Out("ok\n");
    else
      Out("fail " + std::to_string(GetLastError()) + "\n");
    return 0;
  }
  if (mode == "exit") ExitProcess(static_cast<UINT>(strtoul(argv[2], nullptr, 0)));
  if (mode == "raise") RaiseException(static_cast<DWORD>(strtoul(argv[2], nullptr, 0)), 0, 0, nullptr);
  if (mode == "break") DebugBreak();
  if (mode == "sleep") {
    Out("ready\n");
    Sleep(INFINITE);
  }
  if (mode == "echo") {
    // Copies standard input to standard output until the input ends.
    char buf[512];
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      Put(GetStdHandle(STD_OUTPUT_HANDLE), std::string(buf, n));
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : 1;
  }
  if (mode == "close-stdout") {
    // Closes its standard output handle, then waits for its input to end:
    // the parent must see the end of the output meanwhile.
    Out("bye\n");
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    char c;
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    }
    return 0;
  }
  if (mode == "info") {
    char buf[MAX_PATH];
    Out("errmode=" + std::to_string(SetErrorMode(0)) + "\n");
    Out("own-group=" + std::to_string(getpgrp() == getpid()) + "\n");
    DWORD len = GetCurrentDirectoryA(sizeof buf, buf);
    Out("cwd=" + std::string(buf, len) + "\n");
    len = GetEnvironmentVariableA("KERNEL_CHILD_VAR", buf, sizeof buf);
    Out("var=" + (len ? std::string(buf, len) : std::string("<none>")) + "\n");
    Out(std::string("sigpipe-ignored=") + (signal(SIGPIPE, SIG_IGN) == SIG_IGN ? "1" : "0") + "\n");
    return 0;
  }
  return 101;
}
