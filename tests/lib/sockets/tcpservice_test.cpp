// ZTcpService: each scenario runs in a child process of its own, because the
// accept loop never returns; the child's standard error carries the log.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZLOG.h"
#include "ZSOCKET.h"
#include "sockpeer.h"
#include "testsupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

class Service : public ZTcpService {
 public:
  Service(const char *name, std::function<void(ZSocket &)> handler, DWORD acceptPause = 500)
      : ZTcpService(name, acceptPause), handler_(std::move(handler)) {}
  void HandleConnection(ZSocket &connection) override { handler_(connection); }

 private:
  std::function<void(ZSocket &)> handler_;
};

// A root whose services database names the test service on a free port.
struct ServiceRoot {
  ServiceRoot() : port(FreePort()) { root.WriteServices("tvtestsvc " + std::to_string(port) + "/tcp\n"); }
  TestRoot root;
  int port;
};

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(TcpService, FailuresSetTheFlagWithTheirMessage) {
  ServiceRoot sr;
  ChildResult r = RunInChild([] {
    gLog->SetInteractive(true);
    auto none = [](ZSocket &) {};
    Service missing("tvtestnone", none);
    if (!missing.Failed()) return 1;
    Service first("tvtestsvc", none);
    if (first.Failed()) return 2;
    Service second("tvtestsvc", none);  // the port is taken by the first
    if (!second.Failed()) return 3;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "ERROR: Cannot find port number for service: tvtestnone; error code = 11004"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "ERROR: Could not create service: tvtestsvc; error code = 10048")) << r.err;
}

