// Processes: command-line rules, program search and the .exe rule, standard
// and inherited handles, exit codes (also of ends by a signal), bad input.
#include "win32.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel/layer.h"
#include "testsupport.h"
#include "win32child.h"

namespace {

std::string Child() { return testsupport::TestDir() + "/kernel_child"; }

TEST(CommandLine, SplitsByTheRuntimeRules) {
  struct Case {
    const char *line;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"C:\\dir\\prog.exe a\\b", {"C:\\dir\\prog.exe", "a\\b"}},  // backslashes alone are plain
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \\\"a", {"prog", "\"a"}},          // \" is a quote character
      {"prog \\\\\"a b\"", {"prog", "\\a b"}},  // \\" is a backslash, then a quote opens
      {"prog \\\\\\\"a", {"prog", "\\\"a"}},    // \\\" is a backslash and a quote character
      {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},  // "" inside quotes is one quote
      {"prog \"\"", {"prog", ""}},
      {"prog \"unbalanced arg", {"prog", "unbalanced arg"}},  // runs to the end
      {"\"unbalanced prog", {"unbalanced prog"}},
      {"prog \"a b\\\\\"", {"prog", "a b\\"}},
      {"", {""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ntl::split_command_line(c.line), c.args);
  }
}

struct ChildRun {
  BOOL started = FALSE;
  DWORD error = 0;
  DWORD exit_code = 0;
  std::string out;
};

using RunOptions = testsupport::ChildOptions;

// Starts a command line with its output on a pipe and its input ended,
// collects the output and waits for the end.
ChildRun Start(const std::string &command, const RunOptions &opt = {}) {
  ChildRun r;
  testsupport::Win32Child child;
  r.started = child.Start(command, opt);
  r.error = child.error();
  child.CloseInput();
  if (r.started) {
    r.out = child.Read();
    r.exit_code = child.Wait(30000);
    // The child's main thread has ended with it.
    EXPECT_EQ(WaitForSingleObject(child.process().hThread, 0), WAIT_OBJECT_0);
  }
  return r;
}

TEST(CreateProcess, ChildGetsTheArgumentVectorOfItsCommandLine) {
  const std::string tail = "args plain \"two words\" a\\\\\"b c\" q\\\"uote \"\"";
  ChildRun r = Start("\"" + Child() + "\" " + tail);
  ASSERT_TRUE(r.started) << r.error;
  std::string expected;
  for (const auto &a : ntl::split_command_line(("x " + tail).c_str())) expected += "[" + a + "]\n";
  // argv[0] is the program as written on the command line.
  expected.replace(0, 3, "[" + Child() + "]");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_code, 0u);
}

TEST(CreateProcess, BareNameIsFoundInTheApplicationDirectoryWithExe) {
  // The test program and kernel_child share a directory; ".exe" names the
  // file without the suffix.
  for (const char *line : {"kernel_child args x", "kernel_child.exe args x", "KERNEL_CHILD_NOPE args"}) {
    SCOPED_TRACE(line);
    ChildRun r = Start(line);
    if (std::string(line).find("NOPE") != std::string::npos) {
      EXPECT_FALSE(r.started);
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      continue;
    }
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_NE(r.out.find("[x]"), std::string::npos) << r.out;
  }
}

TEST(CreateProcess, ExeRuleBothWays) {
  testsupport::TestRoot root;
  auto script = [&](const std::string &name, const std::string &says) {
    std::string path = root.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho " << says << "\n";
    chmod(path.c_str(), 0755);
  };
  script("both.exe", "with-suffix");
  script("both", "without-suffix");
  script("bare", "bare-file");
  script("tool.sh", "other-extension");
  mkdir((root.path() + "/with blank").c_str(), 0755);
  script("with blank/prog", "found-past-the-blank");
  const std::string dir = "C:" + root.path() + "\\";
  struct Case {
    std::string name;
    std::string says;  // empty: not found
  } cases[] = {
      {"both.exe", "with-suffix"},  // the file with the suffix wins
      {"both", "with-suffix"},      // no extension: ".exe" first
      {"bare.exe", "bare-file"},    // no such file with the suffix: the one without
      {"bare", "bare-file"},
      {"tool.sh", "other-extension"},
      {"tool", ""},  // another extension is never guessed
      {"missing.exe", ""},
  };
  // Unquoted, the name is tried up to each blank until a program is found.
  ChildRun past = Start(dir + "with blank\\prog arg");
  ASSERT_TRUE(past.started) << past.error;
  EXPECT_EQ(past.out, "found-past-the-blank\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun r = Start("\"" + dir + c.name + "\"");
    if (c.says.empty()) {
      EXPECT_FALSE(r.started);
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    } else {
      ASSERT_TRUE(r.started) << r.error;
      EXPECT_EQ(r.out, c.says + "\n");
    }
  }
}

