// The broker names of pids to come, squatted by another account: a test of
// its own, which never runs beside the other tests that need a fresh pid's
// broker name (they hold the same lock).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::EnsureTestAccount;
using testsupport::WaitUntil;

// The broker endpoint that an account binds for pids to come, and the
// connections it opens to a daemon's broker and holds, keep no one else out.
TEST(VtermdBrokerSquatter, SquattedNamesAndAFloodLeaveTheNextDaemonsLoginsWorking) {
  Account squatter = EnsureTestAccount("tvtestg4", PasswordOf("tvtestg4"));
  Account user = EnsureTestAccount("tvtestg3", PasswordOf("tvtestg3"));
  VtermdRoot root(StandinBinDir());
  std::string dir = root.path() + "/squat";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  long last = std::stol(ReadAll("/proc/sys/kernel/ns_last_pid"));
  const long kRange = 4000;
  testsupport::ChildResult squat;
  std::thread squatting([&] {
    squat = testsupport::RunInChild([&] {
      auto there = [&](const char *name) { return access((dir + name).c_str(), F_OK) == 0; };
      long bound = SquatBrokerNames(last + 1, kRange);
      std::ofstream(dir + "/squatted") << bound << "\n";
      // Then a flood of connections to the daemon's broker, held open.
      WaitUntil([&] { return there("/daemon") || there("/stop"); }, 110s);
      if (!there("/daemon")) return 2;
      long daemon = std::stol(ReadAll(dir + "/daemon"));
      int held = FloodBroker(static_cast<pid_t>(daemon), 200);
      std::ofstream(dir + "/flooded") << held << "\n";
      return WaitUntil([&] { return there("/stop"); }, 110s) ? 0 : 3;
    }, squatter.uid, 120s);
  });
  bool squatted = WaitUntil([&] { return access((dir + "/squatted").c_str(), F_OK) == 0; }, 30s);
  if (squatted) {
    root.InstallAndStart();
    pid_t daemon = root.DaemonPid();
    // Someone else holds the daemon's abstract name (this squatter, or the
    // same test of another run side by side).
    pid_t holder = AbstractBrokerHolder(daemon);
    EXPECT_TRUE(holder != 0 && holder != daemon) << "the daemon's pid " << daemon << " was not squatted";
    std::ofstream(dir + "/daemon") << daemon << "\n";
    EXPECT_TRUE(WaitUntil([&] { return access((dir + "/flooded").c_str(), F_OK) == 0; }, 30s));
    TelnetClient client(root.port());
    EXPECT_TRUE(client.Login(user.name, PasswordOf(user.name)));
    EXPECT_TRUE(client.Expect("ready\r\n")) << client.received();
  }
  std::ofstream(dir + "/stop") << "stop\n";
  squatting.join();
  ASSERT_TRUE(squatted) << squat.err;
}

}  // namespace
}  // namespace vtermdtest
