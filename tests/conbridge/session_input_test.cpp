// The session input reader on real pipes: data bytes out, telnet state
// records and rlogin window-change sequences consumed on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TelnetState.h"
#include "testsupport.h"
#include "Translator.h"

namespace {

std::vector<std::pair<int, int>> gSizes;  // (columns, rows) as the reader reported them
void RecordSize(SHORT columns, SHORT rows) { gSizes.emplace_back(columns, rows); }

class SessionInputReader : public ::testing::Test {
 protected:
  void SetUp() override {
    gSizes.clear();
    ASSERT_TRUE(CreatePipe(&read_, &write_, NULL, 4096));
  }
  void TearDown() override {
    CloseWriter();
    CloseHandle(read_);
  }
  void Write(const std::string &bytes) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, NULL));
    ASSERT_EQ(n, bytes.size());
  }
  void CloseWriter() {
    if (write_ != INVALID_HANDLE_VALUE) CloseHandle(write_);
    write_ = INVALID_HANDLE_VALUE;
  }
  // Every data byte until the input ends; the error that ended it.
  std::string ReadAll(TranslatorProtocol protocol, DWORD *endError) {
    SessionReader reader;
    InitSessionReader(reader, read_, protocol, RecordSize);
    std::string data;
    BYTE b;
    while (ReadSessionByte(reader, &b)) data += static_cast<char>(b);
    *endError = GetLastError();
    return data;
  }

  HANDLE read_ = INVALID_HANDLE_VALUE, write_ = INVALID_HANDLE_VALUE;
};

std::string Record(DWORD columns, DWORD rows, BYTE lastByte = 'x') {
  TelnetState s = {};
  s.changed = 1;
  s.lastByte = lastByte;
  s.columns = columns;
  s.rows = rows;
  return "\xff" + std::string(reinterpret_cast<const char *>(&s), sizeof s);
}

std::string RloginSize(int rows, int columns) {
  return std::string("\xff\xff\x73\x73", 4) + std::string{static_cast<char>(rows >> 8), static_cast<char>(rows),
                                                          static_cast<char>(columns >> 8), static_cast<char>(columns),
                                                          0, 0, 0, 0};
}

using Sizes = std::vector<std::pair<int, int>>;

TEST_F(SessionInputReader, TelnetRecordsGiveWindowSizesAndNeverReachTheCaller) {
  Write("a" + Record(100, 60) + "b" + Record(200, 30) + "c" + Record(65536 + 90, 65536 + 40) + "d");
  CloseWriter();
  DWORD end = 0;
  EXPECT_EQ(ReadAll(ProtocolTelnet, &end), "abcd");
  EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // The reader passes sizes on as the record holds them (low 16 bits); the
  // resize replaces those out of range.
  EXPECT_EQ(gSizes, (Sizes{{100, 60}, {200, 30}, {90, 40}}));
}

TEST_F(SessionInputReader, RecordInPiecesIsAssembledAndAppliedOnce) {
  std::string record = Record(132, 43);
  std::thread writer([&] {
    for (size_t at = 0; at < record.size(); at += 20) {
      Write(record.substr(at, 20));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pieces, not a timing condition
    }
    Write("k");
    CloseWriter();
  });
  DWORD end = 0;
  EXPECT_EQ(ReadAll(ProtocolTelnet, &end), "k");
  writer.join();
  EXPECT_EQ(gSizes, (Sizes{{132, 43}}));
}

TEST_F(SessionInputReader, RecordCutShortEndsTheInputWithoutASize) {
  Write("a" + Record(100, 60).substr(0, 50));
  CloseWriter();
  DWORD end = 0;
  EXPECT_EQ(ReadAll(ProtocolTelnet, &end), "a");
  EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(gSizes, Sizes{});
}

