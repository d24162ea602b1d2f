// End to end: Debian's telnet in a tmux pane, logged in to vtermd on a
// private system root with a real test account, working at the account's
// prompt through the translator and the layer's command interpreter.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::Account;
using testsupport::WaitUntil;

std::string PasswordOf(const std::string &account) { return "tvPw-" + account + "-c9Lq4"; }

// A tmux server of the test's own, with one pane running the client.
class Pane {
 public:
  Pane(const std::string &command, int columns, int rows) {
    socket_ = "/tmp/tvtest-tmux-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows), command});
    Tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
  }
  ~Pane() {
    Tmux({"kill-server"});
    unlink(socket_.c_str());
  }
  testsupport::ChildResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    return testsupport::RunProgram(args, "", 0, std::chrono::seconds(10));
  }
  // Text typed as it is, then the keys named (Enter, C-c, ...).
  void Type(const std::string &text, const std::vector<std::string> &keys = {"Enter"}) const {
    if (!text.empty()) Tmux({"send-keys", "-t", "t", "-l", text});
    for (const std::string &key : keys) Tmux({"send-keys", "-t", "t", key});
  }
  std::string Screen() const { return Tmux({"capture-pane", "-p", "-t", "t"}).out; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Screen());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The pane's lines lose their trailing blanks, so text is looked for without its own.
  bool WaitFor(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::string trimmed = text.substr(0, text.find_last_not_of(' ') + 1);
    return WaitUntil([&] { return Screen().find(trimmed) != std::string::npos; }, timeout);
  }
  // A line of the pane that is text, alone or behind a prompt (keys typed
  // ahead of the prompt put a command's output on the prompt's line).
  bool WaitForLine(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil([&] {
      for (std::string line : Lines()) {
        line = line.substr(0, line.find_last_not_of(' ') + 1);
        if (line.size() < text.size() || line.compare(line.size() - text.size(), text.size(), text) != 0) continue;
        std::string before = line.substr(0, line.size() - text.size());
        before = before.substr(0, before.find_last_not_of(' ') + 1);
        if (before.empty() || std::string("$#>").find(before.back()) != std::string::npos) return true;
      }
      return false;
    }, timeout);
  }
  void Resize(int columns, int rows) const {
    Tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }

 private:
  static inline int count_ = 0;
  std::string socket_;
};

// The processes that run under uid.
std::vector<pid_t> ProcessesOf(uid_t uid) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    struct stat st;
    std::string status = std::string("/proc/") + e->d_name + "/status";
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        fields >> real;
        if (real == uid && stat(status.c_str(), &st) == 0) found.push_back(static_cast<pid_t>(atol(e->d_name)));
        break;
      }
  }
  if (proc) closedir(proc);
  return found;
}

class TelnetEndToEnd : public ::testing::Test {
 protected:
  // settings: REG_DWORD values of the product key, set before the start.
  void Start(const std::string &name, const std::vector<std::pair<std::string, unsigned long>> &settings = {}) {
    account_ = testsupport::EnsureTestAccount(name, PasswordOf(name));
    ASSERT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); })) << "the account is busy";
    root_ = std::make_unique<VtermdRoot>();  // with the layer's cmd in its system directory
    for (const auto &[setting, value] : settings) root_->SetSetting(setting, value);
    root_->InstallAndStart();
  }
  // The account's start-up script, as the user would leave it in the home directory.
  void WriteStartupScript(const std::string &text) {
    std::string path = account_.home + "/remote.cmd";
    std::ofstream(path) << text;
    ASSERT_EQ(chown(path.c_str(), account_.uid, account_.gid), 0);
  }
  void RemoveStartupScript() { std::filesystem::remove(account_.home + "/remote.cmd"); }
  std::string Client(const std::string &terminal) const {
    return "env TERM=" + terminal + " telnet 127.0.0.1 " + std::to_string(root_->port());
  }
  bool LogIn(const Pane &pane) {
    if (!pane.WaitFor("Account Name: ")) return false;
    pane.Type(account_.name);
    if (!pane.WaitFor("Password: ")) return false;
    pane.Type(account_.password);
    return true;
  }

  Account account_;
  std::unique_ptr<VtermdRoot> root_;
};

