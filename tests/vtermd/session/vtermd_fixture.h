// A private system root with its own system process and a port of its own,
// on which one of the servers (vtermd, ttylinkd, jobrund) is installed and
// started by its own command words, and a scripted client for it. The tests
// of all three servers use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sysproc.h"
#include "testsupport.h"

namespace vtermdtest {

using namespace std::chrono_literals;

// The banner value as stored in the registry, and as the client must see it.
inline const char kBannerValue[] = "Welcome\\nto\\\\here";
inline const char kBannerSeen[] = "Welcome\r\nto\\here";

// The words that end a translator's command line while the product key holds
// none of the translator's settings.
inline const std::string kDefaultSettingWords = " MaxColumns=128 MaxRows=100 Charset=UTF-8 Colors=auto";

inline const char kLoginFailedLine[] =
    "Login failed: unknown user name, password or privilege incorrect.\r\n";

// Each test has an account of its own, so that tests running side by side
// never change each other's password; the text is one nothing else holds.
inline std::string PasswordOf(const std::string &account) { return "tvPw-" + account + "-q7Xz2"; }

// The 18 bytes that open every telnet session.
inline const std::string kNegotiation = {
    '\xff', '\xfe', '\x01', '\xff', '\xfd', '\x03', '\xff', '\xfd', '\x18',
    '\xff', '\xfd', '\x1f', '\xff', '\xfb', '\x03', '\xff', '\xfb', '\x01'};

// A server: its program, its TCP service and its display (product) name.
struct DaemonKind {
  const char *program;
  const char *tcpService;
  const char *displayName;
};
inline constexpr DaemonKind kVtermd = {"vtermd", "telnet", "Tarvik Vtermd Server"};
inline constexpr DaemonKind kTtylinkd = {"ttylinkd", "login", "Tarvik Ttylinkd Server"};
inline constexpr DaemonKind kJobrund = {"jobrund", "exec", "Tarvik Jobrund Server"};

class DaemonRoot {
 public:
  // Makes the root and its services database (the server's service on a
  // free port), starts the system process and sets the banner. binDir holds
  // the server and its companions (default: the build's bin directory).
  explicit DaemonRoot(const DaemonKind &kind, const std::string &binDir = testsupport::BinDir());
  ~DaemonRoot();

  const std::string &path() const { return root_.path(); }
  int port() const { return port_; }
  const std::string &binDir() const { return binDir_; }
  const DaemonKind &kind() const { return kind_; }

  // Runs the server with command words as root, or as the account uid.
  testsupport::ChildResult Run(const std::vector<std::string> &words, uid_t uid = 0) const;
  // "install start", expecting both success lines; waits for the port.
  void InstallAndStart();
  // Whether the server takes connections within the time: it reports
  // running before its listener is open.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Replaces the banner value (read when the service starts).
  void SetBanner(const std::string &value) const;

  // Sets a REG_DWORD or REG_SZ value of the product key (read when the
  // service starts).
  void SetSetting(const std::string &name, unsigned long value) const;
  void SetStringSetting(const std::string &name, const std::string &value) const;
  // The same for another server of the root.
  void SetSetting(const DaemonKind &kind, const std::string &name, unsigned long value) const;
  // Puts another server on the root, on a port of its own and with the
  // settings a root starts with; InstallAndStart(kind, port) starts it.
  // Its port.
  int AddServer(const DaemonKind &kind);
  // "install start" of a server that AddServer put on the root.
  void InstallAndStart(const DaemonKind &kind, int port) const;
  // Sets a REG_MULTI_SZ value of the product key.
  void SetStrings(const std::string &name, const std::vector<std::string> &values) const;

  // Every event of the root, one line each: source, then the raw strings.
  std::string Events() const;
  // Waits until the events hold text.
  bool WaitForEvent(const std::string &text, std::chrono::milliseconds timeout = 15s) const;
  // Names of the temporary command-starter services that exist now.
  std::vector<std::string> StarterServices() const;
  // The current state of a service (SERVICE_RUNNING ...), 0 when missing.
  unsigned long ServiceState(const std::string &name) const;
  // The process id of the running service, 0 when none.
  pid_t DaemonPid() const;
  // The connections on the server's port that the running service holds.
  int HeldConnections() const;
  // The root's system process (to end it as a crash would, and start it again).
  testsupport::SystemProcess &system() { return *system_; }

