// ntsysd: the system process of one system root.
#include "sysproc/server.h"
#include "sysproc/wire.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_stop_write = -1;

void on_stop_signal(int) {
  char c = 'S';
  ssize_t n = write(g_stop_write, &c, 1);
  (void)n;
}

void usage(FILE *f) {
  fprintf(f,
          "Usage: ntsysd [--foreground | --daemon] [--root DIR]\n"
          "Runs the system process (registry, event log, Service Control Manager)\n"
          "of a system root.\n\n"
          "  --foreground  stay attached to the terminal (the default)\n"
          "  --daemon      detach and run in the background\n"
          "  --root DIR    the system root (default: $NT_SYSTEM_ROOT, else /var/lib/ntroot)\n"
          "  --help        show this text\n\n"
          "It must run as root. SIGTERM or SIGINT stops it cleanly.\n");
}

}  // namespace

int main(int argc, char **argv) {
  bool daemonize = false;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "/?") {
      usage(stdout);
      return 0;
    } else if (a == "--foreground") {
      daemonize = false;
    } else if (a == "--daemon") {
      daemonize = true;
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else {
      fprintf(stderr, "ntsysd: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (!root.empty()) setenv("NT_SYSTEM_ROOT", root.c_str(), 1);
  root = ntl::wire::system_root();
  if (geteuid() != 0) {
    fprintf(stderr, "ntsysd: must run as root (it owns the registry of every account)\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // The layer's own threads run before main, so a blocked mask would not
  // cover them: the signals go to a handler that wakes the main loop.
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("ntsysd: pipe");
    return 1;
  }
  g_stop_write = stop_pipe[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // The daemon's parent returns only after the socket is listening, so an
  // init script can start clients right after it.
  int ready[2] = {-1, -1};
  if (daemonize) {
    if (pipe2(ready, O_CLOEXEC) != 0) {
      perror("ntsysd: pipe");
      return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
      perror("ntsysd: fork");
      return 1;
    }
    if (pid > 0) {
      close(ready[1]);
      char c = 0;
      ssize_t n = read(ready[0], &c, 1);
      return (n == 1 && c == 'R') ? 0 : 1;
    }
    close(ready[0]);
    setsid();
  }

  std::string error;
  auto server = ntl::sysproc::Server::Create(root, &error);
  if (!server) {
    fprintf(stderr, "ntsysd: %s\n", error.c_str());
    return 1;
  }
  int sfd = stop_pipe[0];
  fprintf(stderr, "ntsysd: serving %s\n", ntl::wire::socket_path(root).c_str());
  if (daemonize) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    if (chdir("/") != 0) {
    }
    ssize_t w = write(ready[1], "R", 1);
    (void)w;
    close(ready[1]);
  }
  if (!server->Run(sfd)) {
    // A connection still busy; every acknowledged change is on disk already.
    fprintf(stderr, "ntsysd: stopped with requests still in progress\n");
    _exit(0);
  }
  server.reset();
  return 0;
}
