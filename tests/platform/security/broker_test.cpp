// The process broker across real accounts: this test process (root) is the
// target; broker_client, run under test accounts, opens it and takes handles
// out of it. Also a squatter on a broker name, and hostile requests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rawsock.h"
#include "secutil.h"
#include "testsupport.h"
#include "win32child.h"

namespace {

using namespace sectest;
using testsupport::Account;

// The static local makes the account on the first call only; later calls hand back the same
// object, so tests may call this as often as they like.
const Account &First() {
  static Account a = testsupport::EnsureTestAccount("tvtestsec1", "Sec-pass-1");
  return a;
}
const Account &Second() {
  static Account a = testsupport::EnsureTestAccount("tvtestsec2", "Sec-pass-2");
  return a;
}

// The 0x prefix matters: the client parses the text with strtoul and base 0, which would read bare
// hex digits as decimal or octal.
std::string Hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// Returns what the client printed, with its error output appended only when there is some. Tests
// compare the whole string, so a usage message or a missing code shows up in the failure text. The
// exit code is not part of the result.
std::string Client(const std::vector<std::string> &args, uid_t uid) {
  std::vector<std::string> argv = {testsupport::TestDir() + "/broker_client"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProgram(argv, "", uid, std::chrono::seconds(30));
  return r.out + (r.err.empty() ? "" : " stderr: " + r.err);
}

// The target is this test process, so the answer depends on the DACL that the running test last
// wrote. The client prints the Win32 error: open=0 is success, open=5 is ERROR_ACCESS_DENIED.
std::string Open(uid_t uid, DWORD access = PROCESS_DUP_HANDLE) {
  return Client({"open", std::to_string(getpid()), Hex(access)}, uid);
}

class Broker : public ::testing::Test {
 protected:
  // The DACL belongs to the whole process and outlives a test, so it is saved here before a test
  // body changes it and written back in TearDown.
  void SetUp() override {
    Bytes sd = ReadProcessSecurity();
    ASSERT_FALSE(sd.empty());
    BOOL present, defaulted;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
    original_ = Entries(dacl);
    // The tests build on exactly two default entries. Entries left over from another test would be
    // caught here.
    ASSERT_EQ(original_.size(), 2u);
    first_ = SidOf(First().name);
    second_ = SidOf(Second().name);
    // SidOf returns an empty vector for an unknown account, and an entry built on that would name
    // nobody.
    ASSERT_FALSE(first_.empty());
    ASSERT_FALSE(second_.empty());
  }
  void TearDown() override { WriteProcessDacl(&original_); }

  // The default entries followed by `more`.
  bool WithEntries(const std::vector<Entry> &more) {
    // The default entries stay in front. As the list is checked in order, a denial in `more` is
    // reached only after them.
    std::vector<Entry> all = original_;
    all.insert(all.end(), more.begin(), more.end());
    return WriteProcessDacl(&all);
  }

  std::vector<Entry> original_;
  Bytes first_, second_;
};

// The DACL changes while the process runs, and each client run must see the latest one. A broker
// that kept the DACL of its first request would fail here.
TEST_F(Broker, OpenFollowsTheCurrentDaclAndAdmitsOnlyTheNamedAccount) {
  EXPECT_EQ(Open(First().uid), "open=5");

  ASSERT_TRUE(WithEntries({{ACCESS_ALLOWED_ACE_TYPE, first_, PROCESS_DUP_HANDLE}}));
  EXPECT_EQ(Open(First().uid), "open=0");
  // The request asks for 0x40 | 0x1 and the entry grants only 0x40. The open is refused as a
  // whole, not cut down to the granted part.
  EXPECT_EQ(Open(First().uid, PROCESS_DUP_HANDLE | PROCESS_TERMINATE), "open=5") << "more rights than granted";
  EXPECT_EQ(Open(Second().uid), "open=5") << "the first account's entry admitted the second";

  // This is not an empty DACL: WithEntries puts the two default entries back, which is why uid 0
  // is still admitted below.
  ASSERT_TRUE(WithEntries({}));
  EXPECT_EQ(Open(First().uid), "open=5");
  EXPECT_EQ(Open(0), "open=0") << "LocalSystem keeps its entry";
}

// Both lists hold the same two entries for one account and differ only in order. With the denial
// first the request fails; with the grant first its single right is already satisfied before the
// denial is reached.
TEST_F(Broker, EntriesAreCheckedInOrder) {
  Entry allow{ACCESS_ALLOWED_ACE_TYPE, first_, PROCESS_DUP_HANDLE};
  Entry deny{ACCESS_DENIED_ACE_TYPE, first_, PROCESS_DUP_HANDLE};
  ASSERT_TRUE(WithEntries({deny, allow}));
  EXPECT_EQ(Open(First().uid), "open=5");
  ASSERT_TRUE(WithEntries({allow, deny}));
  EXPECT_EQ(Open(First().uid), "open=0");
  // A denial through a group the caller belongs to: Everyone.
  ASSERT_TRUE(WithEntries({{ACCESS_DENIED_ACE_TYPE, MakeSid(1, {0}), PROCESS_DUP_HANDLE}, allow}));
  // MakeSid(1, {0}) is S-1-1-0. The caller's own grant comes later in the list and does not help.
  EXPECT_EQ(Open(First().uid), "open=5");
}

TEST_F(Broker, NullDaclGrantsEverythingAndEmptyDaclNothing) {
  ASSERT_TRUE(WriteProcessDacl(nullptr));
  // The second account has no entry of its own, so the full access can only come from the null
  // DACL.
  EXPECT_EQ(Open(Second().uid, PROCESS_ALL_ACCESS), "open=0");
  std::vector<Entry> none;
  ASSERT_TRUE(WriteProcessDacl(&none));
  // Even uid 0 is refused: its access comes from an entry in the list, not from being root.
  EXPECT_EQ(Open(0), "open=5");
}

TEST_F(Broker, DuplicateWithCloseSourceMovesThePipeEndOutOfThisProcess) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  // A handle value means something only in the process that owns it, so it travels to the client
  // as plain decimal text.
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(writeEnd));
  std::string pid = std::to_string(getpid());

