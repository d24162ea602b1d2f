// ZService's management calls and its service run time end to end: a private
// system process, the test service installed from a directory with a blank,
// started, stopped and removed through its own command words.
#include "scm_probe.h"
#include "service_test_util.h"
#include "sysproc.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace svctest;
namespace fs = std::filesystem;

namespace {

const char *const kName = "Tarvik Test Server";
const char *const kUser = "tvtests3";
const char *const kPassword = "Tv.m4nage-Pw";

// Numbers of the states (the Windows declarations stay in the probe).
const uint32_t kStopped = 1, kRunning = 4;

// Each test gets its own root directory, system process and copy of the service program, so no
// installed service carries over to the next test.
class ZServiceManagement : public ::testing::Test {
 protected:
  ZServiceManagement() : sys_() {}
  void SetUp() override {
    fs::create_directories(out_dir());
    // The service may run under an ordinary account, which must be able to create its report here.
    fs::permissions(out_dir(), fs::perms::all);
    fs::create_directories(root_.path() + "/bin dir");
    exe_ = root_.path() + "/bin dir/testservice";
    fs::copy_file(testsupport::TestDir() + "/testservice", exe_);
  }
  std::string out_dir() const { return root_.path() + "/out"; }
  std::string report() const { return out_dir() + "/report"; }

  // One command word of the test service; its answer line.
  std::string Run(std::vector<std::string> words, uid_t uid = 0) {
    words.insert(words.begin(), exe_);
    auto r = testsupport::RunProgram(words, "", uid, std::chrono::seconds(30));
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Gives the state, or 0x10000 plus the error when the query fails. Real states are 1 to 7, so
  // the two cannot be confused: a service that does not exist (1060) reads as 66596.
  uint32_t State(const std::string &name = kName) {
    uint32_t state = 0, error = 0;
    if (!QueryServiceState(name, &state, &error)) return 0x10000 + error;
    return state;
  }
  bool WaitState(uint32_t state) {
    return testsupport::WaitUntil([&] { return State() == state; });
  }

  // Declared before sys_, so it is built first and removed last, after the system process that
  // keeps its files under it has gone.
  testsupport::TestRoot root_;
  testsupport::SystemProcess sys_;
  std::string exe_;
};

TEST_F(ZServiceManagement, InstallStartStopRemoveAndTheirCodes) {
  EXPECT_EQ(Run({"install", kName}), "ok");
  // Quoted, since the path has a blank; shown with .exe as the system sees it.
  std::string image;
  ASSERT_TRUE(ServiceValueText(kName, "ImagePath", &image));
  EXPECT_EQ(image, "\"" + testsupport::WindowsPath(exe_) + ".exe\"");
  uint32_t start = 0, type = 0, errctl = 0;
  ASSERT_TRUE(ServiceValueNumber(kName, "Start", &start));
  ASSERT_TRUE(ServiceValueNumber(kName, "Type", &type));
  ASSERT_TRUE(ServiceValueNumber(kName, "ErrorControl", &errctl));
  EXPECT_EQ(start, 2u);    // automatic
  EXPECT_EQ(type, 0x10u);  // own process
  EXPECT_EQ(errctl, 1u);   // normal
  // The error numbers in this test are the usual Windows ones: 1073 the service exists, 1056 it
  // already runs, 1062 it is not active, 1060 there is no such service.
  EXPECT_EQ(Run({"install", kName}), "error 1073");

  EXPECT_EQ(Run({"start", kName}), "ok");
  ASSERT_TRUE(WaitState(kRunning)) << State();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report()); }));
  auto r = ReadReport(report());
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "uid"), "0");  // LocalSystem
  EXPECT_EQ(Run({"start", kName}), "error 1056");

  EXPECT_EQ(Run({"stop", kName}), "ok");
  ASSERT_TRUE(WaitState(kStopped)) << State();
  // The stopped state is reported before the process exits, so its end is awaited separately, by
  // the pid from the report read earlier.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fs::exists("/proc/" + One(*r, "pid")); }));
  EXPECT_EQ(Run({"stop", kName}), "error 1062");

  EXPECT_EQ(Run({"remove", kName}), "ok");
  for (const char *word : {"remove", "start", "stop"}) EXPECT_EQ(Run({word, kName}), "error 1060") << word;
}

TEST_F(ZServiceManagement, RemovedWhileRunningGoesWhenStopped) {
  ASSERT_EQ(Run({"install", kName}), "ok");
  ASSERT_EQ(Run({"start", kName}), "ok");
  ASSERT_TRUE(WaitState(kRunning));
  EXPECT_EQ(Run({"remove", kName}), "ok");
  // Removal only marks a running service for deletion; it stays known to the manager, still
  // running, until it stops.
  EXPECT_EQ(State(), kRunning);
  EXPECT_EQ(Run({"stop", kName}), "ok");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return State() == 0x10000 + 1060; })) << State();
}

TEST_F(ZServiceManagement, NonAdministratorIsRefused) {
  testsupport::Account user = testsupport::EnsureTestAccount(kUser, kPassword);
  EXPECT_EQ(Run({"install", kName}, user.uid), "error 5");
  // Installed by root first, so that the refusals below come from the caller's rights (5,
  // ERROR_ACCESS_DENIED) and not from a missing service (1060).
  ASSERT_EQ(Run({"install", kName}), "ok");
  for (const char *word : {"start", "stop", "remove"}) EXPECT_EQ(Run({word, kName}, user.uid), "error 5") << word;
}

TEST_F(ZServiceManagement, AccountServiceKeepsItsPasswordOffDiskAndOutOfTheProcess) {
  testsupport::Account user = testsupport::EnsureTestAccount(kUser, kPassword);
  ASSERT_EQ(Run({"install", kName, std::string(".\\") + kUser, kPassword}), "ok");
  ASSERT_EQ(Run({"start", kName}), "ok");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report()); }));
  auto r = ReadReport(report());
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "uid"), std::to_string(user.uid));
  std::string proc = "/proc/" + One(*r, "pid");
  for (const char *f : {"/cmdline", "/environ"}) {
    // The body waits in pause() after its report, so the process is still there to be read.
    std::ifstream in(proc + f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file would give empty text and let the password search pass for nothing.
    EXPECT_FALSE(data.empty()) << f;
    EXPECT_EQ(data.find(kPassword), std::string::npos) << f;
  }
  // The registry, the event log and the system process's log are all here.
  EXPECT_FALSE(TreeContains(root_.path(), kPassword));
  ASSERT_TRUE(WaitState(kRunning));  // the body may write before the running report
  EXPECT_EQ(Run({"stop", kName}), "ok");
  EXPECT_TRUE(WaitState(kStopped));
  // Searched again because stopping can write more to the logs.
  EXPECT_FALSE(TreeContains(root_.path(), kPassword));
}

TEST_F(ZServiceManagement, WrongPasswordStartsNothing) {
  testsupport::EnsureTestAccount(kUser, kPassword);
  // Install accepts the account without trying the password; the error first appears at start.
  ASSERT_EQ(Run({"install", kName, std::string(".\\") + kUser, "not-the-password"}), "ok");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"start", kName}), "error 1069");
  // The logon failure (1069) must come straight from the start call and not after a wait for a
  // service that never connects.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_EQ(State(), kStopped);
  EXPECT_FALSE(fs::exists(report()));
}

}  // namespace
