/*
 * Drives a server from outside, through its command words and its TCP port, and observes it mostly
 * through /proc, so that the checks need no help from the server itself. DaemonRoot starts the
 * program and polls until the port answers; the /proc functions then find its process and count
 * what it holds. TcpClient passes all its reading through ReadSome, which fills the buffers that
 * the Expect functions search until a deadline. The parsers at the end work on that received text
 * and read nothing themselves.
 */
#include "vtermd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>


namespace vtermdtest {

using testsupport::ChildResult;
using testsupport::RunProgram;
using testsupport::WaitUntil;

namespace {

// A probe is a real connection, so the server may see a client that comes and leaves at once. When
// no socket can be made, connect fails on the bad descriptor and the answer is false.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. NUL bytes are kept, which the readers of cmdline and environ need.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stop command runs before system_ is released. Its result is ignored, so a server that a test
// has already stopped is no error here.
DaemonRoot::~DaemonRoot() {
  // Sessions and services of this root end with its system process.
  Run({"stop"});
  system_.reset();
}

ChildResult DaemonRoot::Run(const std::vector<std::string> &words, uid_t uid) const {
  std::vector<std::string> argv = {binDir_ + "/" + kind_.program};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv, "", uid, 30s);
}

void DaemonRoot::InstallAndStart() { InstallAndStart(kind_, port_); }

// A failed ASSERT returns from this function only, so the calling test goes on unless it checks
// for the failure. The success lines are looked for in the error output, not in the standard
// output.
void DaemonRoot::InstallAndStart(const DaemonKind &kind, int port) const {
  ChildResult r = RunProgram({binDir_ + "/" + kind.program, "install", "start"}, "", 0, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.err.find("Install command succeeded.\n"), std::string::npos) << r.err;
  ASSERT_NE(r.err.find("Start command succeeded.\n"), std::string::npos) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(port); }, 15s)) << kind.program << " never listened";
}

bool DaemonRoot::WaitListening(std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CanConnect(port_); }, timeout);
}

// Joins two views of the process: the TCP tables give the inodes of sockets on the port, and the
// descriptor links tell which of those the service holds. A client's end on the same machine has
// the port as its remote one and is not counted.
int DaemonRoot::HeldConnections() const {
  // Its sockets whose inode the TCP table lists with the port as the local
  // one, the listener left out.
  pid_t pid = DaemonPid();
  if (pid == 0) return 0;
  std::set<std::string> inodes;
  // The listener takes both families: IPv4 clients are in the IPv6 table.
  for (const char *family : {"tcp", "tcp6"}) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + family);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The local field is a hexadecimal address and port: "0100007F:0017" ends in 0017, which is
      // port 23. State 0A is a listening socket.
      if (state != "0A" && local.size() > 5 && std::stoi(local.substr(local.size() - 4), nullptr, 16) == port_)
        inodes.insert(inode);
    }
  }
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  int n = 0;
  DIR *d = opendir(dir.c_str());
  // When the process has ended, opendir gives null, the loop is skipped and the count stays 0.
  while (dirent *e = d ? readdir(d) : nullptr) {
    char target[256];
    ssize_t len = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
    std::string link(target, len > 0 ? static_cast<size_t>(len) : 0);
    // For "socket:[12345]", 14 characters long, the 5 characters from offset 8 are the inode,
    // 12345.
    if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) ++n;
  }
  if (d) closedir(d);
  return n;
}

std::string RootEvents(const std::string &rootPath) { return testsupport::EventsOf(rootPath); }

std::string DaemonRoot::Events() const { return RootEvents(root_.path()); }

bool DaemonRoot::WaitForEvent(const std::string &text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Events().find(text) != std::string::npos; }, timeout);
}

