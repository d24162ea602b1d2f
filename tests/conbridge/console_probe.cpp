// Test fixture installed as the command interpreter ("cmd" in the system
// directory of a test root): it reads its terminal like a program attached
// to the translator's console and writes what it got to the file named by
// PROBE_LOG, one entry a line.
//
// In line mode (the start) each line read is logged as "line:TEXT" and
// answered on standard output with "got:TEXT". Lines that are commands:
//   raw      processed, line and echo input off: every byte is logged as
//            "b:XX" until the byte 0x1D, which returns to lines
//   keys     the same with processed input (Ctrl-C an interrupt) left on
//   noecho   lines without echo, as a password prompt reads them
//   echo     echo back on
//   app      application cursor mode on the terminal
//   size     logs "size:ROWSxCOLUMNS" of the terminal
//   spew N   writes N numbered lines to standard output
//   count N  reads N bytes as raw keys and logs "counted:N HASH" (FNV-1a,
//            hexadecimal), then returns to lines
//   say TEXT writes TEXT to its terminal (/dev/tty), not to standard output
//   sayline TEXT  the same with a line end
//   saythen TEXT  TEXT and a line end to its terminal, then "after" and a
//            line end to standard output
//   password writes "Password: " to its terminal, reads a line without echo,
//            writes a line end there and logs "password:TEXT"
//   exit     ends with status 0
// SIGINT is logged as "SIGINT"; SIGUSR1 switches to raw mode at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *gLogPath = nullptr;
volatile sig_atomic_t gRawRequested = 0;

void Log(const std::string &entry) {
  int fd = open(gLogPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  std::string line = entry + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

void OnInterrupt(int) {
  int fd = open(gLogPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    if (write(fd, "SIGINT\n", 7) < 0) {
    }
    close(fd);
  }
}

void OnUser1(int) { gRawRequested = 1; }

void Out(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Text for the terminal itself, as a password prompt writes it.
void Say(const std::string &text) {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

void SetModes(bool canonical, bool signals, bool echo) {
  termios t;
  if (tcgetattr(0, &t) != 0) return;
  t.c_lflag = canonical ? (t.c_lflag | ICANON) : (t.c_lflag & ~ICANON);
  t.c_lflag = signals ? (t.c_lflag | ISIG) : (t.c_lflag & ~ISIG);
  t.c_lflag = echo ? (t.c_lflag | ECHO) : (t.c_lflag & ~ECHO);
  if (!canonical) {
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  } else {
    t.c_iflag |= ICRNL;
  }
  tcsetattr(0, TCSANOW, &t);
}

// Bytes one by one until 0x1D; false when the input ends.
bool ReadKeys(bool signals) {
  SetModes(false, signals, false);
  Log(signals ? "keys" : "raw");
  for (;;) {
    unsigned char b;
    ssize_t n = read(0, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (b == 0x1D) break;
    char entry[8];
    snprintf(entry, sizeof entry, "b:%02x", b);
    Log(entry);
  }
  SetModes(true, true, true);
  Log("lines");
  return true;
}

// N raw bytes and their hash; false when the input ends first.
bool CountKeys(long count) {
  SetModes(false, false, false);
  Log("counting");
  uint64_t hash = 14695981039346656037ull;
  char buffer[4096];
  for (long got = 0; got < count;) {
    ssize_t n = read(0, buffer, std::min<long>(sizeof buffer, count - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    got += n;
  }
  char entry[64];
  snprintf(entry, sizeof entry, "counted:%ld %016llx", count, static_cast<unsigned long long>(hash));
  Log(entry);
  SetModes(true, true, true);
  Log("lines");
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  gLogPath = getenv("PROBE_LOG");
  if (gLogPath == nullptr) return 2;
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnUser1;
  sigaction(SIGUSR1, &sa, nullptr);

  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  const char *term = getenv("TERM");
  Log("start pid=" + std::to_string(getpid()) + " tty=" + std::to_string(isatty(0)) +
      " term=" + (term ? term : "(unset)") + " args=" + args);
  Out("probe ready\n");

  std::string line;
  for (;;) {
    if (gRawRequested) {
      gRawRequested = 0;
      if (!ReadKeys(false)) return 0;
      continue;
    }
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Log("end");
      return 0;
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    Log("line:" + line);
    Out("got:" + line + "\n");
    std::string command = line;
    line.clear();
    if (command == "raw" || command == "keys") {
      if (!ReadKeys(command == "keys")) return 0;
    } else if (command == "noecho" || command == "echo") {
      SetModes(true, true, command == "echo");
      Log(command);
    } else if (command.rfind("say ", 0) == 0) {
      Say(command.substr(4));
    } else if (command.rfind("sayline ", 0) == 0) {
      Say(command.substr(8) + "\n");
    } else if (command.rfind("saythen ", 0) == 0) {
      Say(command.substr(8) + "\n");
      Out("after\n");
    } else if (command == "password") {
      SetModes(true, true, false);
      Say("Password: ");
      std::string typed;
      for (char k; read(0, &k, 1) == 1 && k != '\n';) typed += k;
      Say("\n");
      SetModes(true, true, true);
      Log("password:" + typed);
    } else if (command == "paint") {
      Out("\x1b[1;31mbold red\x1b[0m \x1b[4;44munder blue\x1b[0m \xc3\xa9\xe2\x82\xac\xe4\xb8\xad|\n");
      Log("painted");
    } else if (command == "app") {
      Out("\x1b[?1h");
      Log("app");
    } else if (command == "size") {
      winsize ws = {};
      ioctl(0, TIOCGWINSZ, &ws);
      Log("size:" + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col));
    } else if (command.rfind("spew ", 0) == 0) {
      long count = atol(command.c_str() + 5);
      for (long i = 0; i < count; ++i) Out("spew line " + std::to_string(i) + "\n");
      Log("spewed");
    } else if (command.rfind("count ", 0) == 0) {
      if (!CountKeys(atol(command.c_str() + 6))) return 0;
    } else if (command == "exit") {
      return 0;
    }
  }
}