// The daemon's writer carries a data byte 255 right behind a record: every
// byte value crosses, with state changes between them.
TEST_F(SessionInputReader, EveryByteValueCrossesFromTheTelnetWriter) {
  TelnetState state = {};
  state.changed = 1;
  state.columns = 80;
  state.rows = 24;
  std::string sent;
  std::thread writer([&] {
    for (int i = 0; i < 512; ++i) {
      BYTE b = static_cast<BYTE>(i < 256 ? i : 255 - (i - 256));
      if (i % 97 == 0) {
        state.changed = 1;
        state.columns = 80 + i % 40;
      }
      ASSERT_EQ(WriteTelnetSessionByte(write_, state, b), SessionWriteDone);
      sent += static_cast<char>(b);
    }
    Write(std::string(2, '\xff'));  // a marker and then a record: 0xFF after a record is data only after 255
    CloseWriter();
  });
  SessionReader reader;
  InitSessionReader(reader, read_, ProtocolTelnet, RecordSize);
  std::string data;
  BYTE b;
  while (data.size() < 512 && ReadSessionByte(reader, &b)) data += static_cast<char>(b);
  writer.join();
  EXPECT_EQ(data, sent);
  // The last two 0xFF bytes: a marker whose record is cut short.
  EXPECT_FALSE(ReadSessionByte(reader, &b));
  EXPECT_EQ(gSizes.front(), std::make_pair(80, 24));
}

TEST_F(SessionInputReader, AfterARecordWithoutLastByte255A0xFFIsAMarkerAgain) {
  Write(Record(90, 30, 0xFF) + "\xff" + Record(91, 31, 'q') + "q" + Record(92, 32) + "z");
  CloseWriter();
  DWORD end = 0;
  EXPECT_EQ(ReadAll(ProtocolTelnet, &end), "\xffqz");
  EXPECT_EQ(gSizes, (Sizes{{90, 30}, {91, 31}, {92, 32}}));
}