// Counts the entries of the task directory, then those of the fd directory whose link is not a
// known Unix-domain socket. Files, pipes and TCP sockets all count, and a process that has gone
// gives zeros.
std::pair<size_t, size_t> ThreadsAndDescriptors(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  size_t threads = 0;
  DIR *d = opendir((proc + "/task").c_str());
  while (dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++threads;
  if (d) closedir(d);
  // Unix-domain sockets do not count: the layer pools up to 8 connections to
  // the system process, as many as its calls ever overlapped.
  std::set<std::string> unix_sockets;
  std::ifstream net("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(net, line);
  while (std::getline(net, line)) {
    std::istringstream f(line);
    std::string field;
    // The seventh column of /proc/net/unix is the inode, so field holds it when the loop ends.
    for (int i = 0; i < 7 && f >> field; ++i) {
    }
    unix_sockets.insert("socket:[" + field + "]");
  }
  size_t descriptors = 0;
  d = opendir((proc + "/fd").c_str());
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    // The link is read relative to the open directory. A link that cannot be read still counts as
    // a descriptor.
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n > 0 && unix_sockets.count(std::string(target, static_cast<size_t>(n)))) continue;
    ++descriptors;
  }
  if (d) closedir(d);
  return {threads, descriptors};
}

// One entry for each process, so a program running twice is listed twice. The name ends at the
// first blank, and a process with an empty command line is listed as "?".
std::vector<std::string> ProgramsOf(uid_t uid) {
  std::vector<std::string> found;
  for (const auto &[pid, args] : AccountProcesses(uid)) {
    std::string program = args.substr(0, args.find(' '));
    found.push_back(program.empty() ? "?" : program);
  }
  return found;
}

// Several roots may run the same program at once, so the executable alone does not identify the
// service: the environment has to name this root, and the command line has to hold nothing but the
// program. The exe link is a resolved path, so a binDir_ that leads through a symbolic link would
// match nothing.
pid_t DaemonRoot::DaemonPid() const {
  std::string exe = binDir_ + "/" + kind_.program;
  // Entries in environ end with a NUL. Including it keeps the root /tmp/a from matching a process
  // of /tmp/ab.
  std::string marker = "NT_SYSTEM_ROOT=" + root_.path() + '\0';
  DIR *proc = opendir("/proc");
  pid_t found = 0;
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string base = std::string("/proc/") + e->d_name;
    char target[4096];
    ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (exe != target) continue;
    // "vtermd" and its NUL make 7 bytes with the first NUL at 6, which matches; with the word
    // "stop" there are 12 bytes, which does not.
    std::string cmd = ReadAll(base + "/cmdline");
    // The service process runs without command words.
    if (ReadAll(base + "/environ").find(marker) != std::string::npos &&
        cmd.find('\0') + 1 == cmd.size()) {
      found = static_cast<pid_t>(atoi(e->d_name));
      break;
    }
  }
  if (proc) closedir(proc);
  return found;
}

// Unlike HeldConnections this counts TCP sockets on every port, the listener included, and each
// pipe end. The figure is therefore best used as a difference between two moments.
int SessionDescriptorCount(pid_t pid) {
  std::string tcp = ReadAll("/proc/" + std::to_string(pid) + "/net/tcp") +
                    ReadAll("/proc/" + std::to_string(pid) + "/net/tcp6");
  int n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR *d = opendir(dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t len = readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    std::string link(target);
    // The blanks put around the inode in the search below keep 123 from being found inside 12345.
    if (link.rfind("pipe:", 0) == 0) ++n;
    // socket:[inode]: a TCP socket when its inode is in the TCP table.
    if (link.rfind("socket:[", 0) == 0 &&
        tcp.find(" " + link.substr(8, link.size() - 9) + " ") != std::string::npos)
      ++n;
  }
  if (d) closedir(d);
  return n;
}

