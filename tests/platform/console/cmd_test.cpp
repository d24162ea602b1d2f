// The command interpreter of the system directory: the account's login shell
// behind the switches /c, /k call and /c call ...&..., and its defaults.
#include "win32.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kernel/handles.h"
#include "testsupport.h"
#include "win32child.h"

namespace {

struct Result {
  DWORD exit_code = 0;
  std::string out;
};

// Runs a command line with `input` on a pipe (or the console input) and
// collects its output and error together.
Result RunLine(const std::string &line, const std::string &input, const char *env = nullptr, HANDLE console = nullptr) {
  testsupport::Win32Child child;
  EXPECT_TRUE(child.Start(line, {.input = console, .env = env})) << child.error();
  DWORD n;
  if (!input.empty() && child.in()) WriteFile(child.in(), input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
  child.CloseInput();
  Result r;
  r.out = child.Read();
  r.exit_code = child.Wait();
  return r;
}

TEST(Interpreter, SwitchesRunTheAccountsShell) {
  testsupport::TestRoot root;
  const std::string script = root.path() + "/remote.cmd";
  std::ofstream(script) << "GREETING=hello\n";
  const std::string win_script = testsupport::WindowsPath(script);
  const passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  struct Case {
    const char *what;
    std::string line, input, out;
    DWORD code;
  } cases[] = {
      // The text after /c is the shell's as written, blanks in quotes included.
      {"/c TEXT", "cmd.exe /c printf '[%s]' 'a  b'; exit 3", "", "[a  b]", 3},
      {"/C in capitals", "cmd.exe /C echo $0", "", std::string(pw->pw_shell) + "\n", 0},
      {"/c call SCRIPT&TEXT", "cmd.exe /c call " + win_script + "&echo $GREETING", "", "hello\n", 0},
      {"/K call SCRIPT", "cmd.exe /K call " + win_script, "echo \"$GREETING again\"\nexit 4\n", "hello again\n", 4},
      {"no switch", "cmd.exe", "echo interactive\nexit 5\n", "interactive\n", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = RunLine(c.line, c.input);
    // An interactive shell may write its prompts to the same pipe.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, c.code) << r.out;
  }
}

TEST(Interpreter, TerminalTypeAndUtf8LocaleWhereNoneIsSet) {
  testsupport::TestRoot root;
  static const char bare[] = "PATH=/usr/bin:/bin\0";
  static const char chosen[] = "PATH=/usr/bin:/bin\0TERM=dumb\0LANG=en_US.UTF-8\0";
  // The environment, not the shell's own variables.
  const std::string show = "cmd.exe /c env | grep -E '^(TERM|LANG|LC_[A-Z]*)=' | sort";
  EXPECT_EQ(RunLine(show, "", bare).out, "LANG=C.UTF-8\n");  // input not the console
  EXPECT_EQ(RunLine(show, "", chosen).out, "LANG=en_US.UTF-8\nTERM=dumb\n");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RunLine(show, "", bare, in).out, "LANG=C.UTF-8\nTERM=xterm\n");
}

TEST(Interpreter, ConsoleKeepsLineInputWhileTheShellWaitsWithOutputElsewhere) {
  testsupport::TestRoot root;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  testsupport::Win32Child shell;
  ASSERT_TRUE(shell.Start("cmd.exe", {.input = in})) << shell.error();
  // The prompt says the shell waits for a line.
  pollfd p{ntl::handle_get(shell.out())->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  DWORD mode = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return GetConsoleMode(in, &mode) && (mode & ENABLE_LINE_INPUT) && (mode & ENABLE_ECHO_INPUT);
  }, std::chrono::seconds(2))) << mode;
  std::vector<INPUT_RECORD> keys;
  for (char c : std::string("exit 6\r")) {
    INPUT_RECORD e{};
    e.EventType = KEY_EVENT;
    e.Event.KeyEvent.bKeyDown = TRUE;
    e.Event.KeyEvent.wRepeatCount = 1;
    e.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(VkKeyScanA(c) & 0xFF);
    e.Event.KeyEvent.uChar.AsciiChar = c;
    keys.push_back(e);
  }
  DWORD written;
  ASSERT_TRUE(WriteConsoleInputA(in, keys.data(), static_cast<DWORD>(keys.size()), &written));
  EXPECT_EQ(shell.Wait(), 6u);
}

}  // namespace
