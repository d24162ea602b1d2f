/*
 * Runs a child process whose output, and unless told otherwise its input and errors, go through
 * pipes held by the object. Start makes the pipes and the process and must come first, once; Read
 * and Wait then use the handles it left in out_ and pi_, and the destructor closes what remains.
 */
#include "win32child.h"

#include <gtest/gtest.h>

#include <poll.h>

#include "kernel/handles.h"

namespace testsupport {

Win32Child::~Win32Child() {
  if (pi_.hProcess) {
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  CloseInput();
  if (out_) CloseHandle(out_);
}

bool Win32Child::Start(const std::string &line, const ChildOptions &opt) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_w = nullptr, in_r = nullptr;
  EXPECT_TRUE(CreatePipe(&out_, &out_w, &sa, 0));
  // The child must not inherit our ends: with a copy of in_ it would keep its own input from ever
  // ending.
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  if (!opt.input) {
    EXPECT_TRUE(CreatePipe(&in_r, &in_, &sa, 0));
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = opt.input ? opt.input : in_r;
  si.hStdOutput = out_w;
  si.hStdError = opt.error ? opt.error : out_w;
  std::string copy = line;
  BOOL started = CreateProcessA(opt.app, line.empty() ? nullptr : copy.data(), nullptr, nullptr, TRUE, opt.flags,
                                const_cast<char *>(opt.env), opt.cwd, &si, &pi_);
  // Read before the CloseHandle calls below, which may change the last error.
  error_ = started ? 0 : GetLastError();
  // While our copy of the write end stays open, Read would never see the end of the output.
  CloseHandle(out_w);
  if (in_r) CloseHandle(in_r);
  return started;
}

void Win32Child::CloseInput() {
  if (in_) CloseHandle(in_);
  in_ = nullptr;
}

std::string Win32Child::Read(const std::string &needle, int timeout_ms) {
  std::string got;
  const int fd = ntl::handle_get(out_)->fd();
  while (needle.empty() || got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[512];
    DWORD n = 0;
    if (!ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) break;
    got.append(buf, n);
  }
  return got;
}

DWORD Win32Child::Wait(DWORD timeout_ms) {
  EXPECT_EQ(WaitForSingleObject(pi_.hProcess, timeout_ms), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi_.hProcess, &code));
  return code;
}

}  // namespace testsupport