// A process that ends during the walk reads as an empty status and is left out. Zombies are left
// out too, as they still have an entry until their parent collects them.
std::vector<std::pair<pid_t, std::string>> AccountProcesses(uid_t uid) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::istringstream status(ReadAll(base + "/status"));
    std::string line;
    bool mine = false, zombie = false;
    while (std::getline(status, line)) {
      unsigned long real = 0;
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      // The Uid line lists the real, effective, saved and file system ids in that order; only the
      // first is taken. The blank in the format also matches the tab in the file.
      if (sscanf(line.c_str(), "Uid: %lu", &real) == 1) mine = real == uid;
    }
    if (!mine || zombie) continue;
    std::string cmdline = ReadAll(base + "/cmdline");
    for (char &c : cmdline)
      if (c == '\0') c = ' ';
    // Each argument ends with a NUL, so the last one leaves a blank to cut off. An empty command
    // line stays empty, as npos + 1 is 0.
    found.emplace_back(static_cast<pid_t>(atoi(e->d_name)), cmdline.substr(0, cmdline.find_last_not_of(' ') + 1));
  }
  if (proc) closedir(proc);
  return found;
}

// The probe runs as a separate program because the call has to be made under the other uid. A
// probe that fails or prints nothing gives ~0ul, which keeps it apart from 0, a successful open.
unsigned long OpenProcessAs(uid_t uid, pid_t pid) {
  ChildResult r = RunProgram({testsupport::TestDir() + "/vtermd_open_probe", std::to_string(pid)},
                             "", uid, 30s);
  if (r.exit_code != 0 || r.out.empty()) return ~0ul;
  return std::stoul(r.out);
}

long SquatBrokerNames(long first, long count) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Each name kept costs a descriptor, so the soft limit is raised to the hard one. It stays
  // raised for the rest of the test process.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  long bound = 0;
  for (long pid = first; pid < first + count; ++pid) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "ntlayer-broker-" + std::to_string(pid);
    memcpy(a.sun_path + 1, name.data(), name.size());
    // The first byte of sun_path stays NUL, which makes the name abstract. The length must end
    // with the name, because trailing zeros would be part of it: for pid 4242 that is the offset
    // of sun_path plus 1 plus 19.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), length) == 0 && listen(fd, 1) == 0) ++bound;
  }
  return bound;
}

pid_t AbstractBrokerHolder(pid_t pid) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "ntlayer-broker-" + std::to_string(pid);
  memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  pid_t holder = 0;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), length) == 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // For a connecting client the peer credentials are those of the process that called listen. A
    // name that is bound without listening refuses the connection and gives 0.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) holder = cred.pid;
  }
  if (fd >= 0) close(fd);
  return holder;
}

int FloodBroker(pid_t pid, int count) {
  int held = 0;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = "/run/ntlayer-broker/" + std::to_string(pid);
    memcpy(a.sun_path, path.data(), path.size());
    // This is a path in the file system, ended by its NUL, so the full structure size may be
    // passed. The sockets block, so connect waits while the listener's queue is full.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) ++held;
  }
  return held;
}

TcpClient::TcpClient(int port, const char *from) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
      throw std::runtime_error(std::string("cannot bind to ") + from);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to the server");
}

TcpClient::~TcpClient() { Close(); }

// Setting fd_ to -1 lets the destructor run after Close() or Reset() without closing a number that
// has since been reused. The received data stays readable, and closed_ is untouched because it
// records the peer's end only.
void TcpClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TcpClient::ShutdownSend() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void TcpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// Without MSG_NOSIGNAL, writing to a connection the peer has closed would end the test process
// with SIGPIPE. The result is dropped, so a lost connection shows only in a later read.
void TcpClient::Send(const std::string &bytes) {
  ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)n;
}

// Makes one step of reading. True means the caller should test its condition again, not that bytes
// were added; false means there is nothing more to wait for. A timeout of zero reads nothing, even
// when data is waiting.
bool TcpClient::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p = {fd_, POLLIN | POLLPRI, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  if (p.revents & POLLPRI) {
    // Urgent data first: a later mark would turn this byte into data.
    char c;
    if (recv(fd_, &c, 1, MSG_OOB) == 1) {
      urgent_.push_back(c);
      return true;
    }
    if (!(p.revents & POLLIN)) return true;  // announced, not arrived yet
  }
  char buffer[4096];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  // An orderly end and a reset both count as closed.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  auto now = std::chrono::steady_clock::now();
  received_.append(buffer, static_cast<size_t>(n));
  // One time for each byte keeps arrival_ as long as received_, so an offset from Find() can be
  // given to ArrivalOf(), provided it is not npos.
  arrival_.insert(arrival_.end(), static_cast<size_t>(n), now);
  return true;
}

