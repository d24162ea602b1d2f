// The administration tools against a private system process: the event
// viewer's message texts, filters and following, reg and sc, and their
// messages when the system process is not running.
#include "win32.h"

#include "client/sysclient.h"
#include "sysproc.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using testsupport::BinDir;
using testsupport::RunProgram;
using testsupport::SystemProcess;
using testsupport::TestRoot;

namespace {

// Writes a single event with category 0, no account SID and no raw data; text travels as its one
// insertion string, which is what the viewer either merges into a message or prints as "[1] ...".
// The ASSERT macros return from this helper alone, so a failure here marks the test failed but the
// calling test goes on.
void Report(const char *source, WORD type, DWORD id, const std::string &text) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  ASSERT_NE(h, nullptr) << GetLastError();
  LPCSTR strings[] = {text.c_str()};
  ASSERT_TRUE(ReportEventA(h, type, 0, id, nullptr, 1, 0, strings, nullptr));
  DeregisterEventSource(h);
}

std::string Tool(const std::string &name) { return BinDir() + "/" + name; }

// gtest builds the fixture anew for each test, so a test registers the sources and writes the
// events it needs itself. Member order matters: sp_ is constructed after root_ and destroyed
// before it, so the root outlives the system process.
class ToolsTest : public ::testing::Test {
 protected:
  TestRoot root_;
  SystemProcess sp_;
};

