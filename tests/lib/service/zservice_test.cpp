// ZService's run time in a real service process started by the manager's
// side: the exact status sequence, the account it runs under, and the
// dispatcher outside the manager.
#include "service_test_util.h"

#include "ntlayer/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

using namespace svctest;
namespace fs = std::filesystem;

namespace ntl::sysproc {

// Placed in the type's own namespace so that argument-dependent lookup finds it when std::vector
// and the EXPECT macros compare reports. All seven fields listed must agree.
bool operator==(const StatusReport &a, const StatusReport &b) {
  return a.type == b.type && a.state == b.state && a.controls == b.controls && a.win32_exit == b.win32_exit &&
         a.specific_exit == b.specific_exit && a.checkpoint == b.checkpoint && a.wait_hint == b.wait_hint;
}

// Lets a failed comparison print the reports as readable fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const StatusReport &s) {
  return os << "{type " << s.type << " state " << s.state << " controls " << s.controls << " exit " << s.win32_exit
            << "/" << s.specific_exit << " checkpoint " << s.checkpoint << " hint " << s.wait_hint << "}";
}

}  // namespace ntl::sysproc

namespace {

const char *const kUser = "tvtests2";
const char *const kPassword = "Tv.z5ervice-Pw";

// The three parameters are what changes over a run; own-process type, zero exit codes and the wait
// hint of 3000 ms are expected in every report.
StatusReport Expected(DWORD state, DWORD controls, DWORD checkpoint) {
  return StatusReport{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, checkpoint, 3000};
}

class ZServiceRunTime : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = root_.path() + "/out";
    fs::create_directories(out_);
    fs::permissions(out_, fs::perms::all);
  }
  StartRequest Request(const std::string &report, const std::string &account = "",
                       const std::string &password = "") {
    StartRequest req;
    req.service_name = "Tarvik Test Server";
    // Builds one command line: the report path is unquoted and so must hold no blank, while the
    // quoted pair arrives as a single argument.
    req.image_path = testsupport::WindowsPath(testsupport::TestDir() + "/testservice") + " " + report + " \"two words\"";
    req.account = account;
    req.password = SecretString(password);
    return req;
  }
  testsupport::TestRoot root_;
  std::string out_;
};

TEST_F(ZServiceRunTime, ReportsTheStatusSequenceAndEndsOnStop) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  std::string report = out_ + "/sequence";
  ASSERT_EQ(Start(Request(report), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report) && rec->has_state(SERVICE_RUNNING); }));

  // Any control but stop is answered with the running state.
  StatusReport after{};
  ASSERT_EQ(p->Control(SERVICE_CONTROL_INTERROGATE, &after), static_cast<DWORD>(ERROR_SUCCESS));
  // Interrogating changes nothing but makes the service report once more, which is the second
  // running entry in the list below.
  EXPECT_EQ(after, Expected(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0));
  ASSERT_EQ(p->Control(SERVICE_CONTROL_STOP, &after), static_cast<DWORD>(ERROR_SUCCESS));
  // The list is compared once the process is gone, so that no later report can be missed.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->exited(); }));
  // exit_status holds a wait status, so it has to be decoded before the exit code can be compared.
  EXPECT_TRUE(WIFEXITED(*rec->exit_status) && WEXITSTATUS(*rec->exit_status) == 0) << *rec->exit_status;

  // The order is strict and has no gaps: start pending with checkpoint 1, running, running again,
  // stop pending with checkpoint 1, stopped. The last two still carry the accept-stop flag.
  std::vector<StatusReport> expected = {
      Expected(SERVICE_START_PENDING, 0, 1),
      Expected(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0),
      Expected(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0),
      Expected(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 1),
      Expected(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0),
  };
  std::lock_guard g(rec->lock);
  EXPECT_EQ(rec->statuses, expected);
}

