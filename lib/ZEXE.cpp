// The executable's directory and event source registration.
#include "ZEXE.h"

#include "ZLOG.h"

#include <string.h>

#include <string>

namespace {

const DWORD kPathChars = 4096;
const char kApplicationLog[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

}  // namespace

ZExe::ZExe() : directory_(NULL) {
  HMODULE module = GetModuleHandleA(NULL);
  ZAssert(module != NULL, "ZEXE", __LINE__);
  char *path = new char[kPathChars];
  // The returned length leaves out the terminating zero and is 0 on failure, hence both bounds in
  // the check that follows.
  DWORD length = GetModuleFileNameA(module, path, kPathChars);
  // A path that fills the whole buffer counts as cut off.
  ZAssert(length >= 1 && length < kPathChars, "ZEXE", __LINE__);
  ZAssert(path[length] == '\0', "ZEXE", __LINE__);
  char *slash = strrchr(path, '\\');
  ZAssert(slash != NULL, "ZEXE", __LINE__);
  // In C:\TOOLS\vtermd.exe the last backslash has index 8, so n is 8 and the copy holds C:\TOOLS
  // and its zero. An executable in the root of drive C gives C: alone.
  size_t n = static_cast<size_t>(slash - path);
  directory_ = new char[n + 1];
  memcpy(directory_, path, n);
  directory_[n] = '\0';
  delete[] path;
}

ZExe::~ZExe() { delete[] directory_; }

bool ZExe::AddEventSource(const char *sourceName, const char *directory, const char *fileName) {
  // Built without wsprintfA: its 1024-character limit would cut a long path.
  std::string keyPath = std::string(kApplicationLog) + "\\" + sourceName;
  HKEY key;
  // Opens the key when it already exists, so registering a source again just overwrites its two
  // values.
  LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
  if (rc != ERROR_SUCCESS) {
    // Registry functions return their code and do not set the last error; it is copied there for
    // the caller.
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types), sizeof types);
  if (rc == ERROR_SUCCESS) {
    std::string file = std::string(directory) + "\\" + fileName;
    // The size of a registry string includes its terminating zero, hence the + 1.
    rc = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                        static_cast<DWORD>(file.size() + 1));
  }
  ZAssert(RegCloseKey(key) == ERROR_SUCCESS, "ZEXE", __LINE__);
  // Tested only after the close, so the key is released on both outcomes; rc still holds the first
  // failed write.
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

bool ZExe::RemoveEventSource(const char *sourceName) {
  HKEY key;
  // Opens the parent, because RegDeleteKeyA takes the name of the key to delete relative to an
  // open one.
  LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, kApplicationLog, &key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  rc = RegDeleteKeyA(key, sourceName);
  ZAssert(RegCloseKey(key) == ERROR_SUCCESS, "ZEXE", __LINE__);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}
