// Limits on what a client can make a server do before it has logged in: how
// many connections wait at the login prompts (in total and from one source
// address), how long the login conversation may take, how many protocol
// errors a connection may log, and how fast one source or account may guess
// passwords. A source is an IPv4 address, or the /64 network of an IPv6
// one (a single host is given a whole /64). Shared by the three servers; the frame puts a guard around
// every connection, and a session reaches it through the free functions.
#ifndef CONNECTIONGUARD_H
#define CONNECTIONGUARD_H

#include <stdarg.h>

#include "win32.h"

#include "ZSOCKET.h"

class ZSocket;

// The settings, REG_DWORD values of the product key (defaults in brackets).
struct LoginLimits {
  DWORD loginTimeout;         // "LoginTimeout": seconds for the login conversation, 0 none [60]
  DWORD maxPending;           // "MaxPendingLogins": connections before login in total [64]
  DWORD maxPendingPerSource;  // "MaxPendingPerSource": the same from one address [8]
  DWORD maxProtocolErrors;    // "MaxProtocolErrors": errors a connection logs before it is closed [10]
  DWORD failuresBeforeDelay;  // "FailuresBeforeDelay": failed logins of a source or account before delays [5]
  DWORD maxFailureDelay;      // "MaxFailureDelay": seconds, the ceiling of the delay [30]
};

// The defaults above.
LoginLimits DefaultLoginLimits();
// Settings for the guards from now on (the frame's, from the product key).
void SetLoginLimits(const LoginLimits &limits);

// One connection's guard, alive for the whole connection on its thread.
class ConnectionGuard {
 public:
  // Admits the connection or refuses it (a short line to the client, and an
  // event once a minute per source). When all places are taken, the oldest
  // connection that has sent nothing gives up its place instead. An admitted
  // connection returns when its session may start: at least half a second
  // after the previous start of its source.
  // client is the address that stands for the client (a trusted front's
  // PROXY header names it), null for the connection's peer.
  explicit ConnectionGuard(ZSocket &connection, const SOCKADDR_STORAGE *client = nullptr);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard &) = delete;
  ConnectionGuard &operator=(const ConnectionGuard &) = delete;

  bool Admitted() const { return admitted_; }

 private:
  friend void EndLoginConversation();
  friend DWORD LoginTimeLeft();
  friend bool ReportFromClient(bool warning, const char *format, va_list args);
  friend void DelayFailedLogin(const char *account);
  friend bool StateLoginSource(SC_HANDLE service);
  friend void WatchLoginTimes(void *);
  void Release();

  ZSocket &connection_;
  char source_[ZSOCKET_ADDRESS_TEXT];     // the client's address as text
  char sourceKey_[ZSOCKET_ADDRESS_TEXT];  // what the limits count it by: the address, an IPv6 one's /64
  bool admitted_;
  bool pending_;             // counted among the connections before login
  DWORD deadline_;           // GetTickCount at which the login conversation ends
  DWORD start_;              // GetTickCount at which its session starts
  bool timedOut_;
  bool managerDelays_;       // the manager counts and delays this login's failure
  DWORD protocolErrors_;
  ConnectionGuard *next_;    // the list of pending guards
  ConnectionGuard *previous_;
  ConnectionGuard *outer_;   // the thread's guard before this one
};

// The login succeeded: the connection no longer counts before login and has
// no time limit. Nothing without a guard on the thread.
void EndLoginConversation();
// The milliseconds the thread's login conversation has left (0 once it is
// over its time); INFINITE without a limit, a guard, or after the login.
DWORD LoginTimeLeft();
// Logs a protocol error of the client at error level, within the
// connection's limit and coalesced with the others of its source that have
// the same format (once a minute); past the limit the connection is closed.
// False once the connection is closed. Every error a client causes before
// it has logged in goes this way.
bool ReportProtocolError(const char *format, ...);
// The same at warning level, for what the session mends and goes on with.
bool ReportProtocolWarning(const char *format, ...);
// Logs text about the source address at error level, coalesced with the
// others of its kind (a format) from that source, as the guards' own.
void LogFromSourceAddress(const SOCKADDR_STORAGE *source, const char *kind, const char *text);
// Waits before a failed login is answered, longer the more logins of this
// source and account failed recently, and counts this failure. No wait when
// the manager has delayed the failure already (StateLoginSource).
void DelayFailedLogin(const char *account);
// Names the connection's source and the limits to the manager for the next
// start of the service, the logon of this login: the manager then counts
// and delays failed logins across all servers, and refuses a guess while
// the account or source is in its delay without checking the password.
// False where the manager cannot (Windows): the delay stays the server's.
bool StateLoginSource(SC_HANDLE service);

#endif