 private:
  DaemonKind kind_;
  testsupport::TestRoot root_;
  std::unique_ptr<testsupport::SystemProcess> system_;
  std::string binDir_;
  int port_;
  std::string services_;  // the services database's lines
  void ApplyTestSettings(const DaemonKind &kind) const;
};

// The telnet server's root.
class VtermdRoot : public DaemonRoot {
 public:
  explicit VtermdRoot(const std::string &binDir = testsupport::BinDir()) : DaemonRoot(kVtermd, binDir) {}
  testsupport::ChildResult Vtermd(const std::vector<std::string> &words, uid_t uid = 0) const {
    return Run(words, uid);
  }
};

// The number of threads and of open descriptors of a process (Unix-domain
// sockets aside: the layer's pooled connections to the system process).
std::pair<size_t, size_t> ThreadsAndDescriptors(pid_t pid);

// The program names (argv[0]) of the live processes that run under uid.
std::vector<std::string> ProgramsOf(uid_t uid);

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string &path);

// The computer name as the layer reports it.
std::string ComputerName();

// A test with an account of its own and the root of one server.
class ServerTest : public ::testing::Test {
 protected:
  // Makes the account with its password, then a root on binDir with the
  // server installed and started.
  void StartServer(const DaemonKind &kind, const std::string &name, const std::string &password,
                   const std::string &binDir = testsupport::BinDir()) {
    password_ = password;
    account_ = testsupport::EnsureTestAccount(name, password_);
    root_ = std::make_unique<DaemonRoot>(kind, binDir);
    root_->InstallAndStart();
    qualified_ = ComputerName() + "\\" + account_.name;
  }

  std::string password_;
  testsupport::Account account_;
  std::unique_ptr<DaemonRoot> root_;
  std::string qualified_;  // the account as the server names it, COMPUTER\name
};

// Every event of the system root at rootPath, one line each: source, ": ",
// then the raw strings.
std::string RootEvents(const std::string &rootPath);

// The server's descriptors that a session holds: pipes and TCP sockets (its
// connections to the system process, which the layer keeps a few of, and
// which a thread of the server may open at any time, are left out).
int SessionDescriptorCount(pid_t pid);

// The live processes whose real uid is uid, with their argument vectors
// (arguments joined by blanks).
std::vector<std::pair<pid_t, std::string>> AccountProcesses(uid_t uid);

// OpenProcess(PROCESS_DUP_HANDLE) on pid as the account uid: its error, 0
// when the process could be opened.
unsigned long OpenProcessAs(uid_t uid, pid_t pid);

// Binds the abstract broker names of count pids from first on, as any
// account may, and keeps them (the descriptors stay open): the number bound.
long SquatBrokerNames(long first, long count);
// The process that holds the abstract broker name of pid (its peer
// credentials), 0 when nobody does.
pid_t AbstractBrokerHolder(pid_t pid);
// Opens count connections to the root broker endpoint of pid and keeps them
// open: the number that connected.
int FloodBroker(pid_t pid, int count);

// A scripted client: it sends bytes as the test says, keeps what arrives
// (urgent bytes apart) and speaks only as much telnet as a test needs.
class TcpClient {
 public:
  // Connects to the port on 127.0.0.1, from the loopback address from when given.
  explicit TcpClient(int port, const char *from = nullptr);
  ~TcpClient();
  TcpClient(const TcpClient &) = delete;
  TcpClient &operator=(const TcpClient &) = delete;

  void Send(const std::string &bytes);
  // Reads until the received bytes hold text; false on time-out or end.
  bool Expect(const std::string &text, std::chrono::milliseconds timeout = 15s);
  // Reads until the peer closes; false on time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = 15s);
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();

  // Everything received so far, and when each byte arrived.
  const std::string &received() const { return received_; }
  // The urgent bytes received so far, in order; they are not in received().
  const std::string &urgent() const { return urgent_; }
  // Reads until urgent() holds count bytes; false on time-out or end.
  bool ExpectUrgent(size_t count, std::chrono::milliseconds timeout = 15s);
  // Ends the sending side only.
  void ShutdownSend();
  std::chrono::steady_clock::time_point ArrivalOf(size_t offset) const { return arrival_[offset]; }
  size_t Find(const std::string &text, size_t from = 0) const { return received_.find(text, from); }

  // Waits for each prompt and answers it.
  bool Login(const std::string &name, const std::string &password);

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  int fd_;
  bool closed_ = false;
  std::string received_;
  std::string urgent_;
  std::vector<std::chrono::steady_clock::time_point> arrival_;
};
using TelnetClient = TcpClient;

// The directory of the stand-in translator, beside copies of vtermd and
// sesslaunch: a root made on it reaches the stand-in instead of conbridge.
inline std::string StandinBinDir() { return testsupport::TestDir() + "/standin"; }

// The stand-in's report, parsed from its first lines.
struct StandinReport {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string username, userdomain, homedrive, homepath, homeshare, cwd, args;
  std::string fds, layerInherit;  // its open descriptors; the layer's hand-over variable
  bool sawStderr = false;
};
bool ParseStandinReport(const std::string &received, StandinReport *report);

// The stand-in's echo of its input, as bytes.
std::string EchoedBytes(const std::string &received);


}  // namespace vtermdtest
