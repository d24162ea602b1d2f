// vtermd's command words on a private system root, in the order an
// administrator meets them.
#include <gtest/gtest.h>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::ChildResult;
using testsupport::WaitUntil;

const char kName[] = "Tarvik Vtermd Server";

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(VtermdCommandWords, InstallStartStopRemoveAndTheirFailures) {
  VtermdRoot root;
  root.InstallAndStart();
  // It may listen before it has reported running.
  EXPECT_TRUE(WaitUntil([&] { return root.ServiceState(kName) == SERVICE_RUNNING; })) << root.ServiceState(kName);

  ChildResult again = root.Vtermd({"install"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(Has(again.err, "Service is already installed.\n")) << again.err;
  EXPECT_FALSE(Has(again.err, "Install command succeeded.")) << again.err;

  ChildResult stop = root.Vtermd({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(Has(stop.err, "Stop command succeeded.\n")) << stop.err;
  // Stopped, and its process gone, before it is started again.
  ASSERT_TRUE(WaitUntil([&] { return root.ServiceState(kName) == SERVICE_STOPPED; }));
  ASSERT_TRUE(WaitUntil([&] { return root.DaemonPid() == 0; }));
  ChildResult stopped = root.Vtermd({"stop"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_TRUE(Has(stopped.err, "Service is already stopped.\n")) << stopped.err;

  // An unknown word ends the run at once: the start before it happened, the
  // stop after it did not.
  ChildResult usage = root.Vtermd({"start", "foo", "stop"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_TRUE(Has(usage.err, "Start command succeeded.\n")) << usage.err;
  EXPECT_TRUE(Has(usage.err, "Usage: " + root.binDir() + "/vtermd [remove] [install] [stop] [start]\n"))
      << usage.err;
  EXPECT_FALSE(Has(usage.err, "Stop command succeeded.")) << usage.err;
  EXPECT_TRUE(WaitUntil([&] { return root.ServiceState(kName) == SERVICE_RUNNING; }));

  // Without the rights, remove reports the code and goes on with the rest.
  testsupport::Account user = testsupport::EnsureTestAccount("tvtestv3", "tvtestv3-Pw1");
  ChildResult denied = root.Vtermd({"remove"}, user.uid);
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_TRUE(Has(denied.err, "Remove failed: 5\n")) << denied.err;
  EXPECT_TRUE(Has(denied.err, "Removal of vtermd event logging failed: 5\n")) << denied.err;
  EXPECT_FALSE(Has(denied.err, "Remove command succeeded.")) << denied.err;
  EXPECT_EQ(root.ServiceState(kName), static_cast<unsigned long>(SERVICE_RUNNING));

  ChildResult stopAgain = root.Vtermd({"stop"});
  EXPECT_EQ(stopAgain.exit_code, 0) << stopAgain.err;
  ASSERT_TRUE(WaitUntil([&] { return root.ServiceState(kName) == SERVICE_STOPPED; }));
  ChildResult remove = root.Vtermd({"REMOVE"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_TRUE(Has(remove.err, "Remove command succeeded.\n")) << remove.err;
  EXPECT_TRUE(WaitUntil([&] { return root.ServiceState(kName) == 0; }));

  ChildResult missing = root.Vtermd({"stop"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Has(missing.err, "Service is not installed.\n")) << missing.err;
}

}  // namespace
}  // namespace vtermdtest