TEST_F(TelnetEndToEnd, AdvancedModeFromLoginToExit) {
  Start("tvtestc1");
  WriteStartupScript("echo remote script ran for $USERNAME\n");
  std::string file = account_.home + "/lines.txt";
  {
    std::ofstream out(file);
    for (int i = 1; i <= 200; ++i) out << "numbered line " << i << "\n";
  }
  Pane pane(Client("vt100"), 100, 30);
  ASSERT_TRUE(LogIn(pane)) << pane.Screen();
  ASSERT_TRUE(pane.WaitFor("Use advanced features (requires ANSI terminal emulation)? (y/n) [y]? ")) << pane.Screen();
  pane.Type("", {"Enter"});
  EXPECT_TRUE(pane.WaitForLine("remote script ran for " + account_.name)) << pane.Screen();

  pane.Type("echo hello");
  EXPECT_TRUE(pane.WaitForLine("hello")) << pane.Screen();

  // A full-screen program, drawn where it draws itself.
  pane.Type("less " + file);
  ASSERT_TRUE(pane.WaitForLine("numbered line 29")) << pane.Screen();
  std::vector<std::string> lines = pane.Lines();
  ASSERT_GE(lines.size(), 30u);
  EXPECT_EQ(lines[0].substr(0, 15), "numbered line 1");
  EXPECT_EQ(lines[28].substr(0, 16), "numbered line 29");
  ASSERT_TRUE(pane.WaitFor("lines.txt")) << "less shows its prompt once it reads keys: " << pane.Screen();
  pane.Type("q", {});
  pane.Type("clear; echo less has ended");
  ASSERT_TRUE(pane.WaitForLine("less has ended")) << pane.Screen();

  // The pane's new size reaches the programs with the next keystroke.
  pane.Resize(120, 40);
  pane.Type("stty size");
  EXPECT_TRUE(pane.WaitForLine("40 120")) << pane.Screen();

  // Ctrl-C ends the command in the foreground.
  pane.Type("sleep 100; echo slept");
  pane.Type("", {"C-c"});
  pane.Type("echo after the interrupt");
  EXPECT_TRUE(pane.WaitForLine("after the interrupt", std::chrono::seconds(15))) << pane.Screen();
  EXPECT_FALSE(pane.WaitForLine("slept", std::chrono::milliseconds(200)));

  pane.Type("exit");
  EXPECT_TRUE(pane.WaitFor("Connection closed by foreign host.")) << pane.Screen();
  EXPECT_TRUE(root_->WaitForEvent("User " + ComputerName() + "\\" + account_.name + " logged off."));
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); })) << "a process of the session stayed";
  RemoveStartupScript();
  std::filesystem::remove(file);
}

// A window wider than the limits keeps what fits of it, per dimension; with
// the limits raised the user has it all. The Enter typed behind the answer
// brings no second prompt.
class WideWindow : public TelnetEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(WideWindow, IsClampedToTheLimitsPerDimension) {
  const bool raised = GetParam() == 1;
  if (raised)
    Start("tvtestwd3", {{"MaxColumns", 300}, {"MaxRows", 200}});
  else
    Start("tvtestwd2");
  Pane pane(Client("xterm-256color"), 200, 60);
  ASSERT_TRUE(LogIn(pane)) << pane.Screen();
  ASSERT_TRUE(pane.WaitFor("(y/n) [y]? ")) << pane.Screen();
  pane.Type("y", {});
  // Advanced mode draws the console from a cleared screen: the prompt at the top.
  ASSERT_TRUE(pane.WaitFor("$")) << pane.Screen();
  pane.Type("", {"Enter"});
  pane.Type("stty size");
  const std::string size = raised ? "60 200" : "60 128";
  ASSERT_TRUE(pane.WaitForLine(size)) << pane.Screen();
  // One prompt: the command's line is the first of the screen.
  std::vector<std::string> lines = pane.Lines();
  size_t first = 0;
  while (first < lines.size() && lines[first].find_first_not_of(' ') == std::string::npos) ++first;
  ASSERT_LT(first, lines.size()) << pane.Screen();
  EXPECT_NE(lines[first].find("stty size"), std::string::npos) << "a prompt before the command's: " << pane.Screen();
  pane.Type("exit");
  EXPECT_TRUE(pane.WaitFor("Connection closed by foreign host.")) << pane.Screen();
}

INSTANTIATE_TEST_SUITE_P(Limits, WideWindow, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) { return p.param ? "Raised" : "Default"; });

