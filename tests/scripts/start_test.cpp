// The start command on a private system root: it starts the three servers
// on the ports it is given, a login with each client works, a second run
// keeps what the first made, and the stop command ends them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vtermd_fixture.h"

namespace vtermdtest {
namespace {

using testsupport::ChildResult;
using testsupport::RunProgram;
using testsupport::WaitUntil;

std::string Repo() { return std::filesystem::path(SOURCE_DIR).lexically_normal().string(); }
std::string BuildDir() { return std::filesystem::path(NT_BIN_DIR).parent_path().string(); }

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Whether an event of source holds text (RootEvents gives one line each).
bool HasEvent(const std::string &events, const std::string &source, const std::string &text) {
  std::istringstream lines(events);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(source + ": ", 0) == 0 && Has(line, text)) return true;
  return false;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartCommand, StartsTheThreeServersKeepsWhatItMadeAndStops) {
  testsupport::Account account = testsupport::EnsureTestAccount("tvtestst1", PasswordOf("tvtestst1"));
  testsupport::TestRoot root;
  // Whatever happens, the servers and the system process of the root end.
  struct Stopper {
    std::string root;
    ~Stopper() { RunProgram({Repo() + "/scripts/stop", root}, "", 0, std::chrono::seconds(60)); }
  } stopper{root.path()};
  const int telnet = testsupport::FreePort(), login = testsupport::FreePort(), exec = testsupport::FreePort();
  setenv("TELNET_PORT", std::to_string(telnet).c_str(), 1);
  setenv("LOGIN_PORT", std::to_string(login).c_str(), 1);
  setenv("EXEC_PORT", std::to_string(exec).c_str(), 1);
  setenv("BUILD_DIR", BuildDir().c_str(), 1);
  // The services run the staged programs, which every account reaches.
  setenv("BIN_DIR", testsupport::BinDir().c_str(), 1);
  const std::vector<std::string> start = {Repo() + "/scripts/start", root.path()};

  ChildResult first = RunProgram(start, "", 0, std::chrono::seconds(300));
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  for (const std::string &line : {"telnet localhost " + std::to_string(telnet),
                                  "rlogin -p " + std::to_string(login) + " -l ",
                                  "rexec -p " + std::to_string(exec) + " -l "})
    EXPECT_TRUE(Has(first.out, line)) << line << "\n" << first.out;
  std::string services = ReadAll(root.path() + "/system32/drivers/etc/services");
  for (const std::string &line : {"telnet\t\t" + std::to_string(telnet) + "/tcp", "login\t\t" + std::to_string(login) + "/tcp",
                                  "exec\t\t" + std::to_string(exec) + "/tcp"})
    EXPECT_TRUE(Has(services, line)) << services;

  // rexec, with the project's client as the start command shows it.
  ChildResult rexec = RunProgram({testsupport::BinDir() + "/rexec", "-p", std::to_string(exec), "-l", account.name,
                                  "-P", "0", "localhost", "echo hello from rexec"},
                                 account.password + "\n");
  EXPECT_EQ(rexec.out, "hello from rexec\n") << rexec.err;
  // telnet and rlogin: the login is taken and the translator started.
  TcpClient telnetClient(telnet);
  ASSERT_TRUE(telnetClient.Login(account.name, account.password)) << telnetClient.received();
  TcpClient rloginClient(login);
  rloginClient.Send(std::string(1, '\0') + "root" + '\0' + account.name + '\0' + "xterm/38400" + '\0');
  ASSERT_TRUE(rloginClient.Expect("Password: ")) << rloginClient.received();
  rloginClient.Send(account.password + "\r");
  const std::string qualified = ComputerName() + "\\" + account.name;
  EXPECT_TRUE(WaitUntil([&] {
    std::string e = RootEvents(root.path());
    return HasEvent(e, "Tarvik Vtermd Server", "User " + qualified + " logged on.") &&
           HasEvent(e, "Tarvik Ttylinkd Server", "User " + qualified + " logged on.") &&
           HasEvent(e, "Tarvik Jobrund Server", "User " + qualified + " executed a command");
  }, 20s)) << RootEvents(root.path());
  telnetClient.Close();
  rloginClient.Close();

  // Run again, it keeps the database and the running servers.
  ChildResult second = RunProgram(start, "", 0, std::chrono::seconds(300));
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(Has(second.out, "the system process of " + root.path() + " is running")) << second.out;
  for (const char *server : {"vtermd", "ttylinkd", "jobrund"})
    EXPECT_TRUE(Has(second.out, std::string("keeping ") + server + ": installed and running")) << second.out;
  for (const char *service : {"telnet", "login", "exec"})
    EXPECT_TRUE(Has(second.out, std::string("keeping ") + root.path() + "/system32/drivers/etc/services: " + service))
        << second.out;
  EXPECT_EQ(ReadAll(root.path() + "/system32/drivers/etc/services"), services);

  ChildResult stop = RunProgram({Repo() + "/scripts/stop", root.path()}, "", 0, std::chrono::seconds(60));
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_TRUE(Has(stop.out, "stopped the system process")) << stop.out;
  auto served = [](int port) {
    try {
      TcpClient probe(port);
      return true;
    } catch (const std::runtime_error &) {
      return false;
    }
  };
  for (int port : {telnet, login, exec})
    EXPECT_TRUE(WaitUntil([&] { return !served(port); }, 20s)) << "port " << port << " still served";
  for (const char *name : {"TELNET_PORT", "LOGIN_PORT", "EXEC_PORT", "BUILD_DIR"}) unsetenv(name);
}

}  // namespace
}  // namespace vtermdtest
