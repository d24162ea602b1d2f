// The command starter through the launch: this test program plays the
// daemon (it runs as LocalSystem on a private system root), launches under a
// real test account and talks to the stand-in translator over the pipes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Launch.h"
#include "ZLOG.h"
#include "ZMATH.h"
#include "ZSECDESC.h"
#include "vtermd_fixture.h"
#include "win32.h"

ZLog *gLog = new ZLog("Tarvik Vtermd Server");

namespace {

using namespace std::chrono_literals;
using testsupport::Account;
using testsupport::EnsureTestAccount;
using testsupport::RunInChild;
using testsupport::WaitUntil;
using vtermdtest::VtermdRoot;

// A launch looks for the starter beside the program that launches, and the
// starter runs under the test account: this program runs from the stage,
// where that account reaches both.
[[maybe_unused]] const bool kFromStage = (testsupport::RunFromStage(), true);

TEST(ZParseNumber, AcceptsWhatStrtoulTakesWithinThirtyTwoBits) {
  const struct {
    const char *text;
    DWORD value;
  } cases[] = {{"0", 0},           {"4294967295", 0xFFFFFFFFu}, {"  42", 42},
               {"+7", 7},          {"-1", 0xFFFFFFFFu},         {"0017", 17}};
  for (const auto &c : cases) EXPECT_EQ(ZParseNumber(c.text), c.value) << c.text;
}

TEST(ZParseNumber, EndsTheProcessOnAnythingElse) {
  for (const char *text : {"12x", "4294967296", "99999999999999999999", "abc", "1 "}) {
    testsupport::ChildResult r = RunInChild([&] {
      gLog->SetInteractive(true);
      ZParseNumber(text);
      return 0;
    });
    EXPECT_NE(r.exit_code, 0) << text;
    EXPECT_NE(r.err.find("Assertion failed in file: ZMATH at line "), std::string::npos)
        << text << ": " << r.err;
  }
}


// The test program's own directory, where the launch looks for sesslaunch.
std::string WindowsPath(std::string path) {
  for (char &c : path)
    if (c == '/') c = '\\';
  return "C:" + path;
}

std::string StandinCommand(const std::string &terminal) {
  return WindowsPath(testsupport::TestDir() + "/standin") + "\\conbridge.exe telnet " + terminal;
}

bool HandleOpen(HANDLE h) {
  DWORD flags;
  return GetHandleInformation(h, &flags) != 0;
}

// Reads from the pipe until text has arrived or the pipe ends.
std::string ReadUntil(HANDLE pipe, const std::string &text) {
  std::string got;
  char buffer[1024];
  DWORD n = 0;
  while (got.find(text) == std::string::npos && ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
    got.append(buffer, n);
  return got;
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = EnsureTestAccount("tvtestv5", password_);
    root_ = std::make_unique<VtermdRoot>();
    QualifyAccountName(account_.name.c_str(), qualified_);
    ASSERT_TRUE(CreatePipe(&inRead_, &inWrite_, nullptr, 4096));
    ASSERT_TRUE(CreatePipe(&outRead_, &outWrite_, nullptr, 4096));
  }
  void TearDown() override {
    for (HANDLE h : {inRead_, inWrite_, outRead_, outWrite_})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

  bool LaunchStandin(const std::string &password, LaunchGrant *grant) {
    std::string command = StandinCommand("vt100");
    return LaunchAsUser(qualified_, password.c_str(), command.c_str(), 0, &inRead_, &outWrite_,
                        &noError_, grant);
  }

  // One password for the account in every test, which run side by side.
  std::string password_ = "tvPw-tvtestv5-q7Xz2";
  Account account_;
  std::unique_ptr<VtermdRoot> root_;
  char qualified_[LAUNCH_ACCOUNT_SIZE];
  HANDLE inRead_ = INVALID_HANDLE_VALUE, inWrite_ = INVALID_HANDLE_VALUE;
  HANDLE outRead_ = INVALID_HANDLE_VALUE, outWrite_ = INVALID_HANDLE_VALUE;
  HANDLE noError_ = INVALID_HANDLE_VALUE;
};

TEST_F(Launch, QualifiesBareNamesOnly) {
  char account[LAUNCH_ACCOUNT_SIZE];
  const struct {
    std::string typed, qualified;
  } cases[] = {{account_.name, vtermdtest::ComputerName() + "\\" + account_.name},
               {"tvtestvnobody", ".\\tvtestvnobody"},
               {"CORP\\alice", "CORP\\alice"},
               {"a\\b\\c", "a\\b\\c"}};
  for (const auto &c : cases) {
    QualifyAccountName(c.typed.c_str(), account);
    EXPECT_EQ(std::string(account), c.qualified) << c.typed;
  }
}

TEST_F(Launch, StartsTheCommandUnderTheAccountWithThePipes) {
  LaunchGrant grant;
  ASSERT_TRUE(LaunchStandin(password_, &grant)) << GetLastError();
  // The starter took the command's ends and has stopped: its grant is gone.
  EXPECT_EQ(inRead_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(outWrite_, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(grant.active);
  EXPECT_EQ(vtermdtest::OpenProcessAs(account_.uid, getpid()),
            static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});

  std::string got = ReadUntil(outRead_, "ready\r\n");
  vtermdtest::StandinReport report;
  ASSERT_TRUE(vtermdtest::ParseStandinReport(got, &report)) << got;
  EXPECT_EQ(report.uid, account_.uid);
  EXPECT_EQ(report.username, account_.name);
  EXPECT_TRUE(report.sawStderr) << "standard error is not a copy of standard output";
  EXPECT_EQ(report.cwd, account_.home);
  EXPECT_NE(report.args.find(" telnet vt100"), std::string::npos) << report.args;
  // Its standard handles and nothing else: no placeholder of the starter's
  // own, nothing of the layer's meant for layer programs.
  EXPECT_EQ(report.fds, "0 1 2");
  EXPECT_EQ(report.layerInherit, "(unset)");

  // Our end of the input closes: the command ends and its output with it.
  ReleaseLaunchGrant(&grant);
  CloseHandle(inWrite_);
  inWrite_ = INVALID_HANDLE_VALUE;
  ReadUntil(outRead_, "never");
  char byte;
  DWORD n;
  EXPECT_FALSE(ReadFile(outRead_, &byte, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Launch, RefusedLogonsLeaveTheHandlesWithTheCaller) {
  const struct {
    std::string account, password;
    DWORD error;
  } cases[] = {{qualified_, password_ + "-wrong", ERROR_SERVICE_LOGON_FAILED},
               {".\\tvtestvnobody", "whatever", ERROR_INVALID_SERVICE_ACCOUNT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.account);
    LaunchGrant grant;
    HANDLE in = inRead_, out = outWrite_;
    std::string command = StandinCommand("vt100");
    EXPECT_FALSE(LaunchAsUser(c.account.c_str(), c.password.c_str(), command.c_str(), 0, &in, &out,
                              &noError_, &grant));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(grant.active);
    EXPECT_EQ(in, inRead_);
    EXPECT_EQ(out, outWrite_);
    EXPECT_TRUE(HandleOpen(inRead_));
    EXPECT_TRUE(HandleOpen(outWrite_));
    EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
  }
  EXPECT_EQ(vtermdtest::OpenProcessAs(account_.uid, getpid()),
            static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

// LocalSystem and the system's own accounts never log in, whatever the
// password: the launch refuses them before it creates anything (the session
// tests see what it logs).
TEST_F(Launch, SystemAccountsAreRefusedBeforeAnythingIsCreated) {
  testsupport::RootAlias alias;
  for (const char *typed : {"SYSTEM", "system", "NT AUTHORITY\\SYSTEM", "LocalSystem", ".\\LocalSystem",
                            "root", "BUILTIN\\Administrators", alias.account().name.c_str()}) {
    char account[LAUNCH_ACCOUNT_SIZE];
    QualifyAccountName(typed, account);
    for (const char *password : {"", "wrong"}) {
      SCOPED_TRACE(std::string(account) + " with \"" + password + "\"");
      LaunchGrant grant;
      HANDLE in = inRead_, out = outWrite_;
      std::string command = StandinCommand("vt100");
      EXPECT_FALSE(LaunchAsUser(account, password, command.c_str(), 0, &in, &out, &noError_, &grant));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT));
      EXPECT_FALSE(grant.active);
      EXPECT_EQ(in, inRead_);
      EXPECT_EQ(out, outWrite_);
    }
  }
  // Not even the right password of a real uid-0 account, while the setting is off.
  char account[LAUNCH_ACCOUNT_SIZE];
  QualifyAccountName(alias.account().name.c_str(), account);
  LaunchGrant grant;
  std::string command = StandinCommand("vt100");
  EXPECT_FALSE(LaunchAsUser(account, alias.account().password.c_str(), command.c_str(), 0, &inRead_, &outWrite_,
                            &noError_, &grant));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT));
  EXPECT_TRUE(HandleOpen(inRead_));
  // Nothing was created: no service, and no event of the manager.
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
  EXPECT_EQ(root_->Events().find("Tarvik Command Starter: "), std::string::npos) << root_->Events();
}

// With the setting on, a real uid-0 account logs in with its own password,
// checked like any other; LocalSystem's names stay refused.
TEST_F(Launch, TheSettingLetsARealUidZeroAccountLogInWithItsPassword) {
  testsupport::RootAlias alias;
  AllowRootLogon(true);
  char account[LAUNCH_ACCOUNT_SIZE];
  QualifyAccountName(alias.account().name.c_str(), account);
  std::string command = StandinCommand("vt100");
  LaunchGrant grant;
  EXPECT_FALSE(LaunchAsUser(account, "wrong", command.c_str(), 0, &inRead_, &outWrite_, &noError_, &grant));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED));
  for (const char *system : {"NT AUTHORITY\\SYSTEM", ".\\LocalSystem", "BUILTIN\\Administrators"}) {
    EXPECT_FALSE(LaunchAsUser(system, "", command.c_str(), 0, &inRead_, &outWrite_, &noError_, &grant)) << system;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_ACCOUNT)) << system;
  }
  bool launched = LaunchAsUser(account, alias.account().password.c_str(), command.c_str(), 0, &inRead_, &outWrite_,
                               &noError_, &grant);
  AllowRootLogon(false);
  ASSERT_TRUE(launched) << GetLastError();
  std::string got = ReadUntil(outRead_, "ready\r\n");
  vtermdtest::StandinReport report;
  ASSERT_TRUE(vtermdtest::ParseStandinReport(got, &report)) << got;
  EXPECT_EQ(report.uid, 0u);
}

