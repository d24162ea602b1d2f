// The rexec request as the client sends it, four strings each ending in a
// NUL: the port for standard error, the user name, the password and the
// command. The server connects back to the port before it reads the rest,
// since clients wait for that connection before they send the user name.
#ifndef REXECREQUEST_H
#define REXECREQUEST_H

#include "Launch.h"

class ZSocket;

// The password's buffer, terminator included.
#define REXEC_PASSWORD_SIZE 100
// The command line's buffer: the byte 1, the command, the terminator.
#define REXEC_COMMAND_SIZE 4096

struct RexecRequest {
  char account[LAUNCH_ACCOUNT_SIZE];  // the user name qualified
  char password[REXEC_PASSWORD_SIZE];
  // The byte 1 (the command starter runs the rest under the interpreter),
  // then the command as the client sent it.
  char commandLine[REXEC_COMMAND_SIZE];
};

// The error port as the client wrote it: a signed decimal number after
// optional white space, up to the first other character; its low 16 bits.
USHORT ParseRexecErrorPort(const char *text);

// Reads the first string: the port to connect back to for standard error,
// 0 for none (also when the string could not be read).
USHORT ReadRexecErrorPort(ZSocket &connection);

// Reads the user name, the password and the command, each even after a
// failure of the one before. Null when all three came; otherwise the reply
// for the last one that could not be read (the byte 1 and its reason). The
// socket's buffer keeps nothing of the password.
const char *ReadRexecCredentials(ZSocket &connection, RexecRequest *request);

#endif
