// The manager's side of service processes against real accounts, PAM and
// processes: logon rules, what the started process gets, image paths, the
// start time-out, and the dispatcher's side of the private channel.
#include "service_test_util.h"
#include "sysproc/services/channel.h"
#include "sysproc/services/logon.h"

#include "ntlayer/kernel.h"
#include "ntlayer/service.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace svctest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char *const kUser = "tvtests1";
const char *const kPassword = "Tv.s3rv1ce-Pw";
const char *const kGroup = "tvtestsgrp";

class ServiceHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    user_ = testsupport::EnsureTestAccount(kUser, kPassword);
    RunLocked({"/usr/sbin/groupadd", "-f", kGroup});
    RunLocked({"/usr/sbin/usermod", "-aG", kGroup, kUser});
    // Accounts that know their password but may not log on now.
    EnsureRestrictedAccount("tvtestsmc", kPassword, {"/usr/bin/chage", "-d", "0"});
    EnsureRestrictedAccount("tvtestsexp", kPassword, {"/usr/bin/chage", "-E", "0"});
    EnsureRestrictedAccount("tvtestslock", kPassword, {"/usr/bin/passwd", "-l"});
  }

  void SetUp() override {
    out_ = root_.path() + "/out";
    fs::create_directories(out_);
    fs::permissions(out_, fs::perms::all);
    raw_ = testsupport::TestDir() + "/rawservice";
  }

  // A request for the raw service writing its report to out_/name.
  StartRequest Request(const std::string &name, const std::string &account = "", const std::string &password = "",
                       const std::string &mode = "report") {
    StartRequest req;
    req.service_name = "svc-" + name;
    req.image_path = "\"" + testsupport::WindowsPath(raw_) + "\" " + Report(name) + " " + mode;
    req.account = account;
    req.password = SecretString(password);
    return req;
  }
  std::string Report(const std::string &name) const { return out_ + "/" + name; }

  std::optional<svctest::Report> WaitReport(const std::string &name) {
    std::optional<svctest::Report> r;
    testsupport::WaitUntil([&] { return (r = ReadReport(Report(name))).has_value(); });
    return r;
  }

  static void StopAndExpectExit(ServiceProcess *p, const std::shared_ptr<Recorder> &rec) {
    ASSERT_EQ(p->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->exited(); }));
    EXPECT_TRUE(rec->has_state(SERVICE_STOPPED));
    EXPECT_TRUE(WIFEXITED(*rec->exit_status) && WEXITSTATUS(*rec->exit_status) == 0) << *rec->exit_status;
    EXPECT_EQ(p->Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  }

  static testsupport::Account user_;
  testsupport::TestRoot root_;
  std::string out_;
  std::string raw_;
};

testsupport::Account ServiceHost::user_;

// This process's children, alive or not yet reaped, from each thread's entry.
std::set<pid_t> Children() {
  std::set<pid_t> out;
  for (const auto &t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "children");
    for (long pid; in >> pid;) out.insert(static_cast<pid_t>(pid));
  }
  return out;
}

