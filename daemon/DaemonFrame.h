// The frame that the three servers share: their constants, the command words
// and the service body. A server brings its connection handler and its row
// of the table in DaemonTable.cpp; everything else is here.
#ifndef DAEMONFRAME_H
#define DAEMONFRAME_H

#include "win32.h"

class ZSocket;
class ZRegEntry;

// Runs one whole session on the connection's own thread.
typedef void (*ConnectionHandler)(ZSocket &connection);

// An event source that a daemon registers for a program it starts.
struct CompanionSource {
  const char *sourceName;  // event source name
  const char *fileName;    // executable file name, the message file
  const char *shortName;   // name in the install and remove messages
};

struct DaemonConstants {
  const char *displayName;  // service, display, event source and product name
  const char *fileName;     // executable file name (event message file)
  const char *shortName;    // name in install and remove messages
  const char *tcpService;   // TCP service of the services database
  ConnectionHandler handler;
  const CompanionSource *companions;
  int companionCount;
  DWORD pipeBuffer;  // session pipe buffer in bytes
};

// This program's row of the table.
extern const DaemonConstants gDaemon;

// The product's registry key, read when the program starts.
extern ZRegEntry *gRegEntry;

#define DAEMON_COMPANY "Tarvik Software, Inc."
#define DAEMON_REGISTRY_VERSION "1.0"
#define DAEMON_VERSION "1.0.10"

// Prints the message of a failed service command for GetLastError().
void ReportCommandFailure(const char *failureText);

// The connection handlers of the servers.
void HandleTelnetConnection(ZSocket &connection);
void HandleRloginConnection(ZSocket &connection);
void HandleRexecConnection(ZSocket &connection);

#endif