TEST_F(SessionInputReader, RloginSequencesAndTheClientsOwn0xFF) {
  struct Case {
    const char *name;
    std::string input, data;
    Sizes sizes;
  };
  const std::vector<Case> cases = {
      {"window change", "a" + RloginSize(40, 100) + "b", "ab", {{100, 40}}},
      {"0xFF and a letter", "\xff" "a.", "\xff" "a.", {}},
      {"0xFF 0xFF and a letter", "\xff\xff" "x.", "\xff\xff" "x.", {}},
      {"0xFF 0xFF s and a letter", "\xff\xff" "sx", "\xff\xff" "sx", {}},
      {"a data 0xFF right before a sequence", "\xff" + RloginSize(50, 120) + "z", "\xff" "z", {{120, 50}}},
      {"a lone 0xFF at the end", "ab\xff", "ab\xff", {}},
      {"0xFF 0xFF s at the end", "\xff\xff" "s", "\xff\xff" "s", {}},
      {"a sequence cut short", "ab" + RloginSize(40, 100).substr(0, 7), "ab", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Write(c.input);
    CloseWriter();
    DWORD end = 0;
    EXPECT_EQ(ReadAll(ProtocolRlogin, &end), c.data);
    EXPECT_EQ(end, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(gSizes, c.sizes);
  }
}

std::atomic<int> gReads{0};  // reads of the pipe the reader announced
void CountRead() { ++gReads; }

// The reader takes what the pipe holds in one read and hands it out a byte
// at a time; before every read, which may wait, it calls its caller, which
// writes out what it gathered from the bytes so far.
TEST_F(SessionInputReader, ReadsWhatArrivedTogetherAndAnnouncesEveryWait) {
  gReads = 0;
  SessionReader reader;
  InitSessionReader(reader, read_, ProtocolRlogin, RecordSize, CountRead);
  Write("abc" + RloginSize(30, 90) + "\xff");
  std::string got;
  BYTE b;
  for (int i = 0; i < 3 && ReadSessionByte(reader, &b); ++i) got += static_cast<char>(b);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(gReads, 1) << "the bytes that came together took more than one read";
  // A lone 0xFF needs the byte behind it: the caller hears of that wait first.
  std::atomic<bool> announced{false};
  std::thread writer([&] {
    for (int i = 0; i < 1000 && gReads < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    announced = gReads >= 2;
    Write("d");
    CloseWriter();
  });
  ASSERT_TRUE(ReadSessionByte(reader, &b));
  EXPECT_EQ(b, 0xFF);
  ASSERT_TRUE(ReadSessionByte(reader, &b));
  EXPECT_EQ(b, 'd');
  writer.join();
  EXPECT_TRUE(announced) << "the reader waited for the pipe without a word";
  EXPECT_FALSE(ReadSessionByte(reader, &b));
  EXPECT_EQ(gReads, 3);
  EXPECT_EQ(gSizes, (Sizes{{90, 30}}));
}

// Bytes that stream in one write each, as the daemon writes them, are let
// gather before a read instead of waking the reader for every byte; none is
// lost or reordered, records included, and a full pipe is read at once.
TEST_F(SessionInputReader, StreamedBytesGatherAndArriveInOrder) {
  gReads = 0;
  TelnetState state = {};
  state.columns = 80;
  state.rows = 24;
  const int kBytes = 256 * 1024;
  std::string sent;
  size_t records = 0;  // a change of state and a data byte 255 each go behind one
  std::thread writer([&] {
    for (int i = 0; i < kBytes; ++i) {
      BYTE b = static_cast<BYTE>((i * 131) >> 3);
      if (i % 10007 == 0) {
        state.changed = 1;
        state.columns = 80 + i % 50;
      }
      if (state.changed || b == 0xFF) ++records;
      ASSERT_EQ(WriteTelnetSessionByte(write_, state, b), SessionWriteDone);
      sent += static_cast<char>(b);
    }
    CloseWriter();
  });
  SessionReader reader;
  InitSessionReader(reader, read_, ProtocolTelnet, RecordSize, CountRead);
  std::string data;
  BYTE b;
  while (ReadSessionByte(reader, &b)) data += static_cast<char>(b);
  const DWORD ended = GetLastError();  // before the join, which may set it
  writer.join();
  EXPECT_EQ(ended, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(data == sent) << "the data differs from the " << kBytes << " bytes sent";
  EXPECT_EQ(gSizes.size(), records);
  // Under Wine each one-byte write is a round trip to its server, slower than
  // the reads, so the bytes never come as a stream there.
  SKIP_UNDER_WINE("one-byte pipe writes are too slow to make a stream");
  // A reader woken by every byte reads about one byte a read.
  EXPECT_LT(gReads.load(), kBytes / 16) << "the reader took the stream a few bytes a read";
}

TEST(RemoteWindowSize, EachDimensionIsClampedToItsLimitAndRefusalsShrinkRowsFirst) {
  struct Clamp {
    SHORT columns, rows;
    DWORD maxColumns, maxRows;
    SHORT wantColumns, wantRows;
  };
  for (Clamp c : std::vector<Clamp>{{100, 60, 128, 100, 100, 60},
                                    {128, 100, 128, 100, 128, 100},
                                    {1, 1, 128, 100, 1, 1},
                                    {200, 30, 128, 100, 128, 30},
                                    {200, 60, 128, 100, 128, 60},
                                    {132, 50, 128, 100, 128, 50},
                                    {50, 101, 128, 100, 50, 100},
                                    {200, 60, 300, 200, 200, 60},
                                    {600, 300, 512, 200, 512, 200},
                                    {100, 0, 128, 100, 100, 24},  // 0: the client does not know
                                    {0, 0, 128, 100, 80, 24},
                                    {-5, 30, 128, 100, 128, 30}}) {  // 65531 on the wire
    SHORT columns = c.columns, rows = c.rows;
    ClampRemoteSize(&columns, &rows, c.maxColumns, c.maxRows);
    EXPECT_EQ(std::make_pair(columns, rows), std::make_pair(c.wantColumns, c.wantRows))
        << c.columns << "x" << c.rows << " within " << c.maxColumns << "x" << c.maxRows;
  }
  struct Shrink {
    SHORT columns, rows;
    bool shrinks;
    SHORT wantColumns, wantRows;
  };
  for (Shrink s : std::vector<Shrink>{{100, 100, true, 100, 99},
                                      {100, 25, true, 100, 24},
                                      {100, 24, true, 99, 24},
                                      {40, 10, true, 39, 10},
                                      {2, 24, true, 1, 24},
                                      {1, 24, false, 1, 24},
                                      {1, 3, false, 1, 3}}) {
    SHORT columns = s.columns, rows = s.rows;
    EXPECT_EQ(ShrinkRemoteSize(&columns, &rows), s.shrinks);
    EXPECT_EQ(std::make_pair(columns, rows), std::make_pair(s.wantColumns, s.wantRows)) << s.columns << "x" << s.rows;
  }
}

}  // namespace
