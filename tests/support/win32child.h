// A child process started through the layer's CreateProcessA, its output on a
// pipe of the test's, for the tests of the layer's processes and consoles.
#pragma once

#include "win32.h"

#include <string>

namespace testsupport {

struct ChildOptions {
  HANDLE input = nullptr;  // the child's standard input; else a pipe of ours
  HANDLE error = nullptr;  // its standard error; else the output pipe
  DWORD flags = 0;
  const char *env = nullptr;  // a block: "a=b\0c=d\0\0"
  const char *cwd = nullptr;
  const char *app = nullptr;
};

// A child that is still running when the object goes is terminated.
class Win32Child {
 public:
  Win32Child() = default;
  ~Win32Child();
  Win32Child(const Win32Child &) = delete;
  Win32Child &operator=(const Win32Child &) = delete;

  // Starts the command line (an empty one passes none); false, with
  // GetLastError's code in error(), when CreateProcessA refuses.
  bool Start(const std::string &line, const ChildOptions &opt = {});
  // Ends the child's input pipe, so that a reader of it sees the end.
  void CloseInput();
  // Reads the output until `needle` has arrived, or with none until its end;
  // a wait of timeout_ms without data ends it too.
  std::string Read(const std::string &needle = {}, int timeout_ms = 20000);
  // Waits for the end (a test failure if it does not come) and gives the exit code.
  DWORD Wait(DWORD timeout_ms = 20000);

  HANDLE in() const { return in_; }    // our end of its input pipe
  HANDLE out() const { return out_; }  // our end of its output pipe
  const PROCESS_INFORMATION &process() const { return pi_; }
  DWORD error() const { return error_; }

 private:
  PROCESS_INFORMATION pi_{};
  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace testsupport
