// Telnet sessions against vtermd installed on a private system root, with
// real test accounts, the real logon and the stand-in translator
// (StandinBinDir), whose report shows how the command was started.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::EnsureTestAccount;
using testsupport::WaitUntil;

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Every process whose argument vector or environment holds text.
std::vector<std::string> ProcessesHolding(const std::string &text) {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string base = std::string("/proc/") + e->d_name;
    for (const char *part : {"/cmdline", "/environ"})
      if (ReadAll(base + part).find(text) != std::string::npos) found.push_back(base + part);
  }
  if (proc) closedir(proc);
  return found;
}

// Every file under dir whose bytes hold text.
std::vector<std::string> FilesHolding(const std::string &dir, const std::string &text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && ReadAll(it->path()).find(text) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

// The readable regions of a process's memory that hold text, as
// "start-end path" lines; read as root through /proc/PID/mem.
std::vector<std::string> MemoryHolding(pid_t pid, const std::string &text) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string line;
  while (mem >= 0 && std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // Reserved ranges of terabytes (a sanitizer's shadow) hold no heap.
    if (end - start > (1ul << 32)) continue;
    // In pieces that overlap by the text's length, so that none is cut.
    const unsigned long piece = 1ul << 22;
    std::string bytes(piece + text.size(), '\0');
    for (unsigned long at = start; at < end; at += piece) {
      size_t want = static_cast<size_t>(std::min(end - at, piece + text.size()));
      ssize_t got = pread(mem, bytes.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      if (std::string_view(bytes.data(), static_cast<size_t>(got)).find(text) != std::string_view::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  if (mem >= 0) close(mem);
  return found;
}

uint32_t Le32(const std::string &record, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(record[offset + i]);
  return v;
}

std::string WindowsPath(std::string path) {
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

class VtermdSession : public ServerTest {
 protected:
  // Makes the test's account, then a root with vtermd installed and started.
  void Start(const std::string &name) { StartServer(kVtermd, name, PasswordOf(name), StandinBinDir()); }
};

TEST_F(VtermdSession, ScriptedClientLogsInAndReachesTheCommandAsTheAccount) {
  Start("tvtestv1");
  TelnetClient client(root_->port());
  // A terminal type and a window size, offered while the prompts wait.
  client.Send("\xff\xfb\x18\xff\xfb\x1f");
  client.Send(std::string("\xff\xfa\x18\x00xterm\xff\xf0", 11));
  client.Send(std::string("\xff\xfa\x1f\x00\x64\x00\x1e\xff\xf0", 9));

  ASSERT_TRUE(client.Expect("\r\nAccount Name: "));
  EXPECT_EQ(client.received().substr(0, 18), kNegotiation);
  auto firstPause = client.ArrivalOf(client.Find("\r\nAccount Name: ")) - client.ArrivalOf(0);
  EXPECT_GE(firstPause, 900ms);
  EXPECT_LT(firstPause, 3s);

  client.Send(account_.name + "\r");
  ASSERT_TRUE(client.Expect(account_.name + "\r\n"));
  size_t echoEnd = client.Find(account_.name + "\r\n") + account_.name.size() + 1;
  ASSERT_TRUE(client.Expect("Password: "));
  auto secondPause = client.ArrivalOf(client.Find("Password: ")) - client.ArrivalOf(echoEnd);
  EXPECT_GE(secondPause, 900ms);
  EXPECT_LT(secondPause, 3s);

  client.Send(password_ + "\r\n");
  ASSERT_TRUE(client.Expect(std::string("Password: \r\n") + kBannerSeen)) << client.received();
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received();
  EXPECT_EQ(client.received().find(password_), std::string::npos) << "password echoed";

  StandinReport report;
  ASSERT_TRUE(ParseStandinReport(client.received(), &report)) << client.received();
  EXPECT_EQ(report.uid, account_.uid);
  EXPECT_EQ(report.username, account_.name);
  EXPECT_EQ(report.userdomain, ComputerName());
  EXPECT_EQ(report.homeshare, "");
  EXPECT_EQ(report.homedrive, "C:");
  EXPECT_EQ(report.homepath, WindowsPath(account_.home));
  EXPECT_EQ(report.cwd, account_.home);
  EXPECT_TRUE(report.sawStderr) << "standard error is not the output pipe";
  EXPECT_NE(report.args.find("conbridge.exe"), std::string::npos) << report.args;
  const std::string end = " telnet xterm" + kDefaultSettingWords;
  EXPECT_TRUE(report.args.size() > end.size() &&
              report.args.compare(report.args.size() - end.size(), end.size(), end) == 0)
      << report.args;
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged on."));

  // The grant went with the command starter: the account may not take
  // handles out of the daemon while its session runs.
  pid_t daemon = root_->DaemonPid();
  ASSERT_NE(daemon, 0);
  EXPECT_EQ(OpenProcessAs(account_.uid, daemon), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});

  // The command gets the marker, the state record, then the first key.
  client.Send("x");
  ASSERT_TRUE(WaitUntil([&] {
    client.Expect("bye", 50ms);  // takes in what has arrived
    return EchoedBytes(client.received()).size() >= 94;
  })) << client.received();
  std::string input = EchoedBytes(client.received());
  EXPECT_EQ(static_cast<unsigned char>(input[0]), 0xFF);
  std::string record = input.substr(1, 92);
  EXPECT_EQ(record[4], 'x') << "last byte";
  EXPECT_EQ(Le32(record, 8), 1u) << "changed";
  EXPECT_STREQ(record.c_str() + 32, "xterm");
  EXPECT_EQ(Le32(record, 84), 30u) << "rows";
  EXPECT_EQ(Le32(record, 88), 100u) << "columns";
  EXPECT_EQ(input[93], 'x');

  // Ending the command ends the client's connection.
  client.Send("q");
  EXPECT_TRUE(client.Expect("bye\r\n"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged off."));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(report.pid); }));
}

TEST_F(VtermdSession, RefusedLoginsAreReportedAndLeaveNothingBehind) {
  Start("tvtestv6");
  struct Case {
    std::string name, password, logged;
  };
  const std::vector<Case> cases = {
      {account_.name, password_ + "-wrong", qualified_},
      {"tvtestvnobody", "whatever", ".\\tvtestvnobody"},
  };
  std::vector<std::string> failures(cases.size());
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < cases.size(); ++i) {
    sessions.emplace_back([&, i] {
      TelnetClient client(root_->port());
      if (!client.Login(cases[i].name, cases[i].password)) {
        failures[i] = "no prompts";
      } else if (!client.Expect(kLoginFailedLine)) {
        failures[i] = "no login-failed line: " + client.received();
      } else {
        auto refused = std::chrono::steady_clock::now();
        if (!client.WaitClosed()) {
          failures[i] = "connection not closed";
        } else {
          auto pause = std::chrono::steady_clock::now() - refused;
          if (pause < 1800ms || pause > 5s) failures[i] = "closed after the wrong pause";
        }
      }
    });
  }
  // A client that leaves at the password prompt causes no launch at all.
  sessions.emplace_back([&] {
    TelnetClient client(root_->port());
    if (client.Expect("Account Name: ")) client.Send("tvtestvquit\r\n");
    client.Expect("Password: ");
  });
  for (auto &t : sessions) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(failures[i], "");
    EXPECT_TRUE(root_->WaitForEvent(
        "Login failed: unknown user name, password or privilege incorrect: " + cases[i].logged));
  }
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
  EXPECT_EQ(root_->Events().find("tvtestvquit"), std::string::npos);
  // No access entry stayed behind for the account in the daemon's DACL.
  EXPECT_EQ(OpenProcessAs(account_.uid, root_->DaemonPid()),
            static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

// Nobody gets a session as LocalSystem or as one of the system's own
// accounts, whatever the password; the daemon says whom it refused.
TEST(VtermdSystemAccounts, AreRefusedWithTheLoginFailedLineAndStartNothing) {
  VtermdRoot root(StandinBinDir());
  root.InstallAndStart();
  const std::vector<std::pair<std::string, std::string>> names = {
      {"SYSTEM", "NT AUTHORITY\\SYSTEM"},     {"system", "NT AUTHORITY\\system"},
      {"NT AUTHORITY\\SYSTEM", "NT AUTHORITY\\SYSTEM"}, {"LocalSystem", ".\\LocalSystem"},
      {".\\LocalSystem", ".\\LocalSystem"}, {"root", "NT AUTHORITY\\root"},
      {"BUILTIN\\Administrators", "BUILTIN\\Administrators"}};
  std::vector<std::string> failures(names.size() * 2);
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < failures.size(); ++i) {
    sessions.emplace_back([&, i] {
      TelnetClient client(root.port());
      if (!client.Login(names[i / 2].first, i % 2 ? "wrong" : ""))
        failures[i] = "no prompts";
      else if (!client.Expect(kLoginFailedLine))
        failures[i] = "no login-failed line: " + client.received();
      else if (!client.WaitClosed())
        failures[i] = "connection not closed";
    });
  }
  for (auto &t : sessions) t.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << names[i / 2].first;
  for (const auto &[typed, account] : names) {
    EXPECT_TRUE(root.WaitForEvent("Refused the login of the system account " + account)) << typed;
    EXPECT_TRUE(root.WaitForEvent("Login failed: unknown user name, password or privilege incorrect: " + account))
        << typed;
  }
  EXPECT_EQ(root.StarterServices(), std::vector<std::string>{});
  EXPECT_EQ(root.Events().find("Tarvik Command Starter: "), std::string::npos) << root.Events();
}

// The administrator may let a real uid-0 account log in with its password.
TEST(VtermdSystemAccounts, TheSettingLetsARealUidZeroAccountInWithItsPassword) {
  testsupport::RootAlias alias;
  VtermdRoot root(StandinBinDir());
  root.SetSetting("AllowRootLogon", 1);
  root.InstallAndStart();
  {
    TelnetClient client(root.port());
    ASSERT_TRUE(client.Login(alias.account().name, "wrong"));
    EXPECT_TRUE(client.Expect(kLoginFailedLine)) << client.received();
  }
  TelnetClient client(root.port());
  ASSERT_TRUE(client.Login(alias.account().name, alias.account().password));
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received();
  StandinReport report;
  ASSERT_TRUE(ParseStandinReport(client.received(), &report));
  EXPECT_EQ(report.uid, 0u);
  client.Send("q");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(root.WaitForEvent("User NT AUTHORITY\\" + alias.account().name + " logged on."));
}

TEST_F(VtermdSession, TwoSessionsOfOneAccountRunSideBySide) {
  Start("tvtestv7");
  TelnetClient first(root_->port()), second(root_->port());
  std::thread other([&] { second.Login(account_.name, password_); });
  ASSERT_TRUE(first.Login(account_.name, password_));
  other.join();
  ASSERT_TRUE(first.Expect("ready\r\n")) << first.received();
  ASSERT_TRUE(second.Expect("ready\r\n")) << second.received();
  StandinReport one, two;
  ASSERT_TRUE(ParseStandinReport(first.received(), &one));
  ASSERT_TRUE(ParseStandinReport(second.received(), &two));
  EXPECT_NE(one.pid, two.pid);

  // Closing the client ends its command; the other session goes on.
  first.Close();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(one.pid); })) << "command outlived its client";
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged off."));
  second.Send("x");
  EXPECT_TRUE(WaitUntil([&] {
    second.Expect("bye", 50ms);
    return EchoedBytes(second.received()).size() >= 94;
  })) << second.received();
  second.Send("q");
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(two.pid); }));
}

