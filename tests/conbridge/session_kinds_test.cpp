// The four kinds of session (telnet in advanced and in line mode, rlogin,
// rexec) end to end, with real clients, the real translator and the layer's
// interpreter: what the account's programs start with, and how a session ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tmux_pane.h"
#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::WaitUntil;

enum class Client { TelnetAdvanced, TelnetLine, Rlogin, Rexec };

struct Kind {
  const char *name;
  Client client;
  const DaemonKind *daemon;
  const char *account;
};

const Kind kKinds[] = {
    {"TelnetAdvanced", Client::TelnetAdvanced, &kVtermd, "tvtestsk1"},
    {"TelnetLine", Client::TelnetLine, &kVtermd, "tvtestsk2"},
    {"Rlogin", Client::Rlogin, &kTtylinkd, "tvtestsk3"},
    {"Rexec", Client::Rexec, &kJobrund, "tvtestsk4"},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// A session at the account's prompt through Debian's telnet or rlogin.
class PromptSession {
 public:
  PromptSession(const Kind &kind, const DaemonRoot &root, const Account &account) {
    const std::string port = std::to_string(root.port());
    if (kind.client == Client::Rlogin) {
      // As root, for rlogin's reserved port.
      pane_ = std::make_unique<TmuxPane>("env TERM=xterm /usr/bin/rlogin -p " + port + " -l " + account.name +
                                         " 127.0.0.1");
    } else {
      const char *terminal = kind.client == Client::TelnetLine ? "dumb" : "xterm";
      pane_ = std::make_unique<TmuxPane>(std::string("env TERM=") + terminal + " telnet 127.0.0.1 " + port);
      if (!pane_->WaitFor("Account Name: ")) return;
      pane_->Type(account.name);
    }
    if (!pane_->WaitFor("Password: ")) return;
    pane_->Type(account.password);
    if (!pane_->WaitFor("(y/n)")) return;
    // Advanced mode but for the dumb terminal, whose default is line mode.
    if (kind.client == Client::TelnetLine)
      pane_->Type("", {"Enter"});
    else
      pane_->Type("y", {});
    ready_ = pane_->WaitFor("$");
  }
  bool ready() const { return ready_; }
  const TmuxPane &pane() const { return *pane_; }

 private:
  std::unique_ptr<TmuxPane> pane_;
  bool ready_ = false;
};

std::string RexecRequest(const Account &account, const std::string &command) {
  return std::string("0") + '\0' + account.name + '\0' + account.password + '\0' + command + '\0';
}

class SessionKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    account_ = testsupport::EnsureTestAccount(GetParam().account, PasswordOf(GetParam().account));
    root_ = std::make_unique<DaemonRoot>(*GetParam().daemon);  // the real translator and interpreter
    root_->InstallAndStart();
  }
  Account account_;
  std::unique_ptr<DaemonRoot> root_;
};

// The account's shell and what it starts get the signals of a login: no
// disposition of the layer's (its ignored SIGPIPE) and no blocked signal,
// so a pipe's writer ends by SIGPIPE (128 + 13) when its reader goes.
TEST_P(SessionKinds, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
  const std::string probe =
      "grep -E 'SigIgn|SigBlk' /proc/self/status | tr -d '\\t' | tr '\\n' ' '; echo; "
      "bash -c 'yes | head -1; echo pipe=${PIPESTATUS[0]}'";
  const std::string signals = "SigBlk:0000000000000000 SigIgn:0000000000000000";
  if (GetParam().client == Client::Rexec) {
    TcpClient client(root_->port());
    client.Send(RexecRequest(account_, probe));
    EXPECT_TRUE(client.WaitClosed(30s)) << client.received();
    EXPECT_NE(client.Find(signals), std::string::npos) << client.received();
    EXPECT_NE(client.Find("pipe=141\n"), std::string::npos) << client.received();
    return;
  }
  PromptSession session(GetParam(), *root_, account_);
  ASSERT_TRUE(session.ready()) << session.pane().Text();
  session.pane().Type(probe);
  EXPECT_TRUE(session.pane().WaitFor(signals)) << session.pane().Text();
  EXPECT_TRUE(session.pane().WaitFor("pipe=141")) << session.pane().Text();
  session.pane().Type("exit");
  EXPECT_TRUE(WaitUntil([&] { return session.pane().Ended(); })) << session.pane().Text();
}

