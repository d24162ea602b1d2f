// The event log: events are stored with the reporting process's account as
// its socket shows it, and everything else exactly as reported.
#include "win32.h"

#include "events.h"
#include "sysproc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <ctime>

using testsupport::RunInChild;
using testsupport::SystemProcess;
using testsupport::TestRoot;

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  TestRoot root_;
  SystemProcess sp_;
};

TEST_F(EventLogTest, AnEventCarriesTheAccountOfItsProcessAndWhatWasReported) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  auto r = RunInChild([] {
    // Any source name is accepted, registered or not.
    HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Unregistered Source");
    if (!h) return 10;
    // A SID that claims to be LocalSystem (S-1-5-18) is not believed.
    BYTE system_sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    LPCSTR strings[] = {"first string", "second, with \xe9"};
    BYTE raw[] = {0, 1, 2};
    if (!ReportEventA(h, EVENTLOG_WARNING_TYPE, 7, 0x1234, system_sid, 2, sizeof raw, strings, raw)) return 11;
    if (!DeregisterEventSource(h)) return 12;
    return 0;
  }, acct.uid);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = sysproctest::ReadEvents("Tarvik Unregistered Source");
  ASSERT_EQ(events.size(), 1u);
  const auto &e = events[0];
  EXPECT_EQ(e.account, "tvtestr1");
  EXPECT_EQ(e.uid, acct.uid);
  EXPECT_EQ(e.type, static_cast<uint32_t>(EVENTLOG_WARNING_TYPE));
  EXPECT_EQ(e.category, 7u);
  EXPECT_EQ(e.event_id, 0x1234u);
  EXPECT_EQ(e.strings, (std::vector<std::string>{"first string", "second, with \xe9"}));
  EXPECT_EQ(e.data, std::string("\0\1\2", 3));
  EXPECT_FALSE(e.computer.empty());
  EXPECT_LE(std::abs(static_cast<long>(e.time - time(nullptr))), 60L);

  // Root's own events carry LocalSystem's name.
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Root Source");
  ASSERT_NE(h, nullptr) << GetLastError();
  LPCSTR one[] = {"from root"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0x40001999, nullptr, 1, 0, one, nullptr));
  DeregisterEventSource(h);
  auto mine = sysproctest::ReadEvents("Tarvik Root Source");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].account, "SYSTEM");
}

TEST_F(EventLogTest, BadReportsAreRefusedAndStoreNothing) {
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Bad Reports");
  ASSERT_NE(h, nullptr) << GetLastError();
  LPCSTR one[] = {"x"};
  LPCSTR with_null[] = {"x", nullptr};
  // Each refused with its code.
  struct Case {
    const char *what;
    WORD type;
    WORD count;
    DWORD size;
    LPCSTR *strings;
    DWORD error;
  } cases[] = {
      {"unknown type", 3, 1, 0, one, ERROR_INVALID_PARAMETER},
      {"null string", EVENTLOG_ERROR_TYPE, 2, 0, with_null, ERROR_INVALID_PARAMETER},
      {"strings missing", EVENTLOG_ERROR_TYPE, 1, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"data missing", EVENTLOG_ERROR_TYPE, 0, 4, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(ReportEventA(h, c.type, 0, 1, nullptr, c.count, c.size, c.strings, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(ReportEventA(reinterpret_cast<HANDLE>(0x1234), EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(sysproctest::ReadEvents("Tarvik Bad Reports").empty());
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(EventLogDown, RegisteringASourceFailsWithServerUnavailable) {
  TestRoot root;
  EXPECT_EQ(RegisterEventSourceA(nullptr, "Tarvik Nobody Listens"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

}  // namespace