// The translator (the real one, a layer program) that runs as uid, 0 while none does.
pid_t TranslatorOf(uid_t uid) {
  DIR *proc = opendir("/proc");
  pid_t found = 0;
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::istringstream status(ReadAll(std::string("/proc/") + e->d_name + "/status"));
    std::string line;
    bool named = false;
    unsigned long real = ~0ul;
    while (std::getline(status, line)) {
      if (line == "Name:\tconbridge") named = true;
      sscanf(line.c_str(), "Uid: %lu", &real);
    }
    if (named && real == uid) found = static_cast<pid_t>(atoi(e->d_name));
  }
  if (proc) closedir(proc);
  return found;
}

// Accounts of ids beyond the machine domain's ranges (a directory's) log on,
// and each one's translator stays closed to the other: their SIDs differ.
TEST(VtermdLargeIds, AccountsLogOnAndCannotOpenEachOthersTranslator) {
  const std::vector<Account> accounts = {EnsureTestAccount("tvtestbig1", PasswordOf("tvtestbig1"), 1500000000u),
                                         EnsureTestAccount("tvtestbig2", PasswordOf("tvtestbig2"), 1500000001u)};
  testsupport::EnsureTestGroup("tvtestbigg", 1600000000u, {"tvtestbig1"});
  VtermdRoot root;  // the real translator and interpreter
  root.InstallAndStart();
  std::vector<std::unique_ptr<TelnetClient>> clients;
  std::vector<pid_t> translators;
  for (const Account &a : accounts) {
    clients.push_back(std::make_unique<TelnetClient>(root.port()));
    ASSERT_TRUE(clients.back()->Login(a.name, PasswordOf(a.name)));
    EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + a.name + " logged on."));
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (pid = TranslatorOf(a.uid)) != 0; })) << clients.back()->received();
    translators.push_back(pid);
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    SCOPED_TRACE(accounts[i].name);
    // Its own translator opens once that one answers (it starts as a plain
    // process); the other's never: no process handle, so none of its handles.
    EXPECT_TRUE(WaitUntil([&] { return OpenProcessAs(accounts[i].uid, translators[i]) == 0; })) << "its own";
    EXPECT_EQ(OpenProcessAs(accounts[i].uid, translators[1 - i]), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    clients[i]->Close();
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(translators[i]); }));
  }
}

