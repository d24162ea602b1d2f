// How a parent on the platform sees the abnormal end of an assertion. Kept
// apart from the POSIX-based tests: the platform header and the system's
// headers do not mix. On Windows the parent is a real Win32 process.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "win32.h"

namespace {

TEST(ZAssertAbnormalEnd, ParentSeesTheAccessViolationCode) {
#ifndef _WIN32
  testsupport::TestRoot root;
  rlimit saved{}, noCore{0, 0};  // the child inherits it: no core file
  getrlimit(RLIMIT_CORE, &saved);
  noCore.rlim_max = saved.rlim_max;
  setrlimit(RLIMIT_CORE, &noCore);
#endif
  std::string line = "\"" + testsupport::TestDir() + "/zcore_child\" assert eventlog";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process))
      << GetLastError();
#ifndef _WIN32
  setrlimit(RLIMIT_CORE, &saved);
#endif
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace
