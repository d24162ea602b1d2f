// Session pipes and the output relay, on real pipes and a loopback client.
#include <gtest/gtest.h>

#include <stdlib.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <string>

#include "SessionPipe.h"
#include "ZLOG.h"
#include "ZTHREAD.h"
#include "stderrcapture.h"
#include "zsocketpair.h"

ZLog *gLog = new ZLog("Tarvik Session Pipe Test");

namespace {

bool Inheritable(HANDLE h) {
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(h, &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool WriteAll(HANDLE h, const std::string &bytes) {
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL) && written == bytes.size();
}

#ifndef _WIN32  // descriptor limits
// The lowest descriptor numbers that are free, so a test can leave exactly n.
int FreeDescriptorLimit(int n) {
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && ++found == n) return fd + 1;
  }
  return -1;
}
#endif

TEST(SessionPipe, OnlyTheFlaggedEndsAreInheritable) {
  struct Case {
    bool readInheritable, writeInheritable;
  } cases[] = {{true, false}, {false, true}, {false, false}, {true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << c.readInheritable << " write " << c.writeInheritable);
    HANDLE r, w;
    ASSERT_TRUE(CreateSessionPipe(&r, c.readInheritable, &w, c.writeInheritable));
    EXPECT_EQ(Inheritable(r), c.readInheritable);
    EXPECT_EQ(Inheritable(w), c.writeInheritable);
    // Still one pipe after the duplication.
    ASSERT_TRUE(WriteAll(w, "ping"));
    char buf[8];
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(r, buf, sizeof buf, &got, NULL));
    EXPECT_EQ(std::string(buf, got), "ping");
    EXPECT_TRUE(CloseHandle(r));
    EXPECT_TRUE(CloseHandle(w));
  }
}

#ifndef _WIN32  // descriptor limits
TEST(SessionPipe, AFailedStepLeavesNothingOpen) {
  // Real shortages of descriptors: none or one free fails the pipe itself,
  // two free let the pipe be made and its duplication fail.
  struct Case {
    int free;
    bool readInheritable;
    bool result;
  } cases[] = {{0, true, false}, {1, true, false}, {2, true, false}, {2, false, true}};
  // The sanitizers' checks need a descriptor the first time they meet a
  // type; let them meet the pipe's before descriptors run out.
  HANDLE warmRead, warmWrite;
  ASSERT_TRUE(CreateSessionPipe(&warmRead, true, &warmWrite, true));
  CloseHandle(warmRead);
  CloseHandle(warmWrite);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.free << " free descriptors");
    int before = FreeDescriptorLimit(1);
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(c.free == 0 ? before - 1 : FreeDescriptorLimit(c.free));
    HANDLE r = NULL, w = NULL;
    SetLastError(0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool made = CreateSessionPipe(&r, c.readInheritable, &w, false);
    DWORD error = GetLastError();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(made, c.result);
    if (made) {
      CloseHandle(r);
      CloseHandle(w);
    } else {
      EXPECT_EQ(r, INVALID_HANDLE_VALUE);
      EXPECT_EQ(w, INVALID_HANDLE_VALUE);
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    }
    EXPECT_EQ(FreeDescriptorLimit(1), before) << "a descriptor was left open";
  }
}
#endif

class Relay : public ZSocketPair {
 protected:
  void SetUp() override {
    ZSocketPair::SetUp();
    gLog->SetInteractive(true);
    ASSERT_TRUE(CreateSessionPipe(&readEnd, false, &writeEnd, true));
  }
  void TearDown() override {
    if (writeEnd != INVALID_HANDLE_VALUE) CloseHandle(writeEnd);
    CloseHandle(readEnd);
    ZSocketPair::TearDown();
  }
  ZThread *Start() {
    RelayBlock *block = new RelayBlock;
    block->pipe = readEnd;
    block->socket = server.get();
    return new ZThread(RelayOutput, block, 0);
  }
  void CloseWriter() {
    CloseHandle(writeEnd);
    writeEnd = INVALID_HANDLE_VALUE;
  }
  HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
};

TEST_F(Relay, OutputArrivesWholeThenTheConnectionIsShutDown) {
  std::string output(5000, '\0');
  for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<char>(i % 251);
  ZThread *relay = Start();
  ASSERT_TRUE(WriteAll(writeEnd, output.substr(0, 3000)));
  ASSERT_TRUE(WriteAll(writeEnd, output.substr(3000)));
  CloseWriter();
  bool ended = false;
  std::string got = sockpeer::RecvToEnd(client, &ended);
  EXPECT_TRUE(ended) << "the relay shuts the connection down";
  EXPECT_TRUE(got == output) << "got " << got.size() << " bytes";
  relay->Join();
  delete relay;
  // Both directions: the session's next read sees the end.
  BYTE b;
  EXPECT_FALSE(server->ReadByte(&b));
}

