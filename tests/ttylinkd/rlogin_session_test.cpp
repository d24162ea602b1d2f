// rlogin sessions against ttylinkd installed on a private system root, with
// a scripted client, real test accounts, the real logon and the stand-in
// translator.
#include <thread>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::EnsureTestAccount;
using testsupport::WaitUntil;

// The four strings of the handshake: empty, client user, server user, terminal.
std::string Handshake(const std::string &client, const std::string &server, const std::string &terminal) {
  return std::string(1, '\0') + client + '\0' + server + '\0' + terminal + '\0';
}

bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class RloginSession : public ServerTest {
 protected:
  void Start(const std::string &name, const std::string &password = "") {
    StartServer(kTtylinkd, name, password.empty() ? PasswordOf(name) : password, StandinBinDir());
  }
};

// Refused terminal fields end the handshake before the password prompt.
TEST_F(RloginSession, BadTerminalFieldsAreRefusedBeforeThePassword) {
  Start("tvtestrl1");
  struct Case {
    std::string terminal, reply, logged;
    std::string client = "", server = "";  // the test's account when empty
  };
  const std::string longName(1024, 'n');
  const std::vector<Case> cases = {
      {"vt\"100/38400", "\x01Illegal character in terminal type.\r\n",
       "Illegal character in terminal type: vt\"100"},
      {"vt\\100/38400", "\x01Illegal character in terminal type.\r\n",
       "Illegal character in terminal type: vt\\100"},
      // The type passes first; then the speed is refused.
      {"vt100/96\"00", "\x01Illegal character in terminal speed.\r\n",
       "Illegal character in terminal speed: 96\"00"},
      {std::string(100, 't') + "/38400", "\x01Terminal type too long.\r\n",
       "Terminal type too long: 100 characters"},
      {"vt100/" + std::string(100, '9'), "\x01Terminal speed too long.\r\n",
       "Terminal speed too long: 100 characters"},
      // An over-long user name is refused too: its tail never becomes the next field.
      {"vt100/38400", "\x01Server user name too long.\r\n", "Server user name too long: more than 1023 characters",
       "", longName + account_.name},
      {"vt100/38400", "\x01" "Client user name too long.\r\n",
       "Client user name too long: more than 1023 characters", longName + account_.name},
  };
  int source = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.terminal);
    // Each from an address of its own: messages of one kind from one address
    // are logged once a minute.
    std::string from = "127.0.0." + std::to_string(source++);
    TcpClient client(root_->port(), from.c_str());
    client.Send(Handshake(c.client.empty() ? account_.name : c.client, c.server.empty() ? account_.name : c.server,
                          c.terminal));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.received(), c.reply);
    EXPECT_TRUE(root_->WaitForEvent(c.logged));
  }
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
}

// Which account logs in, and what reaches the translator's command line.
TEST_F(RloginSession, HandshakeNamesTheAccountAndTheTerminal) {
  Start("tvtestrl2");
  struct Case {
    std::string client, server, terminal, args;
  };
  const std::vector<Case> cases = {
      // An empty server user name stands for the client user name.
      {account_.name, "", "vt100", " rlogin vt100 38400"},
      {"someone", ComputerName() + "\\" + account_.name, "vt220/38400/7", " rlogin vt220 38400/7"},
      {"someone", account_.name, std::string(99, 'x') + "/" + std::string(99, '1'),
       " rlogin " + std::string(99, 'x') + " " + std::string(99, '1')},
  };
  std::vector<std::string> failures(cases.size());
  std::vector<std::thread> sessions;
  for (size_t i = 0; i < cases.size(); ++i) {
    sessions.emplace_back([&, i] {
      const Case &c = cases[i];
      TcpClient client(root_->port());
      client.Send(Handshake(c.client, c.server, c.terminal));
      if (!client.Expect("Password: ")) {
        failures[i] = "no prompt: " + client.received();
        return;
      }
      client.Send(password_ + "\r");
      StandinReport report;
      if (!client.Expect("ready\r\n") || !ParseStandinReport(client.received(), &report)) {
        failures[i] = "no command: " + client.received();
      } else if (report.uid != account_.uid) {
        failures[i] = "wrong account: " + std::to_string(report.uid);
      } else if (!EndsWith(report.args, c.args + vtermdtest::kDefaultSettingWords)) {
        failures[i] = "command line: " + report.args;
      }
      client.Send("q");
      if (!client.WaitClosed()) failures[i] += " (not closed)";
    });
  }
  for (auto &t : sessions) t.join();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failures[i], "") << cases[i].terminal;

  // Only the password decides: a name with another domain is kept as it is.
  TcpClient other(root_->port());
  other.Send(Handshake("x", "ELSEWHERE\\" + account_.name, "vt100"));
  ASSERT_TRUE(other.Expect("Password: "));
  other.Send(password_ + "\r");
  EXPECT_TRUE(other.Expect(kLoginFailedLine)) << other.received();
  EXPECT_TRUE(root_->WaitForEvent(
      "Login failed: unknown user name, password or privilege incorrect: ELSEWHERE\\" + account_.name));
}

