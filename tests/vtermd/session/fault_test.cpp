// Faults at every step of a login and a session: kill -9 of the system
// process, the daemon, the command starter and the session command, and a
// client that resets its connection. Afterwards nothing of the login is
// left (no temporary service, no process of the account, no descriptor in
// the daemon), the registry is intact, and the next login works.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {
namespace {

using testsupport::WaitUntil;

// Processes whose real uid is uid (zombies excluded), with their names.
std::vector<std::pair<pid_t, std::string>> ProcessesOf(uid_t uid) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::istringstream status(ReadAll(std::string("/proc/") + e->d_name + "/status"));
    std::string line, name;
    bool mine = false, zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      unsigned long real = 0;
      if (sscanf(line.c_str(), "Uid: %lu", &real) == 1) mine = real == uid;
    }
    if (mine && !zombie) found.emplace_back(static_cast<pid_t>(atoi(e->d_name)), name);
  }
  if (proc) closedir(proc);
  return found;
}

std::string Names(const std::vector<std::pair<pid_t, std::string>> &ps) {
  std::string s;
  for (const auto &[pid, name] : ps) s += std::to_string(pid) + " " + name + "; ";
  return s;
}

enum class Victim { SystemProcess, Daemon, Starter, Command, ClientReset };
enum class Step { AccountPrompt, PasswordPrompt, Launch, Session };

struct Fault {
  const char *name;
  Victim victim;
  Step step;
};

const Fault kFaults[] = {
    {"SystemProcessAtAccountPrompt", Victim::SystemProcess, Step::AccountPrompt},
    {"SystemProcessAtPasswordPrompt", Victim::SystemProcess, Step::PasswordPrompt},
    {"SystemProcessDuringLaunch", Victim::SystemProcess, Step::Launch},
    {"SystemProcessDuringSession", Victim::SystemProcess, Step::Session},
    {"DaemonAtAccountPrompt", Victim::Daemon, Step::AccountPrompt},
    {"DaemonAtPasswordPrompt", Victim::Daemon, Step::PasswordPrompt},
    {"DaemonDuringLaunch", Victim::Daemon, Step::Launch},
    {"DaemonDuringSession", Victim::Daemon, Step::Session},
    {"StarterDuringLaunch", Victim::Starter, Step::Launch},
    {"CommandDuringLaunch", Victim::Command, Step::Launch},
    {"CommandDuringSession", Victim::Command, Step::Session},
    {"ResetAtAccountPrompt", Victim::ClientReset, Step::AccountPrompt},
    {"ResetAtPasswordPrompt", Victim::ClientReset, Step::PasswordPrompt},
    {"ResetDuringLaunch", Victim::ClientReset, Step::Launch},
    {"ResetDuringSession", Victim::ClientReset, Step::Session},
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class VtermdFault : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    // An account per case: the cases run side by side, and each counts the
    // processes of its own account.
    size_t index = 0;
    while (strcmp(kFaults[index].name, GetParam().name) != 0) ++index;
    std::string name = "tvtestk" + std::to_string(index);
    password_ = "tvPw-" + name + "-k9";
    account_ = testsupport::EnsureTestAccount(name, password_);
    // The stand-in translator: it reports when it runs, and "q" ends it.
    root_ = std::make_unique<VtermdRoot>(StandinBinDir());
    root_->InstallAndStart();
    HKEY k;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarvik Fault Witness", &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "kept", 0, REG_SZ, reinterpret_cast<const BYTE *>("yes"), 4), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // Kills the first process of the account whose name starts with prefix
  // (any, for an empty prefix) as soon as one exists; its name, or "" when
  // none appeared.
  std::string KillAccountProcess(const std::string &prefix) {
    std::string killed;
    // The newest match; one that ended between the look and the kill is
    // looked for again.
    WaitUntil([&] {
      auto found = ProcessesOf(account_.uid);
      for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->second.rfind(prefix, 0) == 0 && kill(it->first, SIGKILL) == 0) {
          killed = it->second;
          return true;
        }
      return false;
    }, 15s);
    return killed;
  }

  // Brings back what the fault took: the system process (which starts vtermd
  // again, an auto-start service) or the daemon.
  void Recover(Victim victim) {
    if (victim == Victim::SystemProcess) {
      root_->system().Start();
    } else if (victim == Victim::Daemon) {
      ASSERT_TRUE(WaitUntil([&] { return root_->ServiceState("Tarvik Vtermd Server") == SERVICE_STOPPED; }));
      auto r = root_->Vtermd({"start"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    ASSERT_TRUE(WaitUntil([&] { return root_->ServiceState("Tarvik Vtermd Server") == SERVICE_RUNNING; }, 20s));
    ASSERT_TRUE(root_->WaitListening()) << "vtermd never listened again";
  }

  void ExpectNothingLeft() {
    EXPECT_TRUE(WaitUntil([&] { return root_->StarterServices().empty(); }, 20s));
    EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(account_.uid).empty(); }, 20s))
        << Names(ProcessesOf(account_.uid));
    HKEY k;
    char value[16] = {};
    DWORD size = sizeof value, type = 0;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarvik Fault Witness", &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, "kept", nullptr, &type, reinterpret_cast<BYTE *>(value), &size), ERROR_SUCCESS);
    EXPECT_STREQ(value, "yes");
    RegCloseKey(k);
  }

  // A whole login to the command and out again.
  void ExpectLoginWorks() {
    TelnetClient client(root_->port());
    ASSERT_TRUE(client.Login(account_.name, password_));
    ASSERT_TRUE(client.Expect("ready\r\n", 30s)) << client.received();
    client.Send("q");
    EXPECT_TRUE(client.WaitClosed(20s));
  }

  std::string password_;
  testsupport::Account account_;
  std::unique_ptr<VtermdRoot> root_;
};

