// Floods before login on each of the three servers: one address's burst of
// reset or silent connections, and silent connections from eight addresses
// that fill every place, cost a client from another address no more than
// the server's own pause before its prompt; one address's sessions still
// start half a second apart.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sockpeer.h"
#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using Clock = std::chrono::steady_clock;

// A server and what a client sends first and waits for: the account prompt,
// or what stands for it.
struct Probe {
  const char *name;
  DaemonKind kind;
  std::string hello;
  std::string prompt;
  // The i-th connection of a flood of protocol errors, each of its own text,
  // and the kinds of message it may log, each once a minute.
  std::function<std::string(int)> floodRequest;
  std::vector<std::string> floodKinds;
};

std::string Strings(const std::vector<std::string> &strings) {
  std::string bytes;
  for (const std::string &s : strings) bytes += s + '\0';
  return bytes;
}

// Twelve badly formed suboptions, of options no other connection uses: two
// beyond the limit of ten.
std::string BadSuboptions(int connection) {
  std::string bytes;
  for (int j = 0; j < 12; ++j)
    bytes += std::string("\xff\xfa") + static_cast<char>(40 + connection * 12 + j) + "a\xff" + "b";
  return bytes;
}

// Each a handshake refused for another reason or another text.
std::string BadHandshake(int connection) {
  switch (connection % 3) {
    case 0: return Strings({"", "tvfloodc", "tvfloodc", std::string(100 + connection, 't') + "/38400"});
    case 1: return Strings({"", "tvfloodc", "tvfloodc", "vt\"" + std::to_string(connection) + "/38400"});
    default: return Strings({"", "tvfloodc", std::string(1024 + connection, 'n'), "vt100/38400"});
  }
}

const std::vector<Probe> kProbes = {
    // It answers the negotiation: it will not send a terminal type or a window size.
    {"vtermd", kVtermd, "\xff\xfc\x18\xff\xfc\x1f", "Account Name: ", BadSuboptions,
     {"Badly formed suboption recieved: ", " protocol errors; "}},
    {"ttylinkd", kTtylinkd, Strings({"", "tvfloodc", "tvfloodc", "vt100/38400"}), "Password: ", BadHandshake,
     {"Terminal type too long: ", "Illegal character in terminal type: ", "Server user name too long: "}},
    // A request refused before any logon: its reply comes as soon as the session starts.
    {"jobrund", kJobrund, Strings({"0", std::string(1024, 'u'), "x", "true"}), "Error reading user name.",
     [](int connection) { return Strings({"0", std::string(1024 + connection, 'u'), "x", "true"}); },
     {}},
};

void PrintTo(const Probe &p, std::ostream *out) { *out << p.name; }

// Whether the server has ended the connection (what it sent before is dropped).
bool Ended(int fd) {
  char buffer[512];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

class Flood : public ::testing::TestWithParam<Probe> {
 protected:
  void SetUp() override {
    root_ = std::make_unique<DaemonRoot>(GetParam().kind);
    // The defaults, which the fixture raises for the other tests.
    root_->SetSetting("MaxPendingLogins", 64);
    root_->SetSetting("MaxPendingPerSource", 8);
    root_->InstallAndStart();
    pid_ = root_->DaemonPid();
    ASSERT_NE(pid_, 0);
    WaitQuiet();  // the start's probe of the port
  }

  // A client from the address that sends its first bytes; how long it waited
  // for its prompt (the limit when it never came).
  Clock::duration TimeToPrompt(const char *from, std::chrono::milliseconds limit = 2500ms) {
    auto t0 = Clock::now();
    TcpClient client(root_->port(), from);
    client.Send(GetParam().hello);
    bool prompted = client.Expect(GetParam().prompt, limit);
    EXPECT_TRUE(prompted) << from << " got \"" << client.received() << "\"";
    return prompted ? Clock::now() - t0 : Clock::duration(limit);
  }

  int Accepted() { return root_->HeldConnections(); }
  // Waits until the server holds no connection.
  void WaitQuiet() {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Accepted() == 0; }, 20s)) << Accepted() << " connections";
  }

  std::unique_ptr<DaemonRoot> root_;
  pid_t pid_ = 0;
};

