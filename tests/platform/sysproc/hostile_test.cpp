// What a hostile client cannot do to the system process: names and data full
// of SQL are stored as they are and match nothing else, and a crash in the
// middle of a stream of writes loses none that was acknowledged.
#include "win32.h"

#include "events.h"
#include "sysproc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RunInChild;
using testsupport::SystemProcess;
using testsupport::TestRoot;

namespace {

class HostileTest : public ::testing::Test {
 protected:
  TestRoot root_;
  SystemProcess sp_;
};

std::string ValueOf(HKEY k, const std::string &name, LONG *rc) {
  char buf[256] = {};
  DWORD size = sizeof buf - 1, type = 0;
  *rc = RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  return std::string(buf, *rc == ERROR_SUCCESS ? size : 0);
}

TEST_F(HostileTest, SqlInNamesAndDataIsStoredLiterally) {
  const std::vector<std::string> texts = {
      "x'; DROP TABLE reg_keys; --", "\" OR 1=1 --", "%", "_", "a%", "[a-z]*", "?1", "'); DELETE FROM events; --",
  };
  HKEY base;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarvik Literal", &base), ERROR_SUCCESS);
  for (const auto &t : texts) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(base, t.c_str(), &k), ERROR_SUCCESS) << t;
    ASSERT_EQ(RegSetValueExA(k, t.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(t.c_str()),
                             static_cast<DWORD>(t.size())),
              ERROR_SUCCESS)
        << t;
    RegCloseKey(k);
    HANDLE h = RegisterEventSourceA(nullptr, t.c_str());
    LPCSTR one[] = {t.c_str()};
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, one, nullptr)) << t;
    DeregisterEventSource(h);
  }
  // Every key is there once, under its own name, holding its own text; no
  // wildcard matched another, nothing was dropped.
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0; RegEnumKeyA(base, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(names, texts);
  for (const auto &t : texts) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(base, t.c_str(), &k), ERROR_SUCCESS) << t;
    LONG rc;
    EXPECT_EQ(ValueOf(k, t, &rc), t);
    EXPECT_EQ(ValueOf(k, "a" + t, &rc), "");
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << t;
    RegCloseKey(k);
    auto events = sysproctest::ReadEvents(t);
    ASSERT_EQ(events.size(), 1u) << t;
    EXPECT_EQ(events[0].strings, std::vector<std::string>{t});
  }
  HKEY missing;
  EXPECT_EQ(RegOpenKeyA(base, "ab", &missing), ERROR_FILE_NOT_FOUND);
  RegCloseKey(base);
}

TEST_F(HostileTest, AKillDuringAStreamOfWritesLosesNoAcknowledgedOne) {
  // A writer makes keys and values as fast as it can and reports each one
  // acknowledged; the system process is killed in the middle.
  std::thread killer([&] {
    std::this_thread::sleep_for(700ms);
    sp_.Kill();
  });
  auto r = RunInChild([] {
    for (int i = 0;; ++i) {
      HKEY k;
      std::string n = std::to_string(i);
      if (RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Software\\Tarvik Burst\\k" + n).c_str(), &k) != ERROR_SUCCESS) return 0;
      LONG rc = RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>(n.c_str()),
                               static_cast<DWORD>(n.size() + 1));
      RegCloseKey(k);
      if (rc != ERROR_SUCCESS) return 0;
      printf("%d\n", i);
      fflush(stdout);
    }
  });
  killer.join();
  ASSERT_EQ(r.exit_code, 0);
  int last = -1;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) break;
    last = std::stoi(r.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GT(last, 10) << "too few writes before the kill";
  sp_.Start();
  for (int i = 0; i <= last; ++i) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, ("Software\\Tarvik Burst\\k" + std::to_string(i)).c_str(), &k),
              ERROR_SUCCESS)
        << i << " of " << last;
    LONG rc;
    EXPECT_EQ(ValueOf(k, "v", &rc), std::to_string(i) + std::string(1, '\0')) << i;
    RegCloseKey(k);
  }
}

}  // namespace
