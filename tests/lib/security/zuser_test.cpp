// ZUser: which machine is asked for which account name, and what a failed
// lookup leaves (an empty home directory, never null).
#include "ZUSER.h"

#include <string>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? name : "";
}

std::string Narrow(const WCHAR *w) {
  if (!w) return "(null)";
  std::string s;
  for (; *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

std::string Str(const char *s) { return s ? s : "(null)"; }

const testsupport::Account &Tester() {
  static testsupport::Account a = testsupport::EnsureTestAccount("tvtestsec1", "Sec-pass-1");
  return a;
}

std::string WindowsHome() {
  std::string home = testsupport::WindowsPath(Tester().home);
  return home;
}

TEST(ZUserLookup, AccountNameForms) {
  const std::string computer = ComputerName();
  std::string lower = computer;
  for (char &c : lower) c = static_cast<char>(tolower(c));
  const std::string name = Tester().name;
  struct Case {
    std::string account;  // as given
    std::string domain;   // the domain part kept
    std::string server;   // the machine asked
    std::string home;     // the home directory found
  };
  const Case cases[] = {
      // The local computer, in any letter case: no controller lookup.
      {computer + "\\" + name, computer, "", WindowsHome()},
      {lower + "\\" + name, lower, "", WindowsHome()},
      // A bare name takes its domain from the local lookup.
      {name, computer, "", WindowsHome()},
      // A server named with two backslashes is asked itself.
      {"\\\\" + computer + "\\" + name, "\\\\" + computer, "\\\\" + computer, WindowsHome()},
      // No controller for the domain: it is taken as a computer's name.
      {"OTHERPC\\" + name, "OTHERPC", "\\\\OTHERPC", ""},
      // Only the last backslash splits.
      {"OTHER\\" + computer + "\\" + name, "OTHER\\" + computer, "\\\\OTHER\\" + computer, ""},
      // Nobody of that name: the domain is empty.
      {"tvtestsec-nobody", "", "\\\\", ""},
      {computer + "\\tvtestsec-nobody", computer, "", ""},
  };
  for (const Case &c : cases) {
    ZUser user(c.account.c_str());
    EXPECT_EQ(Str(user.DomainName()), c.domain) << c.account;
    EXPECT_EQ(Narrow(user.ServerName()), c.server) << c.account;
    ASSERT_NE(user.HomeDirectory(), nullptr) << c.account;
    EXPECT_EQ(std::string(user.HomeDirectory()), c.home) << c.account;
    EXPECT_EQ(Str(user.UserName()), c.home.empty() ? "(null)" : name) << c.account;
  }
}

}  // namespace