// The terminal type arrives before the login: only the characters of
// terminal type names reach the translator's command line.
TEST_F(VtermdSession, ATerminalTypeWithOtherCharactersIsTakenAsUnknown) {
  Start("tvtestg5");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xterm-256color+a_b.c/D9", "xterm-256color+a_b.c/D9"}, {"vt100 \"a b\" & x", "unknown"}};
  std::vector<std::string> args(cases.size());
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < cases.size(); ++i) {
    sessions.emplace_back([&, i] {
      TelnetClient client(root_->port());
      client.Send("\xff\xfb\x18");
      client.Send(std::string("\xff\xfa\x18\x00", 4) + cases[i].first + "\xff\xf0");
      StandinReport report;
      if (client.Login(account_.name, password_) && client.Expect("ready\r\n") &&
          ParseStandinReport(client.received(), &report))
        args[i] = report.args;
      client.Send("q");
      client.WaitClosed();
    });
  }
  for (auto &t : sessions) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string end = " telnet " + cases[i].second + kDefaultSettingWords;
    EXPECT_TRUE(args[i].size() > end.size() && args[i].compare(args[i].size() - end.size(), end.size(), end) == 0)
        << cases[i].first << ": " << args[i];
  }
  EXPECT_TRUE(root_->WaitForEvent("taken as unknown: vt100 \"a b\" & x"));
}

