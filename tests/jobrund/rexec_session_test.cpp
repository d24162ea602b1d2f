// rexec requests against jobrund installed on a private system root, with a
// scripted client, the project's rexec client, real test accounts and the
// real logon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sockpeer.h"
#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::ChildResult;
using testsupport::EnsureTestAccount;

std::string Request(const std::string &port, const std::string &user, const std::string &password,
                    const std::string &command) {
  return port + '\0' + user + '\0' + password + '\0' + command + '\0';
}

class RexecSession : public ServerTest {
 protected:
  // Commands run through the layer's interpreter, which every test root has.
  void Start(const std::string &name) { StartServer(kJobrund, name, PasswordOf(name)); }

  // The request sent on a fresh connection; what arrives until it closes.
  std::string Exchange(const std::string &request, const std::string &input = "") {
    TcpClient client(root_->port());
    client.Send(request + input);
    if (!input.empty()) client.ShutdownSend();
    EXPECT_TRUE(client.WaitClosed(30s)) << client.received();
    return client.received();
  }

  // The server's threads and descriptors once a first command has settled it
  // (the connections its layer keeps) and nothing of the account runs.
  std::pair<size_t, size_t> SettledCounts() {
    EXPECT_EQ(Exchange(Request("0", account_.name, password_, "echo warm")), std::string(1, '\0') + "warm\n");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ProgramsOf(account_.uid).empty(); }));
    // (A connection's thread stays a second after the close.)
    std::pair<size_t, size_t> before;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto a = ThreadsAndDescriptors(root_->DaemonPid());
      usleep(1200 * 1000);
      before = ThreadsAndDescriptors(root_->DaemonPid());
      return a == before;
    }));
    return before;
  }

  // Within 5 s nothing of the account is left and the server is back to before.
  void ExpectAllEnded(const std::pair<size_t, size_t> &before) {
    auto end = std::chrono::steady_clock::now();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ProgramsOf(account_.uid).empty(); }, 5s))
        << ProgramsOf(account_.uid).size() << " processes of the account stayed";
    EXPECT_LT(std::chrono::steady_clock::now() - end, 6s);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ThreadsAndDescriptors(root_->DaemonPid()) == before; }, 5s))
        << ThreadsAndDescriptors(root_->DaemonPid()).first << " threads, "
        << ThreadsAndDescriptors(root_->DaemonPid()).second << " descriptors; before " << before.first << ", "
        << before.second;
  }
};

// Processes that leave the command's process group or session (setsid,
// setsid -f, a double fork, nohup).
const char kEscapes[] =
    "setsid sleep 1000 & setsid -f sleep 1001; (sleep 1003 &); nohup sleep 1002 >/dev/null 2>&1 & echo started";

// Where standard error goes, by the error port the client names.
TEST_F(RexecSession, ErrorPortStringsChooseWhereStandardErrorGoes) {
  Start("tvtestrx1");
  const std::string command = "echo out; sleep 0.2; echo err 1>&2";
  for (const std::string port : {"0", "", "none"}) {
    SCOPED_TRACE("port string \"" + port + "\"");
    EXPECT_EQ(Exchange(Request(port, account_.name, password_, command)), std::string(1, '\0') + "out\nerr\n");
  }
  // A leading blank, and the low 16 bits of a larger number: port 1023.
  for (const std::string port : {" 1023", "66559"}) {
    SCOPED_TRACE("port string \"" + port + "\"");
    // Another test run on this machine may hold the port for a moment.
    int listener = -1;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (listener = sockpeer::Listen(1023)) >= 0; }, 60s));
    TcpClient client(root_->port());
    client.Send(Request(port, account_.name, password_, command));
    int error = sockpeer::Accept(listener);
    ASSERT_GE(error, 0) << "no error connection to port 1023";
    bool ended = false;
    EXPECT_EQ(sockpeer::RecvToEnd(error, &ended, 30s), "err\n");
    EXPECT_TRUE(client.WaitClosed(30s));
    EXPECT_EQ(client.received(), std::string(1, '\0') + "out\n");
    sockpeer::Close(error);
    sockpeer::Close(listener);
  }
}