  // The client stops after a failed open and never tries to duplicate, so the handle is still
  // valid for the next run.
  EXPECT_EQ(Client({"dup", pid, value, "3", "hello"}, First().uid), "open=5");
  ASSERT_TRUE(WithEntries({{ACCESS_ALLOWED_ACE_TYPE, first_, PROCESS_DUP_HANDLE}}));
  // Option 3 is DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS. The client writes through its
  // copy, and success also closes writeEnd in this process.
  EXPECT_EQ(Client({"dup", pid, value, "3", "hello"}, First().uid), "open=0 dup=0 write=0");

  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(readEnd, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "hello");
  // This process's copy went with the duplication, the client's with its end.
  EXPECT_FALSE(ReadFile(readEnd, buf, sizeof buf, &got, nullptr));
  // A broken pipe is reported only once no write end is open anywhere. Had a copy survived, the
  // read would have waited for data instead.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(CloseHandle(writeEnd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The handle is gone: a second attempt finds nothing.
  EXPECT_EQ(Client({"dup", pid, value, "3", "again"}, First().uid), "open=0 dup=6");
  CloseHandle(readEnd);
}

TEST_F(Broker, DuplicateWithoutCloseSourceLeavesTheSource) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  ASSERT_TRUE(WithEntries({{ACCESS_ALLOWED_ACE_TYPE, first_, PROCESS_DUP_HANDLE}}));
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(writeEnd));
  // Option 2 is DUPLICATE_SAME_ACCESS alone, so writeEnd stays usable here.
  EXPECT_EQ(Client({"dup", std::to_string(getpid()), value, "2", "abc"}, First().uid), "open=0 dup=0 write=0");
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(writeEnd, "def", 3, &written, nullptr));
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(readEnd, buf, sizeof buf, &got, nullptr));
  // The client has finished before "def" is written, so the pipe holds its three bytes first and
  // one read returns all six.
  EXPECT_EQ(std::string(buf, got), "abcdef");
  CloseHandle(writeEnd);
  CloseHandle(readEnd);
}

