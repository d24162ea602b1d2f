// The part of the test support that serves both builds: the tests on the
// layer and the same tests as Windows programs under a second Win32.
#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

#ifdef _WIN32
using SocketLength = int;
void CloseSocket(SOCKET s) { closesocket(s); }
// A test program finds the build's directories from its own place
// (build/tests, beside build/bin), which holds wherever the build is run.
std::string ProgramDirectory() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.find_last_of("\\/"));
}
#else
#endif

}  // namespace

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

#ifdef _WIN32
int FreePort() {
  // Ask the kernel for an ephemeral port, then keep it from being handed out
  // twice by this process.
  static std::atomic<int> last{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      SocketLength len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
      int port = ntohs(a.sin_port);
      CloseSocket(s);
      if (port != last.exchange(port)) return port;
    } else {
      CloseSocket(s);
    }
  }
  throw std::runtime_error("no free port");
}
#else
namespace {

// Whether a socket of the family binds the address, as the layer binds.
bool Binds(int family, const sockaddr *address, socklen_t length) {
  int s = socket(family, SOCK_STREAM, 0);
  if (s < 0) return false;
  int off = 0, on = 1;
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok = bind(s, address, length) == 0;
  close(s);
  return ok;
}

// Whether a server could listen on the port now, on every address of both
// families (the servers listen dual-stack, or on IPv4 where there is no IPv6).
bool CanListenOn(int port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(static_cast<uint16_t>(port));
  if (Binds(AF_INET6, reinterpret_cast<sockaddr *>(&any6), sizeof any6)) return true;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(static_cast<uint16_t>(port));
  return Binds(AF_INET, reinterpret_cast<sockaddr *>(&any4), sizeof any4);
}

}  // namespace

int FreePort() {
  // Below the kernel's ephemeral ports (32768 up), which every outgoing
  // connection of the machine takes from: a port handed out there could be a
  // client's local port by the time the server binds it. A lock on a file per
  // port, held until this process ends, keeps test programs side by side
  // from picking the same one.
  static std::mutex lock;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> hold(lock);
  const std::string dir = "/tmp/tarvik-test-ports";
  mkdir(dir.c_str(), 01777);
  chmod(dir.c_str(), 01777);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = 20000 + static_cast<int>(pick() % 12000);
    std::string file = dir + "/" + std::to_string(port);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    if (CanListenOn(port)) return port;  // fd stays open: the port stays ours
    close(fd);
  }
  throw std::runtime_error("no free port");
}
#endif

std::string WindowsPath(const std::string &linux_path) {
  std::string w = "C:" + linux_path;
  for (char &c : w)
    if (c == '/') c = '\\';
  return w;
}

#ifdef _WIN32
namespace {

// One argument in a command line, by the C runtime's rules of splitting.
std::string Quoted(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

// A pipe whose one end the child inherits.
void ChildPipe(HANDLE *read, HANDLE *write, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(read, write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(childReads ? *write : *read, HANDLE_FLAG_INHERIT, 0);
}

std::string ReadAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

ChildResult RunProgram(const std::vector<std::string> &argv, const std::string &input, uid_t uid,
                       std::chrono::milliseconds timeout) {
  if (uid != 0) throw std::runtime_error("RunProgram: other accounts are the layer's");
  std::string line;
  for (const std::string &arg : argv) line += (line.empty() ? "" : " ") + Quoted(arg);
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  ChildPipe(&inRead, &inWrite, true);
  ChildPipe(&outRead, &outWrite, false);
  ChildPipe(&errRead, &errWrite, false);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    for (HANDLE h : {inWrite, outRead, errRead}) CloseHandle(h);
    throw std::runtime_error("CreateProcess failed: " + line);
  }
  ChildResult r;
  std::thread writer([&] {
    DWORD written;
    if (!input.empty()) WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(inWrite);
  });
  std::thread outReader([&] { r.out = ReadAll(outRead); });
  std::thread errReader([&] { r.err = ReadAll(errRead); });
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    TerminateProcess(process.hProcess, 0xFFFFFFFF);
  WaitForSingleObject(process.hProcess, INFINITE);
  writer.join();
  outReader.join();
  errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  r.exit_code = static_cast<int>(code);  // an abnormal end shows as its exception code
  for (HANDLE h : {outRead, errRead, process.hThread, process.hProcess}) CloseHandle(h);
  return r;
}

bool UnderWine() {
  // Wine's ntdll names its version; Windows' has no such export.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool UnderWine() { return false; }
#endif

std::string WithoutWineNotices(const std::string &text) {
  if (!UnderWine()) return text;
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 6, "wine: ") != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

#ifdef _WIN32
std::string BinDir() { return ProgramDirectory() + "\\..\\bin"; }
std::string TestDir() { return ProgramDirectory(); }
#else
std::string BinDir() { return StagedPrograms() + "/bin"; }
std::string TestDir() { return StagedPrograms() + "/tests"; }
#endif

}  // namespace testsupport
