// Service management by name (install, remove, start, stop) and the service
// run time of a daemon (dispatcher, service main, control handler, status).
#ifndef ZSERVICE_H
#define ZSERVICE_H

#include "win32.h"

class ZEvent;

class ZService {
 public:
  // Management: true on success; on failure false, with the failing call's
  // error code as the last error.
  // Installs the running executable as an automatic own-process service whose
  // service and display name is name; null account and password: LocalSystem.
  static bool Install(const char *name, const char *account, const char *password);
  // Deletes the entry; a running service goes when it stops.
  static bool Remove(const char *name);
  // Asks for a start without arguments; does not wait for the running state.
  static bool Start(const char *name);
  // Sends the stop control; does not wait for the stopped state.
  static bool Stop(const char *name);

  // Run time. Connects the main thread to the manager and returns when the
  // service has stopped; returns at once without a message outside the
  // manager when the platform reports ERROR_INVALID_FUNCTION, other failures
  // end the process through ZLog::Fatal.
  static void RunDispatcher();
  static void WINAPI ServiceMain(DWORD argc, LPSTR *argv);
  static void WINAPI ControlHandler(DWORD control);
  static void ReportStatus(DWORD state);

  // The process's stop event: set by the stop control, awaited by ServiceMain.
  // Made on first use (RunDispatcher makes it), after the logger exists.
  static ZEvent &StopEvent();

 private:
  static SERVICE_STATUS_HANDLE statusHandle_;
};

// The daemon's whole work, supplied by the program; run on a detached thread
// once the service runs, not expected to return.
void ServiceBody();

#endif
