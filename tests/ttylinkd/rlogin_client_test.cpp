// Debian's rlogin, run as root (for its reserved port) in a tmux pane, logs
// in to ttylinkd and reaches the session command.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::ChildResult;
using testsupport::RunProgram;
using testsupport::WaitUntil;

// A detached tmux server of its own, with one pane of 100 by 30.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string &command, const std::string &name = "a")
      : socket_("tvtest-rlogin-" + name + "-" + std::to_string(getpid())) {
    ChildResult r = Tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", command});
    if (r.exit_code != 0) throw std::runtime_error("tmux: " + r.err);
    // The pane stays when its command ends, so that its last words can be read.
    Tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
  }
  ~TmuxPane() { Kill(); }
  // Ends the pane's client with its server, as a closed terminal window would.
  void Kill() const { Tmux({"kill-server"}); }

  // The pane's text, wrapped lines joined.
  std::string Text() const { return Tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  bool WaitFor(const std::string &text, std::chrono::milliseconds timeout = 20s) const {
    return WaitUntil([&] { return Text().find(text) != std::string::npos; }, timeout);
  }
  void Type(const std::string &keys) const { Tmux({"send-keys", "-t", "t", "-l", keys}); }
  void Enter() const { Tmux({"send-keys", "-t", "t", "Enter"}); }
  void Resize(int columns, int rows) const {
    Tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }
  // The pane's command has ended.
  bool Ended() const { return Tmux({"display-message", "-p", "-t", "t", "#{pane_dead}"}).out == "1\n"; }

 private:
  ChildResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_});
    return RunProgram(args, "", 0, 20s);
  }
  std::string socket_;
};

TEST(TtylinkdRloginClient, DebianRloginLogsInAndAnswersTheWindowSizeRequest) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestrl5", "tvtestr5-Pw1");
  DaemonRoot root(kTtylinkd, StandinBinDir());
  root.InstallAndStart();
  TmuxPane pane("/usr/bin/rlogin -p " + std::to_string(root.port()) + " -l " + account.name + " 127.0.0.1");
  ASSERT_TRUE(pane.WaitFor("Password: ")) << pane.Text();
  pane.Type(account.password);
  pane.Enter();
  ASSERT_TRUE(pane.WaitFor("ready")) << pane.Text();
  EXPECT_NE(pane.Text().find("uid=" + std::to_string(account.uid)), std::string::npos) << pane.Text();
  EXPECT_EQ(pane.Text().find(account.password), std::string::npos) << "password echoed";
  // The urgent window-size request reached the client: it answered with
  // the pane's size, 30 rows of 100 columns.
  EXPECT_TRUE(pane.WaitFor("ff ff 73 73 00 1e 00 64")) << pane.Text();
  pane.Type("q");
  EXPECT_TRUE(pane.WaitFor("bye")) << pane.Text();
  EXPECT_TRUE(WaitUntil([&] { return pane.Ended(); }, 20s)) << pane.Text();
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged out."));
}

// Debian's rlogin over IPv6 to the same listener.
TEST(TtylinkdRloginClient, DebianRloginOverIpv6) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestrl7", "tvtestr7-Pw1");
  DaemonRoot root(kTtylinkd, StandinBinDir());
  root.InstallAndStart();
  TmuxPane pane("/usr/bin/rlogin -p " + std::to_string(root.port()) + " -l " + account.name + " ::1", "c");
  ASSERT_TRUE(pane.WaitFor("Password: ")) << pane.Text();
  pane.Type(account.password);
  pane.Enter();
  ASSERT_TRUE(pane.WaitFor("ready")) << pane.Text();
  EXPECT_NE(pane.Text().find("uid=" + std::to_string(account.uid)), std::string::npos) << pane.Text();
  pane.Type("q");
  EXPECT_TRUE(pane.WaitFor("bye")) << pane.Text();
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged out."));
}

