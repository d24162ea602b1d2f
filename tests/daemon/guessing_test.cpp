// Guessing one account's password over the three servers at once, from
// several addresses with several connections each: the system process
// counts the failures once for all of them, so that the password is checked
// (PAM runs) at most once per back-off period past the threshold, the other
// guesses are refused unchecked, and the right password from an address
// that has not failed still logs in at once. The checks are counted by a
// PAM service of the test's own, whose first module notes each check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using Clock = std::chrono::steady_clock;

// /etc/pam.d/ntguess-PID: a script notes every authentication, then the
// layer's usual stacks decide. The system process uses it by
// NT_PAM_SERVICE, set before the root (and its system process) is made.
class CountingPamService {
 public:
  CountingPamService() {
    char dir[] = "/tmp/ntguess-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    log_ = dir_ + "/checks";
    std::string script = dir_ + "/note";
    std::ofstream(script) << "#!/bin/sh\necho \"$PAM_USER\" >> " << log_ << "\n";
    chmod(script.c_str(), 0755);
    name_ = "ntguess-" + std::to_string(getpid());
    std::ofstream(path()) << "auth optional pam_exec.so quiet " << script << "\n"
                          << "auth include common-auth\naccount include common-account\n";
    setenv("NT_PAM_SERVICE", name_.c_str(), 1);
  }
  ~CountingPamService() {
    unsetenv("NT_PAM_SERVICE");
    unlink(path().c_str());
    unlink(log_.c_str());
    unlink((dir_ + "/note").c_str());
    rmdir(dir_.c_str());
  }
  size_t Checks() const {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  std::string path() const { return "/etc/pam.d/" + name_; }
  std::string dir_, log_, name_;
};

// One wrong guess over a server's protocol from an address; true when the
// login-failed line came.
bool Guess(const DaemonKind &kind, int port, const char *from, const std::string &account) {
  TcpClient c(port, from);
  const std::string wrong = "not-" + PasswordOf(account);
  if (&kind == &kVtermd) {
    if (!c.Login(account, wrong)) return false;
  } else if (&kind == &kTtylinkd) {
    c.Send(std::string(1, '\0') + "guesser" + '\0' + account + '\0' + "vt100/9600" + '\0');
    if (!c.Expect("Password: ")) return false;
    c.Send(wrong + "\r");
  } else {
    c.Send(std::string("0") + '\0' + account + '\0' + wrong + '\0' + "echo x" + '\0');
  }
  return c.Expect(kLoginFailedLine, 60s);
}

TEST(PasswordGuessing, ParallelGuessesOverTheThreeServersGetOneCheckPerDelay) {
  const std::string name = "tvtestpg1";
  testsupport::Account account = testsupport::EnsureTestAccount(name, PasswordOf(name));
  CountingPamService pam;
  DaemonRoot root(kVtermd);
  const int telnet = root.port();
  const int rlogin = root.AddServer(kTtylinkd);
  const int rexec = root.AddServer(kJobrund);
  const uint32_t threshold = 2, ceiling = 4;
  for (const DaemonKind *kind : {&kVtermd, &kTtylinkd, &kJobrund}) {
    root.SetSetting(*kind, "FailuresBeforeDelay", threshold);
    root.SetSetting(*kind, "MaxFailureDelay", ceiling);
  }
  root.InstallAndStart();
  root.InstallAndStart(kTtylinkd, rlogin);
  root.InstallAndStart(kJobrund, rexec);

  // Four addresses, two connections each to every server, guessing for 10 s.
  const std::vector<const char *> sources = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"};
  const std::vector<std::pair<const DaemonKind *, int>> servers = {
      {&kVtermd, telnet}, {&kTtylinkd, rlogin}, {&kJobrund, rexec}};
  std::atomic<int> answered{0}, broken{0};
  auto begin = Clock::now();
  auto stop = begin + 10s;
  std::vector<std::thread> guessers;
  for (const char *from : sources)
    for (const auto &[kind, port] : servers)
      for (int i = 0; i < 2; ++i)
        guessers.emplace_back([&, from, kind = kind, port = port] {
          while (Clock::now() < stop) {
            if (Guess(*kind, port, from, name))
              ++answered;
            else
              ++broken;
          }
        });

  // Meanwhile the owner logs in from an address that has never failed.
  std::this_thread::sleep_for(6s);
  TcpClient owner(telnet, "127.0.0.30");
  ASSERT_TRUE(owner.Login(name, PasswordOf(name))) << owner.received();
  auto sent = Clock::now();
  const std::string logon = "User " + ComputerName() + "\\" + name + " logged on.";
  ASSERT_TRUE(root.WaitForEvent(logon, 30s)) << root.Events();
  auto logonTook = Clock::now() - sent;

  for (auto &t : guessers) t.join();
  auto took = Clock::now() - begin;
  size_t checks = pam.Checks();

  // Past the threshold the delays are 1, 2, 4, 4 ... s: the checks that fit
  // in the time, the threshold's, the first of every address (an address
  // that has not failed is checked whatever the account's delay) and the
  // owner's.
  size_t windows = 0;
  for (double at = 0, delay = 1; at < std::chrono::duration<double>(took).count(); delay = std::min(2 * delay, 4.0)) {
    at += delay;
    ++windows;
  }
  size_t bound = threshold + sources.size() + 1 + windows + 1;
  EXPECT_LE(checks, bound) << answered << " guesses answered in " << std::chrono::duration<double>(took).count()
                           << " s";
  EXPECT_GE(static_cast<size_t>(answered.load()), 2 * checks) << "guesses were not answered without a check";
  EXPECT_EQ(broken.load(), 0);
  EXPECT_LT(logonTook, 5s) << "the owner's login waited for the guessers";
}

}  // namespace
}  // namespace vtermdtest