TEST_F(RloginSession, PasswordIsReadWithoutEchoAndItsLengthCounts) {
  // A password of 99 characters, the most the prompt takes.
  Start("tvtestrl3", std::string(90, 'p') + "-r3Qz7Lm1");
  ASSERT_EQ(password_.size(), 99u);
  {
    TcpClient client(root_->port());
    client.Send(Handshake(account_.name, "", "xterm/9600"));
    ASSERT_TRUE(client.Expect("Password: "));
    // The handshake is accepted with the byte 0, right before the prompt.
    EXPECT_EQ(client.received(), std::string(1, '\0') + "Password: ");
    client.Send(password_ + "\r");
    ASSERT_TRUE(client.Expect(std::string("Password: \r\n") + kBannerSeen + "standin pid=")) << client.received();
    ASSERT_TRUE(client.Expect("ready\r\n"));
    EXPECT_EQ(client.received().find(password_.substr(0, 20)), std::string::npos) << "password echoed";
    client.Send("q");
    EXPECT_TRUE(client.WaitClosed());
  }
  struct Case {
    std::string what, typed;
  };
  const std::vector<Case> refused = {
      {"wrong", password_.substr(0, 98) + "X"},
      {"100 characters", password_ + "p"},  // read as the empty password
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    TcpClient client(root_->port());
    client.Send(Handshake(account_.name, "", "xterm/9600"));
    ASSERT_TRUE(client.Expect("Password: "));
    client.Send(c.typed + "\r");
    ASSERT_TRUE(client.Expect(kLoginFailedLine)) << client.received();
    auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(client.received().find(c.typed.substr(0, 20)), std::string::npos) << "password echoed";
    EXPECT_TRUE(client.WaitClosed());
    auto pause = std::chrono::steady_clock::now() - refusedAt;
    EXPECT_GE(pause, 1800ms);
    EXPECT_LT(pause, 5s);
  }
  EXPECT_TRUE(root_->WaitForEvent("Login failed: unknown user name, password or privilege incorrect: " +
                                  qualified_));
  EXPECT_EQ(root_->StarterServices(), std::vector<std::string>{});
}

TEST_F(RloginSession, UrgentBytesWindowSizeAndTypeAheadReachTheirEnds) {
  Start("tvtestrl4");
  TcpClient client(root_->port());
  client.Send(Handshake(account_.name, "", "vt100/38400"));
  ASSERT_TRUE(client.Expect("Password: "));
  // Typed ahead: keys behind the password line in the same segment, and a
  // window-size message (30 rows, 100 columns) before the prompt asks.
  const std::string window = std::string("\xff\xff\x73\x73\x00\x1e\x00\x64\x02\x80\x01\xe0", 12);
  client.Send(password_ + "\r\nab" + window + "c");  // the LF ends the line too

  // The translator's control bytes come as urgent data, each on its own.
  ASSERT_TRUE(client.ExpectUrgent(2)) << client.received();
  EXPECT_EQ(client.urgent(), "\x10\x80");
  ASSERT_TRUE(client.Expect("ready\r\n")) << client.received();
  EXPECT_EQ(client.received().find('\x10'), std::string::npos);
  EXPECT_EQ(client.received().find('\x80'), std::string::npos);
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged on."));

  // The answer to the window-size request, and what is typed later, pass unchanged.
  const std::string later = std::string("\xff\xff\x73\x73\x00\x28\x00\x78\x00\x00\x00\x00", 12) + "d";
  client.Send(later);
  std::string expected = "ab" + window + "c" + later;
  ASSERT_TRUE(WaitUntil([&] {
    client.Expect("bye", 50ms);
    return EchoedBytes(client.received()).size() >= expected.size();
  })) << client.received();
  EXPECT_EQ(EchoedBytes(client.received()), expected);

  client.Send("q");
  EXPECT_TRUE(client.Expect("bye\r\n"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(root_->WaitForEvent("User " + qualified_ + " logged out."));
}

}  // namespace
}  // namespace vtermdtest