const DWORD kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// This process's descriptor as it was, put back when the object goes.
class SavedProcessDescriptor {
 public:
  SavedProcessDescriptor() {
    DWORD needed;
    saved_ = GetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl, buffer_, sizeof buffer_, &needed);
  }
  ~SavedProcessDescriptor() {
    if (saved_) SetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl, buffer_);
  }
  bool saved() const { return saved_; }

 private:
  BYTE buffer_[4096];
  bool saved_;
};

// Adds an access-denied entry for sid at the head of this process's DACL.
bool DenyFirst(PSID sid) {
  const DWORD parts = kOwnerGroupDacl;
  static BYTE buffer[4096];
  DWORD needed;
  if (!GetKernelObjectSecurity(GetCurrentProcess(), parts, buffer, sizeof buffer, &needed)) return false;
  BOOL present, defaulted;
  PACL dacl = nullptr;
  PSID owner, group;
  BOOL ownerDefaulted, groupDefaulted;
  if (!GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted) || !dacl ||
      !GetSecurityDescriptorOwner(buffer, &owner, &ownerDefaulted) ||
      !GetSecurityDescriptorGroup(buffer, &group, &groupDefaulted))
    return false;
  ACL_SIZE_INFORMATION info;
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  static BYTE aclBuffer[4096];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  // Exactly the room needed: the descriptor must still fit where it is read.
  DWORD size = info.AclBytesInUse + 8 + GetLengthSid(sid);
  if (size > sizeof aclBuffer || !InitializeAcl(acl, size, ACL_REVISION) ||
      !AddAccessDeniedAce(acl, ACL_REVISION, PROCESS_DUP_HANDLE, sid))
    return false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID ace;
    if (!GetAce(dacl, i, &ace) ||
        !AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER *>(ace)->AceSize))
      return false;
  }
  SECURITY_DESCRIPTOR sd;
  return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&sd, owner, ownerDefaulted) &&
         SetSecurityDescriptorGroup(&sd, group, groupDefaulted) &&
         SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
         SetKernelObjectSecurity(GetCurrentProcess(), parts, &sd);
}

