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

// The log's settings, as an administrator sets them.
void SetLogValue(const char *name, DWORD v) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", &k),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Reports one event of `size` bytes of text; the error code, 0 on success.
DWORD Report(HANDLE h, size_t size, char fill = 'x', DWORD data = 0) {
  std::string text(size, fill);
  std::string raw(data, 'd');
  LPCSTR one[] = {text.c_str()};
  if (ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001999, nullptr, 1, data, one, raw.data())) return 0;
  return GetLastError();
}

TEST_F(EventLogTest, AnEventsStringsAndDataAreBounded) {
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Big Events");
  ASSERT_NE(h, nullptr);
  // The strings together: two of half the bound pass, one more character does not.
  std::string half(31839 / 2, 'a'), rest(31839 - 31839 / 2, 'b'), over = rest + "c";
  LPCSTR fits[] = {half.c_str(), rest.c_str()};
  LPCSTR too_much[] = {half.c_str(), over.c_str()};
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, fits, nullptr));
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, too_much, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Report(h, 1, 'x', 61440), 0u);
  EXPECT_EQ(Report(h, 1, 'x', 61441), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sysproctest::ReadEvents("Tarvik Big Events").size(), 2u);
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AFullLogOverwritesItsOldestEventsOrRefusesAsRetentionSays) {
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Full Log");
  ASSERT_NE(h, nullptr);
  SetLogValue("MaxSize", 64 * 1024);  // the smallest log
  SetLogValue("Retention", 0);        // overwrite as needed
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Report(h, 10000, static_cast<char>('A' + i % 26)), 0u) << i;
  auto kept = sysproctest::ReadEvents();
  ASSERT_FALSE(kept.empty());
  size_t bytes = 0;
  for (const auto &e : kept) bytes += e.strings.empty() ? 0 : e.strings[0].size();
  EXPECT_LE(bytes, 64u * 1024);
  EXPECT_GE(kept.size(), 5u);
  // The newest are kept, in order, the oldest gone.
  EXPECT_EQ(kept.back().strings.at(0)[0], 'A' + 39 % 26);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, kept[i - 1].id + 1);

  // Never overwrite: a full log refuses new events and keeps the old ones.
  SetLogValue("Retention", 0xFFFFFFFF);
  DWORD e = 0;
  for (int i = 0; i < 10 && e == 0; ++i) e = Report(h, 10000);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_LOG_FILE_FULL));
  // Keep events for an hour: those of the last minute may not go either.
  SetLogValue("Retention", 3600);
  EXPECT_EQ(Report(h, 10000), static_cast<DWORD>(ERROR_LOG_FILE_FULL));
  EXPECT_EQ(sysproctest::ReadEvents().front().id, kept.front().id);
  // A larger log takes events again.
  SetLogValue("MaxSize", 1024 * 1024);
  EXPECT_EQ(Report(h, 10000), 0u);
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AnAccountThatReportsTooFastIsRefusedAndRootIsNot) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  SetLogValue("MaxEventsPerAccount", 5);
  auto r = RunInChild([] {
    HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Fast Reporter");
    int ok = 0;
    DWORD e = 0;
    for (int i = 0; i < 20 && e == 0; ++i)
      if ((e = Report(h, 10)) == 0) ++ok;
    printf("%d %lu", ok, static_cast<unsigned long>(e));
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.out, "5 1502");
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Root Reporter");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Report(h, 10), 0u) << i;
  EXPECT_EQ(sysproctest::ReadEvents("Tarvik Fast Reporter").size(), 5u);
  DeregisterEventSource(h);
}

// One account's events take at most its budget of the log, its own oldest
// going first, and never make LocalSystem's records go: a burst of big
// events (700 of 31 KB, more than the default log holds) leaves root's
// logon record in place.
TEST_F(EventLogTest, AnAccountsEventsStayWithinItsBudgetAndNeverPushOutLocalSystems) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  SetLogValue("MaxEventsPerAccount", 0);  // the burst as fast as it goes
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Logon Record");
  LPCSTR record[] = {"Login failed: unknown user name, password or privilege incorrect: .\\someone"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0x40001999, nullptr, 1, 0, record, nullptr));
  auto burst = RunInChild([] {
    HANDLE mine = RegisterEventSourceA(nullptr, "Tarvik Big Burst");
    for (int i = 0; i < 700; ++i)
      if (DWORD e = Report(mine, 31000, static_cast<char>('A' + i % 26))) return static_cast<int>(e % 256);
    return 0;
  }, acct.uid);
  ASSERT_EQ(burst.exit_code, 0) << "a report of the burst failed";
  EXPECT_EQ(sysproctest::ReadEvents("Tarvik Logon Record").size(), 1u);
  std::vector<ntl::wire::EventRecord> kept;
  for (auto more = sysproctest::ReadEvents("Tarvik Big Burst"); !more.empty();
       more = sysproctest::ReadEvents("Tarvik Big Burst", kept.back().id))
    kept.insert(kept.end(), more.begin(), more.end());
  size_t bytes = 0;
  for (const auto &e : kept) bytes += 56 + e.source.size() + e.account.size() + e.computer.size() + 31000 + 8;
  EXPECT_LE(bytes, 4u << 20) << kept.size() << " events kept";  // the default budget
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(kept.size(), 100u);
  EXPECT_EQ(kept.back().strings.at(0)[0], 'A' + 699 % 26);  // the newest stay

  // A log that LocalSystem's events fill takes no more of the account's;
  // LocalSystem's own still make room.
  SetLogValue("MaxSize", 1 << 20);
  SetLogValue("MaxSizePerAccount", 0);  // no budget: the log's size alone
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Report(h, 30000), 0u) << i;
  auto refused = RunInChild([] {
    HANDLE mine = RegisterEventSourceA(nullptr, "Tarvik Big Burst");
    for (int i = 0; i < 40; ++i)
      if (DWORD e = Report(mine, 30000)) {
        printf("%lu", static_cast<unsigned long>(e));
        return e == ERROR_LOG_FILE_FULL ? 0 : 1;
      }
    return 2;
  }, acct.uid);
  EXPECT_EQ(refused.exit_code, 0) << "the account's events pushed LocalSystem's out: " << refused.out;
  size_t system_events = 0;
  for (const auto &e : sysproctest::ReadEvents()) system_events += e.uid == 0;
  EXPECT_GE(system_events, 30u);
  EXPECT_EQ(Report(h, 30000), 0u);
  DeregisterEventSource(h);
}

// An account other than root reads only the events it reported: the
// servers' records of failed logins name what people typed.
TEST_F(EventLogTest, AnAccountReadsOnlyTheEventsItReported) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Shared Source");
  LPCSTR root_text[] = {"Login failed: unknown user name, password or privilege incorrect: .\\Pw-in-name"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0x40001999, nullptr, 1, 0, root_text, nullptr));
  auto r = RunInChild([] {
    HANDLE mine = RegisterEventSourceA(nullptr, "Tarvik Shared Source");
    LPCSTR text[] = {"the account's own"};
    if (!ReportEventA(mine, EVENTLOG_INFORMATION_TYPE, 0, 0x40001999, nullptr, 1, 0, text, nullptr)) return 10;
    for (const std::string source : {"", "Tarvik Shared Source"}) {
      auto seen = sysproctest::ReadEvents(source);
      if (seen.size() != 1 || seen[0].strings.at(0) != "the account's own") return 11;
    }
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.exit_code, 0) << "the account saw events it did not report";
  EXPECT_EQ(sysproctest::ReadEvents("Tarvik Shared Source").size(), 2u);  // root reads all
  DeregisterEventSource(h);
}

TEST_F(EventLogTest, AReadIsBoundedByBytesAndTheRestFollows) {
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Large Reads");
  // 60 events of 30000 bytes: more than one reply holds.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Report(h, 30000), 0u) << i;
  auto first = sysproctest::ReadEvents("Tarvik Large Reads");
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 60u);
  size_t all = first.size();
  uint64_t after = first.back().id;
  for (int round = 0; round < 10 && all < 60; ++round) {
    auto more = sysproctest::ReadEvents("Tarvik Large Reads", after);
    ASSERT_FALSE(more.empty());
    all += more.size();
    after = more.back().id;
  }
  EXPECT_EQ(all, 60u);
  DeregisterEventSource(h);
}

TEST(EventLogDown, RegisteringASourceFailsWithServerUnavailable) {
  TestRoot root;
  EXPECT_EQ(RegisterEventSourceA(nullptr, "Tarvik Nobody Listens"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

}  // namespace
