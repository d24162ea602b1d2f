// The process logger, the assertion, the banner and the message table, each
// observed in a helper process of its own (zcore_child). In the windows build
// the scenarios that need no failure injection, pseudo-terminal or system
// process run, against the real console handles and text formatting.
#ifndef _WIN32
#include <elf.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "sysproc.h"
#endif
#include "testsupport.h"

namespace {

using testsupport::ChildResult;

std::string Helper() { return testsupport::TestDir() + "/zcore_child"; }

#ifdef _WIN32
// Has no parameter for an injected failure or for another standard error, so a scenario that needs
// either must stay in the blocks compiled without _WIN32.
ChildResult RunHelper(const std::string &scenario, const std::string &mode = "console") {
  return testsupport::RunProgram({Helper(), scenario, mode});
}
#else
// Runs one scenario; inject is the layer's failure setting for the child.
// Standard error goes to errFd when given, else to the captured pipe.
ChildResult RunHelper(const std::string &scenario, const std::string &mode = "console",
                      const std::string &inject = "", int errFd = -1) {
  std::string helper = Helper();
  return testsupport::RunInChild([&] {
    // The limit and the settings after it are made inside the child, just before it becomes the
    // helper, so the test process keeps its own core limit, environment and standard error.
    rlimit noCore{0, 0};  // abnormal ends leave no core files behind
    setrlimit(RLIMIT_CORE, &noCore);
    if (!inject.empty()) setenv("NTLAYER_FAIL", inject.c_str(), 1);
    // With errFd given the captured pipe gets nothing from the helper, so the result's err stays
    // empty and the caller must read the output from its own descriptor.
    if (errFd >= 0) dup2(errFd, 2);
    execl(helper.c_str(), helper.c_str(), scenario.c_str(), mode.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails: a helper that is missing shows up as exit code 127, which
    // none of the tests here accept.
    return 127;
  });
}
#endif

// Every scenario runs on a fresh system root. Without a system process there
// the event log cannot be reached: the logger's source handle is null.
class HelperTest : public ::testing::Test {
#ifndef _WIN32
 protected:
  // As a member it is built before each test body and torn down after it, because gtest makes a
  // new fixture object for every test.
  testsupport::TestRoot root_;
#endif
};
using ZLogConsole = HelperTest;
using ZLogEventLog = HelperTest;
using ZLogFatal = HelperTest;
using ZAssertFailure = HelperTest;
using StartupBanner = HelperTest;
using StartFailures = HelperTest;
using OwnedObjectFailures = HelperTest;

// An assertion ends the process abnormally with an access violation: on the
// layer that is the end by SIGSEGV.
bool EndedByAccessViolation(const ChildResult &r) {
#ifdef _WIN32
  // The status is compared as unsigned because the same 32 bits held in a signed int are negative
  // (-1073741819).
  return static_cast<unsigned>(r.exit_code) == 0xC0000005u;
#else
  return r.signal == SIGSEGV;
#endif
}

TEST_F(ZLogConsole, LevelsGoToTheirHandlesWithPrefixesAndNoLineEnd) {
  ChildResult r = RunHelper("levels");
  EXPECT_EQ(r.exit_code, 0) << "logging changed the caller's last error";
  EXPECT_EQ(r.out, "INFORMATION: to stdout");
  // Three messages stand here back to back: the first ends in the 5, the second is "ERROR:
  // continues", the third a warning. A line end added by the logger at these levels would break
  // the comparison.
  EXPECT_EQ(r.err, "ERROR: Failed to create standard input: 5ERROR: continuesWARNING: careful -3");
}

TEST_F(ZLogEventLog, WritesNothingToTheConsoleAndKeepsTheLastError) {
  ChildResult r = RunHelper("levels", "eventlog");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ZLogEventLog, SwitchingBackToTheEventLogLeavesTheConsole) {
  ChildResult r = RunHelper("switch");
  EXPECT_EQ(r.exit_code, 0);
  // The scenario also logs before and after this message. Those texts must be missing here, and
  // ZLogDelivery finds them as events of the same scenario.
  EXPECT_EQ(r.out, "INFORMATION: console");
  EXPECT_EQ(r.err, "");
}

TEST_F(ZLogConsole, LongMessageIsCutToTheLimit) {
  ChildResult r = RunHelper("long");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string prefix = "INFORMATION: ";
  // The message that follows the long one. It has to start right behind the cut text, which shows
  // that the cut adds no line end and that logging goes on afterwards.
  const std::string tail = "INFORMATION: |end";
  // Needed before the substr calls: on shorter output the unsigned subtractions would wrap around
  // and substr could throw instead of failing the test.
  ASSERT_GE(r.out.size(), prefix.size() + tail.size());
  ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  std::string text = r.out.substr(prefix.size(), r.out.size() - prefix.size() - tail.size());
  EXPECT_LE(text.size(), 1024u);
  EXPECT_GE(text.size(), 1023u);
  // The text runs through a to z again and again, so index 25 is z and index 26 is a. A character
  // lost or doubled inside the kept part shows at its own index.
  for (size_t i = 0; i < text.size(); ++i)
    ASSERT_EQ(text[i], static_cast<char>('a' + i % 26)) << "at " << i;
}

TEST_F(ZLogConsole, MessagesOfConcurrentThreadsStayWhole) {
  ChildResult r = RunHelper("threads");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Every unit is exactly "ERROR: <tT mM>"; a torn write breaks the pattern.
  std::regex unit("ERROR: <t([0-9]) m([0-9]+)>");
  // A set of thread and message numbers: a message written twice counts once and cannot make up
  // for a lost one.
  std::set<std::pair<int, int>> seen;
  auto begin = std::sregex_iterator(r.err.begin(), r.err.end(), unit);
  size_t covered = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    // A match has to start where the previous ones ended. After a first unit "ERROR: <t0 m5>" of
    // 14 characters the next must be at 14; a later position means that stray bytes lie between
    // them.
    ASSERT_EQ(static_cast<size_t>(it->position()), covered) << "torn near " << covered;
    covered += static_cast<size_t>(it->length());
    seen.insert({std::stoi((*it)[1]), std::stoi((*it)[2])});
  }
  // The loop sees gaps only in front of a match; this catches leftover bytes behind the last one.
  EXPECT_EQ(covered, r.err.size());
  EXPECT_EQ(seen.size(), 4u * 1000u);
}

TEST_F(ZLogFatal, DeliversThenEndsWithCodeOneAndRunsNothingElse) {
  struct Case {
    const char *mode;
    const char *err;
  } cases[] = {
      {"console", "FATAL ERROR: Could not create thread: 11\n"},
      {"eventlog", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ChildResult r = RunHelper("fatal", c.mode);
    // Tells a regular exit from an end by a signal. Unlike the other levels, the fatal message
    // closes with a line end.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "destructors or exit handlers ran";
  }
}

TEST_F(ZAssertFailure, ReportsModuleLineAndLastErrorThenEndsAbnormally) {
  struct Case {
    const char *mode;
    const char *err;
  } cases[] = {
      {"console", "ERROR: Assertion failed in file: ZTHREAD at line 77, Last error= 1234\n"},
      {"eventlog", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ChildResult r = RunHelper("assert", c.mode);
    EXPECT_TRUE(EndedByAccessViolation(r)) << "exit " << r.exit_code << " signal " << r.signal;
    EXPECT_EQ(testsupport::WithoutWineNotices(r.err), c.err);
    EXPECT_EQ(r.out, "") << "the process went on after the assertion";
  }
}

TEST_F(StartupBanner, SilentWhenStandardErrorIsRedirected) {
  ChildResult piped = RunHelper("banner");
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "[after banner]");

#ifndef _WIN32  // standard error on a file
  char path[] = "/tmp/zcore_banner_XXXXXX";
  // Replaces the X characters in path with the name it created, so path can be opened and removed
  // below.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ChildResult filed = RunHelper("banner", "console", "", fd);
  close(fd);
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the checks on its content, so a failed expectation leaves no file behind.
  unlink(path);
  EXPECT_EQ(filed.exit_code, 0);
  EXPECT_EQ(filed.out, "[after banner]");
  EXPECT_EQ(written, "");
#endif
}

#ifndef _WIN32  // a pseudo-terminal, the layer's failure injection, the system process, ELF
TEST_F(StartupBanner, ShownOnAConsole) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ChildResult r = RunHelper("banner", "console", "", slave);
  // The test's own slave end must be closed before the reading starts: while one is open, a read
  // of the drained master waits instead of failing, and the loop would not end.
  close(slave);
  std::string shown;
  char buf[4096];
  // Signed, because once the last slave end is closed Linux ends the reading with an error (-1)
  // rather than 0; the loop stops on both.
  ssize_t got;
  while ((got = read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(got));
  close(master);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[after banner]");
  // rfind with start position 0 can match only at the beginning, so nothing may be shown before
  // the version line.
  EXPECT_EQ(shown.rfind("Tarvik Vtermd Server version 1.0.10\r\n", 0), 0u) << shown;
  EXPECT_NE(shown.find("Licensed by Tarvik Software, Inc."), std::string::npos) << shown;
  EXPECT_NE(shown.find("All rights reserved."), std::string::npos) << shown;
}

TEST_F(StartupBanner, OtherConsoleFailureBreaksIntoTheDebugger) {
  // The setting names a call and the error it fails with, here error 5 from GetConsoleMode. The
  // empty output below shows that the helper does not get past the banner.
  ChildResult r = RunHelper("banner", "console", "GetConsoleMode=5");
  EXPECT_EQ(r.signal, SIGTRAP);
  EXPECT_EQ(r.out, "");
}

TEST_F(StartFailures, AreFatalWithTheirMessage) {
  struct Case {
    const char *scenario;
    const char *inject;
    const char *err;
  } cases[] = {
      {"event", "CreateEventA=8", "FATAL ERROR: Could not create Event, err=8.\n"},
      {"thread", "_beginthread=11", "FATAL ERROR: Could not create thread: 11\n"},
      {"detached", "_beginthread=12", "FATAL ERROR: Could not create thread: 12\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inject);
    ChildResult r = RunHelper(c.scenario, "console", c.inject);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(OwnedObjectFailures, AreAssertionsOfTheirModule) {
  struct Case {
    const char *scenario;
    const char *inject;
    const char *module;
    const char *error;
  } cases[] = {
      {"thread", "WaitForSingleObject=6", "ZTHREAD", "6"},  // join
      {"thread", "CloseHandle=6", "ZTHREAD", "6"},          // destruction
      {"event", "WaitForSingleObject=6", "ZEVENT", "6"},    // wait
      {"event", "CloseHandle=6", "ZEVENT", "6"},            // destruction
  };
  // The same two scenarios run twice, and the injected call decides which step fails. The expected
  // error is the injected number, so a last error overwritten before the report would show.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.inject);
    ChildResult r = RunHelper(c.scenario, "console", c.inject);
    EXPECT_TRUE(EndedByAccessViolation(r)) << "exit " << r.exit_code << " signal " << r.signal;
    // The line number is left open so that edits to the modules do not break the test; module and
    // error are fixed. regex_match needs the whole of standard error to fit, so a second message
    // fails too.
    std::regex message(std::string("ERROR: Assertion failed in file: ") + c.module +
                       " at line [0-9]+, Last error= " + c.error + "\n");
    EXPECT_TRUE(std::regex_match(r.err, message)) << r.err;
  }
}

// With the event log running, each message is one event of the source with
// the one identifier, shown by the viewer through the program's message table.
TEST(ZLogDelivery, EventsReachTheLogAndShowThroughTheMessageTable) {
  testsupport::TestRoot root;
  // Declared after the root, so it is destroyed first and the root outlives it.
  testsupport::SystemProcess system;
  const std::string bin = testsupport::BinDir();
  std::string messageFile = testsupport::WindowsPath(Helper());
  // Registers the helper itself as the source's message file; the MessageTable test checks the
  // table inside that same program.
  ChildResult add = testsupport::RunProgram(
      {bin + "/reg", "add",
       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Library Test", "/v",
       "EventMessageFile", "/t", "REG_SZ", "/d", messageFile});
  ASSERT_EQ(add.exit_code, 0) << add.err;

  // The order of these three runs is the order of the events expected below.
  ChildResult switched = RunHelper("switch");
  EXPECT_EQ(switched.out, "INFORMATION: console");
  ChildResult fatal = RunHelper("fatal", "eventlog");
  EXPECT_EQ(fatal.exit_code, 1);
  ChildResult failed = RunHelper("assert", "eventlog");
  EXPECT_TRUE(EndedByAccessViolation(failed));

  ChildResult shown = testsupport::RunProgram({bin + "/eventvwr", "--source", "Tarvik Library Test"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Captures the event's type and, from the indented next line, its text. The identifier is part
  // of the pattern, so an event logged under another one is left out and the comparison fails.
  std::regex event("#[0-9]+ \\S+ \\S+ (\\w+) \"Tarvik Library Test\" id=0x40001999 category=0 [^\\n]*\\n    ([^\\n]*)\\n");
  std::string events;
  for (auto it = std::sregex_iterator(shown.out.begin(), shown.out.end(), event); it != std::sregex_iterator(); ++it)
    events += (*it)[1].str() + ": " + (*it)[2].str() + "\n";
  // The "console" message is absent because it went to standard output. Fatal errors and
  // assertions are both of type Error, and their texts carry no level prefix.
  EXPECT_EQ(events,
            "Error: first\n"
            "Error: again\n"
            "Information: again\n"
            "Error: Could not create thread: 11\n"
            "Error: Assertion failed in file: ZTHREAD at line 77, Last error= 1234\n")
      << shown.out;
}

// The section the layer's event viewer reads, from the helper's own file.
std::vector<unsigned char> ElfSection(const std::string &file, const std::string &name) {
  // Reads the whole file and returns the bytes of the first section with that name, or an empty
  // vector when the file is shorter than an ELF header or has no such section. It expects a 64-bit
  // ELF file.
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  // Steps by the entry size the file states: with 64-byte entries, header 3 lies 192 bytes behind
  // e_shoff. The copy by memcpy avoids reading a struct at an address that may not be aligned for
  // it.
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  // The section that holds the section names; each header's sh_name is an offset into it.
  Elf64_Shdr names = header(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = header(i);
    const char *n = reinterpret_cast<const char *>(image.data() + names.sh_offset + sh.sh_name);
    if (name == n)
      return std::vector<unsigned char>(image.begin() + static_cast<long>(sh.sh_offset),
                                        image.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
  }
  return {};
}

TEST(MessageTable, ProgramsCarryTheOneMessageOfTheLogger) {
  // One block for 0x40001999 whose entry (12 bytes, 8-bit text) is "%1\r\n".
  const std::vector<unsigned char> expected = {
      1, 0, 0, 0,                    // blocks
      0x99, 0x19, 0x00, 0x40,        // lowest identifier
      0x99, 0x19, 0x00, 0x40,        // highest identifier
      16, 0, 0, 0,                   // offset of the first entry
      12, 0, 0, 0,                   // entry length, flags
      '%', '1', '\r', '\n', 0, 0, 0, 0};
  // The first entry is at 16 because the count takes 4 bytes and the block 12. Its length of 12 is
  // 4 bytes of length and flags, 4 of text and 4 zeros. The sizes are compared too, so a section
  // of other than 28 bytes fails.
  EXPECT_EQ(ElfSection(Helper(), ".nt_msgtable"), expected);
}

#endif

}  // namespace
