/*
 * Asks the system's account database for group lists, creates and restricts accounts with the
 * system's own tools, and searches file trees for a piece of text.
 */
#include "service_test_util.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

namespace svctest {

std::vector<gid_t> GroupsOf(const std::string &name, gid_t gid) {
  // Goes in as the capacity of g and comes back as the group count, so both must agree before each
  // call; if 70 groups are needed, g grows to 86 for the retry.
  int n = 64;
  std::vector<gid_t> g(64);
  while (getgrouplist(name.c_str(), gid, g.data(), &n) < 0) g.resize(static_cast<size_t>(n) + 16), n = static_cast<int>(g.size());
  g.resize(static_cast<size_t>(n));
  // Sorted so that lists can be compared whatever order the lookup gave.
  std::sort(g.begin(), g.end());
  return g;
}

void EnsureRestrictedAccount(const std::string &name, const std::string &password,
                             std::vector<std::string> restriction) {
  // Held until return, so the lookup and the creation are one step for other holders of the lock.
  AccountLock lock;
  if (!getpwnam(name.c_str())) {
    testsupport::RunProgram({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", name});
    testsupport::RunProgram({"/usr/sbin/chpasswd"}, name + ":" + password + "\n");
  }
  // Runs for an existing account too; the vector is a by-value copy, so the caller's stays
  // unchanged.
  restriction.push_back(name);
  testsupport::RunProgram(restriction);
}

bool TreeContains(const std::string &dir, const std::string &text) {
  std::error_code ec;
  // A dir that cannot be opened gives the end iterator at once, and the result is false.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Read whole, as bytes, so text spanning line breaks is found too.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace svctest