// Adds or removes an allowed PROCESS_DUP_HANDLE entry for sid in this
// process's DACL, as the launch does.
bool ChangeDupGrant(PSID sid, bool add) {
  static BYTE buffer[4096];
  DWORD needed;
  if (!GetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl, buffer, sizeof buffer, &needed)) return false;
  ZSecurityDescriptor descriptor(buffer);
  ZAcl acl(descriptor.Dacl());
  bool changed = add ? acl.AddAllowed(sid, PROCESS_DUP_HANDLE) : acl.RemoveAllowed(sid, PROCESS_DUP_HANDLE);
  return changed && descriptor.SetDacl(acl.List(), true, false) && descriptor.IsValid() &&
         SetKernelObjectSecurity(GetCurrentProcess(), kOwnerGroupDacl, descriptor.Descriptor());
}

std::string ReadFileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another process of an account that logs in never gets at the daemon: the
// grant names the command starter's own service, not the account.
TEST_F(Launch, NoOtherProcessOfTheAccountGetsAHandleToTheDaemon) {
  Account other = EnsureTestAccount("tvtestg2", "tvPw-tvtestg2-q7Xz2");
  std::string dir = root_->path() + "/probe";
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  std::string stop = dir + "/looper-stop";
  testsupport::ChildResult looper;
  std::thread loop([&] {
    looper = testsupport::RunProgram({testsupport::TestDir() + "/vtermd_open_probe", std::to_string(getpid()), stop},
                                     "", account_.uid, 120s);
  });
  bool running = WaitUntil([&] { return access((stop + ".running").c_str(), F_OK) == 0; }, 30s);
  if (!running) {
    std::ofstream(stop) << "stop\n";
    loop.join();
    FAIL() << "the looper did not start: " << looper.err;
  }

  // The account's failed login, its successful one, and another account's.
  LaunchGrant grant;
  EXPECT_FALSE(LaunchStandin(password_ + "-wrong", &grant));
  EXPECT_TRUE(LaunchStandin(password_, &grant)) << GetLastError();
  EXPECT_NE(ReadUntil(outRead_, "ready\r\n").find("ready"), std::string::npos);
  HANDLE in = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE, outRead = INVALID_HANDLE_VALUE,
         out = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(CreatePipe(&in, &inWrite, nullptr, 4096));
  ASSERT_TRUE(CreatePipe(&outRead, &out, nullptr, 4096));
  char otherAccount[LAUNCH_ACCOUNT_SIZE];
  QualifyAccountName(other.name.c_str(), otherAccount);
  std::string command = StandinCommand("vt100");
  EXPECT_TRUE(LaunchAsUser(otherAccount, other.password.c_str(), command.c_str(), 0, &in, &out, &noError_, &grant))
      << GetLastError();
  EXPECT_NE(ReadUntil(outRead, "ready\r\n").find("ready"), std::string::npos);

  { std::ofstream(stop) << "stop\n"; }
  loop.join();
  unsigned long tries = 0, opened = 1, taken = 1;
  ASSERT_EQ(sscanf(looper.out.c_str(), "tries=%lu opened=%lu taken=%lu", &tries, &opened, &taken), 3) << looper.out;
  EXPECT_GT(tries, 0u);
  EXPECT_EQ(opened, 0u) << "another process of the account opened the daemon";
  EXPECT_EQ(taken, 0u);
  for (HANDLE h : {inWrite, outRead}) CloseHandle(h);
}

