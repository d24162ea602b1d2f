// The translator as a daemon starts it: session pipes as its standard
// handles, a console of its own, and as its interpreter the probe, which
// logs what a program attached to the console receives from its terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysproc.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

const char kQuestion[] = "Use advanced features (requires ANSI terminal emulation)? (y/n) ";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 0xFF marker and a telnet state record for a window size.
std::string Record(uint32_t columns, uint32_t rows, char lastByte) {
  std::string r(92, '\0');
  auto put = [&r](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  r[4] = lastByte;
  put(8, 1);
  r.replace(32, 7, "unknown");
  put(84, rows);
  put(88, columns);
  return "\xff" + r;
}

// A fresh system root with its system process (for the translator's event
// log), whose system directory holds the probe as "cmd".
class ProbeRoot {
 public:
  ProbeRoot() {
    std::string system32 = root_.path() + "/system32";
    std::filesystem::create_directories(system32);
    std::filesystem::remove(system32 + "/cmd");  // the layer's own interpreter
    std::filesystem::copy_file(testsupport::TestDir() + "/conbridge_console_probe", system32 + "/cmd");
    log_ = root_.path() + "/probe.log";
  }
  const std::string &log() const { return log_; }
  // The translator's messages, one a line (each event holds one string:
  // its count and length, then the text).
  std::string Events() const {
    std::string mine;
    std::istringstream in(testsupport::EventsOf(root_.path()));
    const size_t header = std::string("Tarvik Command Translator: ").size() + 8;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Tarvik Command Translator: ", 0) == 0 && line.size() >= header)
        mine += line.substr(header) + "\n";
    return mine;
  }
  std::string Log() const { return ReadFile(log_); }
  bool WaitLog(const std::string &text, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
  }
  // The bytes the probe logged ("b:XX" entries) from entry number from on.
  std::string LoggedBytes(size_t *entries) const {
    std::string bytes;
    std::istringstream in(Log());
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
      if (line.rfind("b:", 0) == 0) {
        if (n++ >= *entries) bytes += static_cast<char>(std::stoi(line.substr(2), nullptr, 16));
      }
    *entries = n;
    return bytes;
  }

 private:
  testsupport::TestRoot root_;
  testsupport::SystemProcess system_;
  std::string log_;
};

// conbridge with pipes as its standard handles, as the command starter runs it.
class Translator {
 public:
  Translator(const ProbeRoot &root, const std::vector<std::string> &args, bool ownErrorPipe = false,
             const std::vector<std::string> &extraEnv = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv = {testsupport::BinDir() + "/conbridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"NT_SYSTEM_ROOT=" + std::string(getenv("NT_SYSTEM_ROOT")),
                                    "PROBE_LOG=" + root.log(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto &e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(ownErrorPipe ? err[1] : out[1], 2);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    errors_ = err[0];
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        std::lock_guard<std::mutex> g(lock_);
        if (n <= 0) {
          ended_ = true;
          break;
        }
        output_.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~Translator() {
    CloseInput();
    if (pid_ > 0 && !reaped_) {
      if (!WaitUntil([&] { return Reap(); }, 10s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    close(errors_);
  }

  void Send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  std::string Output() {
    std::lock_guard<std::mutex> g(lock_);
    return output_;
  }
  bool Expect(const std::string &text, size_t from = 0, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return Output().find(text, from) != std::string::npos; }, timeout);
  }
  bool OutputEnded(std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> g(lock_);
      return ended_;
    }, timeout);
  }
  // The exit status once the process has ended, -1 on time-out.
  int ExitCode(std::chrono::milliseconds timeout = 10s) {
    if (!WaitUntil([&] { return Reap(); }, timeout)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  // What arrived on the separate error pipe so far.
  std::string Errors() {
    pollfd p = {errors_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      char buffer[256];
      ssize_t n = read(errors_, buffer, sizeof buffer);
      if (n <= 0) break;
      errors_seen_.append(buffer, static_cast<size_t>(n));
    }
    return errors_seen_;
  }
  // Answers the question and waits for the probe to start.
  void Answer(const std::string &answer, const ProbeRoot &root) {
    ASSERT_TRUE(Expect(kQuestion)) << Output();
    Send(answer);
    ASSERT_TRUE(root.WaitLog("start pid=")) << Output();
  }

 private:
  bool Reap() {
    if (reaped_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_ = -1;
  int input_ = -1, errors_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string output_, errors_seen_;
  bool ended_ = false;
};

pid_t ProbePid(const ProbeRoot &root) {
  std::string log = root.Log();
  size_t at = log.find("start pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(log.substr(at + 10)));
}

TEST(TranslatorStartup, ArgumentsAndProtocolWords) {
  ProbeRoot root;
  {
    Translator t(root, {"telnet"});
    EXPECT_EQ(t.ExitCode(), 1) << "fewer than two arguments";
  }
  {
    Translator t(root, {"ssh", "vt100"});
    EXPECT_EQ(t.ExitCode(), 1) << "an unknown protocol is fatal";
    EXPECT_EQ(t.Output().find(kQuestion), std::string::npos);
    EXPECT_EQ(root.Events(), "Bad protocol type specified: ssh\n");
  }
  struct Case {
    std::string protocol, terminal, defaultAnswer;
  };
  for (const Case &c : std::vector<Case>{{"TELNET", "VT100", "y"},
                                         {"Rlogin", "xterm", "y"},
                                         {"telnet", "vt102", "y"},
                                         {"telnet", "xterm-256color", "y"},
                                         {"telnet", "dumb", "n"},
                                         {"telnet", "ansi", "y"}}) {
    SCOPED_TRACE(c.protocol + " " + c.terminal);
    Translator t(root, {c.protocol, c.terminal, "\"38400\""});
    EXPECT_TRUE(t.Expect(std::string(kQuestion) + "[" + c.defaultAnswer + "]? ")) << t.Output();
    t.CloseInput();  // the client leaves at the question
    EXPECT_EQ(t.ExitCode(), 1);
  }
  std::string expected = "Bad protocol type specified: ssh\n";
  for (int i = 0; i < 6; ++i) expected += "Error (RF) asking about ANSI escape sequences: 109\n";
  EXPECT_EQ(root.Events(), expected);
}

TEST(TranslatorStartup, QuestionRepeatsAndAWindowRecordIsNoAnswer) {
  ProbeRoot root;
  Translator t(root, {"telnet", "vt100"});
  std::string question = std::string(kQuestion) + "[y]? ";
  ASSERT_TRUE(t.Expect(question));
  t.Send("x");
  ASSERT_TRUE(t.Expect(question + "\r\n" + question));
  t.Send(" ");
  ASSERT_TRUE(t.Expect(question + "\r\n" + question + "\r\n" + question));
  // The record comes with the carriage return that takes the default.
  t.Send(Record(100, 60, '\r') + "\r");
  ASSERT_TRUE(root.WaitLog("start pid=")) << t.Output();
  EXPECT_EQ(t.Output().find(question + "\r\n" + question + "\r\n" + question + "\r\n" + question), std::string::npos);
  EXPECT_NE(root.Log().find("term=(unset)"), std::string::npos) << "advanced mode leaves TERM alone";
  t.Send("size\r");
  EXPECT_TRUE(root.WaitLog("size:60x100")) << root.Log();
  // The interpreter's end ends the session: the output closes, and once the
  // daemon closes the input the translator exits with 0.
  t.Send("exit\r");
  EXPECT_TRUE(t.OutputEnded()) << "the session output stays open";
  t.CloseInput();
  EXPECT_EQ(t.ExitCode(), 0);
  EXPECT_EQ(root.Events(), "") << "the session ended without a message";
}

// The Enter typed behind the answer belongs to it: the interpreter's first
// line is the one typed next, whether the Enter came with the answer or later.
TEST(TranslatorStartup, TheEnterBehindTheAnswerIsPartOfIt) {
  using namespace std::string_literals;
  struct Case {
    const char *name;
    std::string answer, later;  // later: sent once the interpreter runs
    const char *firstLine;      // the first line the interpreter reads
  };
  const std::vector<Case> cases = {
      {"y, then Enter", "y"s, "\r\0first\r"s, "first"},
      {"y and Enter together", "y\r\n", "first\r", "first"},
      {"Y with a bare carriage return", "Y\r", "first\r", "first"},
      {"the default, its NUL later", "\r"s, "\0first\r"s, "first"},
      {"n and Enter, line mode", "n\r\n", "first\r", "first"},
      {"a second Enter is the user's", "y\r\0"s, "\r\0first\r"s, ""},
      {"a key other than Enter is input", "y", "a\r", "a"},
      {"an answer that asks again takes its Enter along", "x\r\0y\r\0"s, "first\r"s, "first"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRoot root;
    Translator t(root, {"telnet", "vt100"});
    ASSERT_TRUE(t.Expect(kQuestion)) << t.Output();
    t.Send(c.answer);
    ASSERT_TRUE(root.WaitLog("start pid=")) << t.Output();
    t.Send(c.later);
    ASSERT_TRUE(root.WaitLog("\nline:")) << root.Log();
    std::string log = root.Log();
    size_t at = log.find("\nline:") + 6;
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at), c.firstLine) << log;
    std::string question = std::string(kQuestion) + "[y]? \r\n";
    size_t asked = 0;
    for (size_t p = t.Output().find(question); p != std::string::npos; p = t.Output().find(question, p + 1)) ++asked;
    EXPECT_EQ(asked, c.answer[0] == 'x' ? 2u : 1u) << t.Output();
  }
}

TEST(TranslatorStartup, RloginAsksForRawModeAndTheWindowSizeOnTheErrorHandle) {
  ProbeRoot root;
  Translator t(root, {"rlogin", "vt100", "\"9600\""}, true);
  ASSERT_TRUE(t.Expect(kQuestion));
  EXPECT_EQ(t.Errors(), "") << "nothing before the answer";
  t.Answer("n", root);
  EXPECT_EQ(t.Errors(), "\x10\x80");
  EXPECT_NE(root.Log().find("term=vt100"), std::string::npos) << "line mode sets TERM";
  // The client's window-change sequence, then a data 0xFF (a Latin-1 y with diaeresis).
  t.Send(std::string("\xff\xff\x73\x73\x00\x28\x00\x64\x00\x00\x00\x00", 12) + "size\r");
  EXPECT_TRUE(root.WaitLog("size:40x100")) << root.Log();
  t.Send("\xff\r");
  EXPECT_TRUE(root.WaitLog("line:\xc3\xbf")) << root.Log();
}

TEST(TranslatorKeys, ReachTheAttachedProgramAsTerminalBytes) {
  ProbeRoot root;
  Translator t(root, {"telnet", "vt100"});
  t.Answer("y", root);
  t.Send("raw\r");
  ASSERT_TRUE(root.WaitLog("\nraw\n")) << root.Log();

  struct Case {
    const char *name;
    std::string typed, received;
  };
  const std::vector<Case> cases = {
      {"a", "a", "a"},
      {"A", "A", "A"},
      {"Ctrl-B", "\x02", "\x02"},
      {"Ctrl-A 5 is F5", "\x01" "5", "\x1b[15~"},
      {"Ctrl-A C Ctrl-A 4 is Ctrl+F4", "\x01" "C\x01" "4", "\x1b[1;5S"},
      {"Ctrl-A A x is Alt+x, once", "\x01" "Ax" "x", "\x1bxx"},
      {"Ctrl-A Z is the Alt key alone", "\x01Z", ""},
      {"Ctrl-A Ctrl-A", "\x01\x01", "\x01"},
      {"Ctrl-A q is nothing", "\x01q", ""},
      {"ESC", "\x1b", "\x1b"},
      {"cursor up", "\x01U", "\x1b[A"},
      {"an accented letter", "\xe9", "\xc3\xa9"},
      {"Ctrl-C with processed input off", "\x03", "\x03"},
  };
  // The bytes the program receives for typed, up to the "." sent behind it.
  size_t entries = 0;
  root.LoggedBytes(&entries);
  auto received = [&](const std::string &typed) {
    t.Send(typed + ".");
    std::string got;
    bool ended = WaitUntil([&] {
      size_t seen = entries;
      got = root.LoggedBytes(&seen);
      return !got.empty() && got.back() == '.';
    });
    root.LoggedBytes(&entries);
    return ended ? got.substr(0, got.size() - 1) : "(no end) " + got;
  };
  for (const Case &c : cases) EXPECT_EQ(received(c.typed), c.received) << c.name;

  // Application cursor mode, as a full-screen program sets it.
  t.Send("\x1d");
  ASSERT_TRUE(root.WaitLog("\nlines\n"));
  t.Send("app\r" "raw\r");
  ASSERT_TRUE(WaitUntil([&] { return root.Log().find("app\nline:raw\nraw\n") != std::string::npos; }))
      << root.Log();
  EXPECT_EQ(received("\x01U"), "\x1bOA");

  // With processed input on, Ctrl-C is an interrupt and no key.
  t.Send("\x1d");
  ASSERT_TRUE(WaitUntil([&] { return root.Log().rfind("\nlines\n") > root.Log().find("app\n"); }));
  t.Send("keys\r");
  ASSERT_TRUE(root.WaitLog("\nkeys\n"));
  t.Send("\x03");
  EXPECT_TRUE(root.WaitLog("SIGINT"));
  EXPECT_EQ(received(""), "");
}

// A block typed faster than the screen cycles must not wait for them: each
// keystroke that came during a cycle used to wait for its end (30 ms).
TEST(TranslatorKeys, ALargeTypedBlockArrivesWholeInBothModes) {
  const size_t kBlock = 256 * 1024;
  std::string block(kBlock, '\0');
  uint64_t state = 7, hash = 14695981039346656037ull;
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-";
  for (char &c : block) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = alphabet[(state >> 33) % (sizeof alphabet - 1)];
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char expected[64];
  snprintf(expected, sizeof expected, "counted:%zu %016llx\n", kBlock, static_cast<unsigned long long>(hash));
  for (const char *answer : {"y", "n"}) {
    SCOPED_TRACE(answer);
    ProbeRoot root;
    Translator t(root, {"telnet", "vt100"});
    t.Answer(answer, root);
    t.Send("count " + std::to_string(kBlock) + "\r");
    ASSERT_TRUE(root.WaitLog("\ncounting\n")) << root.Log();
    t.Send(block);
    EXPECT_TRUE(root.WaitLog(expected, 60s)) << root.Log();
  }
}

TEST(TranslatorScreen, AdvancedModeDrawsTheConsole) {
  ProbeRoot root;
  Translator t(root, {"telnet", "xterm"});
  t.Answer("y", root);
  ASSERT_TRUE(t.Expect("\x1b[2J")) << "the first cycle clears the terminal";
  ASSERT_TRUE(t.Expect("probe ready")) << t.Output();
  size_t mark = t.Output().size();
  t.Send("hello\r");
  ASSERT_TRUE(t.Expect("got:hello", mark)) << t.Output().substr(mark);
  // The typed line was drawn as the console echoed it, at absolute positions.
  EXPECT_NE(t.Output().find("hello", mark), std::string::npos);
  EXPECT_NE(t.Output().find("\x1b[", mark), std::string::npos);
  // Ctrl-A Ctrl-R repaints everything.
  mark = t.Output().size();
  t.Send("\x01\x12");
  ASSERT_TRUE(t.Expect("\x1b[2J", mark));
  EXPECT_TRUE(t.Expect("probe ready", mark)) << t.Output().substr(mark);
}

// The session's character set both ways, and the colours: UTF-8 with a
// colour terminal by default, and the settings that give the one-byte
// conversion and the plain highlight back.
TEST(TranslatorCharset, TypedAndShownInTheSessionsCharacterSet) {
  struct Typed {
    std::string typed, received;
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<Typed> keys;
    std::string shown;  // the probe's line of text on the screen
    bool colored;
  };
  const std::vector<Case> cases = {
      {"UTF-8 and colours by default",
       {"telnet", "xterm-256color"},
       {{"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xfe", "\xc3\xbe"},                                // a malformed byte: þ of the ANSI page
        {"\xe2\x82x", "\xc3\xa2\xe2\x80\x9ax"}},             // a broken sequence, byte by byte
       "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad|", true},
      {"ANSI", {"telnet", "xterm", "Charset=ANSI"},
       // one byte a character, through the OEM page (437 has no Ã or ©: look-alikes)
       {{"\xe9", "\xc3\xa9"}, {"\xc3\xa9", "Ac"}}, "\xe9?? |", true},
      {"colours off", {"telnet", "xterm", "Colors=off"}, {{"\xc3\xa9", "\xc3\xa9"}},
       "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad|", false},
      {"no colours for a vt100 unless asked", {"telnet", "vt100"}, {}, "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad|", false},
      {"colours asked for", {"telnet", "vt100", "Colors=on"}, {}, "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad|", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRoot root;
    Translator t(root, c.args);
    t.Answer("y", root);
    ASSERT_TRUE(t.Expect("probe ready")) << t.Output();
    size_t mark = t.Output().size();
    t.Send("paint\r");
    ASSERT_TRUE(t.Expect(c.shown, mark)) << t.Output().substr(mark);
    std::string screen = t.Output().substr(mark);
    EXPECT_EQ(screen.find("\x1b[0;1;31mbold red") != std::string::npos, c.colored) << screen;
    EXPECT_EQ(screen.find("\x1b[0;44;4m") != std::string::npos, c.colored) << screen;
    EXPECT_EQ(screen.find("\x1b[7m") != std::string::npos, false) << "nothing highlighted: " << screen;

    t.Send("raw\r");
    ASSERT_TRUE(root.WaitLog("\nraw\n")) << root.Log();
    size_t entries = 0;
    root.LoggedBytes(&entries);
    for (const Typed &k : c.keys) {
      t.Send(k.typed + ".");
      std::string got;
      EXPECT_TRUE(WaitUntil([&] {
        size_t seen = entries;
        got = root.LoggedBytes(&seen);
        return !got.empty() && got.back() == '.';
      })) << got;
      root.LoggedBytes(&entries);
      EXPECT_EQ(got.substr(0, got.size() - 1), k.received) << k.typed;
    }
  }
}

// The window limits come from the settings' words behind the protocol's
// own arguments; a client's rlogin speed is never taken for one.
TEST(TranslatorResize, SizesAreClampedToTheLimitsOfTheSettingsWords) {
  struct Case {
    std::vector<std::string> args;
    bool rlogin;
    int columns, rows;
    const char *size;
  };
  const std::vector<Case> cases = {
      {{"telnet", "vt100"}, false, 200, 150, "size:100x128"},
      {{"telnet", "vt100", "MaxColumns=300", "MaxRows=200"}, false, 200, 150, "size:150x200"},
      {{"telnet", "vt100", "MaxColumns=90"}, false, 200, 60, "size:60x90"},
      {{"rlogin", "vt100", "9600", "MaxColumns=50", "MaxRows=30"}, true, 100, 40, "size:30x50"},
      {{"rlogin", "vt100", "MaxColumns=5"}, true, 100, 40, "size:40x100"},  // the speed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    ProbeRoot root;
    Translator t(root, c.args);
    t.Answer("n", root);
    if (c.rlogin) {
      std::string sequence = "\xff\xff\x73\x73";
      for (int v : {c.rows, c.columns}) sequence += {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
      t.Send(sequence + std::string(4, '\0') + "size\r");
    } else {
      t.Send(Record(c.columns, c.rows, 's') + "size\r");
    }
    EXPECT_TRUE(root.WaitLog(std::string(c.size) + "\n")) << root.Log();
  }
}

TEST(TranslatorResize, RefusedSizesShrinkRowsFirstThenColumns) {
  ProbeRoot root;
  Translator t(root, {"telnet", "vt100"}, false, {"NTLAYER_CONSOLE_LARGEST=98x25"});
  t.Answer("y", root);
  t.Send(Record(100, 26, 's') + "size\r");
  std::vector<std::string> steps = {"trying: 25x100...", "trying: 24x100...", "trying: 24x99...",
                                    "trying: 24x98..."};
  ASSERT_TRUE(root.WaitLog("size:", 20s)) << t.Output();
  EXPECT_NE(root.Log().find("size:24x98"), std::string::npos) << root.Log();
  ASSERT_TRUE(t.Expect(steps.back())) << t.Output();  // written before the key, read by our reader since
  std::string out = t.Output();
  size_t at = 0;
  for (const std::string &step : steps) {
    size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " in " << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(out.find("trying: 24x97"), std::string::npos);
  EXPECT_NE(out.find("\r\nSetConsoleWindowInfo[#2] failed: 87 [25,80]\r\nWindows NT refusing to create a "
                     "remote window that large, trying: 25x100..."),
            std::string::npos)
      << out;
}

TEST(TranslatorResize, StopsWhenNothingSmallerIsLeftAndKeepsTheAcceptedSize) {
  ProbeRoot root;
  Translator t(root, {"telnet", "vt100"}, false, {"NTLAYER_CONSOLE_LARGEST=40x10"});
  t.Answer("y", root);
  t.Send("size\r");
  ASSERT_TRUE(root.WaitLog("size:"));
  std::string log = root.Log();
  std::string before = log.substr(log.find("size:"), log.find('\n', log.find("size:")) - log.find("size:"));
  t.Send(Record(3, 24, 's') + "size\r");
  ASSERT_TRUE(WaitUntil([&] {
    std::string l = root.Log();
    return l.find("size:", l.find("size:") + 1) != std::string::npos;
  }, 20s)) << t.Output();
  ASSERT_TRUE(t.Expect("keeping: ")) << t.Output();
  std::string out = t.Output();
  EXPECT_NE(out.find("trying: 24x2..."), std::string::npos) << out;
  EXPECT_NE(out.find("trying: 24x1..."), std::string::npos) << out;
  size_t keeping = out.find("refusing to create a remote window that large, keeping: ");
  ASSERT_NE(keeping, std::string::npos) << out;
  EXPECT_EQ(out.find("keeping: ", keeping + 56), std::string::npos) << "said once: " << out;
  // The console stays at the size it had: the probe sees the same size twice.
  log = root.Log();
  size_t second = log.find("size:", log.find("size:") + 1);
  EXPECT_EQ(log.substr(second, before.size()), before) << log;
  std::string kept = out.substr(keeping + 56, out.find("\r\n", keeping) - keeping - 56);
  EXPECT_EQ("size:" + kept, before);
}

// What a program writes to its terminal, not to its output, reaches the
// client in line mode, in order with the output; the console's own echo of
// the lines typed is not sent a second time, and a password stays unseen.
TEST(TranslatorLineMode, ShowsWhatProgramsWriteToTheirTerminal) {
  ProbeRoot root;
  Translator t(root, {"telnet", "dumb"});
  t.Answer("\r", root);
  ASSERT_TRUE(t.Expect("probe ready\r\n"));

  size_t mark = t.Output().size();
  t.Send("say to the terminal\r");
  ASSERT_TRUE(t.Expect("\r\nto the terminal", mark)) << t.Output().substr(mark);
  ASSERT_TRUE(t.Expect("got:say to the terminal\r\n", mark)) << t.Output().substr(mark);

  // Terminal text, then output: in that order, the line end of the text kept.
  mark = t.Output().size();
  t.Send("saythen a line\r");
  ASSERT_TRUE(t.Expect("after\r\n", mark)) << t.Output().substr(mark);
  std::string seen = t.Output().substr(mark);
  EXPECT_NE(seen.find("a line\r\nafter\r\n"), std::string::npos) << seen;
  // The line typed shows once: the console's own echo of it is not sent.
  size_t lines = 0;
  for (size_t at = seen.find("saythen a line\r\n"); at != std::string::npos;
       at = seen.find("saythen a line\r\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << "the typed line and the program's answer, not the console's echo: " << seen;

  // A password prompt on the terminal: the prompt and the line end, never the password.
  mark = t.Output().size();
  t.Send("password\r");
  ASSERT_TRUE(t.Expect("Password: ", mark)) << t.Output().substr(mark);
  t.Send("hunter2\r");
  ASSERT_TRUE(root.WaitLog("password:hunter2\n")) << root.Log();
  t.Send("saythen done\r");
  ASSERT_TRUE(t.Expect("done\r\nafter\r\n", mark)) << t.Output().substr(mark);
  seen = t.Output().substr(mark);
  EXPECT_EQ(seen.find("hunter2"), std::string::npos) << seen;
}

TEST(TranslatorLineMode, EditsLocallyAndRelaysTheOutput) {
  ProbeRoot root;
  Translator t(root, {"telnet", "dumb"});
  t.Answer("\r", root);
  EXPECT_NE(root.Log().find("term=dumb"), std::string::npos);
  ASSERT_TRUE(t.Expect("probe ready\r\n")) << "a line feed reaches the client with its carriage return";

  // Echo and erase; the line reaches the program at Enter.
  size_t mark = t.Output().size();
  t.Send("hello\b\r");
  ASSERT_TRUE(t.Expect("got:hell\r\n", mark)) << t.Output().substr(mark);
  EXPECT_EQ(t.Output().substr(mark, 12), "hello\b \b\r\ngo");
  EXPECT_TRUE(root.WaitLog("line:hell\n"));

  // Ctrl-C: the line is dropped, the program interrupted, the prompt redrawn.
  mark = t.Output().size();
  t.Send("ab\x03");
  EXPECT_TRUE(root.WaitLog("SIGINT"));
  EXPECT_TRUE(t.Expect("ab\r\n\n>", mark));
  t.Send("\r");
  EXPECT_TRUE(root.WaitLog("SIGINT\nline:\n")) << root.Log();
  // The program's answer comes through its own pipe: wait for it, so that
  // it cannot land among the echo of the next line.
  ASSERT_TRUE(t.Expect("got:\r\n", mark)) << t.Output().substr(mark);

  // The 257th byte rings the bell and stays out.
  mark = t.Output().size();
  t.Send(std::string(257, 'x') + "\r");
  EXPECT_TRUE(t.Expect(std::string(256, 'x') + "\a\r\n", mark));
  EXPECT_TRUE(root.WaitLog("line:" + std::string(256, 'x') + "\n"));

  // A password read: nothing echoed, no line end written.
  t.Send("noecho\r");
  ASSERT_TRUE(root.WaitLog("\nnoecho\n"));
  ASSERT_TRUE(t.Expect("got:noecho\r\n"));
  mark = t.Output().size();
  t.Send("secret\r");
  ASSERT_TRUE(root.WaitLog("line:secret\n"));
  ASSERT_TRUE(t.Expect("got:secret\r\n", mark));
  EXPECT_EQ(t.Output().substr(mark), "got:secret\r\n");
  t.Send("echo\r");
  ASSERT_TRUE(root.WaitLog("\necho\n"));

  // Ctrl-S stops the program's output; the next byte restarts it and is dropped.
  t.Send("spew 20000\r");
  ASSERT_TRUE(t.Expect("spew line 100\r\n"));
  t.Send("\x13");
  size_t length = 0;
  ASSERT_TRUE(WaitUntil([&] {
    size_t now = t.Output().size();
    bool still = now == length;
    length = now;
    if (!still) std::this_thread::sleep_for(200ms);
    return still;
  }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.Output().size(), length) << "output went on after Ctrl-S";
  EXPECT_EQ(root.Log().find("spewed"), std::string::npos);
  t.Send("q");
  EXPECT_TRUE(root.WaitLog("spewed", 30s));
  ASSERT_TRUE(t.Expect("spew line 19999\r\n"));
  t.Send("\r");
  EXPECT_TRUE(root.WaitLog("spewed\nline:\n")) << "the byte that resumed went nowhere";
  ASSERT_TRUE(t.Expect("got:\r\n", t.Output().find("spew line 19999\r\n")));

  // Typed bytes held for a line go when the program switches to raw keys;
  // from then on every byte goes in at once, without echo.
  mark = t.Output().size();
  t.Send("xy");
  ASSERT_TRUE(t.Expect("xy", mark));
  ASSERT_EQ(kill(ProbePid(root), SIGUSR1), 0);
  ASSERT_TRUE(root.WaitLog("\nraw\n"));
  t.Send("z\x03");
  ASSERT_TRUE(root.WaitLog("b:7a\nb:03\n")) << root.Log();
  EXPECT_EQ(t.Output().substr(mark), "xy");
  size_t entries = 0;
  EXPECT_EQ(root.LoggedBytes(&entries), "z\x03");

  // Keys typed ahead of a mode switch keep the mode they were typed in: wait.
  t.Send("\x1d");
  ASSERT_TRUE(root.WaitLog("\nlines\n"));
  t.Send("exit\r");
  EXPECT_TRUE(t.OutputEnded()) << root.Log();
  t.CloseInput();
  EXPECT_EQ(t.ExitCode(), 0);
}

}  // namespace