TEST_F(Broker, AnObjectWithoutDescriptorCannotCrossButCloseSourceStillClosesIt) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(WithEntries({{ACCESS_ALLOWED_ACE_TYPE, first_, PROCESS_DUP_HANDLE}}));
  std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  // The open succeeds and only the duplication fails, with 50, ERROR_NOT_SUPPORTED. No write=
  // follows because the client has no copy to write to.
  EXPECT_EQ(Client({"dup", std::to_string(getpid()), value, "3", "x"}, First().uid), "open=0 dup=50");
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A child made with CreateProcessA: its process handle reaches its broker too.
TEST(BrokerChild, HandlesComeOutOfAChildThroughItsProcessHandle) {
  testsupport::Win32Child child;
  ASSERT_TRUE(child.Start(testsupport::TestDir() + "/broker_client hold from-the-child")) << child.error();
  // The line is the value of the child's pipe read end. The child flushes it after filling the
  // pipe, so the text is already waiting when the value arrives.
  std::string value = child.Read("\n");
  // Requiring more than the newline keeps std::stoull below from throwing on an empty line.
  ASSERT_TRUE(value.size() > 1 && value.back() == '\n') << value;
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(child.process().hProcess, reinterpret_cast<HANDLE>(std::stoull(value)),
                              GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
      << GetLastError();
  char buf[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(copy, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "from-the-child");
  CloseHandle(copy);

  child.CloseInput();  // the child ends with its input
  child.Wait(10000);
}

// A process that is no layer process, whose broker name someone else holds.
TEST(BrokerSquatter, AnAnswerFromAnotherProcessIsRefused) {
  pid_t target;
  char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&target, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

  // The listener belongs to this process, whose pid is not the target's. That mismatch is what
  // OpenProcess has to notice.
  int squatter = rawsock::Squat(target);
  ASSERT_GE(squatter, 0);

  // One thread can play both sides: the kernel completes the connection from the listen backlog,
  // and Accept picks it up afterwards.
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(target)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The caller hung up without asking anything.
  int conn = rawsock::Accept(squatter);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(rawsock::ClosedByPeer(conn));
  rawsock::Close(conn);
  // Closing the listener frees the abstract name, which leaves the target with no broker for the
  // next check.
  rawsock::Close(squatter);

  // With no broker at all: refused as well; a process that is gone: no such process.
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(target)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  kill(target, SIGKILL);
  // The target must be reaped as well as killed, since a zombie still occupies its pid and would
  // not count as gone.
  waitpid(target, nullptr, 0);
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(target)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

int Connect() { return rawsock::Connect(getpid()); }

// The broker's wire form: a request of 24 bytes, magic first.
Bytes Request(uint32_t op, uint32_t access, uint64_t handle, uint32_t magic = 0x4B42544E) {
  // Bytes 0 to 15 hold four 32-bit words (magic, operation, access and a fixed 3), and bytes 16 to
  // 23 hold the handle, all in host byte order. Operation 1 opens and 2 duplicates.
  Bytes b(24);
  uint32_t words[4] = {magic, op, access, 3};
  std::memcpy(b.data(), words, 16);
  std::memcpy(b.data() + 16, &handle, 8);
  return b;
}

TEST(BrokerRequests, HostileRequestsAreRefusedAndTheBrokerGoesOn) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  const uint64_t pipeValue = reinterpret_cast<uintptr_t>(writeEnd);

  struct Case {
    const char *what;
    std::vector<Bytes> sends;
  };
  // The fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes noise(1000);
  for (auto &b : noise) b = static_cast<uint8_t>(rng());
  const Case cases[] = {
      {"wrong magic", {Request(1, PROCESS_DUP_HANDLE, 0, 0x12345678)}},
      {"duplicate before open", {Request(2, 0, pipeValue)}},
      {"two opens", {Request(1, PROCESS_DUP_HANDLE, 0), Request(1, PROCESS_DUP_HANDLE, 0)}},
      {"noise", {noise}},
  };
  for (const Case &c : cases) {
    int fd = Connect();
    ASSERT_GE(fd, 0) << c.what;
    // The result is ignored because the broker may hang up before everything is sent. ClosedByPeer
    // then skips any replies, such as the one to the first of two opens, and gives up after the 5
    // s set in Connect.
    for (const Bytes &b : c.sends) rawsock::Send(fd, b);
    EXPECT_TRUE(rawsock::ClosedByPeer(fd)) << c.what;
    rawsock::Close(fd);
  }

  // Half a request, then gone; many connections at once, beyond the limit.
  int half = Connect();
  EXPECT_TRUE(rawsock::Send(half, Bytes(5, 0x4E)));
  rawsock::Close(half);
  std::vector<int> many;
  // Some of these may fail and yield -1, which Close ignores. What counts is that the next Connect
  // is served again.
  for (int i = 0; i < 80; ++i) many.push_back(Connect());
  for (int fd : many) rawsock::Close(fd);

  // Descriptors sent to the broker are not taken.
  int fd = Connect();
  int pair[2];
  ASSERT_TRUE(rawsock::Pair(pair));
  ASSERT_TRUE(rawsock::SendWithDescriptor(fd, Request(1, PROCESS_DUP_HANDLE, 0), pair[0]));
  // Our copy has to go before the check on pair[1], which sees an end only when no descriptor for
  // pair[0] is left.
  rawsock::Close(pair[0]);
  uint32_t reply[4] = {};
  ASSERT_TRUE(rawsock::Receive(fd, reply, sizeof reply));
  EXPECT_EQ(reply[1], 0u) << "root is admitted by the default DACL";
  // The broker holds no copy: closing ours ends the other side.
  EXPECT_TRUE(rawsock::ClosedByPeer(pair[1]));
  rawsock::Close(pair[1]);

  // An unknown operation and an impossible handle value are answered.
  ASSERT_TRUE(rawsock::Send(fd, Request(99, 0, 0)));
  ASSERT_TRUE(rawsock::Receive(fd, reply, sizeof reply));
  // The second reply word carries the error. Unlike a wrong magic, this mistake leaves the
  // connection open, and the next request uses it.
  EXPECT_EQ(reply[1], static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(rawsock::Send(fd, Request(2, 0, ~uint64_t{0})));
  ASSERT_TRUE(rawsock::Receive(fd, reply, sizeof reply));
  EXPECT_EQ(reply[1], static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  rawsock::Close(fd);

  // Still serving, and the pipe end is untouched.
  EXPECT_EQ(Open(0), "open=0");
  DWORD written;
  // The "duplicate before open" case named this very handle, so a working write shows that the
  // refused request did not close it.
  EXPECT_TRUE(WriteFile(writeEnd, "x", 1, &written, nullptr));
  CloseHandle(writeEnd);
  CloseHandle(readEnd);
}

}  // namespace
