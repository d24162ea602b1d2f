// Test fixture that stands in for the translator as "conbridge" beside the
// daemons: it reports who and where it runs, then echoes its session input
// as hexadecimal bytes. The data byte 'q' makes it end. Started in rlogin
// mode it first writes the control bytes 0x10 and 0x80 to its standard
// error (the urgent pipe), as the translator does.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Put(const std::string &text, int fd = 1) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

std::string Variable(const char *name) {
  const char *value = getenv(name);
  return std::string(name) + (value ? "=" + std::string(value) : " unset");
}

// The open descriptors, in order ("0 1 2").
std::string Descriptors() {
  std::string list;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = dirfd(dir);
  std::vector<int> fds;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.push_back(atoi(e->d_name));
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

}  // namespace

int main(int argc, char **argv) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
  std::string report = "standin pid=" + std::to_string(getpid()) +
                       " uid=" + std::to_string(getuid()) + "\r\n";
  for (const char *name : {"USERNAME", "USERDOMAIN", "HOMEDRIVE", "HOMEPATH", "HOMESHARE"})
    report += Variable(name) + "\r\n";
  report += Variable("NTLAYER_INHERIT") + "\r\n";
  report += "fds=" + Descriptors() + "\r\n";
  report += std::string("cwd=") + cwd + "\r\nargs=";
  for (int i = 0; i < argc; ++i) report += (i ? " " : "") + std::string(argv[i]);
  report += "\r\n";
  bool rlogin = argc > 1 && strcmp(argv[1], "rlogin") == 0;
  if (rlogin) Put("\x10\x80", 2);
  Put(report);
  if (!rlogin) Put("stderr=ok\r\n", 2);
  Put("ready\r\n");

  // 0xFF starts a 92-byte state record (telnet) or the rest of a window
  // change (rlogin: 0xFF "ss" and eight bytes); every other byte is data.
  int recordLeft = 0;
  unsigned char buffer[512];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    std::string echo;
    bool quit = false;
    for (ssize_t i = 0; i < n; ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x ", buffer[i]);
      echo += hex;
      if (recordLeft > 0) {
        --recordLeft;
      } else if (buffer[i] == 0xFF) {
        recordLeft = rlogin ? 11 : 92;
      } else if (buffer[i] == 'q') {
        quit = true;
        break;
      }
    }
    Put(echo);
    if (quit) {
      Put("\r\nbye\r\n");
      return 0;
    }
  }
}