TEST_P(VtermdFault, NothingIsLeftAndTheNextLoginWorks) {
  const Fault &f = GetParam();
  pid_t daemon = root_->DaemonPid();
  ASSERT_NE(daemon, 0);
  // What the daemon holds between sessions, after one session has run.
  ExpectLoginWorks();
  ExpectNothingLeft();
  int idle_descriptors = SessionDescriptorCount(daemon);

  {
    TelnetClient client(root_->port());
    std::string killed;
    auto strike = [&] {
      switch (f.victim) {
        case Victim::SystemProcess: root_->system().Kill(); break;
        case Victim::Daemon: kill(daemon, SIGKILL); break;
        case Victim::Starter:
          // The starter lives a few milliseconds: the first process of the
          // account is killed, the starter when it is caught, else the
          // command it started.
          killed = KillAccountProcess("");
          EXPECT_NE(killed, "");
          break;
        case Victim::Command:
          killed = KillAccountProcess("conbridge");
          EXPECT_EQ(killed, "conbridge");
          break;
        case Victim::ClientReset: client.Reset(); break;
      }
    };
    ASSERT_TRUE(client.Expect("Account Name: "));
    if (f.step == Step::AccountPrompt) {
      client.Send("half a na");
      strike();
    } else {
      client.Send(account_.name + "\r\n");
      ASSERT_TRUE(client.Expect("Password: "));
      if (f.step == Step::PasswordPrompt) {
        client.Send("half");
        strike();
      } else {
        client.Send(password_ + "\r\n");
        if (f.step == Step::Launch && f.victim != Victim::Starter && f.victim != Victim::Command) {
          // While the account's starter or command is coming up.
          WaitUntil([&] { return !ProcessesOf(account_.uid).empty(); }, 15s);
        }
        if (f.step == Step::Session) {
          ASSERT_TRUE(client.Expect("ready\r\n", 30s)) << client.received();
        }
        strike();
      }
    }
    // The connection ends (or, after a killed starter, the login fails).
    if (f.victim == Victim::Starter && !client.WaitClosed(5s) && client.Find("ready\r\n") != std::string::npos) {
      // Killed once its command ran: the session goes on, and ends as usual.
      client.Send("q");
    }
    if (f.victim != Victim::ClientReset) {
      EXPECT_TRUE(client.WaitClosed(30s)) << "killed " << killed << "; " << client.received();
    }
  }
  Recover(f.victim);
  ExpectNothingLeft();
  if (f.victim != Victim::Daemon && f.victim != Victim::SystemProcess) {
    // The daemon lived through it and holds no more than it did before.
    EXPECT_EQ(root_->DaemonPid(), daemon);
    EXPECT_TRUE(WaitUntil([&] { return SessionDescriptorCount(daemon) <= idle_descriptors; }))
        << SessionDescriptorCount(daemon) << " descriptors, " << idle_descriptors << " before";
  }
  ExpectLoginWorks();
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, VtermdFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vtermdtest

namespace vtermdtest {
namespace {

// The limits before login on a running server, as an administrator sets them.
// One address's sessions start half a second apart: the login time of a
// burst's last connections runs from their turn, not from their arrival.
TEST(VtermdLimits, ABurstsLastConnectionsGetTheirPromptAfterTheirTurn) {
  VtermdRoot root(StandinBinDir());
  root.SetSetting("LoginTimeout", 2);
  root.InstallAndStart();
  std::vector<std::unique_ptr<TelnetClient>> burst;
  for (int i = 0; i < 7; ++i) burst.push_back(std::make_unique<TelnetClient>(root.port()));
  for (size_t i = 0; i < burst.size(); ++i)
    EXPECT_TRUE(burst[i]->Expect("Account Name: ", 20s)) << i << ": " << burst[i]->received();
}

TEST(VtermdLimits, AnIdleLoginEndsAtItsTimeLimitAndExcessConnectionsAreRefused) {
  std::string password = "tvPw-tvtestk90-k9";
  auto account = testsupport::EnsureTestAccount("tvtestk90", password);
  VtermdRoot root(StandinBinDir());
  root.SetSetting("LoginTimeout", 3);
  root.SetSetting("MaxPendingPerSource", 2);
  root.InstallAndStart();
  // The start's probe of the port is one of this address's connections until its session ends.
  ASSERT_TRUE(WaitUntil([&] { return root.HeldConnections() == 0; }));

  TelnetClient idle(root.port());
  ASSERT_TRUE(idle.Expect("Account Name: "));
  TelnetClient second(root.port());
  ASSERT_TRUE(second.Expect("Account Name: ")) << second.received() << "\n" << root.Events();
  // A third from the same address is refused at once.
  TelnetClient third(root.port());
  EXPECT_TRUE(third.Expect("Too many connections are waiting for login; try again later.\r\n", 5s))
      << third.received();
  EXPECT_TRUE(third.WaitClosed(5s));
  // The idle ones end when their time is up.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(second.WaitClosed(10s));
  EXPECT_TRUE(root.WaitForEvent("Login time limit of 3 seconds reached: connection from 127.0.0.1 closed"));
  EXPECT_TRUE(root.WaitForEvent("Connection from 127.0.0.1 refused: too many of its connections"));
  // A login within the time works, and its session outlives the limit.
  TelnetClient client(root.port());
  ASSERT_TRUE(client.Login(account.name, password));
  ASSERT_TRUE(client.Expect("ready\r\n", 30s)) << client.received();
  std::this_thread::sleep_for(4s);
  client.Send("q");
  EXPECT_TRUE(client.Expect("bye\r\n", 10s)) << client.received();
}

}  // namespace
}  // namespace vtermdtest
