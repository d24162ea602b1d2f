/*
 * Builds a temporary system root and points NT_SYSTEM_ROOT at it, then restores the variable and
 * deletes the tree on destruction. Nested roots must therefore go in reverse order of their
 * making.
 */
#include "testsupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TestRoot::TestRoot() {
  char tmpl[] = "/tmp/ntroot-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Other accounts' processes (services under test accounts) must reach it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(path_ + "/system32/drivers/etc");
  // The layer's command interpreter belongs in the system directory.
  std::error_code ec;
  // With ec a failed link does not throw, and the root is used without it.
  fs::create_symlink(BinDir() + "/cmd", path_ + "/system32/cmd", ec);
  if (const char *prev = getenv("NT_SYSTEM_ROOT")) {
    // The flag tells an unset variable from an empty one.
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("NT_SYSTEM_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (had_previous_)
    setenv("NT_SYSTEM_ROOT", previous_.c_str(), 1);
  else
    unsetenv("NT_SYSTEM_ROOT");
  // The error code keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TestRoot::WriteServices(const std::string &text) const {
  std::ofstream(path_ + "/system32/drivers/etc/services") << text;
}

}  // namespace testsupport