TEST_F(ServiceHost, LocalSystemRunsAsRootWithItsArgumentsOnNullHandles) {
  const char *const accounts[] = {"", "LocalSystem", "localsystem", ".\\LocalSystem", "NT AUTHORITY\\SYSTEM"};
  for (size_t i = 0; i < std::size(accounts); ++i) {
    const char *account = accounts[i];
    SCOPED_TRACE(account);
    std::string name = "system-" + std::to_string(i);
    auto req = Request(name, account);
    req.args = {req.service_name, "a b", "c\"d"};
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    ASSERT_EQ(Start(std::move(req), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(p);
    auto r = WaitReport(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(One(*r, "uid"), "0");
    EXPECT_EQ(One(*r, "pid"), std::to_string(p->pid()));
    EXPECT_EQ(All(*r, "arg"), (std::vector<std::string>{"svc-" + name, "a b", "c\"d"}));
    EXPECT_EQ(All(*r, "stdfd"), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    // The manager's own descriptors (its null device, its pipes) stay with it.
    for (auto &fd : All(*r, "extrafd")) {
      EXPECT_NE(fd, "/dev/null");
      EXPECT_NE(fd.rfind("pipe:", 0), 0u) << fd;
    }
    EXPECT_EQ(One(*r, "cwd"), root_.path() + "/system32");
    EXPECT_EQ(EnvOf(*r, "HOME"), "/root");
    EXPECT_EQ(EnvOf(*r, "USER"), "root");
    EXPECT_EQ(EnvOf(*r, "NT_SYSTEM_ROOT"), root_.path());
    // The dispatcher hides the channel from the service's own children.
    EXPECT_EQ(EnvOf(*r, "NT_SERVICE_CHANNEL"), "<unset>");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->has_state(SERVICE_RUNNING); }));

    StatusReport after{};
    EXPECT_EQ(p->Control(SERVICE_CONTROL_INTERROGATE, &after), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(after.state, static_cast<DWORD>(SERVICE_RUNNING));
    StopAndExpectExit(p.get(), rec);
  }
}

TEST_F(ServiceHost, NoArgumentsGiveTheServiceNameAlone) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  ASSERT_EQ(Start(Request("noargs"), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  auto r = WaitReport("noargs");
  ASSERT_TRUE(r);
  EXPECT_EQ(All(*r, "arg"), std::vector<std::string>{"svc-noargs"});
  StopAndExpectExit(p.get(), rec);
}

TEST_F(ServiceHost, AccountRunsWithItsUidGroupsAndLoginEnvironment) {
  std::vector<std::string> forms = {kUser, std::string(".\\") + kUser,
                                    ntl::sysproc::computer_name() + "\\" + kUser};
  for (const auto &account : forms) {
    SCOPED_TRACE(account);
    std::string name = "user" + std::to_string(&account - forms.data());
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    ASSERT_EQ(Start(Request(name, account, kPassword), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
    auto r = WaitReport(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(One(*r, "uid"), std::to_string(user_.uid));
    EXPECT_EQ(One(*r, "euid"), std::to_string(user_.uid));
    EXPECT_EQ(One(*r, "gid"), std::to_string(user_.gid));
    std::vector<gid_t> groups;
    for (auto &g : All(*r, "group")) groups.push_back(static_cast<gid_t>(std::stoul(g)));
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, GroupsOf(kUser, user_.gid));
    EXPECT_NE(std::find(groups.begin(), groups.end(), getgrnam(kGroup)->gr_gid), groups.end());
    EXPECT_EQ(EnvOf(*r, "HOME"), user_.home);
    EXPECT_EQ(EnvOf(*r, "USER"), kUser);
    EXPECT_EQ(EnvOf(*r, "LOGNAME"), kUser);
    EXPECT_EQ(EnvOf(*r, "SHELL"), "/bin/sh");
    EXPECT_NE(EnvOf(*r, "PATH").find("/usr/bin"), std::string::npos);

    // The password reached PAM only: not the process's arguments, its
    // environment, nor any file under the system root.
    std::string proc = "/proc/" + std::to_string(p->pid());
    for (const char *f : {"/cmdline", "/environ"}) {
      std::ifstream in(proc + f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(data.empty()) << f;
      EXPECT_EQ(data.find(kPassword), std::string::npos) << f;
    }
    EXPECT_FALSE(TreeContains(root_.path(), kPassword));
    StopAndExpectExit(p.get(), rec);
  }
}

TEST_F(ServiceHost, RefusedLogonsStartNothingAndDoNotWait) {
  struct Case {
    const char *account;
    const char *password;
    DWORD expected;
  } cases[] = {
      {kUser, "wrong-password", ERROR_SERVICE_LOGON_FAILED},
      {kUser, "", ERROR_SERVICE_LOGON_FAILED},
      {"tvtestsmc", kPassword, ERROR_SERVICE_LOGON_FAILED},    // must change
      {"tvtestsexp", kPassword, ERROR_SERVICE_LOGON_FAILED},   // expired
      {"tvtestslock", kPassword, ERROR_SERVICE_LOGON_FAILED},  // locked
      {"tvtestsnobody", kPassword, ERROR_INVALID_SERVICE_ACCOUNT},
      {".\\tvtestsnobody", kPassword, ERROR_INVALID_SERVICE_ACCOUNT},
      {"OTHERDOMAIN\\tvtests1", kPassword, ERROR_INVALID_SERVICE_ACCOUNT},
      {".\\", kPassword, ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.account) + " / " + c.password);
    std::string name = std::string("refused-") + std::to_string(&c - cases);
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    std::set<pid_t> before = Children();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Start(Request(name, c.account, c.password), rec, &p), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);  // PAM's own delay is 2 s or more
    EXPECT_FALSE(p);
    // Nor is a session keeper left, running or unreaped, that started
    // beside the check.
    std::set<pid_t> after = Children();
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    EXPECT_FALSE(fs::exists(Report(name)));
    EXPECT_TRUE(rec->statuses.empty());
  }
}

TEST_F(ServiceHost, ImagePaths) {
  // A copy of the service under a directory and a file name with blanks and
  // without the .exe suffix that the entry names.
  fs::create_directories(root_.path() + "/my dir");
  fs::copy_file(raw_, root_.path() + "/my dir/raw svc");
  std::string dir = testsupport::WindowsPath(root_.path());
  std::string report = Report("blanks");
  struct Case {
    std::string image;
    DWORD expected;
  } cases[] = {
      {"\"" + dir + "\\my dir\\raw svc.exe\" " + report, ERROR_SUCCESS},
      {dir + "\\my dir\\raw svc.exe " + report, ERROR_FILE_NOT_FOUND},  // no guessing at blanks
      {dir + "\\missing.exe", ERROR_FILE_NOT_FOUND},
      {"\"" + dir + "\\no such dir\\svc.exe\"", ERROR_PATH_NOT_FOUND},
      {"D:\\svc.exe", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\svc.exe", ERROR_BAD_NETPATH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image);
    StartRequest req;
    req.service_name = "paths";
    req.image_path = c.image;
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    ASSERT_EQ(Start(std::move(req), rec, &p), c.expected);
    if (c.expected != ERROR_SUCCESS) continue;
    auto r = WaitReport("blanks");
    ASSERT_TRUE(r);
    EXPECT_EQ(One(*r, "pid"), std::to_string(p->pid()));
    StopAndExpectExit(p.get(), rec);
  }
}

TEST_F(ServiceHost, ImageThatCannotRunFailsAtOnce) {
  struct Case {
    fs::perms perms;
    DWORD expected;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, ERROR_ACCESS_DENIED},  // not executable
      {fs::perms::owner_all, ERROR_BAD_EXE_FORMAT},                         // executable, no program
  };
  for (const auto &c : cases) {
    std::string plain = root_.path() + "/plain" + std::to_string(&c - cases) + ".exe";
    std::ofstream(plain) << "not a program\n";
    fs::permissions(plain, c.perms);
    StartRequest req;
    req.service_name = "plain";
    req.image_path = testsupport::WindowsPath(plain);
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Start(std::move(req), rec, &p), c.expected) << plain;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(p);
  }
}

TEST_F(ServiceHost, ProcessWithoutDispatcherTimesOutAndIsEnded) {
  struct Case {
    const char *mode;
    DWORD timeout_ms;
  } cases[] = {{"noconnect", 300}, {"exit", 0 /* the default 30 s: an early end is not waited out */}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    auto req = Request(c.mode, "", "", c.mode);
    req.timeout_ms = c.timeout_ms;
    auto rec = std::make_shared<Recorder>();
    std::unique_ptr<ServiceProcess> p;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Start(std::move(req), rec, &p), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(p);
    if (auto r = ReadReport(Report(c.mode))) {
      // Ended and reaped: no process and no zombie is left behind.
      EXPECT_FALSE(fs::exists("/proc/" + One(*r, "pid")));
    }
  }
}

TEST_F(ServiceHost, MalformedPacketsFromTheServiceAreIgnored) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  ASSERT_EQ(Start(Request("garbage", "", "", "garbage"), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitReport("garbage"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->has_state(SERVICE_RUNNING); }));
  // Only the two real reports arrived.
  EXPECT_EQ(rec->states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
  StopAndExpectExit(p.get(), rec);
}

TEST_F(ServiceHost, DestroyingTheHandleEndsARunningService) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  ASSERT_EQ(Start(Request("destroy"), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  std::string proc = "/proc/" + std::to_string(p->pid());
  ASSERT_TRUE(fs::exists(proc));
  p.reset();
  EXPECT_FALSE(fs::exists(proc));
}

TEST_F(ServiceHost, ExitCallbackMayDestroyTheHandle) {
  auto p = std::make_shared<std::unique_ptr<ServiceProcess>>();
  std::mutex lock;
  bool done = false;
  StartRequest req = Request("selfdestroy");
  DWORD rc = ServiceProcess::Start(
      std::move(req), [](const StatusReport &) {},
      [&, p](int) {
        std::lock_guard g(lock);
        p->reset();
        done = true;
      },
      p.get());
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitReport("selfdestroy"));  // its handler is registered by now
  {
    std::lock_guard g(lock);  // the exit callback waits for this lock
    ASSERT_EQ((*p)->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard g(lock);
    return done;
  }));
}

// The dispatcher in a process the manager did not start, or facing a peer
// that does not speak the channel's protocol.
TEST(ServiceDispatcher, OutsideTheManager) {
  auto dispatch = [] {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char *>(""), [](DWORD, LPSTR *) {}}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return 0;
    return static_cast<int>(GetLastError() & 0xFF);
  };
  const int k1063 = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF;
  // No channel at all, a descriptor that is no socket, a stream socket.
  EXPECT_EQ(testsupport::RunInChild([&] {
              unsetenv("NT_SERVICE_CHANNEL");
              return dispatch();
            }).exit_code,
            k1063);
  EXPECT_EQ(testsupport::RunInChild([&] {
              setenv("NT_SERVICE_CHANNEL", "0", 1);
              return dispatch();
            }).exit_code,
            k1063);
  EXPECT_EQ(testsupport::RunInChild([&] {
              int sv[2];
              socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
              setenv("NT_SERVICE_CHANNEL", std::to_string(sv[1]).c_str(), 1);
              return dispatch();
            }).exit_code,
            k1063);
  // A peer that answers the connect with a malformed start message.
  EXPECT_EQ(testsupport::RunInChild([&] {
              int sv[2];
              socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
              ntl::svc::Message bad{ntl::svc::Msg::Start, {}};
              bad.put_u32(3);  // three arguments announced, none given
              ntl::svc::send_message(sv[0], bad);
              setenv("NT_SERVICE_CHANNEL", std::to_string(sv[1]).c_str(), 1);
              return dispatch();
            }).exit_code,
            k1063);
  // The run-time calls need a running dispatcher.
  EXPECT_EQ(testsupport::RunInChild([] {
              if (RegisterServiceCtrlHandlerA("", [](DWORD) {}) != nullptr) return 1;
              if (GetLastError() != ERROR_SERVICE_NOT_IN_EXE) return 2;
              SERVICE_STATUS s{};
              s.dwCurrentState = SERVICE_RUNNING;
              if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x40), &s)) return 3;
              if (GetLastError() != ERROR_INVALID_HANDLE) return 4;
              return 0;
            }).exit_code,
            0);
}

// A service whose manager goes away cannot be stopped by anyone: it ends.
// The manager's side is played here, over a channel given to the process.
TEST(ServiceDispatcher, EndsWhenTheManagerGoesAway) {
  testsupport::TestRoot root;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  std::string raw = testsupport::TestDir() + "/rawservice", report = root.path() + "/report";
  std::string channel = std::string("NT_SERVICE_CHANNEL=") + std::to_string(ntl::svc::kChannelFd);
  std::vector<char *> argv = {raw.data(), report.data(), nullptr};
  std::vector<char *> envp = {channel.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], ntl::svc::kChannelFd);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, raw.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);

  ntl::svc::Message m;
  ASSERT_EQ(ntl::svc::recv_message(sv[0], &m), ntl::svc::RecvResult::Ok);
  ASSERT_EQ(m.type, ntl::svc::Msg::Connect);
  ntl::svc::Message start{ntl::svc::Msg::Start, {}};
  start.put_u32(1);
  start.put_string("svc");
  ASSERT_TRUE(ntl::svc::send_message(sv[0], start));
  while (ntl::svc::recv_message(sv[0], &m) == ntl::svc::RecvResult::Ok && m.type != ntl::svc::Msg::Started) {
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report); }));
  close(sv[0]);

  int status = 0;
  bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace

// ---- the logon session of an account ----

namespace {

// One account per test (they run side by side), whose processes are that
// test's alone.
const char *const kPamUser = "tvtestpam";
const char *const kKeepUser = "tvtestkeep";
const char *const kDropUser = "tvtestdrop";

// The pids of the account's processes (the test's own view of the machine).
std::vector<pid_t> ProcessesOf(uid_t uid) {
  std::vector<pid_t> out;
  for (const auto &e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) {
      std::ifstream in(e.path() / "stat");
      std::string pid, comm, state;
      in >> pid >> comm >> state;
      if (state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

std::string ReadWord(const std::string &path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
}

}  // namespace

class LogonSession : public ServiceHost {
 protected:
  static void SetUpTestSuite() {
    pam_ = testsupport::EnsureTestAccount(kPamUser, kPassword);
    keep_ = testsupport::EnsureTestAccount(kKeepUser, kPassword);
    drop_ = testsupport::EnsureTestAccount(kDropUser, kPassword);
    std::ofstream("/etc/security/limits.d/tvtestpam.conf") << kPamUser << " - nofile 777\n";
    // The tree's PAM service under a name of its own: /etc/pam.d/ntlayer is
    // whatever the last checkout installed.
    fs::copy_file(NT_LAYER_PAM_FILE, "/etc/pam.d/tvtest-ntlayer", fs::copy_options::overwrite_existing);
    setenv("NT_PAM_SERVICE", "tvtest-ntlayer", 1);
  }
  static void TearDownTestSuite() { unsetenv("NT_PAM_SERVICE"); }

  // Starts the raw service as the account, leaving `script` running as the
  // session's command; returns the report.
  std::optional<svctest::Report> StartLeaving(const char *account, const std::string &name, const std::string &script,
                                              std::unique_ptr<ServiceProcess> *p, bool keep = false) {
    std::ofstream(Report(name) + ".sh") << script;
    auto req = Request(name, account, kPassword, "leave");
    req.keep_detached = keep;
    req.remote_host = "192.0.2.7";
    auto rec = std::make_shared<Recorder>();
    if (Start(std::move(req), rec, p) != ERROR_SUCCESS) return std::nullopt;
    return WaitReport(name);
  }

  static testsupport::Account pam_, keep_, drop_;
};

testsupport::Account LogonSession::pam_, LogonSession::keep_, LogonSession::drop_;

// The script records the command's pid and those of what leaves the session
// in every way a shell can, then waits as the session's command.
const char kEscapes[] =
    "setsid sleep 1000 & echo $! > \"$0.setsid\"\n"
    "setsid -f sleep 1001\n"
    "( sleep 1003 & )\n"
    "nohup sleep 1002 >/dev/null 2>&1 & echo $! > \"$0.nohup\"\n"
    "echo $$ > \"$0.cmd.tmp\"; mv \"$0.cmd.tmp\" \"$0.cmd\"\n"
    "exec sleep 600\n";

TEST_F(LogonSession, OpensThePamSessionForTheServiceProcess) {
  std::unique_ptr<ServiceProcess> p;
  auto r = StartLeaving(kPamUser, "pamsession", "exit 0\n", &p);
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "uid"), std::to_string(pam_.uid));
  // pam_loginuid and pam_limits (the limits.d entry) of the session stack.
  EXPECT_EQ(One(*r, "loginuid"), std::to_string(pam_.uid));
  EXPECT_EQ(One(*r, "nofile"), "777");
  // Its own cgroup: logind's scope, or one beside the system process's.
  std::string cg = One(*r, "cgroup");
  EXPECT_TRUE(cg.find("/ntsession-") != std::string::npos || cg.find(".scope") != std::string::npos) << cg;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(pam_.uid).empty(); }));
}