// With the translator and the layer's interpreter: a prompt whose terminal
// size follows the client's window, and exit ending the session.
TEST(TtylinkdRloginClient, DebianRloginWorksAtThePromptUntilExit) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestrl6", PasswordOf("tvtestrl6"));
  DaemonRoot root(kTtylinkd);
  root.InstallAndStart();
  TmuxPane pane("/usr/bin/rlogin -p " + std::to_string(root.port()) + " -l " + account.name + " 127.0.0.1", "b");
  ASSERT_TRUE(pane.WaitFor("Password: ")) << pane.Text();
  pane.Type(account.password);
  pane.Enter();
  ASSERT_TRUE(pane.WaitFor("Use advanced features")) << pane.Text();
  pane.Type("y");
  ASSERT_TRUE(pane.WaitFor("$\n")) << pane.Text();  // the prompt (the pane drops its blank)
  // The window size that the urgent request asked for reaches the console
  // (the request goes out after the answer; the shell may ask first).
  EXPECT_TRUE(WaitUntil([&] {
    pane.Type("stty size");
    pane.Enter();
    return pane.WaitFor("30 100", 1s);
  }, 20s)) << pane.Text();
  pane.Resize(90, 25);
  pane.Type("clear; stty size; echo resized");
  pane.Enter();
  EXPECT_TRUE(pane.WaitFor("25 90")) << pane.Text();
  pane.Type("exit");
  pane.Enter();
  EXPECT_TRUE(WaitUntil([&] { return pane.Ended(); }, 20s)) << pane.Text();
  EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged out."));
}

size_t SleepsOf(uid_t uid) {
  auto programs = ProgramsOf(uid);
  return static_cast<size_t>(std::count(programs.begin(), programs.end(), "sleep"));
}

// Whatever leaves the session ends with it, when the client drops the
// connection and when the user types exit; the logout is logged at once and
// the server is back to its threads and descriptors.
TEST(TtylinkdRloginClient, EveryProcessOfTheSessionEndsWithIt) {
  const bool drop_cases[] = {true, false};
  for (bool drop : drop_cases) {
    SCOPED_TRACE(drop ? "dropped" : "exit");
    std::string name = drop ? "tvtestrl7" : "tvtestrl8";
    testsupport::Account account = testsupport::EnsureTestAccount(name, PasswordOf(name));
    ASSERT_TRUE(WaitUntil([&] { return ProgramsOf(account.uid).empty(); })) << "the account is busy";
    DaemonRoot root(kTtylinkd);
    root.InstallAndStart();
    auto log_in = [&](const TmuxPane &pane) {
      if (!pane.WaitFor("Password: ")) return false;
      pane.Type(account.password);
      pane.Enter();
      if (!pane.WaitFor("Use advanced features")) return false;
      pane.Type("y");
      return pane.WaitFor("$\n");
    };
    std::string client = "/usr/bin/rlogin -p " + std::to_string(root.port()) + " -l " + account.name + " 127.0.0.1";
    {
      // A first session settles the server (the connections its layer keeps).
      TmuxPane warm(client, "w" + name);
      ASSERT_TRUE(log_in(warm)) << warm.Text();
      warm.Type("exit");
      warm.Enter();
      ASSERT_TRUE(WaitUntil([&] { return warm.Ended(); }, 20s)) << warm.Text();
      ASSERT_TRUE(WaitUntil([&] { return ProgramsOf(account.uid).empty(); }));
    }
    std::pair<size_t, size_t> before;
    ASSERT_TRUE(WaitUntil([&] {
      auto a = ThreadsAndDescriptors(root.DaemonPid());
      usleep(200 * 1000);
      before = ThreadsAndDescriptors(root.DaemonPid());
      return a == before;
    }));
    {
      TmuxPane pane(client, "s" + name);
      ASSERT_TRUE(log_in(pane)) << pane.Text();
      pane.Type("setsid sleep 1000 & setsid -f sleep 1001; (sleep 1003 &); nohup sleep 1002 >/dev/null 2>&1 &");
      pane.Enter();
      ASSERT_TRUE(WaitUntil([&] { return SleepsOf(account.uid) == 4; })) << pane.Text();
      auto end = std::chrono::steady_clock::now();
      if (drop) {
        pane.Kill();
      } else {
        pane.Type("exit");
        pane.Enter();
        EXPECT_TRUE(WaitUntil([&] { return pane.Ended(); }, 2s)) << pane.Text();
      }
      EXPECT_TRUE(WaitUntil([&] { return ProgramsOf(account.uid).empty(); }, 5s))
          << ProgramsOf(account.uid).size() << " processes of the account stayed";
      EXPECT_TRUE(root.WaitForEvent("User " + ComputerName() + "\\" + account.name + " logged out.", 5s));
      EXPECT_LT(std::chrono::steady_clock::now() - end, 6s);
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadsAndDescriptors(root.DaemonPid()) == before; }, 5s))
        << ThreadsAndDescriptors(root.DaemonPid()).first << " threads, "
        << ThreadsAndDescriptors(root.DaemonPid()).second << " descriptors; before " << before.first << ", "
        << before.second;
  }
}

}  // namespace
}  // namespace vtermdtest
