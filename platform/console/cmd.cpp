// cmd: the command interpreter of the system directory. It runs the account's
// login shell (from NSS) with the switches of the Windows interpreter mapped
// onto it:
//   cmd                      an interactive login shell
//   cmd /c TEXT              the shell runs TEXT and ends with its status
//   cmd /k TEXT              the shell runs TEXT and stays interactive
//   cmd /k call SCRIPT       the shell runs SCRIPT and stays interactive
//   cmd /c call SCRIPT&TEXT  the shell runs SCRIPT, then TEXT
// The shell is the account's POSIX shell, not the Windows command language.
#include "kernel/layer.h"
#include "kernel/paths.h"
#include "kernel/spawn.h"
#include "ntlayer/kernel.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The command line as the parent wrote it, when the layer passed it and it
// is the one that gave our arguments; else the arguments quoted again.
std::string command_line(int argc, char **argv) {
  const char *raw = getenv("NTLAYER_COMMAND_LINE");
  if (raw) {
    std::vector<std::string> args = ntl::split_command_line(raw);
    bool same = static_cast<int>(args.size()) == argc;
    for (int i = 1; same && i < argc; ++i) same = args[i] == argv[i];
    std::string line = raw;
    unsetenv("NTLAYER_COMMAND_LINE");
    if (same) return line;
  }
  return GetCommandLineA();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Finds the switch /c or /k and the text after it, as written.
char find_switch(const std::string &line, std::string &text) {
  size_t p = 0;
  // The program name: quotes group, as the runtime reads it.
  bool quoted = false;
  while (p < line.size() && (quoted || !is_blank(line[p]))) {
    if (line[p] == '"') quoted = !quoted;
    ++p;
  }
  for (;;) {
    while (p < line.size() && is_blank(line[p])) ++p;
    if (p >= line.size() || line[p] != '/') return 0;
    size_t end = p;
    while (end < line.size() && !is_blank(line[end])) ++end;
    std::string word = line.substr(p, end - p);
    if (strcasecmp(word.c_str(), "/c") == 0 || strcasecmp(word.c_str(), "/k") == 0) {
      size_t t = end;
      while (t < line.size() && is_blank(line[t])) ++t;
      text = line.substr(t);
      return static_cast<char>(tolower(static_cast<unsigned char>(word[1])));
    }
    p = end;  // another switch (/q, /d, ...): nothing to map
  }
}

// "call SCRIPT" gives SCRIPT as a Linux path (quotes dropped).
bool call_target(const std::string &text, std::string &script) {
  if (text.size() < 5 || strncasecmp(text.c_str(), "call", 4) != 0 || !is_blank(text[4])) return false;
  std::string s = trim(text.substr(5));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::string linux_path;
  script = ntl::windows_to_linux_path(s, linux_path) ? linux_path : s;
  return true;
}

bool names_utf8(const char *v) { return v && (strcasestr(v, "utf-8") || strcasestr(v, "utf8")); }

// A UTF-8 locale, which the console's terminal speaks, unless one is set.
void ensure_utf8_locale() {
  const char *all = getenv("LC_ALL");
  if (all && *all) return;  // an explicit choice
  const char *ctype = getenv("LC_CTYPE");
  const char *lang = getenv("LANG");
  const char *effective = ctype && *ctype ? ctype : lang;
  if (names_utf8(effective)) return;
  if (!lang || !*lang) setenv("LANG", "C.UTF-8", 1);
  if (!names_utf8(ctype && *ctype ? ctype : getenv("LANG"))) setenv("LC_CTYPE", "C.UTF-8", 1);
}

std::string login_shell() {
  errno = 0;
  const passwd *pw = getpwuid(getuid());
  if (pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

}  // namespace

int main(int argc, char **argv) {
  const std::string line = command_line(argc, argv);
  const std::string shell = login_shell();
  const char *base = strrchr(shell.c_str(), '/');
  base = base ? base + 1 : shell.c_str();
  const bool bash = strcmp(base, "bash") == 0;

  if ((!getenv("TERM") || !*getenv("TERM")) && isatty(0)) setenv("TERM", "xterm", 1);
  ensure_utf8_locale();

  // The shell's own line editor would take the terminal out of line input;
  // where the output is not the console, the console's line input serves.
  std::string interactive = "-i";
  std::vector<std::string> editing;
  if (bash && !isatty(1)) {
    editing.push_back("--noediting");
    interactive = "--noediting -i";
  }

  std::vector<std::string> args{shell};
  std::string text;
  const char sw = find_switch(line, text);
  std::string script;
  if (sw == 'c') {
    std::string::size_type amp;
    if (call_target(text, script) && (amp = text.find('&')) != std::string::npos) {
      call_target(text.substr(0, amp), script);
      args.insert(args.end(), {"-c", ". \"$1\"; eval \"$2\"", "cmd", script, text.substr(amp + 1)});
    } else {
      args.insert(args.end(), {"-c", text});
    }
  } else if (sw == 'k') {
    // A login shell runs the script or the text, then becomes interactive.
    // What they set is exported, as the Windows interpreter's variables are
    // the environment, so that the interactive shell keeps it.
    const bool call = call_target(text, script);
    args.insert(args.end(), {"-l", "-c",
                             std::string("set -a; ") + (call ? ". \"$1\"" : "eval \"$1\"") + "; set +a; exec \"$0\" " +
                                 interactive,
                             shell, call ? script : text});
  } else {
    args.insert(args.end(), editing.begin(), editing.end());
    args.insert(args.end(), {"-l", "-i"});
  }

  std::vector<char *> av;
  for (auto &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  // The shell is no layer program: it starts with the signals of a login,
  // not the layer's ignored SIGPIPE or a new group's ignored Ctrl-C.
  ntl::reset_signals_for_exec(false);
  execv(shell.c_str(), av.data());
  fprintf(stderr, "cmd: cannot run the shell %s: %s\n", shell.c_str(), strerror(errno));
  return 127;
}
