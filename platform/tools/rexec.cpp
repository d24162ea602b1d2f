// rexec: a small client of the rexec protocol, for trying jobrund (Debian has
// none). It sends the error port, the account, the password and the command,
// then copies standard input to the server and the command's standard
// output and standard error (the error connection) back.
//
//   rexec [-p port] [-l account] [-1] [-P fd] host command...
//     -p  the server's port (default: the "exec" service, else 512)
//     -l  the account (default: the caller's name)
//     -1  no error connection: standard error comes with the output
//     -P  read the password's first line from descriptor fd instead of
//         asking on the terminal
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string &text) {
  fprintf(stderr, "rexec: %s\n", text.c_str());
  exit(1);
}

bool SendAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// One line from fd, without its line end.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string AskPassword() {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) Fail("no terminal to ask for the password (use -P)");
  termios saved{}, quiet{};
  tcgetattr(tty, &saved);
  quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  WriteAll(tty, "Password: ", 10);
  tcsetattr(tty, TCSAFLUSH, &quiet);
  std::string password = ReadLine(tty);
  tcsetattr(tty, TCSAFLUSH, &saved);
  WriteAll(tty, "\n", 1);
  close(tty);
  return password;
}

int Connect(const char *host, const std::string &port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  int error = getaddrinfo(host, port.c_str(), &hints, &found);
  if (error != 0) Fail(std::string(host) + ": " + gai_strerror(error));
  int fd = -1;
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) Fail(std::string("cannot connect to ") + host + " port " + port + ": " + strerror(errno));
  return fd;
}

// A listener for the error connection on the main connection's own address.
int ListenBeside(int connection, int *port) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(connection, reinterpret_cast<sockaddr *>(&local), &length);
  if (local.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&local)->sin_port = 0;
  else reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = 0;
  int fd = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), length) != 0 || listen(fd, 1) != 0)
    Fail(std::string("cannot listen for standard error: ") + strerror(errno));
  length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
  *port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&local)->sin_port
                                           : reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  std::string port, account, password;
  bool single = false;
  int passwordFd = -1;
  int option;
  while ((option = getopt(argc, argv, "+p:l:1P:")) != -1) {
    switch (option) {
      case 'p': port = optarg; break;
      case 'l': account = optarg; break;
      case '1': single = true; break;
      case 'P': passwordFd = atoi(optarg); break;
      default:
        fprintf(stderr, "usage: rexec [-p port] [-l account] [-1] [-P fd] host command...\n");
        return 2;
    }
  }
  if (argc - optind < 2) {
    fprintf(stderr, "usage: rexec [-p port] [-l account] [-1] [-P fd] host command...\n");
    return 2;
  }
  const char *host = argv[optind];
  std::string command;
  for (int i = optind + 1; i < argc; ++i) command += (i > optind + 1 ? " " : "") + std::string(argv[i]);
  if (port.empty()) {
    servent *entry = getservbyname("exec", "tcp");
    port = std::to_string(entry ? ntohs(static_cast<uint16_t>(entry->s_port)) : 512);
  }
  if (account.empty()) {
    passwd *me = getpwuid(getuid());
    if (!me) Fail("who are you? (use -l)");
    account = me->pw_name;
  }
  password = passwordFd >= 0 ? ReadLine(passwordFd) : AskPassword();

  int connection = Connect(host, port);
  int listener = -1, errorPort = 0;
  if (!single) listener = ListenBeside(connection, &errorPort);
  std::string request = std::to_string(errorPort) + '\0' + account + '\0' + password + '\0' + command + '\0';
  bool sent = SendAll(connection, request.data(), request.size());
  // The password is not kept longer than needed.
  std::fill(request.begin(), request.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (!sent) Fail("the server closed the connection");

  char status;
  ssize_t got;
  while ((got = recv(connection, &status, 1, 0)) < 0 && errno == EINTR) {
  }
  if (got != 1) Fail("the server closed the connection");
  if (status != 0) {
    // The server's reason, up to the end of the connection.
    char buffer[1024];
    while ((got = recv(connection, buffer, sizeof buffer, 0)) > 0) WriteAll(2, buffer, static_cast<size_t>(got));
    return 1;
  }

  int error = -1;
  if (listener >= 0) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || (error = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
      Fail("the server did not open the error connection");
    close(listener);
  }

  // Standard input goes to the command until it ends; the command's output
  // and errors come back until the server ends both connections.
  bool inputOpen = true;
  for (;;) {
    pollfd p[3] = {{connection, POLLIN, 0}, {error, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
    if (connection < 0 && error < 0) break;
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Fail(strerror(errno));
    }
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      got = recv(p[i].fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        WriteAll(i == 0 ? 1 : 2, buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(p[i].fd);
        (i == 0 ? connection : error) = -1;
      }
    }
    if (p[2].fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      got = read(0, buffer, sizeof buffer);
      if (got > 0 && connection >= 0) {
        SendAll(connection, buffer, static_cast<size_t>(got));
      } else if (got <= 0 && (got == 0 || errno != EINTR)) {
        inputOpen = false;
        if (connection >= 0) shutdown(connection, SHUT_WR);
      }
    }
    if (connection < 0) inputOpen = false;
  }
  return 0;
}