TEST_F(TelnetEndToEnd, LineModeForADumbTerminal) {
  Start("tvtestc2");
  Pane pane(Client("dumb"), 80, 24);
  ASSERT_TRUE(LogIn(pane)) << pane.Screen();
  ASSERT_TRUE(pane.WaitFor("(y/n) [n]? ")) << pane.Screen();
  pane.Type("", {"Enter"});
  pane.Type("echo hello from line mode");
  EXPECT_TRUE(pane.WaitForLine("hello from line mode")) << pane.Screen();
  // TERM is the terminal type as the client named it (telnet sends capitals).
  pane.Type("echo $TERM");
  EXPECT_TRUE(pane.WaitForLine("DUMB")) << pane.Screen();
  // A password prompt on the terminal shows; the password typed does not.
  pane.Type("/usr/bin/python3 -c 'import getpass; print(\"typed\", len(getpass.getpass(\"Secret: \")))'");
  ASSERT_TRUE(pane.WaitFor("Secret: ")) << pane.Screen();
  pane.Type("hunter2");
  EXPECT_TRUE(pane.WaitForLine("typed 7")) << pane.Screen();
  EXPECT_EQ(pane.Screen().find("hunter2"), std::string::npos) << pane.Screen();
  pane.Type("exit");
  EXPECT_TRUE(pane.WaitFor("Connection closed by foreign host.")) << pane.Screen();
  EXPECT_TRUE(root_->WaitForEvent("User " + ComputerName() + "\\" + account_.name + " logged off."));
}

TEST_F(TelnetEndToEnd, ClosingTheClientLeavesNoProcessOfTheAccount) {
  Start("tvtestc3");
  Pane pane(Client("xterm"), 80, 24);
  ASSERT_TRUE(LogIn(pane)) << pane.Screen();
  ASSERT_TRUE(pane.WaitFor("(y/n) [y]? ")) << pane.Screen();
  pane.Type("y", {});
  pane.Type("sleep 1000");
  ASSERT_TRUE(WaitUntil([&] {
    for (pid_t pid : ProcessesOf(account_.uid)) {
      // Through the stream, not its buffer: a process that ends meanwhile
      // fails the read, which the buffer would throw.
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      if (std::getline(in, program, '\0') && program == "sleep") return true;
    }
    return false;
  })) << pane.Screen();
  pane.Tmux({"kill-server"});
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); }, std::chrono::seconds(20)))
      << ProcessesOf(account_.uid).size() << " processes of the account stayed";
  EXPECT_TRUE(root_->WaitForEvent("User " + ComputerName() + "\\" + account_.name + " logged off."));
}

// The client has seen the connection close (its words may be cleared away
// with the screen, the pane's end stays).
bool ClientEnded(const Pane &pane, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return WaitUntil([&] {
    std::string screen = pane.Screen();
    return screen.find("Connection closed by foreign host.") != std::string::npos ||
           screen.find("Pane is dead") != std::string::npos;
  }, timeout);
}

