// SIDs of accounts and groups, the account lookups both ways, tokens, this
// process's own descriptor and the user information of the network API.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "secutil.h"
#include "testsupport.h"

namespace {

using namespace sectest;
using testsupport::Account;

// The comma separates the fields of the passwd comment; the network API test expects only the part
// before it, "Sec Tester", as the full name.
const char kGecos[] = "Sec Tester,Room 1";

// The static is initialised once per process, so the account is set up at the first call and later
// calls return the same object.
const Account &Tester() {
  static Account a = [] {
    Account acc = testsupport::EnsureTestAccount("tvtestsec1", "Sec-pass-1");
    // Under the lock that account changes of all test programs take.
    struct passwd *pw = getpwnam(acc.name.c_str());
    // usermod runs only when the comment differs, so later runs leave the account database alone.
    // A missing comment counts as empty, and without a passwd entry nothing is changed.
    if (pw && std::string(pw->pw_gecos ? pw->pw_gecos : "") != kGecos) {
      // O_CLOEXEC keeps the descriptor out of the usermod process, so the lock ends when fd is
      // closed here.
      int fd = open("/tmp/tvtest-accounts.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      flock(fd, LOCK_EX);
      testsupport::RunProgram({"/usr/sbin/usermod", "-c", kGecos, acc.name});
      close(fd);
    }
    return acc;
  }();
  return a;
}

// Result of ByName. On success error is 0 and sid is cut to its real length; on failure domain is
// empty and sid still has the full buffer size, so check ok before using either.
struct Lookup {
  bool ok = false;
  DWORD error = 0;
  Bytes sid;
  std::string domain;
  SID_NAME_USE use = SidTypeInvalid;
};

// Looks a name up with buffers large enough for any SID, so a failure is about the name or the
// system and not about the SID's size. A null system means the local computer.
Lookup ByName(const std::string &name, const char *system = nullptr) {
  Lookup r;
  r.sid.resize(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(r.sid.size());
  char domain[256];
  DWORD domainSize = sizeof domain;
  r.ok = LookupAccountNameA(system, name.c_str(), r.sid.data(), &size, domain, &domainSize, &r.use);
  // Read directly after the lookup, before another call can replace the thread's last error.
  r.error = r.ok ? 0 : GetLastError();
  if (r.ok) {
    r.sid.resize(size);
    // After a successful lookup domainSize is the length without the terminating zero, so exactly
    // the text is taken.
    r.domain.assign(domain, domainSize);
  }
  return r;
}

// Result of BySid; as in Lookup, error is 0 on success and the texts are filled only then.
struct Names {
  bool ok = false;
  DWORD error = 0;
  std::string name, domain;
  SID_NAME_USE use = SidTypeInvalid;
};

// The reverse of ByName, for the local computer only. The const_cast is needed because the API
// takes a non-const pointer.
Names BySid(const Bytes &sid) {
  Names r;
  char name[256], domain[256];
  DWORD nameSize = sizeof name, domainSize = sizeof domain;
  r.ok = LookupAccountSidA(nullptr, const_cast<uint8_t *>(sid.data()), name, &nameSize, domain, &domainSize, &r.use);
  r.error = r.ok ? 0 : GetLastError();
  if (r.ok) r.name = name, r.domain = domain;
  return r;
}

// The SID of the same domain as `sid` with another last sub-authority.
Bytes WithRid(Bytes sid, DWORD rid) {
  // Sub-authorities are 32-bit values at the end of a SID, so the last four bytes are the last
  // one. The SID must have at least one; it was passed by value, so the caller's copy keeps its
  // own.
  std::memcpy(sid.data() + sid.size() - 4, &rid, 4);
  return sid;
}

TEST(AccountSids, UsersAndGroupsMapIntoTheMachineDomainBothWays) {
  const Account &a = Tester();
  Lookup user = ByName(a.name);
  ASSERT_TRUE(user.ok) << user.error;
  std::string text = Text(user.sid.data());
  EXPECT_EQ(text.rfind("S-1-5-21-", 0), 0u) << text;
  // The last sub-authority of a user is 1000 plus the uid: uid 1001 gives a SID ending in -2001.
  EXPECT_EQ(text.substr(text.rfind('-') + 1), std::to_string(1000 + a.uid));
  EXPECT_EQ(user.domain, ComputerName());
  EXPECT_EQ(user.use, SidTypeUser);

  Names back = BySid(user.sid);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.name, a.name);
  EXPECT_EQ(back.domain, ComputerName());
  EXPECT_EQ(back.use, SidTypeUser);

  // The primary group lives in a range of its own: same name, another SID.
  struct group_lookup {
    // A group's last sub-authority is 0x40000000 plus the gid, so gid 1001 gives 0x400003E9. Users
    // count up from 1000, which keeps a user and a group of the same number apart.
    Names names;
    Bytes sid;
  } g{BySid(WithRid(user.sid, 0x40000000u + a.gid)), WithRid(user.sid, 0x40000000u + a.gid)};
  ASSERT_TRUE(g.names.ok) << g.names.error;
  EXPECT_EQ(g.names.use, SidTypeGroup);
  EXPECT_EQ(g.names.domain, ComputerName());
  EXPECT_NE(Text(g.sid.data()), text);
}

// Declared ahead of its definition because the test of large ids calls it inside a child process.
std::string TokenUserText();

// Accounts and a group with ids beyond the machine domain's ranges, as a
// directory hands them out (the telnet tests log them on with this password).
struct LargeIds {
  // The ids are fixed by Large, so the tests can compare against literal SID texts.
  Account one, two;
  gid_t group;
};
// Sets up both accounts and the group once per process; every later call returns the same object.
const LargeIds &Large() {
  static LargeIds ids = [] {
    auto password = [](const std::string &name) { return "tvPw-" + name + "-q7Xz2"; };
    LargeIds l;
    l.one = testsupport::EnsureTestAccount("tvtestbig1", password("tvtestbig1"), 1500000000u);
    l.two = testsupport::EnsureTestAccount("tvtestbig2", password("tvtestbig2"), 1500000001u);
    // The first account is made a member, which is what puts the group's SID into the token
    // checked at the end of the test below.
    l.group = testsupport::EnsureTestGroup("tvtestbigg", 1600000000u, {"tvtestbig1"});
    return l;
  }();
  return ids;
}

TEST(AccountSids, LargeIdsHaveSidsOfTheirOwnInTheUnixDomainsBothWays) {
  const LargeIds &l = Large();
  struct Case {
    std::string name, text;
    SID_NAME_USE use;
  };
  // Users appear as S-1-22-1-uid and groups as S-1-22-2-gid, with the id unchanged and no offset
  // added. The last case repeats an account with the computer name in front and must give the same
  // SID.
  const Case cases[] = {
      {"tvtestbig1", "S-1-22-1-1500000000", SidTypeUser},
      {"tvtestbig2", "S-1-22-1-1500000001", SidTypeUser},
      {"tvtestbigg", "S-1-22-2-1600000000", SidTypeGroup},
      {ComputerName() + "\\tvtestbig2", "S-1-22-1-1500000001", SidTypeUser},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lookup r = ByName(c.name);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Text(r.sid.data()), c.text);
    EXPECT_EQ(r.domain, ComputerName());
    EXPECT_EQ(r.use, c.use);
    Names back = BySid(r.sid);
    ASSERT_TRUE(back.ok) << back.error;
    // Cuts off a computer name before the backslash. Without a backslash find returns npos, and
    // adding 1 wraps to 0, so the whole name is compared.
    EXPECT_EQ(back.name, c.name.substr(c.name.find('\\') + 1));
    EXPECT_EQ(back.domain, ComputerName());
    EXPECT_EQ(back.use, c.use);
  }
  // A user's private group may have the user's number: its SID is another.
  if (l.one.gid == l.one.uid) {
    // Only the 2 in place of the 1 marks this as a group; a lookup that ignored it would find the
    // user.
    EXPECT_EQ(BySid(MakeSid(22, {2, l.one.uid})).use, SidTypeGroup);
  }
  // Ids of the machine domain's range have their domain SID only; a uid with
  // no account and the kinds that are not users or groups map to nothing.
  for (const Bytes &sid : {MakeSid(22, {1, Tester().uid}), MakeSid(22, {1, 1500000002u}), MakeSid(22, {3, 1500000000u}),
                           MakeSid(22, {2, 1600000000u, 0}), MakeSid(22, {1, 0xFFFFFFFFu}), MakeSid(0, {0})}) {
    // BySid leaves error at 0 when it succeeds, so this comparison also proves that the lookup
    // failed.
    EXPECT_EQ(BySid(sid).error, static_cast<DWORD>(ERROR_NONE_MAPPED)) << Text(sid.data());
  }
  // The last ids of the domain's user range stay there; the next is a Unix SID.
  Bytes domain = SidOf(Tester().name);
  // The sum is 0x3FFFFFE8, just below 0x40000000 where the group range starts. It is still read as
  // a user's number, and that uid has no account.
  EXPECT_EQ(BySid(WithRid(domain, 1000 + 0x3FFFFC00u)).error, static_cast<DWORD>(ERROR_NONE_MAPPED));

  // A process of the account carries the SIDs in its token.
  auto r = testsupport::RunInChild(
      [&] {
        // The child reports a failed step through its exit code: 1 for opening the token, 2 for
        // reading the groups.
        HANDLE token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
        DWORD needed = 0;
        // This first call is expected to fail and only fills in the size that the block needs.
        GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
        Bytes block(needed);
        if (!GetTokenInformation(token, TokenGroups, block.data(), needed, &needed)) return 2;
        // The user's SID comes first and each group follows after a space, so the parent can tell
        // the user from the groups by position.
        printf("%s", TokenUserText().c_str());
        auto *groups = reinterpret_cast<TOKEN_GROUPS *>(block.data());
        for (DWORD i = 0; i < groups->GroupCount; ++i) printf(" %s", Text(groups->Groups[i].Sid).c_str());
        CloseHandle(token);
        return 0;
      },
      l.one.uid);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The space at the end of the prefix makes sure that the whole user SID matched and not just the
  // start of a longer number.
  EXPECT_EQ(r.out.rfind("S-1-22-1-1500000000 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" S-1-22-2-1600000000"), std::string::npos) << r.out;
}

TEST(AccountSids, NameFormsAllFindTheSameAccount) {
  const Account &a = Tester();
  Bytes expected = SidOf(a.name);
  ASSERT_FALSE(expected.empty());
  std::string upper = a.name;
  for (char &c : upper) c = static_cast<char>(toupper(c));
  std::string lowerComputer = ComputerName();
  for (char &c : lowerComputer) c = static_cast<char>(tolower(c));
  // The forms cover the computer name in two cases, a dot in its place, and the account name in
  // capitals. All must give the same SID and report the computer's name as the domain.
  for (const std::string &form : {ComputerName() + "\\" + a.name, lowerComputer + "\\" + a.name, ".\\" + a.name,
                                  upper, ".\\" + upper}) {
    Lookup r = ByName(form);
    ASSERT_TRUE(r.ok) << form << ": " << r.error;
    EXPECT_EQ(Text(r.sid.data()), Text(expected.data())) << form;
    EXPECT_EQ(r.domain, ComputerName()) << form;
  }
  // The local computer may be named as the system, with or without backslashes.
  EXPECT_TRUE(ByName(a.name, ComputerName().c_str()).ok);
  EXPECT_TRUE(ByName(a.name, ("\\\\" + ComputerName()).c_str()).ok);
  // The account exists here, so the error shows that the system name is honoured and the lookup
  // does not fall back to the local computer.
  EXPECT_EQ(ByName(a.name, "\\\\ELSEWHERE").error, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

TEST(AccountSids, WellKnownAccounts) {
  struct Case {
    std::string name, text, account, domain;
    SID_NAME_USE use;
  };
  // The account and domain columns hold what the reverse lookup gives, which may differ from the
  // name asked for: "root" comes back as SYSTEM of NT AUTHORITY, and "administrators" with its
  // capital letter.
  const Case cases[] = {
      {"Everyone", "S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"root", "S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"BUILTIN\\Administrators", "S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"administrators", "S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
  };
  for (const Case &c : cases) {
    Lookup r = ByName(c.name);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(Text(r.sid.data()), c.text) << c.name;
    EXPECT_EQ(r.domain, c.domain) << c.name;
    Names back = BySid(r.sid);
    ASSERT_TRUE(back.ok) << c.name;
    EXPECT_EQ(back.name, c.account);
    EXPECT_EQ(back.domain, c.domain);
    EXPECT_EQ(back.use, c.use);
  }
}

TEST(AccountSids, UnknownNamesAndSidsAreNotMapped) {
  // The second name has an existing account under a foreign domain, so the domain part must not be
  // ignored; the third has one backslash too many.
  for (const std::string &name : {std::string("tvtestsec-nobody"), std::string("OTHERDOMAIN\\") + Tester().name,
                                  ComputerName() + "\\a\\b", std::string("")}) {
    Lookup r = ByName(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NONE_MAPPED)) << name;
  }
  // A RID of the machine domain whose uid has no account, and a foreign domain.
  EXPECT_EQ(BySid(WithRid(SidOf(Tester().name), 1000 + 0x3FFF0000u)).error, static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_EQ(BySid(MakeSid(5, {21, 1, 2, 3, 1001})).error, static_cast<DWORD>(ERROR_NONE_MAPPED));
  // A malformed SID has an error of its own, apart from the one for a valid SID that nobody has.
  Bytes broken = MakeSid(5, {18});
  broken[0] = 2;  // revision
  EXPECT_EQ(BySid(broken).error, static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(AccountSids, ShortBuffersReportTheSizesNeeded) {
  const Account &a = Tester();
  // Size query with no buffers: the sizes include the terminating zero.
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameA(nullptr, a.name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A SID has 8 fixed bytes and 4 for each sub-authority. A machine domain account has five,
  // namely 21, three for the domain and its own number: 8 + 5 * 4 = 28.
  EXPECT_EQ(sidSize, 28u);
  EXPECT_EQ(domainSize, ComputerName().size() + 1);

  // Buffers of exactly that size: the length comes back without the zero.
  Bytes sid(sidSize);
  std::string domain(domainSize, '\0');
  ASSERT_TRUE(LookupAccountNameA(nullptr, a.name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(domainSize, ComputerName().size());

  // Three bytes cannot hold the account name and the domain gets no buffer at all, yet a single
  // failed call must report both sizes, each with room for the terminating zero.
  DWORD nameSize = 3, domSize = 0;
  char small[3];
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid.data(), small, &nameSize, nullptr, &domSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(nameSize, a.name.size() + 1);
  EXPECT_EQ(domSize, ComputerName().size() + 1);
}

// The token's user as the calling process sees it.
std::string TokenUserText() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) return "open failed";
  DWORD needed = 0;
  std::string result;
  // Problems are returned as text instead of asserted, because a child process prints this result
  // and the parent then sees the reason in its comparison. A size query that succeeds counts as a
  // problem too.
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    result = "size query did not fail";
  } else {
    Bytes block(needed);
    // The Sid pointer in TOKEN_USER points into the block, so the text has to be made while the
    // block still exists.
    if (GetTokenInformation(token, TokenUser, block.data(), needed, &needed))
      result = Text(reinterpret_cast<TOKEN_USER *>(block.data())->User.Sid);
    else
      result = "read failed";
  }
  CloseHandle(token);
  return result;
}

TEST(Tokens, TheUserIsTheProcessAccount) {
  // The test program has to run as root, whose SID is the one of SYSTEM.
  EXPECT_EQ(TokenUserText(), "S-1-5-18");
  const Account &a = Tester();
  std::string expected = Text(SidOf(a.name).data());
  // The same function runs in a child under the test account's uid, so only the process's identity
  // can make the result differ.
  auto r = testsupport::RunInChild(
      [&] {
        printf("%s", TokenUserText().c_str());
        return 0;
      },
      a.uid);
  EXPECT_EQ(r.out, expected);
}

TEST(Tokens, GroupsIncludeEveryoneAndAdministratorsForRoot) {
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  // Only the size is wanted here; the read that follows is the one that is checked.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
  Bytes block(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, block.data(), needed, &needed));
  auto *groups = reinterpret_cast<TOKEN_GROUPS *>(block.data());
  std::vector<std::string> texts;
  for (DWORD i = 0; i < groups->GroupCount; ++i) texts.push_back(Text(groups->Groups[i].Sid));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "S-1-1-0"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "S-1-5-32-544"), texts.end());
  CloseHandle(token);

  // A token opened without query access cannot be read.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  // The handle is valid and the same token was readable above, so the refusal can only come from
  // the access asked for when opening it.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, block.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(token);
}

TEST(ProcessSecurity, DefaultIsOwnerItsAccountAndSystemAndOwnerWithAllAccess) {
  Bytes sd = ReadProcessSecurity();
  ASSERT_FALSE(sd.empty());
  SECURITY_DESCRIPTOR_CONTROL control;
  DWORD revision;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.data(), &control, &revision));
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  PSID owner;
  BOOL defaulted;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted));
  EXPECT_EQ(Text(owner), "S-1-5-18");

  // A process of another account (a new layer process: the test's helper
  // would do, a forked child has its descriptor from its start) shows that
  // account as owner and in the second entry.
  const Account &a = Tester();
  std::string user = Text(SidOf(a.name).data());
  std::string helper = testsupport::TestDir() + "/broker_client";
  auto r = testsupport::RunProgram({helper, "describe"}, "", a.uid);
  char expected[512];
  // The expected text is the owner, then each entry as type:SID:mask with the mask in hex. Type 0
  // is an access-allowed entry; SYSTEM comes first and the account second.
  snprintf(expected, sizeof expected, "%s 0:S-1-5-18:%lx 0:%s:%lx", user.c_str(),
           static_cast<unsigned long>(PROCESS_ALL_ACCESS), user.c_str(), static_cast<unsigned long>(PROCESS_ALL_ACCESS));
  EXPECT_EQ(r.out, expected) << r.err;
}

TEST(ProcessSecurity, ReadNeedsABufferOfTheReportedSize) {
  DWORD needed = 0;
  // The 7 asks for owner, group and DACL together (1 + 2 + 4). The SACL is not among them.
  EXPECT_FALSE(GetKernelObjectSecurity(GetCurrentProcess(), 7, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // One byte too few must still fail, and the call must report the full size again instead of the
  // size it was given.
  Bytes sd(needed - 1);
  DWORD again = 0;
  EXPECT_FALSE(GetKernelObjectSecurity(GetCurrentProcess(), 7, sd.data(), needed - 1, &again));
  EXPECT_EQ(again, needed);
  sd.resize(needed);
  EXPECT_TRUE(GetKernelObjectSecurity(GetCurrentProcess(), 7, sd.data(), needed, &again));
  EXPECT_TRUE(IsValidSecurityDescriptor(sd.data()));
  // Only the process itself: an unknown handle is refused.
  EXPECT_FALSE(GetKernelObjectSecurity(reinterpret_cast<HANDLE>(0x7ff0), 7, sd.data(), needed, &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ProcessSecurity, WritesAreCheckedAndAnInvalidOneChangesNothing) {
  Bytes before = ReadProcessSecurity();
  // A damaged DACL: its entry claims more bytes than the list has.
  Bytes acl = MakeAcl({{ACCESS_ALLOWED_ACE_TYPE, MakeSid(1, {0}), PROCESS_DUP_HANDLE}});
  // The first entry starts directly after the ACL header. With a 12-byte SID it takes 20 bytes, so
  // a size of 200 reaches far beyond the list.
  reinterpret_cast<ACE_HEADER *>(acl.data() + sizeof(ACL))->AceSize = 200;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL *>(acl.data()), FALSE);
  EXPECT_FALSE(SetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, &sd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
  // Comparing the whole descriptor shows that the refused write left no part of itself behind.
  EXPECT_EQ(ReadProcessSecurity(), before);

  // Not root: no other owner, no SACL.
  const Account &a = Tester();
  auto r = testsupport::RunInChild(
      [&] {
        SECURITY_DESCRIPTOR s;
        InitializeSecurityDescriptor(&s, SECURITY_DESCRIPTOR_REVISION);
        Bytes system = MakeSid(5, {18});
        SetSecurityDescriptorOwner(&s, system.data(), FALSE);
        BOOL owner = SetKernelObjectSecurity(GetCurrentProcess(), OWNER_SECURITY_INFORMATION, &s);
        // Each error is saved before the next call, which would overwrite it.
        DWORD ownerError = GetLastError();
        BOOL sacl = SetKernelObjectSecurity(GetCurrentProcess(), SACL_SECURITY_INFORMATION, &s);
        DWORD saclError = GetLastError();
        printf("%d %lu %d %lu", owner, static_cast<unsigned long>(ownerError), sacl,
               static_cast<unsigned long>(saclError));
        return 0;
      },
      a.uid);
  // Both calls must return 0: 1307 is ERROR_INVALID_OWNER for the foreign owner, and 1314 is
  // ERROR_PRIVILEGE_NOT_HELD for the SACL.
  EXPECT_EQ(r.out, "0 1307 0 1314");
}

// Keeps only the low byte of each character, which is enough for the ASCII texts compared here. A
// null pointer gives an empty string, so a field that is null and one that is empty look the same.
std::string Narrow(const WCHAR *w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(static_cast<char>(*w));
  return s;
}

// Widens byte by byte, so it is meant for ASCII names only.
std::basic_string<WCHAR> Wide(const std::string &s) { return std::basic_string<WCHAR>(s.begin(), s.end()); }

TEST(NetApi, UserInformationOfALocalAccount) {
  const Account &a = Tester();
  std::string home = testsupport::WindowsPath(a.home);
  // Both ways of naming the local computer are tried: a null server and its own name after two
  // backslashes.
  for (const std::string &server : {std::string(), "\\\\" + ComputerName()}) {
    LPBYTE buf = nullptr;
    // Kept in a variable because the pointer passed to the call is only valid while the string
    // lives.
    auto ws = Wide(server);
    auto name = Wide(a.name);
    ASSERT_EQ(NetUserGetInfo(server.empty() ? nullptr : ws.c_str(), name.c_str(), 3, &buf), 0u) << server;
    auto *info = reinterpret_cast<USER_INFO_3 *>(buf);
    EXPECT_EQ(Narrow(info->usri3_name), a.name);
    EXPECT_EQ(Narrow(info->usri3_home_dir), home);
    EXPECT_EQ(Narrow(info->usri3_full_name), "Sec Tester");
    EXPECT_EQ(info->usri3_password, nullptr);
    EXPECT_EQ(Narrow(info->usri3_home_dir_drive), "");
    EXPECT_EQ(Narrow(info->usri3_profile), "");
    // The call allocated the buffer and the caller has to free it. The info pointer refers to that
    // same buffer, so this comes after the last check of its fields.
    EXPECT_EQ(NetApiBufferFree(buf), 0u);
  }
}

TEST(NetApi, FailuresHaveTheirCodes) {
  // Starts as a non-null value, so the null check after the first failure shows that the call
  // itself cleared it.
  LPBYTE buf = reinterpret_cast<LPBYTE>(1);
  auto name = Wide(Tester().name);
  auto unknown = Wide("tvtestsec-nobody");
  auto other = Wide("\\\\ELSEWHERE");
  EXPECT_EQ(NetUserGetInfo(nullptr, unknown.c_str(), 3, &buf), static_cast<DWORD>(NERR_UserNotFound));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(NetUserGetInfo(other.c_str(), name.c_str(), 3, &buf), static_cast<DWORD>(ERROR_BAD_NETPATH));
  // The account exists, so the level is the only thing wrong with this request.
  EXPECT_EQ(NetUserGetInfo(nullptr, name.c_str(), 1, &buf), static_cast<DWORD>(ERROR_INVALID_LEVEL));
  auto domain = Wide(ComputerName());
  EXPECT_EQ(NetGetDCName(nullptr, domain.c_str(), &buf), static_cast<DWORD>(NERR_DCNotFound));
  int notABuffer = 0;
  // The address of a local variable was never handed out by the API and must be refused, while
  // freeing null below succeeds.
  EXPECT_EQ(NetApiBufferFree(&notABuffer), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(NetApiBufferFree(nullptr), 0u);
}

}  // namespace