// A kill of the system process between a launch's creation of its service
// and the deletion leaves the entry behind; the daemon removes such entries
// of its own (name and binary) when it starts, and no launch under way.
TEST(VtermdStaleStarters, AreRemovedWhenTheDaemonStartsAndLogged) {
  Account account = EnsureTestAccount("tvtestg6", PasswordOf("tvtestg6"));
  VtermdRoot root(StandinBinDir());
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  std::string starter = "C:" + WindowsPath(root.binDir()) + "\\sesslaunch.exe";
  DWORD now = GetTickCount();
  const std::string prefix = "ZZZ Tarvik Command Starter: ";
  const std::string stale = prefix + std::to_string(now - 600000), fresh = prefix + std::to_string(now),
                    foreign = prefix + std::to_string(now - 600001);
  for (const auto &[name, binary] : std::vector<std::pair<std::string, std::string>>{
           {stale, starter}, {fresh, starter}, {foreign, "C:\\bin\\true"}}) {
    SC_HANDLE s = CreateServiceA(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                 account.name.c_str(), account.password.c_str());
    ASSERT_NE(s, nullptr) << GetLastError();
    CloseServiceHandle(s);
  }
  root.InstallAndStart();
  EXPECT_TRUE(root.WaitForEvent("Removed the stale command starter service " + stale));
  EXPECT_TRUE(WaitUntil([&] {
    auto names = root.StarterServices();
    return std::find(names.begin(), names.end(), stale) == names.end();
  }));
  auto names = root.StarterServices();
  EXPECT_NE(std::find(names.begin(), names.end(), fresh), names.end()) << "a launch under way was taken";
  EXPECT_NE(std::find(names.begin(), names.end(), foreign), names.end()) << "another program's service was taken";
  for (const auto &name : {fresh, foreign}) {
    SC_HANDLE s = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (s) DeleteService(s), CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);
}