// The count is the total since the connection was made, not the number of new urgent bytes.
bool TcpClient::ExpectUrgent(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (urgent_.size() < count)
    if (!ReadSome(deadline)) return urgent_.size() >= count;
  return true;
}

// The search covers everything received since the start, and nothing is consumed. Text that came
// earlier satisfies it at once, so waiting for a second copy of a prompt needs another way, such
// as Find() with an offset.
bool TcpClient::Expect(const std::string &text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos)
    if (!ReadSome(deadline)) return received_.find(text) != std::string::npos;
  return true;
}

// ReadSome returns false for the end of the connection as well as for a time-out, so closed_ is
// looked at again to tell them apart. Data that arrives meanwhile is kept.
bool TcpClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_)
    if (!ReadSome(deadline) && !closed_) return false;
  return true;
}

// True means that both answers were sent, not that the server accepted them. As Expect also finds
// old prompts, a second call on the same connection would answer without waiting.
bool TcpClient::Login(const std::string &name, const std::string &password) {
  if (!Expect("Account Name: ")) return false;
  Send(name + "\r\n");
  if (!Expect("Password: ")) return false;
  Send(password + "\r\n");
  return true;
}

// Until "ready" has arrived the result is false and the report is left untouched, so this can be
// called repeatedly while data comes in. Whatever precedes "standin pid=", such as the login
// prompts, is skipped.
bool ParseStandinReport(const std::string &received, StandinReport *report) {
  size_t begin = received.find("standin pid=");
  if (begin == std::string::npos || received.find("ready\r\n", begin) == std::string::npos)
    return false;
  std::istringstream lines(received.substr(begin));
  std::string line;
  // "USERNAME=ann" stores "ann" and "USERNAME unset" stores "(unset)". Any other line leaves the
  // field as it was.
  auto field = [](const std::string &l, const std::string &name, std::string *out) {
    if (l.rfind(name + "=", 0) == 0) *out = l.substr(name.size() + 1);
    if (l == name + " unset") *out = "(unset)";
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "ready") return true;
    unsigned long pid = 0, uid = 0;
    if (sscanf(line.c_str(), "standin pid=%lu uid=%lu", &pid, &uid) == 2) {
      report->pid = static_cast<pid_t>(pid);
      report->uid = static_cast<uid_t>(uid);
    }
    if (line == "stderr=ok") report->sawStderr = true;
    field(line, "USERNAME", &report->username);
    field(line, "USERDOMAIN", &report->userdomain);
    field(line, "HOMEDRIVE", &report->homedrive);
    field(line, "HOMEPATH", &report->homepath);
    field(line, "HOMESHARE", &report->homeshare);
    field(line, "cwd", &report->cwd);
    field(line, "args", &report->args);
    field(line, "fds", &report->fds);
    field(line, "NTLAYER_INHERIT", &report->layerInherit);
  }
  return false;
}

// Decoding starts after the 7 bytes of "ready\r\n" and stops at the first word that is not two
// hexadecimal digits: "41 0d end" gives the bytes 0x41 and 0x0d.
std::string EchoedBytes(const std::string &received) {
  size_t begin = received.find("ready\r\n");
  std::string bytes;
  if (begin == std::string::npos) return bytes;
  std::istringstream hex(received.substr(begin + 7));
  std::string word;
  while (hex >> word && word.size() == 2 && isxdigit(static_cast<unsigned char>(word[0])) &&
         isxdigit(static_cast<unsigned char>(word[1])))
    bytes.push_back(static_cast<char>(std::stoul(word, nullptr, 16)));
  return bytes;
}

}  // namespace vtermdtest
