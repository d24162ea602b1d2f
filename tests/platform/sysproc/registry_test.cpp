// The registry of the system process, through the layer's Reg* calls, against
// a private system process on a fresh root.
#include "win32.h"

#include "sysproc.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

using testsupport::RunInChild;
using testsupport::SystemProcess;
using testsupport::TestRoot;

namespace {

// Checks how keys and values behave for callers: name matching, exact bytes, buffer sizes, error
// codes, rights by account and survival of a kill. The tests write through SetString or
// RegSetValueExA, read back through Query and compare raw bytes, so a terminating zero counts as
// data. The fixture gives each test a root and system process of its own, so no test depends on
// keys another left. Where another account matters, the calls run in a child under that account's
// uid and the test compares the line it printed. Two tests avoid the fixture because they need no
// system process, or two.
std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// A value's type and bytes as the registry gives them back.
struct Got {
  // From the size call if that failed, with type 0 and no data; otherwise from the call that
  // fetched the bytes.
  LONG rc;
  DWORD type;
  std::string data;
};

// Asks twice: a null buffer yields the size, then a buffer of that size takes the bytes. The two
// calls are separate, so this suits values nobody else is changing meanwhile.
Got Query(HKEY k, const char *name) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return {rc, 0, {}};
  std::string data(size, '\0');
  rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size);
  data.resize(size);
  return {rc, type, data};
}