TEST_F(ToolsTest, TheViewerShowsTextsThroughTheSourcesMessageTable) {
  // A source registered as on NT, with an executable of the system as message file.
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Viewer Test";
  auto add = RunProgram({Tool("reg"), "add", key, "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d",
                         testsupport::WindowsPath(BinDir() + "/ntsysd.exe")});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // 7 is the sum of the error (1), warning (2) and information (4) type bits.
  ASSERT_EQ(RunProgram({Tool("reg"), "add", key, "/v", "TypesSupported", "/t", "REG_DWORD", "/d", "7"}).exit_code, 0);
  Report("Tarvik Viewer Test", EVENTLOG_ERROR_TYPE, 0x40001999, "Failed to create standard input: 5");
  Report("Tarvik Viewer Test", EVENTLOG_INFORMATION_TYPE, 0x40001999, "Started.");
  Report("Tarvik Unknown Source", EVENTLOG_WARNING_TYPE, 0x40001999, "raw text here");

  // The filter is given in lower case while the source was registered in mixed case, so this also
  // checks that source names match without regard to case.
  auto shown = RunProgram({Tool("eventvwr"), "--source", "tarvik viewer test"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The newline and four spaces in front, and the newline behind, pin the text to an indented line
  // of its own; a match inside a longer line would not do.
  EXPECT_NE(shown.out.find("\n    Failed to create standard input: 5\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\n    Started.\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("no message text"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("raw text here"), std::string::npos) << shown.out;
  // Report passes no SID, yet the header must name SYSTEM as the user.
  EXPECT_NE(shown.out.find("Error \"Tarvik Viewer Test\" id=0x40001999 category=0 user=SYSTEM"), std::string::npos);

  // Both filters have to hold: the source has an error and an information event, and the type
  // filter must drop the second.
  auto errors = RunProgram({Tool("eventvwr"), "--source", "Tarvik Viewer Test", "--type", "error"});
  EXPECT_NE(errors.out.find("Failed to create standard input"), std::string::npos);
  EXPECT_EQ(errors.out.find("Started."), std::string::npos) << errors.out;

  auto raw = RunProgram({Tool("eventvwr"), "--source", "Tarvik Unknown Source"});
  EXPECT_NE(raw.out.find("(no message text: the source is not registered; the event's insertion strings follow)"),
            std::string::npos)
      << raw.out;
  EXPECT_NE(raw.out.find("    [1] raw text here\n"), std::string::npos) << raw.out;

  // A message file without a message table.
  ASSERT_EQ(RunProgram({Tool("reg"), "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Plain",
                        "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d", "C:\\bin\\true"})
                .exit_code,
            0);
  // The source is registered this time, so the viewer has to give another reason than for the
  // unknown source, and still print the numbered insertion string.
  Report("Tarvik Plain", EVENTLOG_ERROR_TYPE, 0x40001999, "plain");
  auto plain = RunProgram({Tool("eventvwr"), "--source", "Tarvik Plain"});
  EXPECT_NE(plain.out.find("carries no message table"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("[1] plain"), std::string::npos) << plain.out;
}

// Runs the viewer in follow mode and reads its output as it comes.
class Follower {
 public:
  // Forks the viewer with its standard output on a pipe and keeps the read end in fd_ for WaitFor.
  Follower() {
    int p[2];
    if (pipe(p) != 0) abort();
    // Made before the fork: the child allocates nothing, as a lock of another
    // thread may be held in it.
    std::string bin = Tool("eventvwr");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      execl(bin.c_str(), "eventvwr", "--follow", "--for", "30", static_cast<char *>(nullptr));
      // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
      // the test process. It is reached only if execl fails.
      _exit(127);
    }
    // The parent must give up its copy of the write end. While it stayed open, read would never
    // report end of file after the viewer ended, and WaitFor would sit out its whole time-out.
    close(p[1]);
    fd_ = p[0];
  }
  // waitpid follows the signal so that no zombie is left, and it blocks until the viewer has
  // really ended.
  ~Follower() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  // Reads until the output holds text; false on time-out.
  bool WaitFor(const std::string &text, std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so output that keeps arriving without the wanted text cannot
    // extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything received so far. Text split over two reads is therefore found,
    // and text that came during an earlier call matches at once without reading.
    while (out_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the deadline check decides
      // whether to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      // Zero means the viewer closed its output, a negative value a read error; in both cases no
      // more text is expected.
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string &out() const { return out_; }

 private:
  pid_t pid_;
  int fd_;
  std::string out_;
};

// The message literal is split before "31m" because a \x escape takes all hex digits that follow,
// so 3 and 1 would otherwise become part of it.
TEST_F(ToolsTest, TheViewerShowsControlCharactersOfAnEventEscaped) {
  // An event that tries to end its line, erase it and print a header of its own.
  Report("Tarvik\x1b[2K Source", EVENTLOG_ERROR_TYPE, 0x40001999,
         "bad\r\x1b[2K#9 Error \"Tarvik\" user=SYSTEM\nnext\xc2\x9b" "31m\x7f end\r\n");
  auto shown = RunProgram({Tool("eventvwr")});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\r'), std::string::npos) << shown.out;
  // These two bytes are the UTF-8 form of U+009B, the one-character equivalent of ESC [, which
  // some terminals obey as well.
  EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"Tarvik\\x1b[2K Source\""), std::string::npos) << shown.out;
  // The inner line feed becomes \x0a, so the forged header stays within the line of its event.
  // U+009B appears as the single escape \x9b, not as two bytes, and the CR LF at the end of the
  // message is dropped rather than escaped.
  EXPECT_NE(shown.out.find("[1] bad\\x0d\\x1b[2K#9 Error \"Tarvik\" user=SYSTEM\\x0anext\\x9b31m\\x7f end\n"),
            std::string::npos)
      << shown.out;
}

TEST_F(ToolsTest, TheViewerFollowsNewEvents) {
  Report("Tarvik Follow", EVENTLOG_INFORMATION_TYPE, 0x40001999, "before");
  Follower f;
  // Waiting for the earlier event shows that the viewer has started and read the log, so the next
  // event is written while it is already following.
  ASSERT_TRUE(f.WaitFor("[1] before")) << f.out();
  Report("Tarvik Follow", EVENTLOG_INFORMATION_TYPE, 0x40001999, "after");
  EXPECT_TRUE(f.WaitFor("[1] after")) << f.out();
}

TEST_F(ToolsTest, RegAndScDoWhatTheySayAndFailClearly) {
  auto r = RunProgram({Tool("reg"), "add", "HKLM\\Software\\Tarvik Tools", "/v", "Count", "/t", "REG_DWORD", "/d", "0x2a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunProgram({Tool("reg"), "add", "HKLM\\Software\\Tarvik Tools", "/v", "Bytes", "/t", "REG_BINARY", "/d", "00ff10"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  HKEY k;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarvik Tools", &k), ERROR_SUCCESS);
  // size is both input and output: it must hold the size of the buffer before the call, 4 bytes
  // for a DWORD.
  DWORD v = 0, size = 4, type = 0;
  // Reads the value through the API instead of the tool, so an error that reg made alike in
  // writing and printing would still show. 0x2a must arrive as 42.
  EXPECT_EQ(RegQueryValueExA(k, "Count", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  RegCloseKey(k);
  r = RunProgram({Tool("reg"), "query", "HKLM\\Software\\Tarvik Tools"});
  EXPECT_NE(r.out.find("    Count    REG_DWORD    0x2a\n"), std::string::npos) << r.out;
  // The digits were given as 00ff10; the query prints them in upper case.
  EXPECT_NE(r.out.find("    Bytes    REG_BINARY    00FF10\n"), std::string::npos) << r.out;

  // Bad input: a clear message, usage exit code, nothing changed.
  r = RunProgram({Tool("reg"), "add", "HKLM\\Software\\Tarvik Tools", "/v", "Count", "/t", "REG_DWORD", "/d", "many"});
  // Exit code 2 stands for wrong usage; the cases below where the system itself refuses give 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("not valid data for REG_DWORD"), std::string::npos) << r.err;
  r = RunProgram({Tool("reg"), "query", "HKXX\\Software"});
  EXPECT_EQ(r.exit_code, 2);

  // An account that is not root may read but not write.
  auto acct = testsupport::EnsureTestAccount("tvtestr1", "Tvtestr1-pass");
  // The arguments after the command line are the standard input, empty here, and the uid to run
  // as.
  r = RunProgram({Tool("reg"), "delete", "HKLM\\Software\\Tarvik Tools", "/f"}, "", acct.uid);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("5: Access is denied."), std::string::npos) << r.err;
  // Success here also proves that the refused delete left the key in place.
  r = RunProgram({Tool("reg"), "delete", "HKLM\\Software\\Tarvik Tools", "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = RunProgram({Tool("reg"), "query", "HKLM\\Software\\Tarvik Tools"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("2: The system cannot find the file specified."), std::string::npos) << r.err;

  r = RunProgram({Tool("sc"), "query", "NoSuchService"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1060: The specified service does not exist as an installed service."), std::string::npos);
  r = RunProgram({Tool("sc"), "create", "ToolMade", "binPath=", "C:\\bin\\true", "obj=", "tvtestr1", "password=", "secret"});
  EXPECT_EQ(r.exit_code, 2);  // a password on the command line is refused
  // LocalSystem is never an account that a password logs on.
  r = RunProgram({Tool("sc"), "create", "ToolMade", "binPath=", "C:\\bin\\true", "obj=", "LocalSystem", "password=", "*"},
                 "anything\n");
  // With "*" the password comes from standard input, so the command line is accepted and the
  // refusal is error 1057, invalid account name, with exit code 1 instead of 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1057"), std::string::npos) << r.err;
  // Reuses the name of the two refused attempts; had either left a service behind, this create
  // would fail because it exists.
  r = RunProgram({Tool("sc"), "create", "ToolMade", "binPath=", "C:\\bin\\true", "start=", "auto"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = RunProgram({Tool("sc"), "queryex"});
  EXPECT_NE(r.out.find("SERVICE_NAME: ToolMade"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("START_TYPE         : 2 AUTO_START"), std::string::npos) << r.out;
  r = RunProgram({Tool("sc"), "delete", "ToolMade"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = RunProgram({Tool("sc"), "query", "ToolMade"});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ToolsTest, TheViewerWritesOneJsonObjectPerEventThatParses) {
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Json";
  ASSERT_EQ(RunProgram({Tool("reg"), "add", key, "/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d",
                        testsupport::WindowsPath(BinDir() + "/ntsysd.exe")})
                .exit_code,
            0);
  // What JSON must escape, and ANSI letters that must become UTF-8.
  Report("Tarvik Json", EVENTLOG_ERROR_TYPE, 0x40001999, "quote \" backslash \\ tab \t line\nend \x01 caf\xe9 \x80");
  Report("Tarvik Json", EVENTLOG_WARNING_TYPE, 0x40001999, "second");
  Report("Tarvik Json Raw", EVENTLOG_INFORMATION_TYPE, 0x40001999, "no message file");

  // The filter must match the whole name, since "Tarvik Json Raw" starts with the same text and
  // its event must not appear below.
  auto json = RunProgram({Tool("eventvwr"), "--json", "--source", "tarvik json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // A real JSON parser reads it back, field by field.
  const char *check =
      "import json, re, sys\n"
      "for line in sys.stdin:\n"
      "    o = json.loads(line)\n"
      "    assert re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ', o['time']), o['time']\n"
      "    assert isinstance(o['id'], int) and o['category'] == 0 and o['strings'] and o['computer']\n"
      "    print(json.dumps([o['source'], o['type'], o['identifier'], o['account'], o['text']]))\n";
  // The script parses line by line, so an object spread over several lines fails, and a failed
  // assert gives a nonzero exit code.
  auto parsed = RunProgram({"/usr/bin/python3", "-c", check}, json.out);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << json.out;
  // 1073748377 is 0x40001999 in decimal. The ANSI bytes \xe9 and \x80 must come back as U+00E9 and
  // U+20AC; json.dumps writes them as ASCII escapes, which keeps the comparison independent of the
  // locale.
  EXPECT_EQ(parsed.out,
            "[\"Tarvik Json\", \"Error\", 1073748377, \"SYSTEM\", "
            "\"quote \\\" backslash \\\\ tab \\t line\\nend \\u0001 caf\\u00e9 \\u20ac\"]\n"
            "[\"Tarvik Json\", \"Warning\", 1073748377, \"SYSTEM\", \"second\"]\n")
      << json.out;

  // Without a message file the text is the insertion strings.
  auto raw = RunProgram({Tool("eventvwr"), "--json", "--source", "Tarvik Json Raw"});
  EXPECT_NE(raw.out.find("\"text\":\"no message file\",\"strings\":[\"no message file\"]}\n"), std::string::npos)
      << raw.out;
}

TEST_F(ToolsTest, TheViewerShowsOnlyEventsSinceATime) {
  Report("Tarvik Since", EVENTLOG_INFORMATION_TYPE, 0x40001999, "written now");
  // Taken after the event is written, so times computed from now with a positive offset lie after
  // the event.
  time_t now = time(nullptr);
  char tomorrow[16], later_today[32];
  // Two days ahead, although the buffer is called tomorrow: formatting keeps the date alone, and
  // the midnight that starts that day is still well in the future.
  time_t t = now + 2 * 86400;
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(tomorrow, sizeof tomorrow, "%Y-%m-%d", &tm);
  // The format cuts off the seconds, so 120 leaves a margin: at 10:00:59 the sum is 10:02:59,
  // written as 10:02, still 61 seconds ahead.
  t = now + 120;
  localtime_r(&t, &tm);
  strftime(later_today, sizeof later_today, "%Y-%m-%d %H:%M", &tm);
  struct Case {
    std::string since;
    bool shown;
  } cases[] = {
      {"-1h", true},
      {"-2d", true},
      {"@" + std::to_string(now - 60), true},
      {"@" + std::to_string(now + 3600), false},
      {"2000-01-01", true},
      {"2000-01-01T00:00:00Z", true},
      {tomorrow, false},
      {later_today, false},
  };
  for (const auto &c : cases) {
    auto r = RunProgram({Tool("eventvwr"), "--source", "Tarvik Since", "--since", c.since});
    // A time that leaves no events to show is still a success.
    EXPECT_EQ(r.exit_code, 0) << c.since << ": " << r.err;
    EXPECT_EQ(r.out.find("written now") != std::string::npos, c.shown) << c.since << ": " << r.out;
  }
  // Covers an unknown word, month 13, hour 25, an unknown unit, a missing number, an empty @ value
  // and text after a complete time.
  for (const char *bad : {"yesterday", "2026-13-01", "2026-12-21 25:00", "-5x", "-h", "@", "2026-12-21 10:00 extra"}) {
    auto r = RunProgram({Tool("eventvwr"), "--since", bad});
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find("--since wants a time such as"), std::string::npos) << bad << ": " << r.err;
    // Nothing may be printed before the option is refused.
    EXPECT_EQ(r.out, "") << bad;
  }
}

// Uses TEST and a bare TestRoot instead of the fixture, so no system process is started for this
// root.
TEST(ToolsDown, EachToolSaysHowToStartTheSystemProcess) {
  TestRoot root;
  for (auto argv : std::vector<std::vector<std::string>>{
           {Tool("sc"), "query"}, {Tool("reg"), "query", "HKLM\\Software"}, {Tool("eventvwr")}}) {
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 1) << argv[0];
    EXPECT_NE(r.err.find("1722: The RPC server is unavailable."), std::string::npos) << r.err;
    // The hint must name the root in use, so that the command can be copied as it stands.
    EXPECT_NE(r.err.find("ntsysd --daemon --root " + root.path()), std::string::npos) << r.err;
  }
  // Where the package's unit serves the root, systemd starts it.
  EXPECT_EQ(ntl::client::start_hint("/var/lib/ntroot", true),
            "the system process is not running for the system root /var/lib/ntroot; start it as root with: "
            "systemctl start ntsysd");
  // Still without a system process: --help must succeed without reaching it and print to standard
  // output.
  for (const char *tool : {"sc", "reg", "eventvwr", "ntsysd"}) {
    auto r = RunProgram({Tool(tool), "--help"});
    EXPECT_EQ(r.exit_code, 0) << tool;
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << tool;
  }
}

}  // namespace