TEST_F(LogonSession, EveryProcessEndsWithTheSessionsCommand) {
  struct Case {
    const char *name;
    bool keep;
  } cases[] = {{"contained", false}, {"kept", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ServiceProcess> p;
    auto r = StartLeaving(kKeepUser, c.name, kEscapes, &p, c.keep);
    ASSERT_TRUE(r);
    std::string base = Report(c.name) + ".sh";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(base + ".cmd"); }));
    // The command, sleep 1000, 1001, 1002 and 1003.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(keep_.uid).size() >= 5; }));
    pid_t cmd = static_cast<pid_t>(std::stol(ReadWord(base + ".cmd")));
    pid_t setsid_pid = static_cast<pid_t>(std::stol(ReadWord(base + ".setsid")));
    pid_t nohup_pid = static_cast<pid_t>(std::stol(ReadWord(base + ".nohup")));
    ASSERT_EQ(kill(cmd, SIGTERM), 0);
    auto start = std::chrono::steady_clock::now();
    if (!c.keep) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(keep_.uid).empty(); }, 5000ms));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    } else {
      // Those that left on purpose live on; the session lasts until they end.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return kill(cmd, 0) != 0; }));
      EXPECT_EQ(kill(setsid_pid, 0), 0);
      EXPECT_EQ(kill(nohup_pid, 0), 0);
      for (pid_t left : ProcessesOf(keep_.uid)) kill(left, SIGKILL);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(keep_.uid).empty(); }));
    }
  }
}

