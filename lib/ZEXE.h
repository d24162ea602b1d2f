// The executable's directory and the event sources of the system's programs.
#ifndef ZEXE_H
#define ZEXE_H

#include "win32.h"

class ZExe {
 public:
  // The directory of the running executable; a path that cannot be had is a
  // broken invariant.
  ZExe();
  ~ZExe();
  ZExe(const ZExe &) = delete;
  ZExe &operator=(const ZExe &) = delete;

  // Without the last backslash, e.g. C:\TOOLS for C:\TOOLS\vtermd.exe.
  const char *Directory() const { return directory_; }

  // Registers (or updates) an event source under
  // HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application with
  // "<directory>\<fileName>" as its message file. False with the registry's
  // code as last error.
  bool AddEventSource(const char *sourceName, const char *directory, const char *fileName);
  // Deletes the source's key; ERROR_FILE_NOT_FOUND when it was never registered.
  bool RemoveEventSource(const char *sourceName);

 private:
  char *directory_;
};

#endif