TEST_F(RexecSession, RefusedRequestsGetOneReplyAndTheCloseASecondLater) {
  Start("tvtestrx2");
  const std::string loginFailed = std::string("\x01") + kLoginFailedLine;
  struct Case {
    std::string what, request, reply;
    bool heldBack = true;  // the command is sent only after a pause
  };
  const int unused = testsupport::FreePort();
  const std::vector<Case> cases = {
      {"no listener on the error port", Request(std::to_string(unused), account_.name, password_, "echo x"),
       "\x01" "Error connecting to stderr port.\r\n"},
      {"a user name of 1024 characters", Request("0", std::string(1024, 'u'), password_, "echo x"),
       "\x01" "Error reading user name.\r\n", false},
      {"a wrong password", Request("0", account_.name, password_ + "-wrong", "echo x"), loginFailed},
      {"an unknown account", Request("0", "tvtestrxnobody", "whatever", "echo x"), loginFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TcpClient client(root_->port());
    if (c.heldBack) {
      // Nothing is replied before the whole request is in.
      client.Send(c.request.substr(0, c.request.size() - 7));
      EXPECT_FALSE(client.Expect("\r\n", 500ms)) << client.received();
      client.Send(c.request.substr(c.request.size() - 7));
    } else {
      client.Send(c.request);
    }
    ASSERT_TRUE(client.Expect("\r\n")) << client.received();
    auto replied = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.WaitClosed());
    auto pause = std::chrono::steady_clock::now() - replied;
    EXPECT_EQ(client.received(), c.reply);
    EXPECT_GE(pause, 800ms);
    EXPECT_LT(pause, 4s);
  }
  EXPECT_TRUE(root_->WaitForEvent("Login failed: unknown user name, password or privilege incorrect: " +
                                  qualified_));
  EXPECT_TRUE(root_->WaitForEvent(
      "Login failed: unknown user name, password or privilege incorrect: .\\tvtestrxnobody"));
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
}

TEST_F(RexecSession, CommandOutputStatusInputAndTheEnd) {
  Start("tvtestrx3");
  // All of a long output, behind exactly one byte 0, and then the end of
  // the connection although the client never closes its side.
  std::string numbers;
  for (int i = 1; i <= 20000; ++i) numbers += std::to_string(i) + "\n";
  {
    TcpClient client(root_->port());
    client.Send(Request("0", account_.name, password_, "seq 1 20000"));
    ASSERT_TRUE(client.WaitClosed(30s)) << "the connection outlived the command";
    EXPECT_EQ(client.received(), std::string(1, '\0') + numbers);
  }
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " executed a command"));
  // The command's exit status, seen through the interpreter.
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "false; echo $?")), std::string(1, '\0') + "1\n");
  // Standard input sent right behind the command, then the rest.
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "tr a-z A-Z"), "typed ahead\nand more\n"),
            std::string(1, '\0') + "TYPED AHEAD\nAND MORE\n");

  // With an error connection all of the output arrives before the end.
  int errorPort = testsupport::FreePort();
  int listener = sockpeer::Listen(errorPort);
  ASSERT_GE(listener, 0);
  TcpClient client(root_->port());
  client.Send(Request(std::to_string(errorPort), account_.name, password_, "seq 1 20000; echo done 1>&2"));
  int error = sockpeer::Accept(listener);
  ASSERT_GE(error, 0);
  bool ended = false;
  EXPECT_EQ(sockpeer::RecvToEnd(error, &ended, 30s), "done\n");
  EXPECT_TRUE(client.WaitClosed(30s));
  EXPECT_EQ(client.received(), std::string(1, '\0') + numbers);
  sockpeer::Close(error);
  sockpeer::Close(listener);
}

TEST_F(RexecSession, StartupScriptRunsBeforeTheCommand) {
  Start("tvtestrx4");
  // The account is this test's alone and the script stays: runs of the
  // suite side by side write the same one, whole (renamed into place).
  std::string script = account_.home + "/remote.cmd";
  std::string part = script + "." + std::to_string(getpid());
  std::ofstream(part) << "echo from the script\n";
  chmod(part.c_str(), 0644);
  std::filesystem::rename(part, script);
  std::string got = Exchange(Request("0", account_.name, password_, "echo then the command"));
  EXPECT_EQ(got, std::string(1, '\0') + "from the script\nthen the command\n");
}

// A command as long as the request allows runs whole; a longer one is refused.
TEST_F(RexecSession, LongCommandsRunWholeOrAreRefused) {
  Start("tvtestrx6");
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "echo HEAD; : " + std::string(1500, 'x') + "; echo TAIL")),
            std::string(1, '\0') + "HEAD\nTAIL\n");
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "echo " + std::string(1500, 'y') + "Z")),
            std::string(1, '\0') + std::string(1500, 'y') + "Z\n");
  // 4094 characters, the most the request holds.
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "echo " + std::string(4088, 'w') + "Z")),
            std::string(1, '\0') + std::string(4088, 'w') + "Z\n");
  EXPECT_EQ(Exchange(Request("0", account_.name, password_, "echo " + std::string(4089, 'w') + "Z")),
            "\x01" "Error reading command.\r\n");
}

// Whether a socket of this machine is trying to connect (SYN-SENT) to the port on loopback.
bool Connecting(int port) {
  char remote[32];
  snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") return true;
  }
  return false;
}