TEST_F(LogonSession, EndsWhenTheServiceProcessIsDroppedWhileRunning) {
  // The system process stops a service it lets go of: its session goes too.
  std::unique_ptr<ServiceProcess> p;
  std::string name = "dropped";
  std::ofstream(Report(name) + ".sh") << kEscapes;
  auto req = Request(name, kDropUser, kPassword, "report");
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(Start(std::move(req), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitReport(name));
  p.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessesOf(drop_.uid).empty(); }, 5000ms));
}

// /etc/nologin refuses every account but root, with its text as the reason.
// It must never appear on the machine's own /etc (every other test's logons
// would be refused): the check runs in a mount namespace of its own, where an
// overlay on /etc holds it.
TEST_F(LogonSession, NologinRefusesAccountsButRoot) {
  const char *inner = getenv("TVTEST_NOLOGIN_INNER");
  if (!inner) {
    testsupport::RootAlias alias;
    std::string dir = root_.path() + "/nologin";
    fs::create_directories(dir + "/upper");
    fs::create_directories(dir + "/work");
    {
      std::ofstream(dir + "/alias") << alias.account().name << "\n" << alias.account().password << "\n";
      fs::permissions(dir + "/alias", fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir +
                         "/work /etc || exit 77; echo 'Logons are paused for maintenance.' > /etc/nologin || exit 1; "
                         "TVTEST_NOLOGIN_INNER=" + dir + "/alias exec " + self +
                         " --gtest_filter=LogonSession.NologinRefusesAccountsButRoot";
    auto r = testsupport::RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, "",
                                     0, std::chrono::seconds(60));
    if (r.exit_code == 77) GTEST_SKIP() << "no overlay on /etc in a mount namespace here: " << r.err;
    EXPECT_FALSE(fs::exists("/etc/nologin")) << "the machine's /etc was touched";
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return;
  }
  ASSERT_TRUE(fs::exists("/etc/nologin"));
  std::ifstream in(inner);
  std::string alias, alias_password;
  std::getline(in, alias);
  std::getline(in, alias_password);

  std::string why;
  auto req = Request("nologin", kPamUser, kPassword);
  req.refusal = &why;
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  EXPECT_EQ(Start(std::move(req), rec, &p), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  EXPECT_FALSE(p);
  EXPECT_NE(why.find("Logons are paused for maintenance."), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(Report("nologin")));

  // Root (by a name of its own, with its password) still logs on.
  auto root_req = Request("nologin-root", alias, alias_password);
  std::unique_ptr<ServiceProcess> rp;
  ASSERT_EQ(Start(std::move(root_req), rec, &rp), static_cast<DWORD>(ERROR_SUCCESS));
  auto r = WaitReport("nologin-root");
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "uid"), "0");
  StopAndExpectExit(rp.get(), rec);
}