// The translator's settings of the product key reach its command line; a
// value out of range or unknown keeps its default and says so.
TEST(VtermdTranslatorSettings, ProductKeyValuesFollowTheTerminalType) {
  std::string password = PasswordOf("tvtestwd1");
  auto account = testsupport::EnsureTestAccount("tvtestwd1", password);
  VtermdRoot root(StandinBinDir());
  root.SetSetting("MaxColumns", 300);
  root.SetSetting("MaxRows", 0);
  root.SetStringSetting("Charset", "ansi");
  root.SetStringSetting("Colors", "sometimes");
  root.InstallAndStart();
  TelnetClient client(root.port());
  ASSERT_TRUE(client.Login(account.name, password));
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received();
  StandinReport report;
  ASSERT_TRUE(ParseStandinReport(client.received(), &report));
  const std::string end = " telnet unknown MaxColumns=300 MaxRows=100 Charset=ANSI Colors=auto";
  EXPECT_TRUE(report.args.size() > end.size() &&
              report.args.compare(report.args.size() - end.size(), end.size(), end) == 0)
      << report.args;
  EXPECT_TRUE(root.WaitForEvent("Setting MaxRows out of range (1 to 1000), using 100: 0"));
  EXPECT_TRUE(root.WaitForEvent("Setting Colors is none of auto, on and off, using auto: sometimes"));
  client.Send("q");
  client.WaitClosed();
}

TEST_F(VtermdSession, PasswordAppearsNowhere) {
  Start("tvtestv8");
  TelnetClient client(root_->port());
  ASSERT_TRUE(client.Login(account_.name, password_));
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received();
  StandinReport report;
  ASSERT_TRUE(ParseStandinReport(client.received(), &report));
  const std::string end = " telnet unknown" + kDefaultSettingWords;
  EXPECT_TRUE(report.args.size() > end.size() &&
              report.args.compare(report.args.size() - end.size(), end.size(), end) == 0)
      << "a client that names no terminal: " << report.args;
  EXPECT_EQ(ProcessesHolding(password_), std::vector<std::string>{});
  // Nor in the daemon's memory once the login is done.
  pid_t daemon = root_->DaemonPid();
  ASSERT_NE(daemon, 0);
  ASSERT_NE(MemoryHolding(daemon, "Tarvik Vtermd Server"), std::vector<std::string>{}) << "memory unreadable";
  EXPECT_EQ(MemoryHolding(daemon, password_), std::vector<std::string>{});
  client.Send("q");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged off."));

  std::string events = root_->Events();
  EXPECT_NE(events.find("logged on"), std::string::npos) << "events unreadable";
  EXPECT_EQ(events.find(password_), std::string::npos);
  EXPECT_EQ(FilesHolding(root_->path(), password_), std::vector<std::string>{});
}

// The banner is cut to 8191 characters before its escapes are turned, so
// that an escape pair across the cut leaves its backslash alone.
TEST(VtermdBanner, LongBannerIsCutBeforeItsEscapesAreTurned) {
  std::string password = PasswordOf("tvtestv9");
  Account account = EnsureTestAccount("tvtestv9", password);
  VtermdRoot root(StandinBinDir());
  root.SetBanner(std::string(8190, 'a') + "\\n" + std::string(2000, 'b'));
  root.InstallAndStart();
  TelnetClient client(root.port());
  ASSERT_TRUE(client.Login(account.name, password));
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received().substr(0, 200);
  size_t banner = client.Find("Password: \r\n") + 12;
  EXPECT_EQ(client.received().substr(banner, 8191 + 12),
            std::string(8190, 'a') + "\\" + "standin pid=");
}

// A command starter that cannot start the command must not leave the
// session waiting: here the translator is missing beside the daemon.
TEST(VtermdStartup, FailingCommandStarterGivesErrorNotHang) {
  std::string password = PasswordOf("tvtestv2");
  Account account = EnsureTestAccount("tvtestv2", password);
  char dirTemplate[] = "/tmp/tvtestv-bin-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  for (const char *program : {"vtermd", "sesslaunch"})
    std::filesystem::copy_file(testsupport::BinDir() + "/" + program, dir + "/" + program);
  {
    VtermdRoot root(dir);
    root.InstallAndStart();
    TelnetClient client(root.port());
    ASSERT_TRUE(client.Login(account.name, password));
    EXPECT_TRUE(client.Expect("Error starting up login.\r\n", 20s)) << client.received();
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(root.WaitForEvent("Failed to login user " + ComputerName() + "\\" + account.name));
    EXPECT_EQ(root.StarterServices(), std::vector<std::string>{});
    EXPECT_EQ(OpenProcessAs(account.uid, root.DaemonPid()),
              static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtermdtest
