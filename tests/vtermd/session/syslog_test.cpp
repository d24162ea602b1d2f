// The event log's copy in the system log, read from a syslog socket of the
// test's own: a real login's logon and logoff arrive as authentication
// messages under the server's source, other accounts' events cannot pose as
// them, and the registry value turns the copy off.
#include <gtest/gtest.h>

#include "syslog_socket.h"
#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::BinDir;
using testsupport::RunProgram;

// The facilities and severities of syslog.h, which does not mix with win32.h.
constexpr int LOG_AUTH = 4 << 3, LOG_DAEMON = 3 << 3, LOG_WARNING = 4, LOG_INFO = 6;

std::string Pri(int facility_and_severity) { return "<" + std::to_string(facility_and_severity) + ">"; }

void Report(const std::string &source, WORD type, const std::string &text) {
  HANDLE h = RegisterEventSourceA(nullptr, source.c_str());
  ASSERT_NE(h, nullptr) << GetLastError();
  LPCSTR strings[] = {text.c_str()};
  ASSERT_TRUE(ReportEventA(h, type, 0, 0x40001999, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(h);
}

void SetMirror(DWORD on) {
  auto r = RunProgram({BinDir() + "/reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                       "/v", "MirrorToSyslog", "/t", "REG_DWORD", "/d", std::to_string(on), "/f"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

size_t Count(const std::string &haystack, const std::string &needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(VtermdSyslog, LogonsReachTheSystemLogUntilTheRegistryTurnsItOff) {
  const std::string password = "tvPw-syslog-Lq4r8";
  Account account = testsupport::EnsureTestAccount("tvtestsl1", password);
  SyslogSocket log;
  VtermdRoot root;
  root.InstallAndStart();
  const std::string logon = "Tarvik-Vtermd-Server: User " + ComputerName() + "\\" + account.name + " logged on.";
  const std::string logoff = "Tarvik-Vtermd-Server: User " + ComputerName() + "\\" + account.name + " logged off.";

  {
    TelnetClient client(root.port());
    ASSERT_TRUE(client.Login(account.name, password));
    std::string on = log.WaitFor(logon);
    ASSERT_NE(on, "") << "read: " << ::testing::PrintToString(log.read()) << "\n" << root.Events();
    EXPECT_EQ(on.rfind(Pri(LOG_AUTH | LOG_INFO), 0), 0u) << on;
    client.Close();
    std::string off = log.WaitFor(logoff);
    ASSERT_NE(off, "") << root.Events();
    EXPECT_EQ(off.rfind(Pri(LOG_AUTH | LOG_INFO), 0), 0u) << off;
  }

  // Any account may report under the server's source name: that goes to the
  // daemon facility, marked with the account, never as an authentication message.
  auto forged = testsupport::RunInChild(
      [] {
        HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Vtermd Server");
        LPCSTR strings[] = {"User SOMEONE\\root logged on."};
        return h && ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001999, nullptr, 1, 0, strings, nullptr) ? 0 : 1;
      },
      account.uid);
  ASSERT_EQ(forged.exit_code, 0) << forged.err;
  std::string posed = log.WaitFor("SOMEONE\\root");
  EXPECT_EQ(posed.rfind(Pri(LOG_DAEMON | LOG_INFO), 0), 0u) << posed;
  EXPECT_NE(posed.find("Tarvik-Vtermd-Server: (account " + account.name + ") User SOMEONE"), std::string::npos)
      << posed;

  // Off: a second session's logon and logoff are in the event log only.
  SetMirror(0);
  {
    TelnetClient client(root.port());
    ASSERT_TRUE(client.Login(account.name, password));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(root.Events(), " logged on.") == 2; }, 15s))
        << root.Events();
    client.Close();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(root.Events(), " logged off.") == 2; }, 15s))
        << root.Events();
  }
  // On again: the next message is a marker reported now; no logon came before it.
  SetMirror(1);
  size_t before = log.read().size();
  Report("Tarvik Syslog Test", EVENTLOG_WARNING_TYPE, "marker after the quiet session");
  std::string marker = log.WaitFor("marker after the quiet session");
  ASSERT_NE(marker, "");
  EXPECT_EQ(marker.rfind(Pri(LOG_DAEMON | LOG_WARNING), 0), 0u) << marker;
  EXPECT_NE(marker.find(" Tarvik-Syslog-Test: marker"), std::string::npos) << marker;
  for (size_t i = before; i < log.read().size(); ++i) {
    EXPECT_EQ(log.read()[i].find(" logged on."), std::string::npos) << log.read()[i];
    EXPECT_EQ(log.read()[i].find(" logged off."), std::string::npos) << log.read()[i];
  }
}

// What a reporter chose reaches the system log with its control characters
// shown as \xNN, as eventvwr shows them: no escape sequence or bell reaches
// a terminal that follows the log, and the line end inside a string stays
// inside the one line.
TEST(VtermdSyslog, ControlCharactersOfAnEventAreEscaped) {
  SyslogSocket log;
  VtermdRoot root;
  Report("Tarvik Syslog Controls", EVENTLOG_ERROR_TYPE, "bell\a and \x1b[2J escape, C1 \xc2\x9b and a\nbreak, \x9d unassigned");
  std::string d = log.WaitFor("Tarvik-Syslog-Controls:");
  ASSERT_NE(d, "");
  EXPECT_NE(d.find("bell\\x07 and \\x1b[2J escape, C1 \\x9b and a\\x0abreak, \\x9d unassigned"), std::string::npos) << d;
  for (char c : d) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << ::testing::PrintToString(d);
  EXPECT_EQ(d.find("\xc2\x9b"), std::string::npos) << d;
  EXPECT_EQ(d.find("\xc2\x9d"), std::string::npos) << d;
}

}  // namespace
}  // namespace vtermdtest