TEST_F(ZServiceRunTime, RunsUnderTheServiceAccount) {
  testsupport::Account user = testsupport::EnsureTestAccount(kUser, kPassword);
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  std::string report = out_ + "/account";
  ASSERT_EQ(Start(Request(report, std::string(".\\") + kUser, kPassword), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report); }));
  auto r = ReadReport(report);
  ASSERT_TRUE(r);
  EXPECT_EQ(One(*r, "uid"), std::to_string(user.uid));
  EXPECT_EQ(One(*r, "gid"), std::to_string(user.gid));
  std::vector<gid_t> groups;
  for (auto &g : All(*r, "group")) groups.push_back(static_cast<gid_t>(std::stoul(g)));
  // Sorted because vectors compare by position and the process may list its groups in another
  // order.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, GroupsOf(kUser, user.gid));
  EXPECT_EQ(EnvOf(*r, "HOME"), user.home);
  EXPECT_EQ(EnvOf(*r, "USER"), kUser);
  EXPECT_EQ(EnvOf(*r, "LOGNAME"), kUser);
  // The image path's arguments reach the program, split by the runtime's rules.
  EXPECT_EQ(All(*r, "arg"), (std::vector<std::string>{report, "two words"}));

  // The body never returns by itself, so the test stops the service to let the process end.
  ASSERT_EQ(p->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->exited(); }));
}

TEST_F(ZServiceRunTime, FailedStatusReportsDoNotStopTheService) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  std::string report = out_ + "/unreported";
  StartRequest req = Request(report);
  // With --fail the program sets the injection and executes itself again without those two words,
  // so the report path is still its first argument. 87 is ERROR_INVALID_PARAMETER.
  req.image_path = testsupport::WindowsPath(testsupport::TestDir() + "/testservice") + " --fail SetServiceStatus=87 " + report;
  ASSERT_EQ(Start(std::move(req), rec, &p), static_cast<DWORD>(ERROR_SUCCESS));
  // The body runs although no report reached the manager.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(report); }));
  EXPECT_TRUE(rec->statuses.empty());
  EXPECT_FALSE(rec->exited());
}

TEST_F(ZServiceRunTime, ServiceMainThatCannotRegisterEndsTheProcess) {
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<ServiceProcess> p;
  std::string report = out_ + "/unregistered";
  StartRequest req = Request(report);
  req.image_path =
      testsupport::WindowsPath(testsupport::TestDir() + "/testservice") + " --fail RegisterServiceCtrlHandlerA=5 " + report;
  DWORD rc = Start(std::move(req), rec, &p);
  // The process may end before or after the manager has seen its service main start.
  if (rc == ERROR_SUCCESS) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec->exited(); }));
    EXPECT_TRUE(WIFEXITED(*rec->exit_status) && WEXITSTATUS(*rec->exit_status) == 1) << *rec->exit_status;
    EXPECT_TRUE(rec->statuses.empty());
  } else {
    // The process was gone before its service main was seen, which the manager's side reports as a
    // start that timed out (1053).
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  }
  // Holds on both paths: without a control handler the body must not run.
  EXPECT_FALSE(fs::exists(report));
}

// Outside the manager the dispatcher's failure ends the program, except for
// ERROR_INVALID_FUNCTION, after which it returns quietly.
TEST(ZServiceDispatcher, OutsideTheManager) {
  std::string exe = testsupport::TestDir() + "/testservice";
  // Nothing is injected here: the dispatcher fails because no manager started the program.
  auto natural = testsupport::RunProgram({exe}, "", 0, std::chrono::seconds(20));
  EXPECT_EQ(natural.exit_code, 1) << natural.out << natural.err;
  // 1 is ERROR_INVALID_FUNCTION; the dispatcher then returns and main ends with 0.
  auto quiet = testsupport::RunProgram({exe, "--fail", "StartServiceCtrlDispatcherA=1"}, "", 0,
                                       std::chrono::seconds(20));
  EXPECT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