// A handle that the service opened while its grant stood can duplicate
// nothing once the grant is withdrawn.
TEST_F(Launch, AWithdrawnGrantEndsWhatAnOpenHandleAllowed) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  std::string name = "ZZZ Grant Probe " + std::to_string(getpid());
  std::string binary = WindowsPath(testsupport::TestDir()) + "\\grant_probe.exe";
  SC_HANDLE service = CreateServiceA(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     binary.c_str(), nullptr, nullptr, nullptr, qualified_, password_.c_str());
  ASSERT_NE(service, nullptr) << GetLastError();
  SERVICE_SID_INFO info{SERVICE_SID_TYPE_UNRESTRICTED};
  ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) << GetLastError();
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  char domain[64];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, ("NT SERVICE\\" + name).c_str(), sid, &sidSize, domain, &domainSize, &use));
  ASSERT_TRUE(ChangeDupGrant(sid, true));
  // The account's own processes do not carry the service's SID.
  EXPECT_EQ(vtermdtest::OpenProcessAs(account_.uid, getpid()), static_cast<unsigned long>(ERROR_ACCESS_DENIED));

  std::string dir = root_->path() + "/probe";
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  std::string results = dir + "/results";
  std::string pid = std::to_string(getpid());
  std::string handle = std::to_string(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(inWrite_)));
  LPCSTR args[3] = {pid.c_str(), handle.c_str(), results.c_str()};
  ASSERT_TRUE(StartServiceA(service, 3, args)) << GetLastError();
  auto said = [&](const std::string &text) {
    return WaitUntil([&] { return ReadFileText(results).find(text) != std::string::npos; }, 15s);
  };
  EXPECT_TRUE(said("open=0\n")) << ReadFileText(results);
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service, 128, &status)) << GetLastError();
  EXPECT_TRUE(said("dup=0\n")) << ReadFileText(results);

  ASSERT_TRUE(ChangeDupGrant(sid, false));
  EXPECT_TRUE(ControlService(service, 128, &status)) << GetLastError();
  EXPECT_TRUE(said("dup=5\n")) << ReadFileText(results);

  ControlService(service, SERVICE_CONTROL_STOP, &status);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A starter that stops without taking the command's ends over must not
// leave them open in the daemon, nor the session waiting for a command.
TEST_F(Launch, StarterThatCannotTakeTheHandlesOverFailsTheLaunch) {
  BYTE sid[1024];
  DWORD sidSize = sizeof sid;
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, account_.name.c_str(), sid, &sidSize, domain, &domainSize, &use));
  SavedProcessDescriptor saved;
  ASSERT_TRUE(saved.saved());
  ASSERT_TRUE(DenyFirst(sid));

  LaunchGrant grant;
  EXPECT_FALSE(LaunchStandin(password_, &grant));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(grant.active);
  EXPECT_EQ(inRead_, INVALID_HANDLE_VALUE) << "the launch keeps the command's input end";
  EXPECT_EQ(outWrite_, INVALID_HANDLE_VALUE) << "the launch keeps the command's output end";
  // Nobody holds the command's ends any more.
  char byte = 'x';
  DWORD n;
  EXPECT_FALSE(WriteFile(inWrite_, &byte, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_FALSE(ReadFile(outRead_, &byte, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(root_->WaitForEvent("Tarvik Command Starter: "));
  EXPECT_TRUE(root_->WaitForEvent("OpenProcess = 5"));
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
}

// Two launches in one clock tick used to share a service name: a launch
// now takes the next free name.
TEST_F(Launch, TakenStarterNamesAreSkipped) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // Names for a stretch of ticks a little ahead; the launch starts inside it.
  DWORD first = GetTickCount() + 1500;
  std::vector<SC_HANDLE> taken;
  std::string binary = WindowsPath(testsupport::BinDir()) + "\\sesslaunch.exe";
  for (DWORD tick = first; tick < first + 12; ++tick) {
    std::string name = "ZZZ Tarvik Command Starter: " + std::to_string(tick);
    SC_HANDLE s = CreateServiceA(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    taken.push_back(s);
  }
  ASSERT_LT(GetTickCount(), first) << "too slow to take the names in time";
  while (GetTickCount() < first + 2) Sleep(1);

  LaunchGrant grant;
  EXPECT_TRUE(LaunchStandin(password_, &grant)) << GetLastError();
  EXPECT_NE(ReadUntil(outRead_, "ready\r\n").find("ready"), std::string::npos);
  for (SC_HANDLE s : taken) {
    EXPECT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);
}

TEST_F(Launch, StarterStartedWithoutArgumentsLogsTheCount) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  std::string binary = WindowsPath(testsupport::BinDir()) + "\\sesslaunch.exe";
  SC_HANDLE s = CreateServiceA(manager, "ZZZ Tarvik Command Starter: bare", "bare",
                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                               nullptr, nullptr, qualified_, password_.c_str());
  ASSERT_NE(s, nullptr) << GetLastError();
  EXPECT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(root_->WaitForEvent("Argc = 1"));
  SERVICE_STATUS status;
  EXPECT_TRUE(WaitUntil([&] { return QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_STOPPED; }));
  DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(manager);
}

}  // namespace
