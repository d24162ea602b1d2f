// The limits before login, on real loopback connections (127.0.0.1 and
// 127.0.0.2 are two sources): admission per source and in total with the
// refusal line, the login time limit, the protocol-error cap with its
// summary and the coalescing of repeats, and the back-off of failed logins.
// Each case runs in a child whose logger writes to the console, which the
// test reads.
#include <gtest/gtest.h>

#include <chrono>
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

using namespace std::chrono_literals;
using testsupport::RunInChild;

// A listener of the layer on loopback and the connections accepted on it.
class Loopback {
 public:
  Loopback() {
    WSADATA data;
    WSAStartup(0x0101, &data);
    port_ = testsupport::FreePort();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<USHORT>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 16);
  }
  ~Loopback() {
    closesocket(listener_);
    for (int fd : clients_) sockpeer::Close(fd);
  }
  // A connection from the source address (127.0.0.x); the client's end is
  // kept until the object goes.
  std::unique_ptr<ZSocket> Accept(const char *from = "127.0.0.1", int *client = nullptr) {
    int fd = sockpeer::ConnectFrom(port_, from);
    clients_.push_back(fd);
    if (client) *client = fd;
    SOCKET s = accept(listener_, nullptr, nullptr);
    return std::make_unique<ZSocket>(s);
  }

 private:
  SOCKET listener_;
  int port_;
  std::vector<int> clients_;
};

LoginLimits Limits() {
  LoginLimits l = DefaultLoginLimits();
  l.maxPending = 3;
  l.maxPendingPerSource = 2;
  l.maxProtocolErrors = 3;
  l.failuresBeforeDelay = 2;
  l.maxFailureDelay = 2;
  return l;
}

