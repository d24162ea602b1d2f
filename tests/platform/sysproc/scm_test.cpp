// The Service Control Manager of the system process through the layer's
// calls, with real service processes (scmservice) and real accounts.
#include "win32.h"

#include "events.h"
#include "sysproc.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RunInChild;
using testsupport::SystemProcess;
using testsupport::TestRoot;
using testsupport::WaitUntil;

namespace {

// A root whose system process gives up on a service that does not reach its
// dispatcher after 2 s (instead of 30).
class ShortStartTimeout {
 public:
  ShortStartTimeout() { setenv("NT_SERVICE_START_TIMEOUT_MS", "2000", 1); }
  ~ShortStartTimeout() { unsetenv("NT_SERVICE_START_TIMEOUT_MS"); }
};

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(mgr_, nullptr) << GetLastError();
    std::filesystem::create_directories(root_.path() + "/pids");
    chmod((root_.path() + "/pids").c_str(), 0777);
  }
  void TearDown() override {
    if (mgr_) CloseServiceHandle(mgr_);
  }
  std::string PidFile(const std::string &name) { return root_.path() + "/pids/" + name; }
  std::string Image(const std::string &name, const std::string &mode) {
    return testsupport::WindowsPath(testsupport::TestDir() + "/scmservice.exe") + " " + PidFile(name) + " " + mode;
  }
  SC_HANDLE Create(const std::string &name, const std::string &mode = "normal", DWORD start = SERVICE_DEMAND_START,
                   const char *account = nullptr, const char *password = nullptr) {
    return CreateServiceA(mgr_, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, Image(name, mode).c_str(), nullptr, nullptr, nullptr, account, password);
  }
  static DWORD State(SC_HANDLE h, DWORD *exit_code = nullptr) {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(h, &s)) return 0;
    if (exit_code) *exit_code = s.dwWin32ExitCode;
    return s.dwCurrentState;
  }
  static bool WaitState(SC_HANDLE h, DWORD state) {
    return WaitUntil([&] { return State(h) == state; }, 15s);
  }
  pid_t Pid(const std::string &name) {
    std::ifstream in(PidFile(name));
    pid_t p = 0;
    in >> p;
    return p;
  }
  bool ServiceKeyExists(const std::string &name) {
    HKEY k;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }

  ShortStartTimeout short_timeout_;
  TestRoot root_;
  SystemProcess sp_;
  SC_HANDLE mgr_ = nullptr;
};

// The last error of a call that must fail, or 0 when it succeeded.
DWORD ErrorOf(BOOL ok) { return ok ? 0 : GetLastError(); }
DWORD ErrorOf(SC_HANDLE h) {
  if (!h) return GetLastError();
  CloseServiceHandle(h);
  return 0;
}

