// vtermd behind Debian's stunnel4 as a TLS front that sends the PROXY
// header (protocol = proxy): a TLS client logs in and reaches the session
// command, the limits before login count the client's own address (not the
// front's) and their events name it, and the servers refuse a header from
// an address that is not a trusted front, and a trusted front's connection
// without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::BackgroundProgram;
using testsupport::RunProgram;
using testsupport::WaitUntil;

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A plain client from the IPv4 address from: sends bytes, and gives what
// came back until the server closed (or the time ran out).
std::string Exchange(const char *from, int port, const std::string &bytes, bool *closed) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, to{};
  local.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  *closed = false;
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      received.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return received;
}

std::string ExpectText(int code, const std::string &text) {
  return "expect timeout { exit " + std::to_string(code) + " } eof { exit " + std::to_string(code) + " } \"" +
         text + "\"\n";
}

class TlsFront : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *need : {"/usr/bin/stunnel4", "/usr/bin/openssl", "/usr/bin/socat", "/usr/bin/expect"})
      if (!Exists(need)) GTEST_SKIP() << "not installed: " << need << " (scripts/install-directory-packages)";
    account_ = testsupport::EnsureTestAccount("tvtesttls", PasswordOf("tvtesttls"));
    root_ = std::make_unique<VtermdRoot>(StandinBinDir());
    root_->SetSetting("MaxPendingPerSource", 1);
    root_->SetStrings("TrustedProxies", {"127.0.0.1"});
    root_->InstallAndStart();

    dir_ = root_->path() + "/tls";
    std::filesystem::create_directories(dir_);
    testsupport::ChildResult cert = RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem", "-days", "1", "-subj", "/CN=localhost"});
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    port6_ = testsupport::FreePort();
    port4_ = testsupport::FreePort();
    std::string backend = "127.0.0.1:" + std::to_string(root_->port());
    std::ofstream(dir_ + "/stunnel.conf")
        << "foreground = yes\npid =\n"
        << "cert = " << dir_ << "/cert.pem\nkey = " << dir_ << "/key.pem\n"
        << "[telnets6]\naccept = ::1:" << port6_ << "\nconnect = " << backend << "\nprotocol = proxy\n"
        << "[telnets4]\naccept = 127.0.0.1:" << port4_ << "\nconnect = " << backend << "\nprotocol = proxy\n";
    stunnel_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/stunnel4", dir_ + "/stunnel.conf"}, dir_ + "/stunnel.log");
    ASSERT_TRUE(WaitUntil([&] { return stunnel_->Log().find("Configuration successful") != std::string::npos; },
                          std::chrono::seconds(15)))
        << stunnel_->Log();
  }

  // socat as a TLS client, its terminal raw so that the bytes go as typed.
  std::string Spawn(const std::string &target, const std::string &options = "") const {
    return "spawn /usr/bin/socat {-,raw,echo=0} {OPENSSL:" + target + ",verify=0" + options + "}\n";
  }

  testsupport::Account account_;
  std::unique_ptr<VtermdRoot> root_;
  std::unique_ptr<BackgroundProgram> stunnel_;
  std::string dir_;
  int port6_ = 0, port4_ = 0;
};

TEST_F(TlsFront, ClientsThroughStunnelAreTheirOwnSources) {
  std::string over6 = Spawn("[::1]:" + std::to_string(port6_), ",pf=ip6");
  std::string from2 = Spawn("127.0.0.1:" + std::to_string(port4_), ",bind=127.0.0.2");
  std::string script =
      "set timeout 20\n" + over6 + ExpectText(2, "Account Name: ") + "send \"" + account_.name + "\\r\"\n" +
      ExpectText(3, "Password: ") + "send \"" + account_.password + "\\r\"\n" +
      ExpectText(4, "uid=" + std::to_string(account_.uid)) + ExpectText(5, "ready") + "send \"q\"\n" +
      ExpectText(6, "bye") + "expect timeout { exit 7 } eof\n"
      // One client from ::1 waits at the prompt; another from 127.0.0.2,
      // through the same front, is a source of its own and is let in; a
      // second one from ::1 is refused.
      + over6 + ExpectText(8, "Account Name: ") + from2 + ExpectText(9, "Account Name: ") + over6 +
      ExpectText(10, "Too many connections are waiting for login") + "send_user \"all steps done\\n\"\nexit 0\n";
  testsupport::ChildResult r = RunProgram({"/usr/bin/expect", "-c", script}, "", 0, std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << stunnel_->Log() << root_->Events();
  EXPECT_NE(r.out.find("all steps done"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(root_->WaitForEvent("User " + ComputerName() + "\\" + account_.name + " logged off."));
  EXPECT_TRUE(root_->WaitForEvent("Connection from ::1 refused: too many of its connections are waiting for login"))
      << root_->Events();
  EXPECT_EQ(root_->Events().find("Connection from 127.0.0.1 refused"), std::string::npos) << root_->Events();
}

TEST_F(TlsFront, HeadersOnlyFromTrustedFrontsAndAlwaysFromThem) {
  // From an address that is no trusted front: ended before the login
  // conversation reads it (it never asks for a password).
  bool closed = false;
  std::string got = Exchange("127.0.0.2", root_->port(), "PROXY TCP4 192.0.2.9 127.0.0.1 4000 23\r\n", &closed);
  EXPECT_TRUE(closed) << got;
  EXPECT_EQ(got.find("Password"), std::string::npos) << got;
  EXPECT_TRUE(root_->WaitForEvent(
      "Connection from 127.0.0.2 closed: a PROXY header from an address that is not a trusted proxy"))
      << root_->Events();
  // From the trusted front's address without a header, and with a broken one.
  got = Exchange("127.0.0.1", root_->port(), "tvtesttls\r\n", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");  // not even the negotiation
  EXPECT_TRUE(root_->WaitForEvent("Connection from 127.0.0.1 closed: no PROXY header from a trusted proxy"))
      << root_->Events();
  got = Exchange("127.0.0.1", root_->port(), "PROXY TCP4 192.0.2.9\r\n", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(root_->WaitForEvent("Connection from 127.0.0.1 closed: malformed PROXY header from a trusted proxy"))
      << root_->Events();
  std::string events = root_->Events();
  EXPECT_EQ(events.find("192.0.2.9"), std::string::npos) << events;
}

}  // namespace
}  // namespace vtermdtest
