// The system process against bad clients on its socket: garbage, truncated
// and oversized frames, malformed fields, silent and vanishing clients, and a
// forged key id. It must answer or close, and go on serving everyone else.
// The raw socket calls clash with the layer's Windows Sockets names: only the registry part.
#include "ntlayer/registry.h"

#include "sysproc.h"
#include "sysproc/wire.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RunInChild;
using testsupport::SystemProcess;
using testsupport::TestRoot;
namespace wire = ntl::wire;

namespace {

int Connect(const std::string &root) {
  std::string path = root + "/run/ntsysd.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Frame(uint32_t len, uint32_t code, const std::string &payload) {
  wire::Writer w;
  w.u32(len).u32(code);
  return w.take() + payload;
}

// What the system process does with a connection after bytes were sent: the
// code of its reply, or -1 when it closed the connection without one.
int Outcome(int fd) {
  uint32_t code = 0;
  std::string payload;
  auto r = wire::recv_frame(fd, code, payload, 15000);
  if (r == wire::IoResult::Ok) return static_cast<int>(code);
  return -1;
}

bool Closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 15000) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

// A registry round trip of a well-behaved client, timed.
bool Serves(std::chrono::milliseconds limit = 3s) {
  auto t0 = std::chrono::steady_clock::now();
  HKEY k;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Probe", &k) != ERROR_SUCCESS) return false;
  DWORD v = 1;
  bool ok = RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok && std::chrono::steady_clock::now() - t0 < limit;
}

class ProtocolTest : public ::testing::Test {
 protected:
  TestRoot root_;
  SystemProcess sp_;
};