// Runs body in a child that logs to the console; what it logged.
std::string Logged(const std::function<void()> &body) {
  auto r = RunInChild([&] {
    gLog->SetInteractive(true);
    SetLoginLimits(Limits());
    body();
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out + r.err;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConnectionGuard, AdmitsUpToTheLimitsAndRefusesTheRestAtOnce) {
  std::string log = Logged([] {
    Loopback lo;
    int client[3];
    auto a1 = lo.Accept("127.0.0.1", &client[0]);
    auto a2 = lo.Accept("127.0.0.1", &client[1]);
    int refusedClient = -1;
    auto a3 = lo.Accept("127.0.0.1", &refusedClient);
    auto b1 = lo.Accept("127.0.0.2", &client[2]);
    int totalClient = -1;
    auto b2 = lo.Accept("127.0.0.2", &totalClient);
    ConnectionGuard g1(*a1);
    ConnectionGuard g2(*a2);
    {
      ConnectionGuard g3(*a3);  // the third from one source
      if (!g1.Admitted() || !g2.Admitted() || g3.Admitted()) abort();
    }
    ConnectionGuard h1(*b1);
    // They have all spoken: none gives up its place to a newcomer.
    for (int fd : client) sockpeer::Send(fd, "x");
    if (!testsupport::WaitUntil([&] { return a1->HasReceived() && a2->HasReceived() && b1->HasReceived(); }))
      abort();
    {
      ConnectionGuard h2(*b2);  // the fourth in all
      if (!h1.Admitted() || h2.Admitted()) abort();
    }
    std::string line = "Too many connections are waiting for login; try again later.\r\n";
    if (sockpeer::Recv(refusedClient, line.size()) != line) abort();
    if (sockpeer::Recv(totalClient, line.size()) != line) abort();
    // A login that ends its conversation frees its place.
    EndLoginConversation();  // the thread's guard: h1
    auto b3 = lo.Accept("127.0.0.2");
    {
      ConnectionGuard h3(*b3);
      if (!h3.Admitted()) abort();
    }
    // A second refusal of the same source within the minute is not logged.
    auto a5 = lo.Accept("127.0.0.1");
    { ConnectionGuard g5(*a5); if (g5.Admitted()) abort(); }
  });
  EXPECT_EQ(Count(log, "Connection from 127.0.0.1 refused: too many of its connections are waiting for login"), 1u)
      << log;
  EXPECT_EQ(Count(log, "Connection from 127.0.0.2 refused: too many connections are waiting for login"), 1u) << log;
  EXPECT_EQ(Count(log, "refused"), 2u) << log;
}

TEST(ConnectionGuard, SessionsOfOneSourceStartHalfASecondApartAndNoOtherSourceWaits) {
  Logged([] {
    Loopback lo;
    auto a1 = lo.Accept("127.0.0.1");
    auto a2 = lo.Accept("127.0.0.1");
    auto b1 = lo.Accept("127.0.0.2");
    auto a3 = lo.Accept("127.0.0.1");
    auto since = [t0 = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - t0; };
    ConnectionGuard g1(*a1);
    if (since() > 200ms) abort();
    {
      ConnectionGuard g2(*a2);
      if (!g2.Admitted() || since() < 450ms || since() > 800ms) abort();
    }
    ConnectionGuard h1(*b1);  // another source: at once
    if (!h1.Admitted() || since() > 800ms) abort();
    // The second one has gone: the next starts half a second after the first.
    ConnectionGuard g3(*a3);
    if (!g3.Admitted() || since() > 800ms) abort();
  });
}

TEST(ConnectionGuard, AFullTableEndsTheOldestConnectionThatHasSentNothing) {
  std::string log = Logged([] {
    Loopback lo;  // three places in all, two per source
    int silentOld = -1, talking = -1, silentNew = -1, late = -1;
    auto a = lo.Accept("127.0.0.1", &silentOld);
    auto b = lo.Accept("127.0.0.2", &talking);
    auto c = lo.Accept("127.0.0.3", &silentNew);
    ConnectionGuard ga(*a);
    ConnectionGuard gb(*b);
    ConnectionGuard gc(*c);
    sockpeer::Send(talking, "\xff\xfc\x01");
    if (!testsupport::WaitUntil([&] { return b->HasReceived(); })) abort();
    auto d = lo.Accept("127.0.0.4", &late);
    {
      ConnectionGuard gd(*d);  // the oldest silent one makes room
      if (!gd.Admitted()) abort();
      bool ended = false;
      if (!sockpeer::RecvToEnd(silentOld, &ended, 5s).empty() || !ended) abort();
      BYTE byte;
      if (a->ReadByte(&byte)) abort();
      sockpeer::Send(late, "x");
      if (!testsupport::WaitUntil([&] { return d->HasReceived(); })) abort();
      auto e = lo.Accept("127.0.0.5");
      ConnectionGuard ge(*e);  // then the next silent one
      if (!ge.Admitted()) abort();
      if (!sockpeer::RecvToEnd(silentNew, &ended, 5s).empty() || !ended) abort();
      // e is silent too, but it is the only one: the next newcomer takes its place.
      auto f = lo.Accept("127.0.0.6");
      {
        ConnectionGuard gf(*f);
        if (!gf.Admitted()) abort();
      }
    }
    // With every place held by a connection that has spoken, a newcomer is refused.
    int client = -1;
    auto h = lo.Accept("127.0.0.7", &client);
    ConnectionGuard gh(*h);
    sockpeer::Send(client, "y");
    auto i = lo.Accept("127.0.0.8", &client);
    ConnectionGuard gi(*i);
    sockpeer::Send(client, "z");
    if (!testsupport::WaitUntil([&] { return h->HasReceived() && i->HasReceived(); })) abort();
    auto j = lo.Accept("127.0.0.9");
    ConnectionGuard gj(*j);
    if (!gh.Admitted() || !gi.Admitted() || gj.Admitted()) abort();
  });
  EXPECT_EQ(Count(log, "Connection from 127.0.0.1 closed: it had sent nothing while too many connections were "
                       "waiting for login"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "Connection from 127.0.0.3 closed: it had sent nothing"), 1u) << log;
  EXPECT_EQ(Count(log, "Connection from 127.0.0.9 refused: too many connections are waiting for login"), 1u) << log;
}

TEST(ConnectionGuard, TheLoginConversationEndsAfterItsTimeLimit) {
  std::string log = Logged([] {
    LoginLimits l = Limits();
    l.loginTimeout = 1;
    SetLoginLimits(l);
    Loopback lo;
    auto slow = lo.Accept();
    auto quick = lo.Accept();
    auto t0 = std::chrono::steady_clock::now();
    BYTE b;
    std::chrono::steady_clock::duration took;
    {
      ConnectionGuard g(*slow);
      if (slow->ReadByte(&b)) abort();  // the client sends nothing: ended by the limit
      took = std::chrono::steady_clock::now() - t0;
      if (took < 900ms || took > 5s) abort();
    }
    // A connection that has logged in has no limit.
    {
      ConnectionGuard q(*quick);
      EndLoginConversation();
      Sleep(2500);
    }
    // With none waiting the watcher sleeps; the next one wakes it.
    auto later = lo.Accept();
    t0 = std::chrono::steady_clock::now();
    ConnectionGuard h(*later);
    if (later->ReadByte(&b)) abort();
    took = std::chrono::steady_clock::now() - t0;
    if (took < 900ms || took > 5s) abort();
  });
  // The second end is the same text of the same source within the minute: coalesced.
  EXPECT_EQ(Count(log, "Login time limit of 1 seconds reached: connection from 127.0.0.1 closed"), 1u) << log;
}

TEST(ConnectionGuard, ProtocolErrorsAreCappedCoalescedByKindAndSummed) {
  std::string log = Logged([] {
    Loopback lo;
    for (int connection = 0; connection < 2; ++connection) {
      auto c = lo.Accept();
      ConnectionGuard g(*c);
      // Errors of one format are one event a minute per source, whatever
      // their arguments; the limit counts them all.
      if (!ReportProtocolError("Badly formed suboption recieved: %x", 24 + connection)) abort();
      if (!ReportProtocolError("Badly formed suboption recieved: %x", 26)) abort();
      if (!ReportProtocolWarning("Terminal Type too long: %s", "x")) abort();
      if (ReportProtocolError("Badly formed suboption recieved: %x", 31)) abort();  // the fourth: closed
      if (ReportProtocolError("Badly formed suboption recieved: %x", 31)) abort();
      BYTE b;
      if (c->ReadByte(&b)) abort();
    }
    // Another source is logged on its own.
    auto other = lo.Accept("127.0.0.2");
    ConnectionGuard h(*other);
    ReportProtocolError("Badly formed suboption recieved: %x", 27);
  });
  EXPECT_EQ(Count(log, "Badly formed suboption recieved: 18"), 1u) << log;
  EXPECT_EQ(Count(log, "Badly formed suboption recieved: 1b"), 1u) << log;
  EXPECT_EQ(Count(log, "Badly formed suboption recieved"), 2u) << log;
  EXPECT_EQ(Count(log, "WARNING: Terminal Type too long: x"), 1u) << log;
  EXPECT_EQ(Count(log, "Connection from 127.0.0.1 closed after 5 protocol errors; 2 of them were not logged"), 1u)
      << log;
  EXPECT_EQ(Count(log, "closed after"), 1u) << log;
}

TEST(ConnectionGuard, FailedLoginsOfASourceOrAnAccountAreAnsweredLaterAndLater) {
  std::string log = Logged([] {
    Loopback lo;
    auto timed = [&](const char *from, const char *account) {
      auto c = lo.Accept(from);
      ConnectionGuard g(*c);
      auto t0 = std::chrono::steady_clock::now();
      DelayFailedLogin(account);
      return std::chrono::steady_clock::now() - t0;
    };
    // Two failures pass at once, then one second, two, and the ceiling of two.
    if (timed("127.0.0.1", "alice") > 500ms || timed("127.0.0.1", "bob") > 500ms) abort();
    auto third = timed("127.0.0.1", "carol");
    if (third < 900ms || third > 1800ms) abort();
    auto fourth = timed("127.0.0.1", "dave");
    if (fourth < 1900ms || fourth > 3s) abort();
    if (timed("127.0.0.1", "erin") > 3s) abort();
    // Another source is not slowed, unless it fails on an account that failed as often.
    if (timed("127.0.0.2", "frank") > 500ms) abort();
    if (timed("127.0.0.2", "gina") > 500ms) abort();
    timed("127.0.0.3", "alice");
    if (timed("127.0.0.4", "alice") < 900ms) abort();  // alice's third failure
  });
  EXPECT_EQ(Count(log, "Repeated failed logins from 127.0.0.1: 3 within 15 minutes"), 1u) << log;
  EXPECT_EQ(Count(log, "Repeated failed logins from 127.0.0.2"), 0u) << log;
}

}  // namespace