// An error port that never answers: a listener whose backlog is full drops
// every further handshake. The connect back gives up within the login's time.
TEST(RexecErrorPort, AConnectThatNeverAnswersEndsWithinTheLoginTime) {
  DaemonRoot root(kJobrund);
  root.SetSetting("LoginTimeout", 3);
  root.InstallAndStart();
  int port = testsupport::FreePort();
  int listener = sockpeer::Listen(port, 0);
  ASSERT_GE(listener, 0);
  // One handshake fills it; the second one stays unanswered.
  std::vector<int> fill = sockpeer::ConnectAll(port, 2, 1s);
  ASSERT_GE(fill[0], 0);
  ASSERT_LT(fill[1], 0) << "the backlog took a second connection";

  TcpClient client(root.port());
  auto t0 = std::chrono::steady_clock::now();
  client.Send(Request(std::to_string(port), "tvtestnobody", "x", "true"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Connecting(port); }, 5s));
  EXPECT_TRUE(client.WaitClosed(10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Connecting(port); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  close(fill[0]);
  close(listener);
}

// The project's client, as a user runs it (the password on the first line
// of its standard input, the rest being the command's input).
TEST_F(RexecSession, TheRexecClientRunsACommand) {
  Start("tvtestrx5");
  const std::string rexec = testsupport::BinDir() + "/rexec";
  const std::string port = std::to_string(root_->port());
  const std::string command = "echo out; echo err 1>&2; cat";
  ChildResult apart = testsupport::RunProgram(
      {rexec, "-p", port, "-l", account_.name, "-P", "0", "127.0.0.1", command}, password_ + "\nin\n");
  EXPECT_EQ(apart.exit_code, 0) << apart.err;
  EXPECT_EQ(apart.out, "out\nin\n");
  EXPECT_EQ(apart.err, "err\n");

  ChildResult together = testsupport::RunProgram(
      {rexec, "-1", "-p", port, "-l", account_.name, "-P", "0", "127.0.0.1", "echo out; echo err 1>&2"},
      password_ + "\n");
  EXPECT_EQ(together.exit_code, 0) << together.err;
  EXPECT_EQ(together.out, "out\nerr\n");

  // Over IPv6: the error connection goes back to the client's IPv6 address.
  ChildResult six = testsupport::RunProgram({rexec, "-p", port, "-l", account_.name, "-P", "0", "::1", command},
                                            password_ + "\nin6\n");
  EXPECT_EQ(six.exit_code, 0) << six.err;
  EXPECT_EQ(six.out, "out\nin6\n");
  EXPECT_EQ(six.err, "err\n");

  ChildResult refused = testsupport::RunProgram(
      {rexec, "-p", port, "-l", account_.name, "-P", "0", "127.0.0.1", "echo out"}, "wrong\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, kLoginFailedLine);
}

// Whatever the command leaves behind (setsid, setsid -f, a double fork,
// nohup) ends with it: the connection closes at once and nothing of the
// account is left; the server is back to its threads and descriptors.
TEST_F(RexecSession, EveryProcessOfTheCommandEndsWithIt) {
  Start("tvtestrx6");
  const std::pair<size_t, size_t> before = SettledCounts();
  TcpClient client(root_->port());
  client.Send(Request("0", account_.name, password_, kEscapes));
  EXPECT_TRUE(client.Expect("started"));
  EXPECT_TRUE(client.WaitClosed(2s)) << "the connection outlived the command";
  ExpectAllEnded(before);
}

// A client that goes away ends the command and everything it started: one
// that resets its connection while the command is silent, and one that first
// ends the command's input (which the command outlives) and then resets
// while the command writes, which the server's sends see (the command
// ignores SIGPIPE, so the end of its output pipe would not end it).
TEST_F(RexecSession, AClientThatGoesAwayEndsTheCommandAndAllItStarted) {
  Start("tvtestrx7");
  const std::pair<size_t, size_t> before = SettledCounts();
  struct Case {
    const char *name;
    const char *rest;  // what the command does after its escapes
    bool halfClose;
  };
  for (const Case &c : {Case{"silent", "sleep 30", false},
                        Case{"writing", "trap '' PIPE; i=0; while :; do i=$((i+1)); echo tick$i.; sleep 0.2; done", true}}) {
    SCOPED_TRACE(c.name);
    {
      TcpClient client(root_->port());
      client.Send(Request("0", account_.name, password_, std::string(kEscapes) + "; " + c.rest));
      ASSERT_TRUE(client.Expect("started"));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return ProgramsOf(account_.uid).size() >= 5; }))
          << ProgramsOf(account_.uid).size() << " processes of the account";
      if (c.halfClose) {
        ASSERT_TRUE(client.Expect("tick1."));
        client.ShutdownSend();
        // Ticks well after the input's end: the command outlived it.
        EXPECT_TRUE(client.Expect("tick8.", 5s)) << "the end of the input ended the command";
      }
      client.Reset();
    }
    ExpectAllEnded(before);
  }
}

}  // namespace
}  // namespace vtermdtest
