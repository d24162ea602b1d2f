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

}  // namespace
}  // namespace vtermdtest