// The size passed includes the terminating zero: "hello" is stored as 6 bytes, and Query gives all
// 6 back.
LONG SetString(HKEY k, const char *name, const std::string &text) {
  return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before sp_, so the root exists when the system process starts and is removed only
  // after that process object is gone.
  TestRoot root_;
  SystemProcess sp_;
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  HKEY k;
  // Creates the missing parent "Tarvik Test" as well; it is opened by itself further down.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarvik Test\\MixedCase", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, "Banner", "hello"), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);

  HKEY k2;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\tarvik TEST\\mixedcase", &k2), ERROR_SUCCESS);
  Got g = Query(k2, "BANNER");
  EXPECT_EQ(g.rc, ERROR_SUCCESS);
  EXPECT_EQ(g.data, Bytes("hello", 6));
  // Writing under another case replaces the value and keeps its stored name.
  ASSERT_EQ(SetString(k2, "bAnNeR", "again"), ERROR_SUCCESS);
  char name[64];
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumValueA(k2, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Banner");
  // Nothing at index 1 shows that the write as "bAnNeR" did not add a second value.
  EXPECT_EQ(RegEnumValueA(k2, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k2);

  HKEY parent;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\TARVIK test", &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegEnumKeyA(parent, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "MixedCase");
  // Creating it again under another case opens the same key.
  HKEY again;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(parent, "MIXEDCASE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  // Still a single subkey: the create call opened the existing key and added none.
  EXPECT_EQ(RegEnumKeyA(parent, 1, name, sizeof name), ERROR_NO_MORE_ITEMS);
  RegCloseKey(again);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, ValuesKeepTypeBytesAndInsertionOrder) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Values", &k), ERROR_SUCCESS);
  std::string big(200000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, zeros included, before it repeats;
  // i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const DWORD seven = 7;
  // The names are deliberately not in alphabetical order, so enumeration sorted by name would fail
  // the check at the end.
  struct Case {
    const char *name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"zeta", REG_SZ, Bytes("no terminator", 13)},  // stored as given, no zero added
      {"alpha", REG_BINARY, Bytes("\0\x01\xff\0", 4)},
      {"Mid", REG_DWORD, Bytes(&seven, 4)},
      {"", REG_SZ, Bytes("default value", 14)},  // the key's default value
      {"multi", REG_MULTI_SZ, Bytes("a\0bc\0\0", 6)},
      {"expand", REG_EXPAND_SZ, Bytes("%SystemRoot%\\x", 15)},
      {"empty", REG_BINARY, std::string()},
      {"odd type", 0x1234, Bytes("\x80\x81", 2)},
      {"big", REG_BINARY, big},
  };
  for (const auto &c : cases)
    ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, reinterpret_cast<const BYTE *>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS)
        << c.name;
  // Replacing a value keeps its place.
  ASSERT_EQ(RegSetValueExA(k, "alpha", 0, REG_BINARY, reinterpret_cast<const BYTE *>("\x02"), 1), ERROR_SUCCESS);
  // Keeps the expected table in step with the overwrite. The new data is 1 byte against the former
  // 4, so a leftover tail would show.
  cases[1].data = "\x02";

  for (const auto &c : cases) {
    Got g = Query(k, c.name);
    EXPECT_EQ(g.rc, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(g.type, c.type) << c.name;
    EXPECT_EQ(g.data, c.data) << c.name;
  }
  // Enumeration gives the values in the order they were first set.
  std::vector<char> data(big.size());
  // The name and data sizes are both input and output, so they are set afresh each round;
  // otherwise one value's length would limit the next.
  for (DWORD i = 0; i < std::size(cases); ++i) {
    char name[64];
    DWORD cch = sizeof name, type = 0, size = static_cast<DWORD>(data.size());
    ASSERT_EQ(RegEnumValueA(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, cases[i].name);
    // The length comes back without the zero: 4 for "zeta", 0 for the default value.
    EXPECT_EQ(cch, strlen(cases[i].name));
    EXPECT_EQ(type, cases[i].type);
    // The buffer is reused and may hold bytes of an earlier value past size, so only the first
    // size bytes count.
    EXPECT_EQ(std::string(data.data(), size), cases[i].data);
  }
  RegCloseKey(k);
}

TEST_F(RegistryTest, ShortBuffersGiveMoreDataAndTheSizeNeeded) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Short\\Sub12345", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, "Name5", "0123456789"), ERROR_SUCCESS);  // 11 bytes

  BYTE buf[64];
  // One byte short of the 11 stored, which are ten digits and the zero.
  DWORD size = 10, type = 0;
  EXPECT_EQ(RegQueryValueExA(k, "Name5", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  size = 11;
  EXPECT_EQ(RegQueryValueExA(k, "Name5", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "0123456789");

  // The name needs room for its zero: 5 characters need 6.
  char name[16];
  DWORD cch = 5;
  size = sizeof buf;
  // The data buffer is ample here, so only the name can be what does not fit.
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_MORE_DATA);
  // Now the name just fits and the data does not, and the call must report the full 11 bytes.
  cch = 6;
  size = 4;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  cch = 6;
  size = sizeof buf;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(cch, 5u);

  HKEY parent;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Short", &parent), ERROR_SUCCESS);
  // "Sub12345" has 8 characters and needs 9 with its zero. RegEnumKeyA takes the size by value, so
  // it cannot hand back the size needed.
  EXPECT_EQ(RegEnumKeyA(parent, 0, name, 8), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKeyA(parent, 0, name, 9), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Sub12345");
  RegCloseKey(parent);
  RegCloseKey(k);
}

TEST_F(RegistryTest, MissingKeysAndValuesAndEndOfEnumeration) {
  HKEY k;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Nowhere", &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Here", &k), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "none", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(k, "none"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(k, "none"), ERROR_FILE_NOT_FOUND);
  char name[16];
  EXPECT_EQ(RegEnumKeyA(k, 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A leading backslash is a malformed path, not a missing key. This failed open must also leave k
  // untouched, because the close below expects the handle of "Here".
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "\\Software", &k), ERROR_BAD_PATHNAME);
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777770));
  EXPECT_EQ(RegQueryValueExA(bogus, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // The first close ended the handle, so a second one must be refused.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeyWithSubkeysIsNotDeleted) {
  HKEY leaf, top;
  // This handle stays open on purpose while its key is deleted below.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Top\\Leaf", &leaf), ERROR_SUCCESS);
  ASSERT_EQ(SetString(leaf, "v", "x"), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &top), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(top, "Top"), ERROR_ACCESS_DENIED);
  HKEY still;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Top\\Leaf", &still), ERROR_SUCCESS);
  EXPECT_EQ(Query(still, "v").rc, ERROR_SUCCESS);
  RegCloseKey(still);

  // The name may be a path below the open key, and it matches without regard to case.
  EXPECT_EQ(RegDeleteKeyA(top, "TOP\\leaf"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  EXPECT_EQ(Query(leaf, "v").rc, ERROR_KEY_DELETED);
  // Succeeds now that Top has no subkeys, even though the handle to the deleted Leaf is still
  // open.
  EXPECT_EQ(RegDeleteKeyA(top, "Top"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Top", &still), ERROR_FILE_NOT_FOUND);
  // A key of the same name made afresh is empty.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Top\\Leaf", &still), ERROR_SUCCESS);
  // The value set on the old Leaf must not reappear. This is "no such value", unlike the "key
  // deleted" that the old handle gives.
  EXPECT_EQ(Query(still, "v").rc, ERROR_FILE_NOT_FOUND);
  RegCloseKey(still);
  RegCloseKey(leaf);
  RegCloseKey(top);
}

// What an account's process sees: "op=code" for each step, on one line.
std::string AccountView() {
  std::ostringstream o;
  HKEY k;
  LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared", &k);
  o << "open=" << rc;
  if (rc == ERROR_SUCCESS) {
    // C++17 evaluates a chain of << from left to right, so the steps run in the order printed. The
    // create comes last because it may overwrite k, which the steps before it use.
    o << " read=" << Query(k, "v").rc << " set=" << SetString(k, "v", "mine") << " delval=" << RegDeleteValueA(k, "v")
      << " mk=" << RegCreateKeyA(k, "Child", &k);
  }
  // These two steps start from the predefined handle, so they run even when the open above failed.
  o << " mkhklm=" << RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\New", &k);
  o << " delhklm=" << RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Sub");
  return o.str();
}

TEST_F(RegistryTest, OnlyLocalSystemWritesLocalMachine) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  HKEY k, sub;
  // Also creates Shared. Sub must exist so that the child's attempt to delete it is refused for
  // lack of rights and not because the key is missing.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared\\Sub", &sub), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetString(k, "v", "root's"), ERROR_SUCCESS);

  auto r = RunInChild([] {
    printf("%s", AccountView().c_str());
    return 0;
  }, acct.uid);
  // 5 is ERROR_ACCESS_DENIED: the account may open and read, but each of its five attempts to
  // change something is refused.
  EXPECT_EQ(r.out, "open=0 read=0 set=5 delval=5 mk=5 mkhklm=5 delhklm=5");
  // Nothing changed.
  EXPECT_EQ(Query(k, "v").data, Bytes("root's", 7));
  // Root itself may.
  EXPECT_EQ(SetString(k, "v", "still root's"), ERROR_SUCCESS);
  RegCloseKey(k);
  RegCloseKey(sub);
}

TEST_F(RegistryTest, EveryAccountHasItsOwnCurrentUser) {
  auto a1 = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  auto a2 = testsupport::EnsureTestAccount("tvtestr2", "Tvtestr2-pass");
  // Builds the child's code for one account. The inner lambda copies who, because it runs after
  // the parameter it came from is gone.
  auto writer = [](const std::string &who) {
    return [who] {
      HKEY k;
      LONG rc = RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Mine", &k);
      // Read before the write, so it shows what an earlier run left; a missing value gives an
      // empty string. Printing through c_str() stops at the stored zero, hence "[one]" in the
      // expected text.
      std::string before = rc == ERROR_SUCCESS ? Query(k, "who").data : "";
      LONG set = rc == ERROR_SUCCESS ? SetString(k, "who", who) : rc;
      printf("create=%d before=[%s] set=%d after=[%s]", static_cast<int>(rc), before.c_str(), static_cast<int>(set),
             Query(k, "who").data.c_str());
      return 0;
    };
  };
  // All three use the same path, so an empty "before" for the second and third shows that they do
  // not see the values written earlier by others.
  EXPECT_EQ(RunInChild(writer("one"), a1.uid).out, "create=0 before=[] set=0 after=[one]");
  EXPECT_EQ(RunInChild(writer("two"), a2.uid).out, "create=0 before=[] set=0 after=[two]");
  EXPECT_EQ(RunInChild(writer("root"), 0).out, "create=0 before=[] set=0 after=[root]");
  // Each finds its own value again.
  EXPECT_EQ(RunInChild(writer("one"), a1.uid).out, "create=0 before=[one] set=0 after=[one]");
  EXPECT_EQ(RunInChild(writer("two"), a2.uid).out, "create=0 before=[two] set=0 after=[two]");

}

TEST_F(RegistryTest, AcknowledgedChangesSurviveAKill) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Durable", &k), ERROR_SUCCESS);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(SetString(k, ("v" + std::to_string(i)).c_str(), std::to_string(i)), ERROR_SUCCESS);
  // A deletion is acknowledged like a write, so v7 must still be missing after the restart.
  ASSERT_EQ(RegDeleteValueA(k, "v7"), ERROR_SUCCESS);
  RegCloseKey(k);
  sp_.Kill();
  // Starts again on the same root, so the values can only come from what was kept there before the
  // kill.
  sp_.Start();
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Durable", &k), ERROR_SUCCESS);
  for (int i = 0; i < 50; ++i) {
    Got g = Query(k, ("v" + std::to_string(i)).c_str());
    if (i == 7) {
      EXPECT_EQ(g.rc, ERROR_FILE_NOT_FOUND);
    } else {
      EXPECT_EQ(g.rc, ERROR_SUCCESS) << i;
      EXPECT_EQ(g.data, std::to_string(i) + std::string(1, '\0'));
    }
  }
  RegCloseKey(k);
}

TEST_F(RegistryTest, TheDatabaseIsRootsAloneAndTheSocketOpenToAll) {
  struct stat st;
  ASSERT_EQ(stat((root_.path() + "/system32/config/system.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((root_.path() + "/run/ntsysd.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket takes write permission on it, so other accounts could not reach
  // the registry at all with a stricter mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(RegistryDown, CallsFailWithServerUnavailable) {
  TestRoot root;  // no system process on it
  HKEY k;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &k), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software", &k), RPC_S_SERVER_UNAVAILABLE);
  DWORD size = 0;
  // A predefined handle needs no open first, so a query can be the first call to find nobody
  // listening.
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &size), RPC_S_SERVER_UNAVAILABLE);
}

}  // namespace

namespace {

// While the inner block lasts, calls go to the second root, and a handle from the first must be
// refused there, not act on some key of the second.
TEST(RegistryRoots, AKeyHandleMeansNothingOnAnotherSystemRoot) {
  TestRoot first;
  SystemProcess first_sp;
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\First", &k), ERROR_SUCCESS);
  {
    TestRoot second;  // names another root while it lives
    SystemProcess second_sp;
    HKEY other;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Second", &other), ERROR_SUCCESS);
    EXPECT_EQ(SetString(k, "v", "x"), ERROR_INVALID_HANDLE);
    RegCloseKey(other);
  }
  // With the second root gone the same handle works again: the refusal did not invalidate it.
  EXPECT_EQ(SetString(k, "v", "x"), ERROR_SUCCESS);
  RegCloseKey(k);
}

}  // namespace
