// Captures what the process writes to standard error (the logger's console
// mode) while the object lives.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32

// The logger writes to the standard handle of the moment: a file stands in.
class StderrCapture {
 public:
  StderrCapture() {
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "tvt", 0, path);
    // The system deletes the file when the last handle closes, so no cleanup is needed.
    file_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~StderrCapture() {
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(file_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    OVERLAPPED at{};
    DWORD n = 0;
    // Each read names its offset, so it starts at 0 wherever earlier writes left the file pointer;
    // 5000 bytes come as 4096 and 904, then the end of file ends the loop.
    while (ReadFile(file_, buf, sizeof buf, &n, &at) && n > 0) {
      out.append(buf, n);
      at.Offset += n;
    }
    return out;
  }

 private:
  HANDLE saved_;
  HANDLE file_;
};

#else

class StderrCapture {
 public:
  StderrCapture() {
    // Sends text buffered earlier to the old target, so it is not captured.
    fflush(stderr);
    saved_ = dup(2);
    char path[] = "/tmp/tvtestn-log-XXXXXX";
    file_ = mkstemp(path);
    // Without a name the file lasts as long as a descriptor is open and needs no removal.
    unlink(path);
    dup2(file_, 2);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    // pread leaves the file offset alone; descriptor 2 shares that offset, so moving it would make
    // later log text overwrite captured text.
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_;
  int file_;
};

#endif
