// The ceilings of a session's output in advanced mode, measured beside it:
//
//   output_ceiling vterm FILE [ROWS COLUMNS]   libvterm's screen alone, fed the
//       file as the terminal hands it over (line ends as CR LF) in the reads
//       of the console host (4096 bytes), set up as the host sets it up
//   output_ceiling cells FILE [ROWS COLUMNS]   the same into the console's own
//       cells through libvterm's state, as the console host keeps them
//   output_ceiling pty FILE                    the pseudo-terminal alone: a
//       writer process puts the file into the slave, this one reads the master
//
// Each prints "BYTES SECONDS" (see docs/performance.md).
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include "console/screen_cells.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file as the terminal hands it over, in the console host's reads.
double Feed(VTerm *vt, const std::string &text) {
  std::string fed;
  fed.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') fed += '\r';
    fed += c;
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < fed.size(); at += 4096)
    vterm_input_write(vt, fed.data() + at, std::min<size_t>(4096, fed.size() - at));
  return Since(start);
}

int Vterm(const std::string &text, int rows, int columns, bool cells) {
  VTerm *vt = vterm_new(rows, columns);
  vterm_set_utf8(vt, 1);
  double seconds;
  if (cells) {
    ntl::console::ScreenCells store(vt);
    seconds = Feed(vt, text);
  } else {
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    seconds = Feed(vt, text);
  }
  vterm_free(vt);
  // The file's bytes, as a session's rate counts them.
  printf("%zu %.6f\n", text.size(), seconds);
  return 0;
}

int Pty(const std::string &text) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return perror("pty"), 1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return perror("slave"), 1;
  termios t;
  tcgetattr(slave, &t);
  t.c_oflag |= OPOST | ONLCR;
  tcsetattr(slave, TCSANOW, &t);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  const size_t expected = text.size() + lines;
  auto start = std::chrono::steady_clock::now();
  pid_t writer = fork();
  if (writer == 0) {
    close(master);
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(slave, text.data() + at, std::min<size_t>(131072, text.size() - at));
      if (n <= 0) _exit(1);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(slave);
  static char buf[65536];
  size_t got = 0;
  while (got < expected) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double seconds = Since(start);
  int status = 0;
  waitpid(writer, &status, 0);
  if (got < expected) return fprintf(stderr, "output_ceiling: %zu of %zu bytes\n", got, expected), 1;
  printf("%zu %.6f\n", text.size(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return fprintf(stderr, "usage: output_ceiling vterm|cells|pty FILE [ROWS COLUMNS]\n"), 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return perror(argv[2]), 1;
  const bool cells = strcmp(argv[1], "cells") == 0;
  if (cells || strcmp(argv[1], "vterm") == 0)
    return Vterm(text, argc > 3 ? atoi(argv[3]) : 25, argc > 4 ? atoi(argv[4]) : 80, cells);
  if (strcmp(argv[1], "pty") == 0) return Pty(text);
  return fprintf(stderr, "output_ceiling: unknown ceiling %s\n", argv[1]), 2;
}