TEST(CreateProcess, BadProgramsAndDirectoriesFailWithTheWindowsCode) {
  testsupport::TestRoot root;
  std::string plain = root.path() + "/notexec";
  std::ofstream(plain) << "data\n";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string line;
    const char *cwd;
    DWORD error;
  } cases[] = {
      {"no_such_program_tvk", nullptr, ERROR_FILE_NOT_FOUND},
      {"D:\\tools\\prog.exe", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\prog.exe", nullptr, ERROR_BAD_NETPATH},
      {"\"C:\\no such dir\\unbalanced", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:" + plain, nullptr, ERROR_ACCESS_DENIED},  // found by the .exe rule, not executable
      {"\"" + Child() + "\" args", "C:\\no\\such\\directory", ERROR_DIRECTORY},
      {"\"" + Child() + "\" args", "Q:\\", ERROR_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    RunOptions opt;
    opt.cwd = c.cwd;
    ChildRun r = Start(c.line, opt);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, c.error);
  }
  RunOptions opt;
  opt.app = plain.c_str();
  ChildRun r = Start("notexec", opt);  // a file without execute permission
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(CreateProcess, EnvironmentDirectoryGroupAndErrorModeReachTheChild) {
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  testsupport::TestRoot root;
  std::string cwd = "C:" + root.path();
  static const char env[] = "KERNEL_CHILD_VAR=from-block\0OTHER=1\0";
  RunOptions opt;
  opt.flags = CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE;
  opt.env = env;
  opt.cwd = cwd.c_str();
  ChildRun r = Start("\"" + Child() + "\" info", opt);
  SetErrorMode(old);
  ASSERT_TRUE(r.started) << r.error;
  std::string win_root = root.path();
  for (char &ch : win_root)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(r.out, "errmode=32769\nown-group=1\ncwd=C:" + win_root +
                       "\nvar=from-block\nsigpipe-ignored=1\n");
}

TEST(FailureInjection, ReachesChildrenThroughTheEnvironment) {
  static const char env[] = "NTLAYER_FAIL=CreatePipe=8\0";
  RunOptions opt;
  opt.env = env;
  ChildRun r = Start("\"" + Child() + "\" pipe", opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "fail 8\n");
  r = Start("\"" + Child() + "\" pipe");
  EXPECT_EQ(r.out, "ok\n");
}

TEST(CreateProcess, InheritableHandleArrivesUnderItsValueOthersDoNot) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE yes_r, yes_w, no_r, no_w;
  ASSERT_TRUE(CreatePipe(&yes_r, &yes_w, &inherit, 0));
  SetHandleInformation(yes_r, HANDLE_FLAG_INHERIT, 0);
  ASSERT_TRUE(CreatePipe(&no_r, &no_w, nullptr, 0));
  char line[512];
  wsprintfA(line, "\"%s\" probe %lu %lu", Child().c_str(), static_cast<DWORD>(reinterpret_cast<uintptr_t>(yes_w)),
            static_cast<DWORD>(reinterpret_cast<uintptr_t>(no_w)));
  ChildRun r = Start(line);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "wrote inherit\ninvalid 6\n");
  CloseHandle(yes_w);
  CloseHandle(no_w);
  char buf[32];
  DWORD n;
  ASSERT_TRUE(ReadFile(yes_r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "via-handle");
  // The child kept no copy of the write end: the pipe has ended.
  EXPECT_FALSE(ReadFile(yes_r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(yes_r);
  CloseHandle(no_r);
}

// The inherited-handle setting is checked entry by entry: bad values, closed
// descriptors and unknown kinds are skipped, a descriptor named twice gets a
// descriptor of its own per handle. (A shell sets it and execs, keeping its
// pid, so the child takes the setting as its own.)
TEST(CreateProcess, MalformedInheritanceSettingIsSkippedEntryByEntry) {
  ChildRun r = Start("sh -c \"NTLAYER_INHERIT=\\\"$$;junk;0;4:1:2,8:1:2,3:1:1,400:77:1,abc,404:1:99,:::\\\" exec " +
                     Child() + " probe 4 8 400 404\"");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "via-handlewrote inherit\nvia-handlewrote inherit\ninvalid 6\ninvalid 6\n");
  EXPECT_EQ(r.exit_code, 0u);
}

// A child that closes its standard output handle ends the pipe for the
// reader at once, while it is still running: no second copy stays open.
TEST(CreateProcess, ClosingTheStandardHandleInTheChildEndsThePipe) {
  testsupport::Win32Child child;
  ASSERT_TRUE(child.Start("\"" + Child() + "\" close-stdout", {.error = GetStdHandle(STD_ERROR_HANDLE)}));
  char buf[16];
  DWORD n;
  ASSERT_TRUE(ReadFile(child.out(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "bye\n");
  EXPECT_FALSE(ReadFile(child.out(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(WaitForSingleObject(child.process().hProcess, 0), WAIT_TIMEOUT);
  child.CloseInput();  // now the child's input ends and it exits
  EXPECT_EQ(child.Wait(30000), 0u);
}

TEST(CreateProcess, WithoutStdHandlesTheChildGetsOurs) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w;
  ASSERT_TRUE(CreatePipe(&out_r, &out_w, &sa, 0));
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, out_w));
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  std::string line = "\"" + Child() + "\" args ours";
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ASSERT_TRUE(ok) << GetLastError();
  CloseHandle(out_w);
  std::string got;
  char buf[256];
  DWORD n;
  while (ReadFile(out_r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  EXPECT_EQ(got, "[" + Child() + "]\n[args]\n[ours]\n");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
}

TEST(CreateProcess, NonLayerChildUsesTheStandardDescriptors) {
  ChildRun r = Start("sh -c \"echo from-sh; exit 5\"");
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "from-sh\n");
  EXPECT_EQ(r.exit_code, 5u);
}

TEST(ExitCodes, FullCodesAndAbnormalEndsAreVisibleToTheParent) {
  struct Case {
    const char *mode;
    DWORD code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 0x12345678", 0x12345678},  // wider than a Linux exit status
      {"raise 0xE0000042", 0xE0000042},
      {"raise 0xC0000005", STATUS_ACCESS_VIOLATION},
      {"break", STATUS_BREAKPOINT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ChildRun r = Start("\"" + Child() + "\" " + c.mode);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, c.code);
  }
}

// A child that runs until it is ended from outside. A plain Linux program:
// a sanitizer run-time in a layer child would catch SIGSEGV itself.
struct Sleeper {
  PROCESS_INFORMATION pi{};
  Sleeper() {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    char line[] = "sleep 120";
    EXPECT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  }
  ~Sleeper() {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
};

TEST(ExitCodes, StillActiveWhileRunningThenTheSignalAsAnNtStatus) {
  struct Case {
    int sig;
    DWORD code;
  } cases[] = {{SIGSEGV, STATUS_ACCESS_VIOLATION}, {SIGILL, STATUS_ILLEGAL_INSTRUCTION}, {SIGKILL, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sig);
    Sleeper s;
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_EQ(kill(static_cast<pid_t>(s.pi.dwProcessId), c.sig), 0);
    EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, c.code);
    // Asking again gives the same answer.
    ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
    EXPECT_EQ(code, c.code);
  }
}

TEST(ExitCodes, TerminateProcessSetsTheCode) {
  Sleeper s;
  ASSERT_TRUE(TerminateProcess(s.pi.hProcess, 77));
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  EXPECT_EQ(code, 77u);
  DWORD tcode = 0;
  ASSERT_TRUE(GetExitCodeThread(s.pi.hThread, &tcode));
  EXPECT_EQ(tcode, 77u);
  // An ended process cannot be terminated again.
  EXPECT_FALSE(TerminateProcess(s.pi.hProcess, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