TEST_F(Relay, AClientThatLeftGetsEveryBlockLoggedAndThePipeDrained) {
  sockpeer::Reset(client);
  client = -1;
  BYTE b;
  ASSERT_FALSE(server->ReadByte(&b));  // the reset has arrived
  std::string log;
  {
    StderrCapture capture;
    ZThread *relay = Start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(WriteAll(writeEnd, std::string(1024, 'o')));
    CloseWriter();
    relay->Join();
    delete relay;
    log = capture.Text();
  }
  const std::string message = "ERROR: Socket write failed: 10054";
  int count = 0;
  for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++count;
  EXPECT_EQ(count, 5) << log;  // one 1024-byte block per read, one message each
  EXPECT_EQ(log.find("Process pipe read failed"), std::string::npos) << log;
}

TEST_F(Relay, UrgentRelaySendsEveryBlockAsUrgentData) {
  RelayBlock *block = new RelayBlock;
  block->pipe = readEnd;
  block->socket = server.get();
  ZThread relay(RelayUrgent, block, 0);
  ASSERT_TRUE(WriteAll(writeEnd, "\x10"));
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x10);
  ASSERT_TRUE(WriteAll(writeEnd, "\x80"));
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x80);
  // Both in one block, as the translator writes them at start-up: each is
  // urgent, none becomes data.
  ASSERT_TRUE(WriteAll(writeEnd, "\x10\x80"));
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x10);
  EXPECT_EQ(sockpeer::RecvUrgent(client), 0x80);
  CloseWriter();
  relay.Join();
  bool ended = false;
  sockpeer::RecvToEnd(client, &ended);
  EXPECT_TRUE(ended);
}

#ifndef _WIN32  // the layer's failure injection
// The rlogin session's two relays: the urgent pipe may end before the
// output has all been sent; its relay's shutdown waits for the output relay.
TEST_F(Relay, UrgentEndWaitsForTheOutputRelay) {
  HANDLE urgentRead, urgentWrite;
  ASSERT_TRUE(CreateSessionPipe(&urgentRead, false, &urgentWrite, true));
  ZEvent outputDone;
  RelayBlock *urgent = new RelayBlock;
  urgent->pipe = urgentRead;
  urgent->socket = server.get();
  urgent->waitFirst = &outputDone;
  ZThread urgentRelay(RelayUrgent, urgent, 0);
  CloseHandle(urgentWrite);  // the translator has ended its standard error first

  RelayBlock *output = new RelayBlock;
  output->pipe = readEnd;
  output->socket = server.get();
  output->done = &outputDone;
  ASSERT_TRUE(WriteAll(writeEnd, "the last words\r\n"));
  ZThread outputRelay(RelayOutput, output, 0);
  CloseWriter();
  bool ended = false;
  EXPECT_EQ(sockpeer::RecvToEnd(client, &ended), "the last words\r\n");
  EXPECT_TRUE(ended);
  outputRelay.Join();
  urgentRelay.Join();
  CloseHandle(urgentRead);
}

TEST(RelayReadFailure, OnlyTheNormalEndsAreSilent) {
  struct Case {
    const char *inject;
    const char *relay;
    const char *log;  // empty: no message at all
  } cases[] = {
      {"ReadFile=31", "output", "ERROR: Process pipe read failed: 31"},
      {"ReadFile=31", "urgent", "ERROR: Process oob pipe read failed: 31"},
      {"ReadFile=109", "output", ""},
      {"ReadFile=6", "output", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.inject << " " << c.relay);
    int port = testsupport::FreePort();
    int listener = sockpeer::Listen(port);
    ASSERT_GE(listener, 0);
    setenv("NTLAYER_FAIL", c.inject, 1);
    testsupport::ChildResult r =
        testsupport::RunProgram({testsupport::TestDir() + "/relay_child", std::to_string(port), c.relay});
    unsetenv("NTLAYER_FAIL");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.log);
    // Either way the relay has shut the connection down.
    int accepted = sockpeer::Accept(listener);
    bool ended = false;
    sockpeer::RecvToEnd(accepted, &ended);
    EXPECT_TRUE(ended);
    sockpeer::Close(accepted);
    sockpeer::Close(listener);
  }
}

#endif

}  // namespace
