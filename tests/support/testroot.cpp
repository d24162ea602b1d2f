#include "testsupport.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

TestRoot::TestRoot() {
  char tmpl[] = "/tmp/ntroot-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Other accounts' processes (services under test accounts) must reach it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(path_ + "/system32/drivers/etc");
  if (const char *prev = getenv("NT_SYSTEM_ROOT")) {
    had_previous_ = true;
    previous_ = prev;
  }
  setenv("NT_SYSTEM_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (had_previous_)
    setenv("NT_SYSTEM_ROOT", previous_.c_str(), 1);
  else
    unsetenv("NT_SYSTEM_ROOT");
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TestRoot::WriteServices(const std::string &text) const {
  std::ofstream(path_ + "/system32/drivers/etc/services") << text;
}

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
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
      int port = ntohs(a.sin_port);
      close(s);
      if (port != last.exchange(port)) return port;
    } else {
      close(s);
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

std::string BinDir() { return NT_BIN_DIR; }
std::string TestDir() { return NT_TEST_DIR; }

}  // namespace testsupport