TEST_F(ScmTest, CodesOfTheManagersSituations) {
  SC_HANDLE h = Create("Codes");
  ASSERT_NE(h, nullptr) << GetLastError();
  SERVICE_STATUS st{};
  EXPECT_EQ(ErrorOf(Create("Codes")), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_EQ(ErrorOf(Create("cODES")), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_EQ(ErrorOf(OpenServiceA(mgr_, "NoSuchService", SERVICE_ALL_ACCESS)), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(ErrorOf(ControlService(h, SERVICE_CONTROL_STOP, &st)), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  DWORD exit_code = 0;
  EXPECT_EQ(State(h, &exit_code), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(exit_code, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));

  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  // The extended status names the service's process, and sc queryex shows it.
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed))
      << GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return Pid("Codes") != 0; }));
  EXPECT_EQ(sp.dwProcessId, static_cast<DWORD>(Pid("Codes")));
  EXPECT_EQ(sp.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(sp.dwServiceFlags, 0u);
  auto shown = testsupport::RunProgram({testsupport::BinDir() + "/sc", "queryex", "Codes"});
  EXPECT_NE(shown.out.find("PID                : " + std::to_string(Pid("Codes")) + "\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(ErrorOf(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp - 1,
                                         &needed)),
            static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, static_cast<DWORD>(sizeof sp));
  EXPECT_EQ(ErrorOf(QueryServiceStatusEx(h, static_cast<SC_STATUS_TYPE>(1), reinterpret_cast<LPBYTE>(&sp), sizeof sp,
                                         &needed)),
            static_cast<DWORD>(ERROR_INVALID_LEVEL));
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed));
  EXPECT_EQ(sp.dwProcessId, 0u);
  EXPECT_EQ(ErrorOf(ControlService(h, SERVICE_CONTROL_STOP, &st)), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // Accounts that do not resolve.
  for (const char *account : {"tvtestr_nobody", ".\\tvtestr_nobody", "ELSEWHERE\\root"})
    EXPECT_EQ(ErrorOf(Create("BadAccount", "normal", SERVICE_DEMAND_START, account, "x")),
              static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT))
        << account;
  EXPECT_FALSE(ServiceKeyExists("BadAccount"));

  // Marked for deletion: every further use says so.
  ASSERT_TRUE(DeleteService(h)) << GetLastError();
  EXPECT_EQ(ErrorOf(DeleteService(h)), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(ErrorOf(Create("Codes")), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_TRUE(ServiceKeyExists("Codes"));
  ASSERT_TRUE(CloseServiceHandle(h));
  EXPECT_FALSE(ServiceKeyExists("Codes"));
  EXPECT_EQ(ErrorOf(OpenServiceA(mgr_, "Codes", SERVICE_ALL_ACCESS)), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(ErrorOf(Create("Codes")), 0u);
  EXPECT_EQ(ErrorOf(CloseServiceHandle(h)), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A caller that gives a password asks for a logon: never one as LocalSystem
// or in the system's own domains, whatever password, even an empty one.
TEST_F(ScmTest, SystemAccountsWithAPasswordAreRefusedAndRealAccountsGoThroughTheLogon) {
  for (const char *account : {"LocalSystem", "localsystem", ".\\LocalSystem", "NT AUTHORITY\\SYSTEM",
                              "nt authority\\system", "NT AUTHORITY\\root", "BUILTIN\\Administrators"}) {
    for (const char *password : {"", "wrong"})
      EXPECT_EQ(ErrorOf(Create("SystemWithPassword", "normal", SERVICE_DEMAND_START, account, password)),
                static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT))
          << account << " with \"" << password << "\"";
  }
  EXPECT_FALSE(ServiceKeyExists("SystemWithPassword"));
  // Without a password LocalSystem stays what it is.
  EXPECT_EQ(ErrorOf(Create("SystemWithout", "normal", SERVICE_DEMAND_START, "LocalSystem", nullptr)), 0u);
  // root by its own name is an account like any other: its password is checked.
  SC_HANDLE h = Create("RootByName", "normal", SERVICE_DEMAND_START, ".\\root", "");
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  EXPECT_EQ(Pid("RootByName"), 0);
  CloseServiceHandle(h);
}

// A server names the remote address of a logon; its refusal is then the
// server's to report (with more than the code), and the manager logs none.
TEST_F(ScmTest, ALogonSourceIsAnAddressAndItsRefusedLogonLeavesTheReportToTheCaller) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  SC_HANDLE h = Create("Sourced", "normal", SERVICE_DEMAND_START, ".\\tvtestr1", "wrong");
  ASSERT_NE(h, nullptr) << GetLastError();
  for (const char *bad : {"", "192.0.2.1; rm", "a b", "0123456789012345678901234567890123456789012345678901234567890123456789"})
    EXPECT_EQ(ErrorOf(SetServiceLogonSourceA(h, bad, 5, 30)), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << bad;
  ASSERT_TRUE(SetServiceLogonSourceA(h, "192.0.2.1", 5, 30)) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  EXPECT_FALSE(sysproctest::HasEvent("Service Control Manager", "The Sourced service failed to start"));
  // Without a source (the next start) the manager reports it.
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  EXPECT_TRUE(sysproctest::HasEvent("Service Control Manager", "The Sourced service failed to start due to the following error: 1069"));
  DeleteService(h);
  CloseServiceHandle(h);
}

// A server learns the logon session of a start it made and may end it later,
// also once the service is deleted; no other account may end it, and an id
// that names no running session is refused.
TEST_F(ScmTest, OnlyLocalSystemEndsALogonSessionAndOnlyOneThatRuns) {
  const DWORD none = ERROR_NO_SUCH_LOGON_SESSION;
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  ULONGLONG session = 0;
  SC_HANDLE system = Create("NoLogonSession");
  ASSERT_NE(system, nullptr) << GetLastError();
  EXPECT_EQ(ErrorOf(QueryServiceLogonSession(system, &session)), none) << "never started";
  ASSERT_TRUE(StartServiceA(system, 0, nullptr)) << GetLastError();
  EXPECT_EQ(ErrorOf(QueryServiceLogonSession(system, &session)), none) << "LocalSystem has none";
  ASSERT_TRUE(WaitState(system, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ControlService(system, SERVICE_CONTROL_STOP, &st);
  ASSERT_TRUE(WaitState(system, SERVICE_STOPPED));
  DeleteService(system);
  CloseServiceHandle(system);

  SC_HANDLE h = Create("InALogonSession", "normal", SERVICE_DEMAND_START, "tvtestr1", "Tvtestr1-pass");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  ASSERT_TRUE(QueryServiceLogonSession(h, &session)) << GetLastError();
  EXPECT_NE(session, 0u);
  EXPECT_TRUE(DeleteService(h)) << GetLastError();
  auto r = RunInChild([session] {
    printf("end=%lu", static_cast<unsigned long>(ErrorOf(EndLogonSession(session))));
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.out, "end=5");
  EXPECT_EQ(State(h), static_cast<DWORD>(SERVICE_RUNNING));
  for (ULONGLONG unknown : {session ^ 1, static_cast<ULONGLONG>(0)})
    EXPECT_EQ(ErrorOf(EndLogonSession(unknown)), none) << unknown;
  ASSERT_TRUE(EndLogonSession(session)) << GetLastError();
  EXPECT_TRUE(WaitState(h, SERVICE_STOPPED));
  // Once its keeper is gone, the session is no more.
  EXPECT_TRUE(WaitUntil([&] { return ErrorOf(EndLogonSession(session)) == none; }));
  CloseServiceHandle(h);
}

// The sockets of this process: its connections to the system process.
int SocketCount() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A process keeps a connection to the system process while it holds a
// service handle (the handle lives with the process's last connection), and
// none once it holds nothing and no call runs, however many ran at once.
TEST_F(ScmTest, AConnectionStaysWhileAHandleIsHeldAndNoneWhenNothingIs) {
  auto r = RunInChild([] {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key) != ERROR_SUCCESS) return 2;
    RegCloseKey(key);
    const int none = SocketCount();
    SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!mgr) return 3;
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
      callers.emplace_back([] {
        for (int k = 0; k < 20; ++k) {
          HKEY k2;
          if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k2) == ERROR_SUCCESS) RegCloseKey(k2);
        }
      });
    for (auto &t : callers) t.join();
    printf("held=%d ", SocketCount() - none);
    // The handle still works after every call has ended.
    SC_HANDLE missing = OpenServiceA(mgr, "NoSuchServiceHere", SERVICE_QUERY_STATUS);
    printf("open=%lu ", missing ? 0ul : static_cast<unsigned long>(GetLastError()));
    CloseServiceHandle(mgr);
    printf("after=%d", SocketCount() - none);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "held=1 open=1060 after=0");
}

// An event source is no handle of the system process's: registering one
// checks that the system process is there and keeps no connection open.
TEST_F(ScmTest, AnEventSourceKeepsNoConnection) {
  auto r = RunInChild([] {
    // The first call of the child drops what it inherited from the parent.
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &key) != ERROR_SUCCESS) return 3;
    RegCloseKey(key);
    const int none = SocketCount();
    HANDLE source = RegisterEventSourceA(nullptr, "Tarvik Source Without Connection");
    if (!source) return 2;
    printf("registered=%d ", SocketCount() - none);
    LPCSTR text[] = {"reported"};
    printf("report=%d ", ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, text, nullptr) ? 1 : 0);
    DeregisterEventSource(source);
    printf("after=%d", SocketCount() - none);
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "registered=0 report=1 after=0");
}