TEST_P(Flood, OneAddressesBurstCostsAnotherAddressNothing) {
  const Probe &p = GetParam();
  {
    // The sessions of one address start half a second apart.
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<TcpClient>(root_->port(), "127.0.0.3"));
      clients.back()->Send(p.hello);
    }
    // Each read on a thread of its own, so that arrival times are true.
    std::vector<std::thread> readers;
    std::vector<char> prompted(clients.size(), 0);
    for (size_t i = 0; i < clients.size(); ++i)
      readers.emplace_back([&, i] { prompted[i] = clients[i]->Expect(p.prompt, 10s); });
    for (auto &r : readers) r.join();
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(prompted[i]) << clients[i]->received();
    // In whatever order they were taken.
    std::vector<Clock::time_point> starts;
    for (auto &c : clients) starts.push_back(c->ArrivalOf(0));
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 450ms) << "session " << i;
  }
  WaitQuiet();

  // 300 connections reset at once.
  std::vector<int> burst = sockpeer::ConnectAll(root_->port(), 300, 10s);
  for (int fd : burst) {
    ASSERT_GE(fd, 0);
    sockpeer::Reset(fd);
  }
  EXPECT_LT(TimeToPrompt("127.0.0.2"), 2500ms) << "after 300 reset connections";
  WaitQuiet();

  // 300 connections held silent.
  burst = sockpeer::ConnectAll(root_->port(), 300, 10s);
  for (int fd : burst) ASSERT_GE(fd, 0);
  EXPECT_LT(TimeToPrompt("127.0.0.2"), 2500ms) << "while 300 connections are held silent";
  EXPECT_TRUE(root_->WaitForEvent("Connection from 127.0.0.1 refused: too many of its connections"));
  for (int fd : burst) sockpeer::Reset(fd);
}

TEST_P(Flood, SilentConnectionsFromEightAddressesMakeRoomForAClientThatSpeaks) {
  // Eight addresses, eight connections each: every place of the default 64.
  std::vector<int> silent;
  for (int source = 2; source <= 9; ++source) {
    std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 8; ++i) {
      silent.push_back(sockpeer::ConnectFrom(root_->port(), from.c_str()));
      ASSERT_GE(silent.back(), 0);
    }
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Accepted() == 64; })) << Accepted() << " connections";
  EXPECT_LT(TimeToPrompt("127.0.0.10"), 2500ms);
  // One silent connection made room (which one depends on the order in which
  // the server's threads took them); the others stay.
  EXPECT_TRUE(root_->WaitForEvent("closed: it had sent nothing while too many connections were waiting for login"));
  int ended = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (int &fd : silent)
      if (fd >= 0 && Ended(fd)) {
        sockpeer::Close(fd);
        fd = -1;
        ++ended;
      }
    return ended > 0;
  }));
  EXPECT_EQ(ended, 1);
  for (int fd : silent)
    if (fd >= 0) sockpeer::Reset(fd);
}

// Lines of text that hold what.
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(Flood, DistinctProtocolErrorsOfOneAddressAreAFewEvents) {
  const Probe &p = GetParam();
  const std::string source = std::string(p.kind.displayName) + ":";
  size_t before = Count(root_->Events(), source);
  // 12 connections, at most eight at a time (every place of one address),
  // each with errors of texts of its own.
  for (int first = 0; first < 12; first += 8) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = first; i < 12 && i < first + 8; ++i) {
      clients.push_back(std::make_unique<TcpClient>(root_->port()));
      clients.back()->Send(p.floodRequest(i));
    }
    for (auto &c : clients) EXPECT_TRUE(c->WaitClosed(20s)) << c->received();
  }
  for (const std::string &kind : p.floodKinds) EXPECT_TRUE(root_->WaitForEvent(kind)) << kind;
  std::string events = root_->Events();
  for (const std::string &kind : p.floodKinds) EXPECT_EQ(Count(events, kind), 1u) << kind << "\n" << events;
  EXPECT_LE(Count(events, source) - before, 4u) << events;
}

INSTANTIATE_TEST_SUITE_P(EachServer, Flood, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<Probe> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vtermdtest