// Whatever leaves the session, and how the session ends: the client drops the
// connection, or the user types exit. Nothing of the account is left, the
// logoff is logged at once, and the server is back to its threads and
// descriptors.
TEST_F(TelnetEndToEnd, EveryProcessOfTheSessionEndsWithIt) {
  const bool drop_cases[] = {true, false};
  for (bool drop : drop_cases) {
    SCOPED_TRACE(drop ? "dropped" : "exit");
    Start(drop ? "tvtestc4" : "tvtestc5");
    // A first session settles the server (the connections its layer keeps).
    {
      Pane warm(Client("xterm"), 80, 24);
      ASSERT_TRUE(LogIn(warm)) << warm.Screen();
      ASSERT_TRUE(warm.WaitFor("(y/n) [y]? ")) << warm.Screen();
      warm.Type("y", {});
      warm.Type("exit");
      ASSERT_TRUE(ClientEnded(warm)) << warm.Screen();
      ASSERT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); }));
    }
    std::pair<size_t, size_t> before;
    ASSERT_TRUE(WaitUntil([&] {
      auto a = ThreadsAndDescriptors(root_->DaemonPid());
      usleep(200 * 1000);
      before = ThreadsAndDescriptors(root_->DaemonPid());
      return a == before;
    }));
    Pane pane(Client("xterm"), 80, 24);
    ASSERT_TRUE(LogIn(pane)) << pane.Screen();
    ASSERT_TRUE(pane.WaitFor("(y/n) [y]? ")) << pane.Screen();
    pane.Type("y", {});
    pane.Type("setsid sleep 1000 & setsid -f sleep 1001; (sleep 1003 &); nohup sleep 1002 >/dev/null 2>&1 &");
    ASSERT_TRUE(WaitUntil([&] {
      int sleeps = 0;
      for (pid_t pid : ProcessesOf(account_.uid)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string program;
        if (std::getline(in, program, '\0') && program == "sleep") ++sleeps;
      }
      return sleeps == 4;
    })) << pane.Screen();
    std::string logoff = "User " + ComputerName() + "\\" + account_.name + " logged off.";
    auto end = std::chrono::steady_clock::now();
    if (drop) {
      pane.Tmux({"kill-server"});
    } else {
      pane.Type("exit");
      // The client ends as the connection closes.
      EXPECT_TRUE(ClientEnded(pane, std::chrono::seconds(2))) << pane.Screen();
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); }, std::chrono::seconds(5)))
        << ProcessesOf(account_.uid).size() << " processes of the account stayed";
    EXPECT_TRUE(root_->WaitForEvent(logoff, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(6));
    EXPECT_TRUE(WaitUntil([&] { return ThreadsAndDescriptors(root_->DaemonPid()) == before; }, std::chrono::seconds(5)))
        << ThreadsAndDescriptors(root_->DaemonPid()).first << " threads, "
        << ThreadsAndDescriptors(root_->DaemonPid()).second << " descriptors; before " << before.first << ", "
        << before.second;
    root_.reset();
  }
}

}  // namespace
}  // namespace vtermdtest

namespace vtermdtest {
namespace {

// A telnet login is a terminal login: who lists it with its line while it
// runs, last shows it afterwards with its end.
TEST_F(TelnetEndToEnd, TheLoginIsRecordedForWhoAndLast) {
  // A machine booted by its init has utmp; a container may lack it (login
  // programs never create it).
  const char *utmp = "/var/run/utmp";
  bool made_utmp = false;
  if (!std::filesystem::exists(utmp)) {
    std::ofstream{utmp};
    made_utmp = true;
  }
  Start("tvtestc6");
  Pane pane(Client("xterm"), 80, 24);
  ASSERT_TRUE(LogIn(pane)) << pane.Screen();
  ASSERT_TRUE(pane.WaitFor("(y/n) [y]? ")) << pane.Screen();
  pane.Type("y", {});
  pane.Type("tty");
  ASSERT_TRUE(pane.WaitFor("/dev/pts/")) << pane.Screen();
  std::string screen = pane.Screen();
  std::string line = screen.substr(screen.find("/dev/pts/") + 5);
  line = line.substr(0, line.find_first_of(" \n"));
  auto who_line = [&] {
    std::istringstream who(testsupport::RunProgram({"/usr/bin/who"}).out);
    for (std::string l; std::getline(who, l);) {
      std::istringstream f(l);
      std::string user, tty;
      f >> user >> tty;
      if (user == account_.name && tty == line) return l;
    }
    return std::string();
  };
  EXPECT_TRUE(WaitUntil([&] { return !who_line().empty(); })) << testsupport::RunProgram({"/usr/bin/who"}).out;
  EXPECT_NE(who_line().find("(127.0.0.1)"), std::string::npos) << who_line();
  pane.Type("exit");
  ASSERT_TRUE(ClientEnded(pane)) << pane.Screen();
  EXPECT_TRUE(WaitUntil([&] { return who_line().empty(); })) << who_line();
  // The newest session of the account, ended.
  EXPECT_TRUE(WaitUntil([&] {
    std::istringstream last(testsupport::RunProgram({"/usr/bin/last", "-w", "-n", "1", account_.name}).out);
    std::string first;
    std::getline(last, first);
    return first.find(line) != std::string::npos && first.find("127.0.0.1") != std::string::npos &&
           first.find("still logged in") == std::string::npos &&
           first.find(" - ") != std::string::npos;
  })) << testsupport::RunProgram({"/usr/bin/last", "-w", "-n", "1", account_.name}).out;
  if (made_utmp) std::filesystem::remove(utmp);
}

}  // namespace
}  // namespace vtermdtest