TEST(TcpService, ConnectionsArrivingAtOnceGetAThreadEachAtTheLoopsPace) {
  ServiceRoot sr;
  int port = sr.port;
  ChildResult r = RunInChild([port] {
    std::mutex lock;
    std::vector<Clock::time_point> starts;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    Service svc("tvtestsvc", [&](ZSocket &c) {
      {
        std::lock_guard<std::mutex> g(lock);
        starts.push_back(Clock::now());
        threads.insert(std::this_thread::get_id());
      }
      running++;
      // Every handler waits for the others: only threads of their own get here.
      WaitUntil([&] { return running.load() == 3; });
      char line[32];
      if (c.ReadLine(line, sizeof line, false)) c.SendLine((std::string("hello ") + line).c_str());
    });
    if (svc.Failed()) return 1;
    std::thread([&] { svc.Run(); }).detach();
    int clients[3];
    for (int i = 0; i < 3; ++i) clients[i] = sockpeer::Connect(port);
    for (int i = 0; i < 3; ++i)
      if (!sockpeer::Send(clients[i], std::to_string(i) + "\r")) return 2;
    for (int i = 0; i < 3; ++i) {
      bool ended;
      std::string reply = sockpeer::RecvToEnd(clients[i], &ended);
      if (reply != "hello " + std::to_string(i) + "\r\n" || !ended) {
        printf("client %d got \"%s\" ended=%d\n", i, reply.c_str(), ended);
        return 3;
      }
    }
    std::lock_guard<std::mutex> g(lock);
    if (threads.size() != 3) return 4;
    for (int i = 1; i < 3; ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]).count();
      printf("gap %lld ms\n", static_cast<long long>(gap));
      if (gap < 450 || gap > 1500) return 5;
    }
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// One listener for both families: an IPv6 client and an IPv4 one reach the
// same loop, and each handler names its client's address in its usual text
// (the IPv4 one dotted, not mapped); the error connection of rexec goes back
// to that address in its family.
TEST(TcpService, IPv6AndIPv4ClientsOnOneListenerWithTheirAddressTexts) {
  ServiceRoot sr;
  int port = sr.port;
  int backPort = FreePort();
  ChildResult r = RunInChild([port, backPort] {
    Service svc(
        "tvtestsvc",
        [backPort](ZSocket &c) {
          SOCKADDR_STORAGE peer;
          if (!c.PeerAddress(&peer)) return;
          char text[ZSOCKET_ADDRESS_TEXT];
          AddressText(&peer, text, sizeof text);
          ZSocket back(reinterpret_cast<struct sockaddr *>(&peer), htons(static_cast<USHORT>(backPort)));
          c.SendLine((std::string(text) + (back.Failed() ? " back:failed" : " back:ok")).c_str());
          if (!back.Failed()) back.SendText("b");
        },
        1);
    if (svc.Failed()) return 1;
    std::thread([&] { svc.Run(); }).detach();
    struct Case {
      int (*connect)(int);
      int (*listen)(int);
      const char *seen;
    } cases[] = {{sockpeer::Connect6, sockpeer::Listen6, "::1 back:ok\r\n"},
                 {sockpeer::Connect, sockpeer::Listen, "127.0.0.1 back:ok\r\n"}};
    for (const Case &c : cases) {
      int listener = c.listen(backPort);
      int client = c.connect(port);
      if (client < 0 || listener < 0) return 2;
      bool ended;
      std::string reply = sockpeer::RecvToEnd(client, &ended);
      int back = sockpeer::Accept(listener);
      std::string fromBack = back >= 0 ? sockpeer::Recv(back, 1) : "";
      printf("%s|%s\n", reply.c_str(), fromBack.c_str());
      if (reply != c.seen || fromBack != "b") return 3;
      sockpeer::Close(client);
      if (back >= 0) sockpeer::Close(back);
      sockpeer::Close(listener);
    }
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(TcpService, ABurstOfConnectionsWaitsInTheBacklogAndIsAllServed) {
  // 200 handshakes complete before the loop accepts any (a full backlog would
  // drop them silently); then each is served in turn, each with its own line.
  ServiceRoot sr;
  int port = sr.port;
  ChildResult r = RunInChild([port] {
    const int kClients = 200;
    Service svc(
        "tvtestsvc",
        [](ZSocket &c) {
          char line[32];
          if (!c.SendText("Account Name: ") || !c.ReadLine(line, sizeof line, false)) return;
          c.SendLine((std::string("hello ") + line).c_str());
        },
        1);
    if (svc.Failed()) return 1;
    std::vector<int> clients = sockpeer::ConnectAll(port, kClients, std::chrono::seconds(10));
    int connected = 0;
    for (int fd : clients) connected += fd >= 0;
    if (connected != kClients) {
      printf("%d of %d handshakes completed\n", connected, kClients);
      return 2;
    }
    std::thread([&] { svc.Run(); }).detach();
    for (int i = 0; i < kClients; ++i)
      if (!sockpeer::Send(clients[i], std::to_string(i) + "\r")) return 3;
    for (int i = 0; i < kClients; ++i) {
      bool ended;
      std::string reply = sockpeer::RecvToEnd(clients[i], &ended, std::chrono::seconds(30));
      if (reply != "Account Name: hello " + std::to_string(i) + "\r\n" || !ended) {
        printf("client %d got \"%s\" ended=%d\n", i, reply.c_str(), ended);
        return 4;
      }
      sockpeer::Close(clients[i]);
    }
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(TcpService, AcceptFailuresOfOneConnectionDoNotEndTheServer) {
  ServiceRoot sr;
  int port = sr.port;
  ChildResult r = RunInChild([port] {
    gLog->SetInteractive(true);
    std::atomic<bool> cStarted{false}, release{false};
    Service svc("tvtestsvc", [&](ZSocket &c) {
      char line[32];
      if (!c.ReadLine(line, sizeof line, false)) return;  // the reset one
      if (std::string(line) == "c") {
        cStarted = true;
        WaitUntil([&] { return release.load(); });
      }
      c.SendLine((std::string("ok:") + line).c_str());
    });
    if (svc.Failed()) return 1;
    std::thread([&] { svc.Run(); }).detach();
    // The sanitizers' checks need a descriptor the first time they meet a
    // type; let them meet the logger's before descriptors run out.
    gLog->Error("accept test: ");
    auto served = [](int fd, const char *name) {
      bool ended;
      std::string reply = sockpeer::RecvToEnd(fd, &ended);
      if (reply == std::string("ok:") + name + "\r\n" && ended) return true;
      printf("client %s got \"%s\" ended=%d\n", name, reply.c_str(), ended);
      return false;
    };

    // A client that resets its connection while the loop paces.
    int x = sockpeer::Connect(port);
    sockpeer::Send(x, "x\r");
    if (!served(x, "x")) return 2;
    int a = sockpeer::Connect(port);
    sockpeer::Reset(a);
    int c = sockpeer::Connect(port);
    sockpeer::Send(c, "c\r");
    if (!WaitUntil([&] { return cStarted.load(); })) return 3;

    // The loop sleeps after accepting c; no descriptor is free when it next
    // accepts, so d waits in the backlog while accept fails.
    int d = sockpeer::Connect(port);
    sockpeer::Send(d, "d\r");
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    int next = dup(0);
    close(next);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(next);
    setrlimit(RLIMIT_NOFILE, &low);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two paced attempts
    setrlimit(RLIMIT_NOFILE, &old);
    release = true;
    if (!served(c, "c")) return 4;
    if (!served(d, "d")) return 5;
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "ERROR: Failure while accepting connections: error code = 10024")) << r.err;
  EXPECT_FALSE(Contains(r.err, "FATAL")) << r.err;
}

TEST(TcpService, InjectedFailuresOfEachStep) {
  ServiceRoot sr;
  struct Case {
    const char *inject;
    const char *mode;
    int exitCode;
    const char *out;
    const char *log;
  } cases[] = {
      {"WSAStartup=10091", "construct", 0, "failed\n", "ERROR: Failed to initialize TCP: 10091"},
      {"socket=10024", "construct", 0, "failed\n",
       "ERROR: Could not establish socket for connection: error code = 10024"},
      {"listen=10055", "construct", 0, "failed\n", "ERROR: Unusual failure: listen failed: error code = 10055"},
      {"", "construct", 0, "ready\n", ""},
      // A failure of one pending connection: logged, and the loop goes on.
      {"accept=10054", "run", 0, "alive\n", "ERROR: Failure while accepting connections: error code = 10054"},
      // A broken listening socket ends the process.
      {"accept=10038", "run", 1, "", "FATAL ERROR: Failure while accepting connections: error code = 10038"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inject);
    setenv("NTLAYER_FAIL", c.inject, 1);
    ChildResult r = RunProgram({TestDir() + "/tcpservice_child", "tvtestsvc", c.mode});
    unsetenv("NTLAYER_FAIL");
    EXPECT_EQ(r.exit_code, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Contains(r.err, c.log)) << r.err;
    if (std::string(c.inject) == "accept=10054") {
      EXPECT_TRUE(Contains(r.err, std::string(c.log) + c.log)) << "one message per paced attempt: " << r.err;
      EXPECT_FALSE(Contains(r.err, "FATAL")) << r.err;
    }
  }
}

}  // namespace
