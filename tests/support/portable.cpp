// The part of the test support that serves both builds: the tests on the
// layer and the same tests as Windows programs under a second Win32.
#include "testsupport.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <stdexcept>
#include <thread>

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
using SocketLength = socklen_t;
void CloseSocket(int s) { close(s); }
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

std::string WindowsPath(const std::string &linux_path) {
  std::string w = "C:" + linux_path;
  for (char &c : w)
    if (c == '/') c = '\\';
  return w;
}

#ifdef _WIN32
bool UnderWine() {
  // Wine's ntdll names its version; Windows' has no such export.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool UnderWine() { return false; }
#endif

#ifdef _WIN32
std::string BinDir() { return ProgramDirectory() + "\\..\\bin"; }
std::string TestDir() { return ProgramDirectory(); }
#else
std::string BinDir() { return NT_BIN_DIR; }
std::string TestDir() { return NT_TEST_DIR; }
#endif

}  // namespace testsupport
