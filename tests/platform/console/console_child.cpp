// A program that the console tests attach to the console (or that hosts one).
//   info        how it sits on its terminal
//   keys [app]  reads raw bytes up to a '.', prints them in hex
//   wait        reads a line in the terminal's cooked mode
//   winch       waits (10 s at most) for a window-size change and prints the new size
//   host        hosts a console and attaches a shell with background programs
#include "win32.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {


void size_of(int fd, int &cols, int &rows) {
  winsize ws{};
  ioctl(fd, TIOCGWINSZ, &ws);
  cols = ws.ws_col;
  rows = ws.ws_row;
}

int info() {
  int ctty = open("/dev/tty", O_RDWR | O_NOCTTY);
  const char *console = getenv("NTLAYER_CONSOLE");
  const char *name = ttyname(0);
  int cols = 0, rows = 0;
  size_of(0, cols, rows);
  printf("tty=%d ctty=%d leader=%d foreground=%d named=%d size=%dx%d\n", isatty(0), ctty >= 0,
         getsid(0) == getpid(), tcgetpgrp(0) == getpgrp(),
         console && name && strcmp(console, name) == 0, cols, rows);
  return 0;
}

int keys(bool app) {
  termios t;
  tcgetattr(0, &t);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &t);
  // The test waits for READY on the screen: the mode switch before it has
  // then reached the console.
  const char *ready = app ? "\x1b[?1hREADY-APP" : "READY-NORMAL";
  ssize_t w = write(0, ready, strlen(ready));
  (void)w;
  std::string out;
  unsigned char c;
  while (read(0, &c, 1) == 1 && c != '.') {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x ", c);
    out += hex;
  }
  printf("%s\n", out.c_str());
  return 0;
}

int wait_line() {
  printf("ready\n");
  fflush(stdout);
  char line[256];
  return fgets(line, sizeof line, stdin) ? 0 : 2;
}

int winch() {
  // The change is taken with the signal blocked, so one that comes just after
  // "ready" is not lost between a check and a wait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  int cols0 = 0, rows0 = 0;
  size_of(0, cols0, rows0);
  printf("ready\n");
  fflush(stdout);
  int cols = cols0, rows = rows0;
  timespec step{0, 100 * 1000 * 1000};
  for (int i = 0; i < 100; ++i) {
    int got = sigtimedwait(&block, nullptr, &step);
    size_of(0, cols, rows);
    if (got == SIGWINCH || cols != cols0 || rows != rows0) break;
  }
  printf("%dx%d\n", cols, rows);
  return 0;
}

int host() {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return 3;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // A program in the background, one that ignores the hang-up, and the shell.
  char line[] =
      "/bin/sh -c \"sleep 1000 & echo $!; (trap '' HUP; exec sleep 1001) & echo $!; echo $$; wait\"";
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 4;
  WaitForSingleObject(pi.hProcess, INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "info") return info();
  if (mode == "keys") return keys(argc > 2 && strcmp(argv[2], "app") == 0);
  if (mode == "wait") return wait_line();
  if (mode == "winch") return winch();
  if (mode == "host") return host();
  return 64;
}
