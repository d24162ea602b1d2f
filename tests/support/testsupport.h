// Test support: fresh system roots, real test accounts, child processes and
// bounded waits. Tests use these real parts, never mocks of the platform.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

#ifdef _WIN32
// The accounts are the layer's; the Windows build of the tests only names the types.
using uid_t = unsigned;
using gid_t = unsigned;
#endif

// A fresh system root under /tmp, named by NT_SYSTEM_ROOT for this process
// (and so for its children) while the object lives; removed afterwards.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot &) = delete;
  TestRoot &operator=(const TestRoot &) = delete;
  const std::string &path() const { return path_; }
  // Writes the root's services database (system32/drivers/etc/services).
  void WriteServices(const std::string &text) const;

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

struct Account {
  std::string name;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Creates (once, across parallel test programs) a local account whose name
// begins with "tvtest", with its password and home directory; with a uid
// (not 0), the account has that uid (an existing one of another uid throws).
Account EnsureTestAccount(const std::string &name, const std::string &password, uid_t uid = 0);

// Creates (once, as above) a local group whose name begins with "tvtest",
// of that gid, with these accounts among its members; its gid.
gid_t EnsureTestGroup(const std::string &name, gid_t gid, const std::vector<std::string> &members = {});

// A second name for uid 0 (useradd -o -u 0), named tvtestr0<pid>, with a
// random password that nothing outside the test knows; removed (userdel)
// when the object goes. For the tests of a real uid-0 account's logon.
class RootAlias {
 public:
  RootAlias();
  ~RootAlias();
  RootAlias(const RootAlias &) = delete;
  RootAlias &operator=(const RootAlias &) = delete;
  const Account &account() const { return account_; }

 private:
  Account account_;
};

// Waits until pred() holds, polling every few milliseconds; false on time-out.
bool WaitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A free TCP port on loopback, different on every call within a process
// (on Windows after WSAStartup).
int FreePort();

struct ChildResult {
  int exit_code = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs a program (no shell) with optional input, as the current account or
// (uid != 0) as another one, and collects its output; bounded by timeout.
// On Windows only as the current account; exit_code is then the process's
// exit code, an exception's code for an abnormal end.
ChildResult RunProgram(const std::vector<std::string> &argv, const std::string &input = "",
                       uid_t uid = 0, std::chrono::milliseconds timeout = std::chrono::seconds(60));

#ifndef _WIN32
// A program that runs beside the test (a directory server, a TLS front),
// its standard output and error in a log file; ended by its pid (SIGTERM,
// then SIGKILL) when the object goes, and by the kernel when the test
// process dies first.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string> &argv, const std::string &logPath);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram &) = delete;
  BackgroundProgram &operator=(const BackgroundProgram &) = delete;
  pid_t pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended).
  bool Running();
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Puts this process (and so every child it starts from now on) into a
// mount namespace of its own whose mounts propagate nowhere, so that files
// bound over the machine's (/etc/nsswitch.conf, /etc/pam.d) are seen only by
// the test. Call it before any other thread starts. "" on success, else why
// it cannot be made.
std::string EnterPrivateMountNamespace();
// Binds the file or directory source over target within that namespace;
// "" on success, else the reason.
std::string BindOver(const std::string &source, const std::string &target);
#endif

// Runs fn in a forked child, optionally as another account (uid != 0), and
// returns its exit code; output goes to the child's standard handles, captured.
ChildResult RunInChild(const std::function<int()> &fn, uid_t uid = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A Linux path in the Windows form the system sees ("/x/y" is "C:\\x\\y").
std::string WindowsPath(const std::string &linux_path);

// Whether the test runs as a Windows program under Wine, which differs from
// Windows in a few places (docs/windows-build.md lists them); a test skips
// such a check with SKIP_UNDER_WINE and the reason.
bool UnderWine();
#define SKIP_UNDER_WINE(reason) \
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine differs from Windows: " << reason
// Under Wine, the text less Wine's own notices ("wine: ..." lines, such as
// the announcement of an unhandled exception), which Windows does not write.
std::string WithoutWineNotices(const std::string &text);

// Where the system's executables and the test programs' helpers are found.
// On Linux a stage outside the build tree (/var/tmp/tarvik-tests-<hash of
// the build directory>, with bin/ and tests/), refreshed from the build
// once per test program, so that test accounts reach them wherever the
// checkout is.
std::string BinDir();
std::string TestDir();
#ifndef _WIN32
std::string StagedPrograms();
// Runs this test program again from the stage (from the start: call it
// before anything else happens), for a program that launches what lies
// beside it under a test account; returns at once when it runs there.
void RunFromStage();
#endif

}  // namespace testsupport