TEST_F(ProtocolTest, BadFramesGetAnErrorOrAClosedConnection) {
  wire::Writer shortstr;
  shortstr.u64(wire::kHiveLocalMachine).u32(1000);  // a string said to be 1000 bytes, with none
  wire::Writer trailing;
  trailing.u64(wire::kHiveLocalMachine).str("Software").u32(0).u32(99);  // one field too many
  wire::Writer zero;
  zero.u64(wire::kHiveLocalMachine).str(std::string("Soft\0ware", 9)).u32(1);  // a zero inside a name
  struct Case {
    const char *what;
    std::string bytes;
    int expect;  // reply code, or -1 for a closed connection
  } cases[] = {
      {"oversized length", Frame(wire::kMaxPayload + 1, wire::kRegOpen, ""), ERROR_INVALID_PARAMETER},
      {"huge length", Frame(0xFFFFFFFFu, wire::kRegOpen, ""), ERROR_INVALID_PARAMETER},
      {"unknown operation", Frame(0, 9999, ""), ERROR_INVALID_FUNCTION},
      {"short string field", Frame(static_cast<uint32_t>(shortstr.data().size()), wire::kRegOpen, shortstr.data()),
       ERROR_INVALID_PARAMETER},
      {"trailing bytes", Frame(static_cast<uint32_t>(trailing.data().size()), wire::kRegOpen, trailing.data()),
       ERROR_INVALID_PARAMETER},
      {"zero in a name", Frame(static_cast<uint32_t>(zero.data().size()), wire::kRegOpen, zero.data()),
       ERROR_INVALID_PARAMETER},
      {"empty registry request", Frame(0, wire::kRegSetValue, ""), ERROR_INVALID_PARAMETER},
      {"empty manager request", Frame(0, wire::kScCreate, ""), ERROR_INVALID_PARAMETER},
      {"garbage", std::string("\x13\x37\xde\xad\xbe\xef garbage garbage"), ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    int fd = Connect(root_.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(Outcome(fd), c.expect) << c.what;
    close(fd);
    EXPECT_TRUE(Serves()) << "after " << c.what;
  }
}

TEST_F(ProtocolTest, SilentSlowAndVanishingClientsHoldNobodyUp) {
  std::vector<int> held;
  // Connects and sends nothing.
  held.push_back(Connect(root_.path()));
  // Sends half a header and stalls.
  int half = Connect(root_.path());
  send(half, "\x10\x00", 2, MSG_NOSIGNAL);
  held.push_back(half);
  // Announces 100 bytes, sends 10 and stalls.
  int partial = Connect(root_.path());
  std::string f = Frame(100, wire::kRegOpen, std::string(10, 'x'));
  send(partial, f.data(), f.size(), MSG_NOSIGNAL);
  held.push_back(partial);
  for (int fd : held) ASSERT_GE(fd, 0);

  // Others are served at once while those wait.
  EXPECT_TRUE(Serves(2s));
  std::vector<std::thread> others;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&] {
      if (Serves(5s)) ++ok;
    });
  for (auto &t : others) t.join();
  EXPECT_EQ(ok.load(), 8);

  // A stalled frame is given up after the frame time-out.
  EXPECT_TRUE(Closed(partial));
  EXPECT_TRUE(Closed(half));

  // Clients that vanish mid-request.
  for (int i = 0; i < 20; ++i) {
    int fd = Connect(root_.path());
    std::string g = Frame(64, wire::kRegSetValue, std::string(static_cast<size_t>(i), 'y'));
    send(fd, g.data(), g.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_TRUE(Serves());
  for (int fd : held) close(fd);
  EXPECT_TRUE(Serves());
}

TEST_F(ProtocolTest, OneAccountCannotTakeEveryConnection) {
  auto a1 = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  std::string root = root_.path();
  auto r = RunInChild([root] {
    // Hold connections until the system process closes new ones at once.
    std::vector<int> held;
    int refused_at = -1;
    std::string ping = Frame(0, wire::kPing, "");
    for (int i = 0; i < 300 && refused_at < 0; ++i) {
      int fd = Connect(root);
      if (fd < 0 || send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != 8 || Outcome(fd) != 0) refused_at = i;
      held.push_back(fd);
    }
    for (int fd : held) close(fd);
    // Once it lets go, it is served again.
    int fd = -1;
    bool again = testsupport::WaitUntil([&] {
      if (fd >= 0) close(fd);
      fd = Connect(root);
      return fd >= 0 && send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == 8 && Outcome(fd) == 0;
    });
    printf("%d %d", refused_at, again ? 1 : 0);
    return 0;
  }, a1.uid);
  EXPECT_EQ(r.out, "128 1");
  EXPECT_TRUE(Serves());
}

TEST_F(ProtocolTest, AccountsTogetherLeaveRootItsReserve) {
  // Four accounts hold 120 connections each: 480 of the 512, all that the
  // accounts may have together. Each child only makes system calls.
  std::vector<testsupport::Account> accts;
  for (const char *n : {"tvtestr1", "tvtestr2", "tvtestr3", "tvtestr4"})
    accts.push_back(testsupport::EnsureTestAccount(n, std::string("Pass-") + n));
  std::string path = root_.path() + "/run/ntsysd.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  std::string ping = Frame(0, wire::kPing, "");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> kids;
  for (const auto &acct : accts) {
    pid_t pid = fork();
    if (pid == 0) {
      close(release[1]);
      if (setresgid(acct.gid, acct.gid, acct.gid) != 0 || setresuid(acct.uid, acct.uid, acct.uid) != 0) _exit(1);
      char held = 0;
      for (int i = 0; i < 120; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        char reply[8];
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != 8 || recv(fd, reply, 8, MSG_WAITALL) != 8)
          break;
        ++held;
      }
      (void)!write(ready[1], &held, 1);
      char c;
      (void)!read(release[0], &c, 1);  // until the parent lets go
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(release[0]);
  close(ready[1]);
  int total = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    total += held;
  }
  EXPECT_EQ(total, 480);
  // One more of any account is refused; root is served.
  auto more = RunInChild([root = root_.path(), ping] {
    int fd = Connect(root);
    bool served = fd >= 0 && send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == 8 && Outcome(fd) == 0;
    return served ? 1 : 0;
  }, accts[0].uid);
  EXPECT_EQ(more.exit_code, 0);
  EXPECT_TRUE(Serves());
  close(release[1]);
  close(ready[0]);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
}

TEST_F(ProtocolTest, AKeyIdOfAnotherAccountsHiveIsRefused) {
  auto a1 = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  auto a2 = testsupport::EnsureTestAccount("tvtestr2", "Tvtestr2-pass");
  std::string root = root_.path();
  // tvtestr1 makes a key in its own hive and reports the id the system process gave it.
  auto made = RunInChild([root] {
    int fd = Connect(root);
    wire::Writer w;
    w.u64(wire::kHiveCurrentUser).str("Software\\Private").u32(1);
    wire::send_frame(fd, wire::kRegOpen, w.data());
    uint32_t code;
    std::string reply;
    wire::recv_frame(fd, code, reply, 5000);
    wire::Reader r(reply);
    printf("%u %llu", code, static_cast<unsigned long long>(r.u64()));
    return 0;
  }, a1.uid);
  unsigned code = 99;
  unsigned long long id = 0;
  ASSERT_EQ(sscanf(made.out.c_str(), "%u %llu", &code, &id), 2) << made.out;
  ASSERT_EQ(code, 0u);
  // tvtestr2 uses that id.
  auto forged = RunInChild([root, id] {
    int fd = Connect(root);
    wire::Writer w;
    w.u64(id).str("secret").u32(REG_SZ).str("x");
    wire::send_frame(fd, wire::kRegSetValue, w.data());
    uint32_t c;
    std::string reply;
    wire::recv_frame(fd, c, reply, 5000);
    printf("%u", c);
    return 0;
  }, a2.uid);
  EXPECT_EQ(forged.out, "5");
}

}  // namespace