TEST_F(ScmTest, AnAccountThatIsNotAnAdministratorGetsOnlyWhatItMay) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  SC_HANDLE h = Create("Guarded");
  ASSERT_NE(h, nullptr) << GetLastError();
  auto r = RunInChild([] {
    std::ostringstream o;
    o << "all=" << ErrorOf(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    o << " create=" << ErrorOf(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    o << " connect=" << (m ? 0u : GetLastError());
    o << " mkservice="
      << ErrorOf(CreateServiceA(m, "Mine", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, "C:\\bin\\true", nullptr, nullptr, nullptr, nullptr, nullptr));
    o << " start=" << ErrorOf(OpenServiceA(m, "Guarded", SERVICE_START));
    o << " delete=" << ErrorOf(OpenServiceA(m, "Guarded", DELETE));
    SC_HANDLE q = OpenServiceA(m, "Guarded", SERVICE_QUERY_STATUS);
    SERVICE_STATUS s{};
    o << " query=" << ErrorOf(QueryServiceStatus(q, &s)) << " state=" << s.dwCurrentState;
    o << " stop=" << ErrorOf(ControlService(q, SERVICE_CONTROL_STOP, &s));
    // Only LocalSystem tells the manager where a logon comes from.
    o << " source=" << ErrorOf(SetServiceLogonSourceA(q, "192.0.2.1", 5, 30));
    ULONGLONG session = 0;
    o << " session=" << ErrorOf(QueryServiceLogonSession(q, &session));
    printf("%s", o.str().c_str());
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.out, "all=5 create=5 connect=0 mkservice=5 start=5 delete=5 query=0 state=1 stop=5 source=5 session=5");
  CloseServiceHandle(h);
}

TEST_F(ScmTest, StartFailuresOfTheServiceProcessPassThrough) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  // Wrong password: the logon fails.
  SC_HANDLE h = Create("WrongPassword", "normal", SERVICE_DEMAND_START, "tvtestr1", "not the password");
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  DWORD code = 0;
  EXPECT_EQ(State(h, &code), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  CloseServiceHandle(h);

  // A process that never reaches its dispatcher.
  h = CreateServiceA(mgr_, "NoDispatcher", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                     SERVICE_ERROR_NORMAL, "C:\\bin\\sleep.exe 60", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(State(h), static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(h);

  // No such image.
  h = CreateServiceA(mgr_, "NoImage", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                     SERVICE_ERROR_NORMAL, "C:\\bin\\no-such-image.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(ErrorOf(StartServiceA(h, 0, nullptr)), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseServiceHandle(h);

  for (const char *name : {"WrongPassword", "NoDispatcher", "NoImage"})
    EXPECT_TRUE(sysproctest::HasEvent("Service Control Manager", std::string("The ") + name + " service failed to start"))
        << name;
}

TEST_F(ScmTest, DeletingARunningServiceTakesEffectWhenItStopsAndTheLastHandleCloses) {
  SC_HANDLE h = Create("Running");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SC_HANDLE second = OpenServiceA(mgr_, "Running", SERVICE_ALL_ACCESS);
  ASSERT_NE(second, nullptr) << GetLastError();
  ASSERT_TRUE(DeleteService(h));
  // Still there and running.
  EXPECT_TRUE(ServiceKeyExists("Running"));
  EXPECT_EQ(State(second), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(second, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(second, SERVICE_STOPPED));
  // Stopped, but handles are open.
  EXPECT_TRUE(ServiceKeyExists("Running"));
  CloseServiceHandle(h);
  EXPECT_TRUE(ServiceKeyExists("Running"));
  CloseServiceHandle(second);
  EXPECT_FALSE(ServiceKeyExists("Running"));
}

// Status-change notifications: the callback runs on the registering thread
// inside its alertable wait, once the service is in a state of the mask; a
// closed handle cancels it; a service marked for deletion refuses it.
struct Notified {
  SERVICE_NOTIFYA notify{};
  int calls = 0;
  DWORD thread = 0;
  static void CALLBACK Callback(PVOID parameter) {
    auto *n = static_cast<Notified *>(static_cast<PSERVICE_NOTIFYA>(parameter)->pContext);
    ++n->calls;
    n->thread = GetCurrentThreadId();
  }
  Notified() {
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = Callback;
    notify.pContext = this;
  }
};

TEST_F(ScmTest, StatusChangeNotificationsRunInTheAlertableWaitOfTheirThread) {
  SC_HANDLE h = Create("Watched");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));

  // Already running: notified at once, at the next alertable wait only.
  Notified running;
  ASSERT_EQ(NotifyServiceStatusChangeA(h, SERVICE_NOTIFY_RUNNING, &running.notify), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(running.calls, 0);
  EXPECT_EQ(SleepEx(5000, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(running.calls, 1);
  EXPECT_EQ(running.notify.dwNotificationTriggered, static_cast<DWORD>(SERVICE_NOTIFY_RUNNING));

  // Stopped later, from another thread: the wait ends with the stop.
  Notified stopped;
  ASSERT_EQ(NotifyServiceStatusChangeA(h, SERVICE_NOTIFY_STOPPED, &stopped.notify), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SleepEx(100, TRUE), 0u);  // still running: nothing to deliver
  std::thread stopper([&] {
    SERVICE_STATUS st{};
    ControlService(h, SERVICE_CONTROL_STOP, &st);
  });
  EXPECT_EQ(SleepEx(15000, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  stopper.join();
  EXPECT_EQ(stopped.calls, 1);
  EXPECT_EQ(stopped.thread, GetCurrentThreadId());
  EXPECT_EQ(stopped.notify.dwNotificationStatus, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(stopped.notify.ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.notify.dwNotificationTriggered, static_cast<DWORD>(SERVICE_NOTIFY_STOPPED));

  // Pending when the handle closes: never delivered.
  SC_HANDLE second = OpenServiceA(mgr_, "Watched", SERVICE_ALL_ACCESS);
  ASSERT_NE(second, nullptr) << GetLastError();
  Notified cancelled;
  ASSERT_EQ(NotifyServiceStatusChangeA(second, SERVICE_NOTIFY_RUNNING, &cancelled.notify),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(CloseServiceHandle(second));
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  EXPECT_EQ(SleepEx(300, TRUE), 0u);
  EXPECT_EQ(cancelled.calls, 0);

  // Refused: bad arguments, the creation and deletion bits, a marked service.
  Notified refused;
  EXPECT_EQ(NotifyServiceStatusChangeA(h, 0, &refused.notify), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(NotifyServiceStatusChangeA(h, 0x80, &refused.notify), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  ASSERT_TRUE(DeleteService(h));
  EXPECT_EQ(NotifyServiceStatusChangeA(h, SERVICE_NOTIFY_STOPPED, &refused.notify),
            static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  SERVICE_STATUS st{};
  ControlService(h, SERVICE_CONTROL_STOP, &st);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  CloseServiceHandle(h);
  EXPECT_EQ(refused.calls, 0);
}

TEST_F(ScmTest, TheHandlesOfAnEndedProcessClose) {
  SC_HANDLE h = Create("Orphaned");
  ASSERT_NE(h, nullptr) << GetLastError();
  CloseServiceHandle(h);
  // A process marks it for deletion and ends without closing its handles.
  auto r = RunInChild([] {
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceA(m, "Orphaned", SERVICE_ALL_ACCESS);
    return DeleteService(s) ? 0 : 1;
  });
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(WaitUntil([&] { return !ServiceKeyExists("Orphaned"); }, 10s));
}

TEST_F(ScmTest, AHandleOpenedJustAfterTheProcesssLastConnectionEndedStays) {
  SC_HANDLE h = Create("Kept");
  ASSERT_NE(h, nullptr) << GetLastError();
  // Each child ends its only connection and at once opens handles on a new
  // one: the end of the old connection must not take the new handles with it.
  std::string root = root_.path();
  int lost = 0;
  std::string first;
  for (int i = 0; i < 100; ++i) {
    auto r = RunInChild([root] {
      if (!testsupport::SystemProcessAnswers(root)) return printf("no answer"), 1;
      SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
      SC_HANDLE s = m ? OpenServiceA(m, "Kept", SERVICE_QUERY_STATUS) : nullptr;
      SERVICE_STATUS st{};
      if (s && QueryServiceStatus(s, &st)) return 0;
      printf("error %lu", static_cast<unsigned long>(GetLastError()));
      return 1;
    });
    if (r.exit_code == 0) continue;
    if (lost++ == 0) first = r.out;
  }
  EXPECT_EQ(lost, 0) << "first: " << first;
  CloseServiceHandle(h);
}

TEST_F(ScmTest, AServiceThatEndsWithoutReportingIsMarkedStoppedAndLogged) {
  SC_HANDLE h = Create("Dies", "die");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  DWORD code = 0;
  State(h, &code);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  // The event is written just after the state changes: wait for it.
  EXPECT_TRUE(WaitUntil(
      [] { return sysproctest::HasEvent("Service Control Manager", "The Dies service terminated unexpectedly"); }, 10s));
  bool error_type = false;
  for (const auto &e : sysproctest::ReadEvents("Service Control Manager"))
    if (!e.strings.empty() && e.strings[0].find("Dies") != std::string::npos) error_type = e.type == EVENTLOG_ERROR_TYPE;
  EXPECT_TRUE(error_type);
  // It can be started again.
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  CloseServiceHandle(h);
}

TEST_F(ScmTest, AServiceThatDoesNotAcceptStopIsNotSentIt) {
  SC_HANDLE h = Create("Stubborn", "nostop");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  EXPECT_EQ(ErrorOf(ControlService(h, SERVICE_CONTROL_STOP, &st)), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  CloseServiceHandle(h);
}

// A service that is stopping takes no control: each is refused with the
// state it is in, until it has stopped.
TEST_F(ScmTest, AControlWhileTheServiceStopsIsRefusedWithItsState) {
  SC_HANDLE h = Create("Slow", "slowstop");
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  const DWORD controls[] = {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP, 128};
  for (DWORD control : controls) {
    SCOPED_TRACE(control);
    SERVICE_STATUS refused{};
    EXPECT_EQ(ErrorOf(ControlService(h, control, &refused)), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    EXPECT_EQ(refused.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(refused.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  }
  std::ofstream(PidFile("Slow") + ".release") << "go\n";
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  SERVICE_STATUS stopped{};
  EXPECT_EQ(ErrorOf(ControlService(h, SERVICE_CONTROL_INTERROGATE, &stopped)),
            static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(h);
}

// Every file under dir that contains text.
std::vector<std::string> FilesContaining(const std::string &dir, const std::string &text) {
  std::vector<std::string> hits;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.find(text) != std::string::npos) hits.push_back(e.path());
  }
  return hits;
}

TEST_F(ScmTest, APasswordIsKeptNowhereOnDiskNorInTheLog) {
  const std::string password = "Tvtestr1-pass";
  auto acct = testsupport::EnsureTestAccount("tvtestr1", password);
  SC_HANDLE h = Create("AsAccount", "normal", SERVICE_DEMAND_START, "tvtestr1", password.c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  // The password stays usable in memory: a second start logs on again.
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  ControlService(h, SERVICE_CONTROL_STOP, &st);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  ASSERT_TRUE(DeleteService(h));
  CloseServiceHandle(h);

  EXPECT_EQ(FilesContaining(root_.path(), password), std::vector<std::string>());
  for (const auto &e : sysproctest::ReadEvents())
    for (const auto &s : e.strings) EXPECT_EQ(s.find(password), std::string::npos) << s;
}

TEST(ScmSystemStart, AutoStartServicesStartWithTheSystemProcessAndStopWithIt) {
  TestRoot root;
  std::filesystem::create_directories(root.path() + "/pids");
  std::string pidfile = root.path() + "/pids/Auto";
  SystemProcess sp;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr) << GetLastError();
  std::string image = testsupport::WindowsPath(testsupport::TestDir() + "/scmservice") + " " + pidfile;
  SC_HANDLE h = CreateServiceA(m, "Auto", "Automatic one", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pidfile); }));
  pid_t first = 0;
  std::ifstream(pidfile) >> first;
  ASSERT_GT(first, 0);
  CloseServiceHandle(h);
  CloseServiceHandle(m);

  // SIGTERM: the running service is told to stop, and ends; so does the system process, normally.
  int status = sp.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitUntil([&] { return kill(first, 0) != 0; }, 10s));
  std::filesystem::remove(pidfile);

  sp.Start();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pidfile); }, 20s));
  m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  h = OpenServiceA(m, "Auto", SERVICE_QUERY_STATUS);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_TRUE(WaitUntil([&] {
    SERVICE_STATUS s{};
    return QueryServiceStatus(h, &s) && s.dwCurrentState == SERVICE_RUNNING;
  }));
  CloseServiceHandle(h);
  CloseServiceHandle(m);
}

TEST(ScmDown, CallsFailWithServerUnavailable) {
  TestRoot root;
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

}  // namespace
