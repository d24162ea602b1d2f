// What the telnet session writes into the translator's input: the engine's
// data bytes through WriteTelnetSessionByte, byte for byte on a real pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SessionPipe.h"
#include "TelnetProtocol.h"
#include "TelnetState.h"
#include "zsocketpair.h"

namespace {

// A record built from the documented layout, not from the structure.
struct Expected {
  BYTE lastByte = 0;
  DWORD requested = 0, willEcho = 1, willSga = 1, doTtype = 1, doNaws = 1, doSga = 1;
  std::string type = "unknown";
  DWORD rows = 24, columns = 80;

  std::string Bytes() const {
    std::string r(92, '\0');
    auto put = [&r](size_t at, DWORD v) {
      for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(0, requested);
    r[4] = static_cast<char>(lastByte);
    put(8, 1);  // changed, always 1 on the pipe
    put(12, willEcho);
    put(16, willSga);
    put(20, doTtype);
    put(24, doNaws);
    put(28, doSga);
    r.replace(32, type.size(), type);
    put(84, rows);
    put(88, columns);
    return "\xff" + r;
  }
};

class SessionInput : public ZSocketPair {
 protected:
  void SetUp() override {
    ZSocketPair::SetUp();
    ASSERT_TRUE(CreateSessionPipe(&readEnd, true, &writeEnd, false));
    OpenTelnetNegotiation(*server, state);
    ASSERT_EQ(sockpeer::Recv(client, 18).size(), 18u);
  }
  void TearDown() override {
    if (writeEnd != INVALID_HANDLE_VALUE) CloseHandle(writeEnd);
    CloseHandle(readEnd);
    ZSocketPair::TearDown();
  }

  // The session loop for n data bytes.
  void Pass(const std::string &input, int n) {
    ASSERT_TRUE(sockpeer::Send(client, input));
    for (int i = 0; i < n; ++i) {
      BYTE b;
      ASSERT_TRUE(ReadTelnetByte(*server, state, &b));
      ASSERT_EQ(WriteTelnetSessionByte(writeEnd, state, b), SessionWriteDone);
      EXPECT_EQ(state.changed, 0u);
    }
  }

  // Everything on the pipe once the daemon's end is closed.
  std::string Drain() {
    CloseHandle(writeEnd);
    writeEnd = INVALID_HANDLE_VALUE;
    std::string out;
    char buf[512];
    DWORD got;
    while (ReadFile(readEnd, buf, sizeof buf, &got, NULL) && got > 0) out.append(buf, got);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    return out;
  }

  HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
  TelnetState state;
};

TEST_F(SessionInput, ADataByte255TravelsBehindARecord) {
  Pass("a\xff\xff" "b", 3);
  Expected first, escape;
  first.lastByte = 'a';
  escape.lastByte = 0xff;
  // The record before 0xFF says that the byte after it is data; 'b' needs none.
  EXPECT_EQ(Drain(), first.Bytes() + "a" + escape.Bytes() + "\xff" + "b");
}

TEST_F(SessionInput, AWindowChangeReachesTheTranslatorWithTheNextKey) {
  Pass("a", 1);
  const char naws[] = {'\xff', '\xfa', 31, 0, 100, 0, 30, '\xff', '\xf0'};
  Pass(std::string(naws, sizeof naws) + "k", 1);
  Pass("l", 1);
  Expected first, resized;
  first.lastByte = 'a';
  resized.lastByte = 'k';
  resized.columns = 100;
  resized.rows = 30;
  EXPECT_EQ(Drain(), first.Bytes() + "a" + resized.Bytes() + "k" + "l");
}

TEST_F(SessionInput, AFailedWriteIsReported) {
  CloseHandle(readEnd);  // the translator has gone
  readEnd = INVALID_HANDLE_VALUE;
  // The record starts out changed, so the marker is the write that fails;
  // once the state is known to the translator it is the data byte.
  SetLastError(0);
  EXPECT_EQ(WriteTelnetSessionByte(writeEnd, state, 'x'), SessionWriteMarkerFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  state.changed = 0;
  SetLastError(0);
  EXPECT_EQ(WriteTelnetSessionByte(writeEnd, state, 'x'), SessionWriteByteFailed);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(writeEnd);
  ASSERT_TRUE(CreateSessionPipe(&readEnd, true, &writeEnd, false));  // for TearDown
}

}  // namespace
