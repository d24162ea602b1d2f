// ZToken and ZSid: text forms, lookups, display names and their fallbacks.
#include "ZLOG.h"
#include "ZSID.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

ZLog *gLog = new ZLog("Tarvik Security Test");

#ifndef _WIN32
namespace ntl {
bool inject_set(const char *setting);  // the layer's failure injection
}
#endif

namespace {

// A SID from its six authority bytes and sub-authorities.
std::vector<BYTE> Sid(const std::vector<BYTE> &authority, const std::vector<DWORD> &subs) {
  // Eight header bytes (revision, count, six authority bytes) and four for each sub-authority, so
  // {32, 544} gives 16 bytes. The authority vector must hold at least six bytes, since the copy
  // below does not look at its size.
  std::vector<BYTE> b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = static_cast<BYTE>(subs.size());
  memcpy(&b[2], authority.data(), 6);
  // Sub-authorities go in as the machine stores a DWORD, unlike the authority, whose first byte is
  // the highest.
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&b[8 + 4 * i], &subs[i], 4);
  return b;
}

[[maybe_unused]] std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? name : "";
}

[[maybe_unused]] std::string Str(const char *s) { return s ? s : "(null)"; }

TEST(ZSidText, Forms) {
  struct Case {
    std::vector<BYTE> authority;
    std::vector<DWORD> subs;
    const char *text;
  };
  // The authority reads as one big-endian number: in the last row the third byte counts 2^24,
  // which gives 16777216. The row before it holds 4294967295, the largest value that fits in 32
  // bits.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 1}, {0}, "S-1-1-0"},
      {{0, 0, 0, 0, 0, 5}, {18}, "S-1-5-18"},
      {{0, 0, 0, 0, 0, 5}, {}, "S-1-5"},
      {{0, 0, 0, 0, 0, 5}, {21, 4294967295u}, "S-1-5-21-4294967295"},
      {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1}, "S-1-4294967295-1"},
      {{0, 0, 1, 0, 0, 0}, {}, "S-1-16777216"},
  };
  for (const Case &c : cases) {
    std::vector<BYTE> sid = Sid(c.authority, c.subs);
    ZSid z(sid.data());
    ASSERT_NE(z.Sid(), nullptr);
    EXPECT_NE(z.Sid(), static_cast<PSID>(sid.data())) << "the object keeps its own copy";
    EXPECT_STREQ(z.Text(), c.text);
    // EXPECT_EQ on two char pointers compares addresses, so the second call has to return the same
    // buffer and not just equal text.
    EXPECT_EQ(z.Text(), z.Text()) << "computed once";
  }
}

#ifndef _WIN32  // a forked child; test accounts
TEST(ZSidText, AnAuthorityOf2To32OrMoreIsAnAssertion) {
  auto r = testsupport::RunInChild([] {
    // The child is meant to crash; a zero limit keeps it from leaving a core file.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    gLog->SetInteractive(true);
    // The second authority byte counts 2^32, one more than 32 bits can hold.
    std::vector<BYTE> sid = Sid({0, 1, 0, 0, 0, 0}, {7});
    ZSid z(sid.data());
    printf("%s", z.Text());
    return 0;
  });
  EXPECT_EQ(r.signal, SIGSEGV) << "exit " << r.exit_code;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Assertion failed in file: ZSID at line "), std::string::npos) << r.err;
}

