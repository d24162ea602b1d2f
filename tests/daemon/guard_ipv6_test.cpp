// The limits before login for IPv6 clients, in a network namespace of the
// test's own whose loopback carries addresses of two /64 networks: one /64
// counts as one source, for admission and for the back-off, and an IPv4
// client of the dual-stack listener is named by its IPv4 address.
#include <gtest/gtest.h>

#include <sched.h>

#include <memory>
#include <string>
#include <vector>

#include "ConnectionGuard.h"
#include "ZLOG.h"
#include "ZSOCKET.h"
#include "sockpeer.h"
#include "testsupport.h"

ZLog *gLog = new ZLog("Tarvik Guard Test");

namespace {

using testsupport::RunInChild;
using testsupport::RunProgram;

// Two hosts of one /64 and one of another, on the namespace's loopback.
const char *const kAddresses[] = {"fd00:1:2:3::a", "fd00:1:2:3::b", "fd00:1:2:3::c", "fd00:1:2:4::d"};

// A dual-stack listener of the layer, as ZTcpService makes it.
class DualStack {
 public:
  DualStack() {
    WSADATA data;
    WSAStartup(0x0202, &data);
    port_ = testsupport::FreePort();
    listener_ = socket(AF_INET6, SOCK_STREAM, 0);
    DWORD off = 0;
    setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&off), sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<USHORT>(port_));
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 16);
  }
  ~DualStack() {
    closesocket(listener_);
    for (int fd : clients_) sockpeer::Close(fd);
  }
  // A connection from an IPv6 address, or from 127.0.0.1 when from is null.
  std::unique_ptr<ZSocket> Accept(const char *from) {
    int fd = from ? sockpeer::Connect6From(port_, from, "::1") : sockpeer::Connect(port_);
    if (fd < 0) abort();
    clients_.push_back(fd);
    return std::make_unique<ZSocket>(accept(listener_, nullptr, nullptr));
  }

 private:
  SOCKET listener_;
  int port_;
  std::vector<int> clients_;
};

// Runs body in a child within a new network namespace with the addresses;
// what it logged, or a skip reason in *skip.
std::string Logged(const std::function<void()> &body, std::string *skip) {
  auto r = RunInChild([&] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    if (RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code != 0) return 78;
    for (const char *a : kAddresses)
      if (RunProgram({"/usr/sbin/ip", "-6", "addr", "add", std::string(a) + "/64", "dev", "lo", "nodad"})
              .exit_code != 0)
        return 78;
    gLog->SetInteractive(true);
    LoginLimits l = DefaultLoginLimits();
    l.maxPendingPerSource = 2;
    l.failuresBeforeDelay = 2;
    l.maxFailureDelay = 1;
    SetLoginLimits(l);
    body();
    return 0;
  });
  if (r.exit_code == 77 || r.exit_code == 78) *skip = "no network namespace with IPv6 addresses of its own";
  else EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r.out + r.err;
}

TEST(ConnectionGuardIPv6, OneSlash64IsOneSource) {
  std::string skip;
  std::string log = Logged(
      [] {
        DualStack lo;
        auto a = lo.Accept(kAddresses[0]);
        auto b = lo.Accept(kAddresses[1]);
        auto c = lo.Accept(kAddresses[2]);
        auto d = lo.Accept(kAddresses[3]);
        ConnectionGuard ga(*a), gb(*b);
        {
          ConnectionGuard gc(*c);  // a third host of the same /64
          if (!ga.Admitted() || !gb.Admitted() || gc.Admitted()) abort();
        }
        ConnectionGuard gd(*d);
        if (!gd.Admitted()) abort();
        // IPv4 clients of the same listener are a source of their own each.
        auto v1 = lo.Accept(nullptr), v2 = lo.Accept(nullptr), v3 = lo.Accept(nullptr);
        ConnectionGuard g1(*v1), g2(*v2);
        ConnectionGuard g3(*v3);
        if (!g1.Admitted() || !g2.Admitted() || g3.Admitted()) abort();
      },
      &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_NE(log.find("Connection from fd00:1:2:3::c refused: too many of its connections are waiting for login"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection from 127.0.0.1 refused: too many of its connections"), std::string::npos) << log;
  EXPECT_EQ(log.find("::ffff:"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused: too many connections"), std::string::npos) << log;
}

TEST(ConnectionGuardIPv6, FailedLoginsOfA64AddUpAndItsEventsNameIt) {
  std::string skip;
  std::string log = Logged(
      [] {
        DualStack lo;
        // Each failure on the connection's own thread, as in a session.
        const char *accounts[] = {"tvtest6a", "tvtest6b", "tvtest6c"};
        for (int i = 0; i < 3; ++i) {
          auto s = lo.Accept(kAddresses[i]);
          ConnectionGuard g(*s);
          DelayFailedLogin(accounts[i]);
        }
        auto other = lo.Accept(kAddresses[3]);
        {
          ConnectionGuard g(*other);
          DelayFailedLogin("tvtest6d");
        }
      },
      &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_NE(log.find("Repeated failed logins from fd00:1:2:3::/64: 3 within 15 minutes"), std::string::npos) << log;
  EXPECT_EQ(log.find("Repeated failed logins from fd00:1:2:4"), std::string::npos) << log;
}

}  // namespace
