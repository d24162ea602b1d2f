// The system's own telnet client, driven through expect, logs in to vtermd
// and reaches the session command (the stand-in translator).
#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

TEST(VtermdTelnetClient, DebianTelnetLogsInAndReachesTheCommand) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestv4", "tvtestv4-Pw1");
  VtermdRoot root(StandinBinDir());
  root.InstallAndStart();
  std::string script =
      "set timeout 20\n"
      "spawn telnet 127.0.0.1 " + std::to_string(root.port()) + "\n"
      "expect timeout { exit 2 } \"Account Name: \"\n"
      "send \"" + account.name + "\\r\"\n"
      "expect timeout { exit 3 } \"Password: \"\n"
      "send \"" + account.password + "\\r\"\n"
      "expect timeout { exit 4 } \"uid=" + std::to_string(account.uid) + "\"\n"
      "expect timeout { exit 5 } \"ready\"\n"
      "send \"q\"\n"
      "expect timeout { exit 6 } \"bye\"\n"
      "expect timeout { exit 7 } eof\n"
      "exit 0\n";
  testsupport::ChildResult r =
      testsupport::RunProgram({"/usr/bin/expect", "-c", script}, "", 0, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged off."));
}

// The same over IPv6 (the listener takes both families); the limits before
// login name the client by its IPv6 address.
TEST(VtermdTelnetClient, DebianTelnetOverIpv6) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestv6", "tvtestv6-Pw1");
  VtermdRoot root(StandinBinDir());
  root.SetSetting("MaxPendingPerSource", 1);
  root.InstallAndStart();
  std::string telnet = "spawn telnet -6 ::1 " + std::to_string(root.port()) + "\n";
  std::string script =
      "set timeout 20\n" + telnet +
      "expect timeout { exit 2 } eof { exit 2 } \"Account Name: \"\n"
      "send \"" + account.name + "\\r\"\n"
      "expect timeout { exit 3 } eof { exit 3 } \"Password: \"\n"
      "send \"" + account.password + "\\r\"\n"
      "expect timeout { exit 4 } eof { exit 4 } \"uid=" + std::to_string(account.uid) + "\"\n"
      "expect timeout { exit 5 } eof { exit 5 } \"ready\"\n"
      "send \"q\"\n"
      "expect timeout { exit 6 } \"bye\"\n"
      "expect timeout { exit 7 } eof\n"
      // One connection waits at the prompt; a second one from ::1 is refused.
      + telnet +
      "expect timeout { exit 8 } eof { exit 8 } \"Account Name: \"\n" + telnet +
      "expect timeout { exit 9 } eof { exit 9 } \"Too many connections are waiting for login\"\n"
      "exit 0\n";
  testsupport::ChildResult r =
      testsupport::RunProgram({"/usr/bin/expect", "-c", script}, "", 0, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged off."));
  EXPECT_TRUE(root.WaitForEvent("Connection from ::1 refused: too many of its connections are waiting for login"))
      << root.Events();
}

}  // namespace
}  // namespace vtermdtest
