// Paths, the module path, directories, the environment and the computer name.
#include "win32.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/paths.h"
#include "testsupport.h"

namespace {

// The tests check how Windows names and sizes are laid over Linux ones, mostly by working out the
// expected text from Linux itself through readlink, getenv or gethostname. Calls that fill a
// buffer are tried with enough room and with too little, since they differ in how they report a
// short buffer. The current directory and the environment belong to the whole process, so the
// tests that change them put the directory back and delete the variable.
TEST(Paths, WindowsToLinux) {
  struct Case {
    const char *win;
    const char *linux_path;  // null: fails with the error
    DWORD error;
  } cases[] = {
      {"C:\\x\\y", "/x/y", 0},
      {"c:/x/y", "/x/y", 0},
      {"C:\\x/y\\", "/x/y/", 0},
      {"\\x\\y", "/x/y", 0},
      {"C:\\", "/", 0},
      {"rel\\file", "rel/file", 0},
      {"\\\\?\\C:\\long", "/long", 0},
      {"D:\\x", nullptr, ERROR_PATH_NOT_FOUND},
      {"z:/x", nullptr, ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\x", nullptr, ERROR_BAD_NETPATH},
      {"//server/share", nullptr, ERROR_BAD_NETPATH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.win);
    std::string out;
    SetLastError(0);
    bool ok = ntl::windows_to_linux_path(c.win, out);
    if (c.linux_path) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, c.linux_path);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(ntl::linux_to_windows_path("/home/bob"), "C:\\home\\bob");
  EXPECT_EQ(ntl::linux_to_windows_path("/"), "C:\\");
}

std::string OwnWindowsPath() {
  char buf[4096];
  // readlink writes no closing zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  std::string p(buf, static_cast<size_t>(n));
  for (char &c : p)
    if (c == '/') c = '\\';
  return "C:" + p + ".exe";  // the test program's file name has no dot
}

TEST(ModuleFileName, WindowsFormWithExeAndTheTruncationRule) {
  const std::string expected = OwnWindowsPath();
  const DWORD len = static_cast<DWORD>(expected.size());
  char buf[4096];
  ASSERT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), len);
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), buf, sizeof buf), len);

  // Room for the text and its zero: it fits.
  memset(buf, 'x', sizeof buf);
  // The result alone cannot tell a fit from a cut: both this call and the one with a byte less
  // return len. Only the last error separates them, so it has to start at 0.
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, len + 1), len);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(std::string(buf), expected);

  // One short: size - 1 characters, the zero, the size as result.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, len), len);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // With a length of 20 and a size of 20, 19 characters are kept, the zero is at index 19 and
  // index 20 still holds the 'x'.
  EXPECT_EQ(std::string(buf), expected.substr(0, len - 1));
  EXPECT_EQ(buf[len], 'x');  // nothing written past the buffer

  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 1), 1u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(GetModuleHandleA("no-such-module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Directories, SystemAndCurrentDirectory) {
  testsupport::TestRoot root;
  char buf[MAX_PATH];
  std::string sys = ntl::linux_to_windows_path(root.path() + "/system32");
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), sys.size());
  EXPECT_EQ(std::string(buf), sys);
  // A fit returns the length without the zero, a short buffer the size including it: 20 against 21
  // for a path of 20 characters.
  EXPECT_EQ(GetSystemDirectoryA(buf, 3), sys.size() + 1);  // the size needed

  // Saved because the directory is shared by the whole process. It is restored at the end, while
  // the temporary root still exists.
  char old[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof old, old), 0u);
  std::string target = "C:" + root.path();
  ASSERT_TRUE(SetCurrentDirectoryA(target.c_str()));
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  EXPECT_EQ(std::string(buf, n), ntl::linux_to_windows_path(root.path()));
  EXPECT_EQ(GetCurrentDirectoryA(2, buf), n + 1);

  // A missing last part gives one code and a missing parent another, as when opening files.
  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {target + "\\missing", ERROR_FILE_NOT_FOUND},
      {target + "\\missing\\deeper", ERROR_PATH_NOT_FOUND},
      {"E:\\", ERROR_PATH_NOT_FOUND},
      {"\\\\host\\share", ERROR_BAD_NETPATH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(SetCurrentDirectoryA(c.path.c_str()));
    EXPECT_EQ(GetLastError(), c.error);
  }
  ASSERT_TRUE(SetCurrentDirectoryA(old));
}

TEST(Environment, NamesAreCaseBlindAndSizesFollowWin32) {
  ASSERT_TRUE(SetEnvironmentVariableA("TvKernelVar", "value"));
  char buf[16];
  EXPECT_EQ(GetEnvironmentVariableA("TVKERNELVAR", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "value");
  EXPECT_EQ(GetEnvironmentVariableA("tvkernelvar", buf, 5), 6u);  // needs room for the zero
  // Setting under another spelling replaces the one variable.
  ASSERT_TRUE(SetEnvironmentVariableA("TVKERNELVAR", "other"));
  // getenv minds the case, so the first spelling was kept and no second variable appeared.
  EXPECT_STREQ(getenv("TvKernelVar"), "other");
  EXPECT_EQ(getenv("TVKERNELVAR"), nullptr);
  ASSERT_TRUE(SetEnvironmentVariableA("TVKERNELVAR", ""));
  // A result of 0 means either empty or missing. The last error decides: 0 for an empty variable,
  // ERROR_ENVVAR_NOT_FOUND after the null value has deleted it.
  EXPECT_EQ(GetEnvironmentVariableA("TvKernelVar", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), 0u);  // present and empty
  ASSERT_TRUE(SetEnvironmentVariableA("TvKernelVar", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("TvKernelVar", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // The equals sign separates name and value in the environment, so a name cannot contain one.
  EXPECT_FALSE(SetEnvironmentVariableA("BAD=NAME", "x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ComputerName, CapitalsAtMostFifteenAndBufferOverflow) {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::string expected = host;
  // Keeps the part before the first dot, then at most 15 characters: buildserver-number-one.lan
  // becomes BUILDSERVER-NUM. Without a dot the whole name goes on to the second cut.
  expected = expected.substr(0, expected.find('.')).substr(0, 15);
  for (char &c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  char buf[MAX_COMPUTERNAME_LENGTH + 1];
  // Goes in as the room including the zero. It comes back as the length without the zero on
  // success and as the room needed on failure.
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(size, expected.size());
  size = static_cast<DWORD>(expected.size());  // no room for the zero
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, expected.size() + 1);
}

}  // namespace
