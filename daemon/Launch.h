// The launch of a session command under the user's own account, through a
// temporary command-starter service whose logon is the password check.
#ifndef LAUNCH_H
#define LAUNCH_H

#include "win32.h"

// What a launch hands back. The command starter has stopped by the time the
// launch returns, so its right to duplicate handles out of the daemon is
// already withdrawn and the grant is normally inactive.
struct LaunchGrant {
  PSID sid = nullptr;   // copy of the temporary service's own SID (NT SERVICE\name), owned
  bool active = false;  // the daemon process's DACL holds this grant's entry
  // The command's logon session (EndCommandSession); 0 when there is none to
  // end (not started, or a system without the call).
  ULONGLONG logonSession = 0;
};

// Size of the account buffer of QualifyAccountName, terminator included.
#define LAUNCH_ACCOUNT_SIZE 1024

// A typed name with a backslash is taken as it is; a bare name gets the
// domain of the local lookup, or "." when the lookup fails.
void QualifyAccountName(const char *typedName, char *account);

// Starts the temporary service under account/password with the six starter
// arguments and waits (bounded) until the starter has stopped. input, output
// and error are the daemon's handles of the command's ends (error may be
// INVALID_HANDLE_VALUE); on return each one that is no longer the caller's,
// because the starter took it over or the launch closed it, holds
// INVALID_HANDLE_VALUE. True: the command was started. False: the last error
// says why; ERROR_SERVICE_LOGON_FAILED and ERROR_INVALID_SERVICE_ACCOUNT are a
// failed login, every other code a failed start-up. The password is passed on
// only to the Service Control Manager and never copied.
bool LaunchAsUser(const char *account, const char *password, const char *commandLine,
                  DWORD showWindow, HANDLE *input, HANDLE *output, HANDLE *error,
                  LaunchGrant *grant);

// Whether a real account with uid 0 other than LocalSystem (root with its
// own password) may log in; off unless the daemon turns it on from its
// product key's "AllowRootLogon" value. LocalSystem, its aliases and the
// accounts of the NT AUTHORITY and BUILTIN domains are refused regardless.
void AllowRootLogon(bool allowed);

// Deletes the temporary services that launches left behind when the system
// stopped between a creation and its deletion: stopped entries with the
// starter's name and binary that are no launch under way (their start has
// failed, or they are older than any launch lasts). Each removal is logged.
void RemoveStaleStarterServices();

// Withdraws the grant's entry if it is still active and frees its SID.
void ReleaseLaunchGrant(LaunchGrant *grant);

// Ends the launched command's logon session: the command and every process
// it started, wherever it went. For a session whose connection has gone; one
// that has already ended is no error.
void EndCommandSession(const LaunchGrant *grant);

// Zeroes a secret in a way the compiler may not drop as a dead store.
void WipeSecret(void *buffer, SIZE_T length);

// How long a launch waits for the command starter to stop.
#define LAUNCH_STARTER_WAIT_MS 30000

#endif