int ThreadCount(pid_t pid) { return static_cast<int>(ThreadsAndDescriptors(pid).first); }

bool SetKeepDetached(DWORD keep) {
  HKEY key;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", &key) !=
      ERROR_SUCCESS)
    return false;
  LONG set = RegSetValueExA(key, "KeepDetachedProcesses", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&keep),
                            sizeof keep);
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

// A process that left the session on purpose and is kept (the setting) holds
// none of the session's pipes: exit closes the connection at once, and the
// server holds no more descriptors or threads than before the session.
using PromptSessionKinds = SessionKinds;

TEST_P(PromptSessionKinds, ExitClosesTheConnectionAtOnceThoughAnEscapedProcessLivesOn) {
  ASSERT_TRUE(SetKeepDetached(1));
  const pid_t server = root_->DaemonPid();
  ASSERT_NE(server, 0);
  const int descriptors = SessionDescriptorCount(server), threads = ThreadCount(server);

  pid_t escaped = 0;
  {
    PromptSession session(GetParam(), *root_, account_);
    ASSERT_TRUE(session.ready()) << session.pane().Text();
    session.pane().Type("setsid sleep 30 &");
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto &[pid, args] : AccountProcesses(account_.uid))
        if (args == "sleep 30") escaped = pid;
      return escaped != 0;
    })) << session.pane().Text();
    session.pane().Type("exit");
    auto typed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return session.pane().Ended(); }, 10s)) << session.pane().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 2s) << "the connection closed late";
    EXPECT_EQ(kill(escaped, 0), 0) << "the kept process was ended";
  }
  EXPECT_TRUE(WaitUntil([&] { return SessionDescriptorCount(server) <= descriptors; }, 5s))
      << SessionDescriptorCount(server) << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(server) <= threads; }, 5s))
      << ThreadCount(server) << " threads, " << threads << " before";
  const char *logged = GetParam().client == Client::Rlogin ? " logged out." : " logged off.";
  EXPECT_TRUE(root_->WaitForEvent("User " + ComputerName() + "\\" + account_.name + logged, 2s));
  if (escaped != 0) kill(escaped, SIGKILL);
}

// A program that took the shell's place on the console and ignores the
// hang-up ends when the client goes, whether the session keeps detached
// processes or not: what is attached to a console ends with it.
TEST_P(PromptSessionKinds, WhatIsAttachedToTheConsoleEndsWhenTheClientGoes) {
  for (DWORD keep : {0u, 1u}) {
    SCOPED_TRACE(keep ? "detached processes kept" : "nothing kept");
    ASSERT_TRUE(SetKeepDetached(keep));
    pid_t attached = 0;
    {
      PromptSession session(GetParam(), *root_, account_);
      ASSERT_TRUE(session.ready()) << session.pane().Text();
      session.pane().Type("exec nohup sleep 1004 >/dev/null 2>&1");
      ASSERT_TRUE(WaitUntil([&] {
        for (const auto &[pid, args] : AccountProcesses(account_.uid))
          if (args == "sleep 1004") attached = pid;
        return attached != 0;
      })) << session.pane().Text();
      session.pane().Kill();
    }
    EXPECT_TRUE(WaitUntil([&] { return kill(attached, 0) != 0; }, 10s)) << "the attached program lives on";
    if (kill(attached, 0) == 0) kill(attached, SIGKILL);
  }
}

std::string KindName(const ::testing::TestParamInfo<Kind> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AllKinds, SessionKinds, ::testing::ValuesIn(kKinds), KindName);
// A prompt session of each server (telnet, rlogin).
INSTANTIATE_TEST_SUITE_P(EachServer, PromptSessionKinds, ::testing::Values(kKinds[0], kKinds[2]), KindName);

}  // namespace
}  // namespace vtermdtest
