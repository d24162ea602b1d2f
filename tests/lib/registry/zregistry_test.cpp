// ZRegEntry (the product key and its cache) and ZExe (the executable's
// directory and event sources) on a private system process; in the windows
// build on the machine's own registry.
#include "ZEXE.h"
#include "ZLOG.h"
#include "ZREGENT.h"

#ifndef _WIN32
#include "sysproc.h"
#endif
#include "testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// Compares what ZRegEntry and ZExe report with what direct registry calls read and write under
// HKEY_LOCAL_MACHINE. The fixture gives each test a new logger and a registry without the
// product's keys. Where the constructor or a removal is expected to end the process, the call runs
// in a forked child, and the parent compares its exit code and standard error. Blocks within one
// test build on each other: the keys one block leaves are the starting state of the next.
ZLog *gLog = nullptr;

#ifndef _WIN32
using testsupport::RunInChild;
using testsupport::RunProgram;
using testsupport::SystemProcess;
using testsupport::TestRoot;
#endif

namespace {

const char kCompany[] = "Tarvik Software, Inc.";
const char kProduct[] = "Tarvik Vtermd Server";
// The path ZRegEntry has to arrive at from kCompany, kProduct and "1.0". It is spelled out here,
// so a change to either constant must be repeated in it.
const char kVersionKey[] = "Software\\Tarvik Software, Inc.\\Tarvik Vtermd Server\\1.0";

// A failure of any kind to open the key counts as absence, including a refusal for lack of rights.
bool KeyExists(const std::string &path) {
  HKEY k;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Creates missing levels of the path, so a test can fill the version key before a ZRegEntry
// exists. The size written is exactly data.size(), without the string's own terminator: a value
// that should end in a zero must carry it, as in std::string("Welcome\0", 8). The assertions leave
// only this helper when they fail, not the calling test.
void SetValue(const std::string &path, const std::string &name, DWORD type, const std::string &data) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

#ifdef _WIN32
// The machine's registry stands for a fresh one: the keys these tests make
// are gone before and after each test.
class MachineKeys {
 public:
  MachineKeys() { Clear(); }
  ~MachineKeys() { Clear(); }

 private:
  // Works depth first, because RegDeleteKeyA refuses a key that still has subkeys. The enumeration
  // asks for index 0 each time, since deleting a subkey moves the next one into its place.
  static void DeleteTree(HKEY parent, const std::string &name) {
    HKEY k;
    if (RegOpenKeyA(parent, name.c_str(), &k) != ERROR_SUCCESS) return;
    char sub[256];
    while (RegEnumKeyA(k, 0, sub, sizeof sub) == ERROR_SUCCESS) DeleteTree(k, sub);
    // Closed before the deletion, because a deleted key lingers until its last handle is closed.
    RegCloseKey(k);
    RegDeleteKeyA(parent, name.c_str());
  }
  static void Clear() {
    DeleteTree(HKEY_LOCAL_MACHINE, "Software\\Tarvik Software, Inc.");
    // The event source lies outside the company's tree, so it needs a deletion of its own.
    DeleteTree(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Vtermd Server");
  }
};
#endif

// The registry members are built before SetUp and destroyed after TearDown, so the logger exists
// only while they do. Off Windows root_ is declared before sp_: the root is there when the system
// process starts and outlasts it.
class ZRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = new ZLog("Tarvik Registry Test");
    gLog->SetInteractive(true);  // messages to standard error, where children's tests read them
  }
  void TearDown() override {
    delete gLog;
    gLog = nullptr;
  }
#ifdef _WIN32
  MachineKeys keys_;
#else
  TestRoot root_;
  SystemProcess sp_;
#endif
};

TEST_F(ZRegistryTest, AFreshMachineGetsAllThreeLevelsAndAnEmptyCache) {
  ZRegEntry entry(false, kCompany, kProduct, "1.0");
  EXPECT_TRUE(KeyExists(kVersionKey));
  const char *text = nullptr;
  // False says that the value was missing, yet text is still set, here to the default.
  EXPECT_FALSE(entry.GetString("Banner", &text, ""));
  EXPECT_STREQ(text, "");
  // The default is cached now; the registry is not written.
  EXPECT_TRUE(entry.GetString("Banner", &text, "other"));
  EXPECT_STREQ(text, "");
  HKEY k;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kVersionKey, &k), ERROR_SUCCESS);
  DWORD size = 0;
  // A query without a data buffer asks for the size alone; that the value is not found shows the
  // default stayed in the cache.
  EXPECT_EQ(RegQueryValueExA(k, "Banner", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(ZRegistryTest, WhatTheCacheTakesFromTheKey) {
  const DWORD seven = 7;
  // The length is given because a plain literal would stop at its first zero: seven letters and
  // the terminator make 8.
  SetValue(kVersionKey, "BANNER", REG_SZ, std::string("Welcome\0", 8));
  SetValue(kVersionKey, "Unterminated", REG_SZ, "no zero");
  SetValue(kVersionKey, "Expand", REG_EXPAND_SZ, std::string("%PATH%\0", 7));
  SetValue(kVersionKey, "Number", REG_DWORD, std::string(reinterpret_cast<const char *>(&seven), 4));
  SetValue(kVersionKey, "Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  // Has to come after the values are written, because the constructor enumerates the key to fill
  // the cache.
  ZRegEntry entry(false, kCompany, kProduct, "1.0");
  struct Case {
    const char *name;
    bool found;
    const char *text;
  } cases[] = {
      {"Banner", true, "Welcome"},           // names match without case
      {"unterminated", true, "no zero"},     // a zero is added
      {"Expand", false, "default"},          // REG_EXPAND_SZ is not cached
      {"Number", false, "default"},          // another type counts as missing
      {"Multi", false, "default"},
      {"Absent", false, "default"},
  };
  for (const auto &c : cases) {
    // Starts as null, so a GetString that left it unset would fail the comparison below.
    const char *text = nullptr;
    EXPECT_EQ(entry.GetString(c.name, &text, "default"), c.found) << c.name;
    EXPECT_STREQ(text, c.text) << c.name;
  }
  // The DWORD's cache entry was replaced by the default string.
  const char *text = nullptr;
  // The lookup of Number above returned false and cached "default"; this one finds that entry, so
  // it returns true and "again" is not used.
  EXPECT_TRUE(entry.GetString("NUMBER", &text, "again"));
  EXPECT_STREQ(text, "default");
}

#ifndef _WIN32  // forked children
// Checks both limits of the enumeration from the failing side: 32769 bytes is one more than the
// data buffer takes, while the long name carries just 4 bytes, so there the name alone is at
// fault. The constructor ends the process in these cases, hence the children.
TEST_F(ZRegistryTest, AValueLargerThanTheBuffersEndsTheStart) {
  struct Case {
    const char *what;
    std::string name;
    size_t bytes;
  } cases[] = {
      {"data over 32768 bytes", "Big", 32769},
      {"name of 1024 characters", std::string(1024, 'n'), 4},
  };
  for (const auto &c : cases) {
    SetValue(kVersionKey, c.name, REG_BINARY, std::string(c.bytes, 'x'));
    auto r = RunInChild([] {
      ZRegEntry entry(false, kCompany, kProduct, "1.0");
      return 0;
    });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, "FATAL ERROR: Error enumerating registry values: 234\n") << c.what;
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kVersionKey, &k), ERROR_SUCCESS);
    // The oversized value has to go before the next round. Left in place, it would make the next
    // case fail for the wrong reason and would also break the check of 32768 bytes after the loop.
    RegDeleteValueA(k, c.name.c_str());
    RegCloseKey(k);
  }
  // Exactly 32768 bytes fit.
  SetValue(kVersionKey, "Full", REG_BINARY, std::string(32768, 'x'));
  auto r = RunInChild([] {
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    return 0;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
#endif

TEST_F(ZRegistryTest, RemoveTakesWhatIsNoLongerShared) {
  const std::string company = "Software\\Tarvik Software, Inc.";
  const std::string product = company + "\\Tarvik Vtermd Server";
  {
    // Another version beside 1.0: only 1.0 goes.
    SetValue(product + "\\2.0", "x", REG_SZ, "y");
    // The constructor creates 1.0 next to the 2.0 written above, so the product key has two
    // versions when Remove runs.
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    EXPECT_TRUE(entry.Remove());
    EXPECT_FALSE(KeyExists(kVersionKey));
    EXPECT_TRUE(KeyExists(product + "\\2.0"));
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, product.c_str(), &k), ERROR_SUCCESS);
    // Removes the other version by hand, so that nothing but the product's own key is left for the
    // next block.
    ASSERT_EQ(RegDeleteKeyA(k, "2.0"), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  {
    // Another product of the company: the product goes, the company stays.
    SetValue(company + "\\Tarvik Jobrund Server\\1.0", "x", REG_SZ, "y");
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    EXPECT_TRUE(entry.Remove());
    EXPECT_FALSE(KeyExists(product));
    EXPECT_TRUE(KeyExists(company + "\\Tarvik Jobrund Server\\1.0"));
    HKEY k;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, company.c_str(), &k), ERROR_SUCCESS);
    // The version goes before its product, since a key with subkeys cannot be deleted. Afterwards
    // the company key is empty, which the next block relies on.
    ASSERT_EQ(RegDeleteKeyA(k, "Tarvik Jobrund Server\\1.0"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(k, "Tarvik Jobrund Server"), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  {
    // Alone: all three levels go; Software stays.
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    EXPECT_TRUE(entry.Remove());
    EXPECT_FALSE(KeyExists(company));
    EXPECT_TRUE(KeyExists("Software"));
#ifndef _WIN32  // a forked child
    // A second removal in the same process cannot open the product's parent.
    auto r = RunInChild([&] {
      // The child inherits a copy of entry whose keys the parent has already removed.
      entry.Remove();
      return 0;
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "FATAL ERROR: Couldn't open key: HKEY_LOCAL_MACHINE\\Software\\Tarvik Software, Inc.\\Tarvik Vtermd Server");
#endif
  }
  {
    // A version key that someone gave a subkey cannot be deleted: false, its code, nothing above goes.
    SetValue(std::string(kVersionKey) + "\\Extra", "x", REG_SZ, "y");
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    // Cleared first, so the code read after the call must come from Remove.
    SetLastError(0);
    EXPECT_FALSE(entry.Remove());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // If this subkey is still there, the version, product and company keys above it are too.
    EXPECT_TRUE(KeyExists(std::string(kVersionKey) + "\\Extra"));
  }
}

#ifndef _WIN32  // test accounts
TEST_F(ZRegistryTest, AnAccountThatMayNotWriteLocalMachineCannotStartButHasItsOwnKey) {
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  auto r = RunInChild([] {
    ZRegEntry entry(false, kCompany, kProduct, "1.0");
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("FATAL ERROR: Couldn't create/open key: HKEY_LOCAL_MACHINE\\") + kVersionKey);
  r = RunInChild([] {
    // With true in place of false the same account can create its key, read through the cache and
    // remove it again.
    ZRegEntry entry(true, kCompany, kProduct, "1.0");
    const char *text;
    entry.GetString("Banner", &text, "hi");
    // The result travels to the parent as text, because a failed expectation inside the child
    // would not be counted in the parent's test.
    printf("%s", entry.Remove() ? "removed" : "kept");
    return 0;
  }, acct.uid);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "removed");
}
#endif

TEST_F(ZRegistryTest, EventSourcesRegisterTwiceAndRemoveOnce) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Vtermd Server";
  ZExe exe;
  // The second round meets the key made by the first and must succeed as well, without leaving a
  // second source behind.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(exe.AddEventSource("Tarvik Vtermd Server", "C:\\TOOLS", "vtermd.exe")) << i;
  HKEY k;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", &k),
            ERROR_SUCCESS);
  char name[64];
  int sources = 0;
  for (DWORD i = 0; RegEnumKeyA(k, i, name, sizeof name) == ERROR_SUCCESS; ++i)
    if (std::string(name) == "Tarvik Vtermd Server") ++sources;
  EXPECT_EQ(sources, 1);
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &k), ERROR_SUCCESS);
  char file[64];
  DWORD size = sizeof file, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE *>(file), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // Compares the stored size along with the text: 8 characters for the directory, 1 for the
  // backslash, 10 for the file name and the terminating zero make 20.
  EXPECT_EQ(std::string(file, size), std::string("C:\\TOOLS\\vtermd.exe\0", 20));
  DWORD types = 0;
  // The previous query overwrote size with the length of the file name, so it must be set again to
  // the room in types.
  size = sizeof types;
  ASSERT_EQ(RegQueryValueExA(k, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE *>(&types), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(types, 7u);
  RegCloseKey(k);

  EXPECT_TRUE(exe.RemoveEventSource("Tarvik Vtermd Server"));
  EXPECT_FALSE(KeyExists(key));
  // Cleared so that the code checked below must stem from the second removal, which finds no key.
  SetLastError(0);
  EXPECT_FALSE(exe.RemoveEventSource("Tarvik Vtermd Server"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

#ifndef _WIN32  // test accounts
  // Not root: refused with the registry's code.
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  auto r = RunInChild([] {
    ZExe e;
    bool ok = e.AddEventSource("Tarvik Other", "C:\\TOOLS", "x.exe");
    printf("%d %lu", ok ? 1 : 0, static_cast<unsigned long>(GetLastError()));
    return 0;
  }, acct.uid);
  // The first figure is the result of AddEventSource, the second the last error the child saw
  // after it.
  EXPECT_EQ(r.out, "0 5");
#endif
}

#ifndef _WIN32  // the system root's directories, the layer's event viewer
TEST_F(ZRegistryTest, TheDirectoryOfAnExecutableUnderAPathWithBlanks) {
  std::string dir = root_.path() + "/Program Files/Tarvik Tools";
  std::filesystem::create_directories(dir);
  // A copy is needed because the probe reports the directory it runs from; started in place it
  // would not show the path with blanks.
  std::filesystem::copy_file(testsupport::TestDir() + "/zexe_probe", dir + "/zexe_probe");
  auto r = RunProgram({dir + "/zexe_probe", "Tarvik Probe"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, testsupport::WindowsPath(dir) + "\n");
  HKEY k;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Probe", &k),
            ERROR_SUCCESS);
  char file[512];
  DWORD size = sizeof file;
  ASSERT_EQ(RegQueryValueExA(k, "EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE *>(file), &size), ERROR_SUCCESS);
  // The probe registers itself under the fixed name zexe_probe.exe, so the value ends in .exe
  // although the copied file has no extension.
  EXPECT_STREQ(file, (testsupport::WindowsPath(dir) + "\\zexe_probe.exe").c_str());
  RegCloseKey(k);
  // The viewer reads the message table of that file, blanks and all.
  HANDLE h = RegisterEventSourceA(nullptr, "Tarvik Probe");
  ASSERT_NE(h, nullptr);
  LPCSTR strings[] = {"probe text"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001999, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(h);
  auto v = RunProgram({testsupport::BinDir() + "/eventvwr", "--source", "Tarvik Probe"});
  // Searched with both line breaks, so the inserted string has to stand on a line of its own,
  // indented by four blanks.
  EXPECT_NE(v.out.find("\n    probe text\n"), std::string::npos) << v.out;
}

#endif

}  // namespace