TEST(ZSidNames, TheProcessAccountThroughItsToken) {
  testsupport::Account a = testsupport::EnsureTestAccount("tvtestsec1", "Sec-pass-1");
  auto r = testsupport::RunInChild(
      [] {
        ZToken token;
        PSID user = token.UserSid();
        // Asking twice must give the same pointer, so the token hands out a stored SID.
        if (!user || token.UserSid() != user) return 2;
        ZSid sid(user);
        if (!sid.Sid() || !IsValidSid(sid.Sid())) return 3;
        printf("%s|%s|%s|%s", sid.Text(), Str(sid.AccountName()).c_str(), Str(sid.DomainName()).c_str(),
               sid.DisplayName());
        return 0;
      },
      a.uid);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = r.out.substr(0, r.out.find('|'));
  EXPECT_EQ(text.rfind("S-1-5-21-", 0), 0u);
  // The last sub-authority is 1000 plus the uid, so uid 1005 ends in -2005.
  EXPECT_EQ(text.substr(text.rfind('-') + 1), std::to_string(1000 + a.uid));
  EXPECT_EQ(r.out.substr(text.size()),
            "|" + a.name + "|" + ComputerName() + "|" + ComputerName() + "\\" + a.name);

  // Back in the parent, which has to run as root for its token to name the system account.
  ZToken root;
  ZSid system(root.UserSid());
  EXPECT_STREQ(system.Text(), "S-1-5-18");
  EXPECT_STREQ(system.DisplayName(), "NT AUTHORITY\\SYSTEM");
}
#endif

TEST(ZSidNames, DisplayNameFallbacks) {
  // A SID nobody resolves: no names, the text form instead.
  std::vector<BYTE> foreign = Sid({0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1001});
  ZSid unknown(foreign.data());
  EXPECT_EQ(unknown.AccountName(), nullptr);
  EXPECT_EQ(unknown.DomainName(), nullptr);
  EXPECT_STREQ(unknown.DisplayName(), "S-1-5-21-1-2-3-1001");

  // A well-known group with an empty domain: ".\".
  std::vector<BYTE> world = Sid({0, 0, 0, 0, 0, 1}, {0});
  ZSid everyone(world.data());
  EXPECT_STREQ(everyone.DomainName(), "");
  EXPECT_STREQ(everyone.DisplayName(), ".\\Everyone");

  std::vector<BYTE> admins = Sid({0, 0, 0, 0, 0, 5}, {32, 544});
  ZSid administrators(admins.data());
  // This pointer is taken before the second call, and that call overwrites the text behind it, so
  // a caller must copy a display name before asking for another.
  const char *first = everyone.DisplayName();
  const char *second = administrators.DisplayName();
  EXPECT_EQ(first, second) << "one shared buffer";
  EXPECT_STREQ(first, "BUILTIN\\Administrators");
}

#ifndef _WIN32  // the layer's failure injection
TEST(ZSidNames, DomainThenAccountIsOneLookup) {
  std::vector<BYTE> world = Sid({0, 0, 0, 0, 0, 1}, {0});
  ZSid sid(world.data());
  // A second object that has looked up nothing yet; its failure shows that the injection was in
  // force while the first one answered from memory.
  ZSid control(world.data());
  ASSERT_STREQ(sid.DomainName(), "");
  // From here every account lookup fails: the account name must come from
  // the first lookup.
  ASSERT_TRUE(ntl::inject_set("LookupAccountSidA=1332"));
  const char *account = sid.AccountName();
  const char *controlAccount = control.AccountName();
  ntl::inject_set("");
  EXPECT_STREQ(account, "Everyone");
  EXPECT_EQ(controlAccount, nullptr) << "the injected failure did not bite";
  // A failed lookup leaves nothing behind: the next request repeats it.
  EXPECT_STREQ(control.AccountName(), "Everyone");
}

TEST(ZTokenUser, AFailedReadCachesNothing) {
  ZToken token;
  ASSERT_TRUE(ntl::inject_set("GetTokenInformation=8"));
  PSID none = token.UserSid();
  ntl::inject_set("");
  EXPECT_EQ(none, nullptr);
  // The same token object is asked again, so a remembered failure would show up here as null.
  PSID sid = token.UserSid();
  ASSERT_NE(sid, nullptr);
  EXPECT_STREQ(ZSid(sid).Text(), "S-1-5-18");
}
#endif

}  // namespace
