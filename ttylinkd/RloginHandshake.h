// The rlogin handshake as the client sends it (an empty string, the client's
// and the server's user names, "type/speed", each ending in a NUL) and the
// password line behind it: what a session reads before any launch.
#ifndef RLOGINHANDSHAKE_H
#define RLOGINHANDSHAKE_H

#include "Launch.h"

class ZSocket;

// Terminal type and speed each fit a field of 100 bytes.
#define RLOGIN_TERMINAL_FIELD_SIZE 100
// The password line's buffer, terminator included.
#define RLOGIN_PASSWORD_SIZE 100

struct RloginHandshake {
  char clientUser[1024];
  char serverUser[1024];
  char account[LAUNCH_ACCOUNT_SIZE];  // the server user (or the client user) qualified
  char field[4096];                   // the terminal field, cut at its first "/"
  const char *type;                   // in field
  const char *speed;                  // in field, or "38400"
};

// Reads the four strings and checks the user names' lengths and the terminal
// type and speed. False: the session ends; a refused field has been told to
// the client (the byte 1, the reason, CR LF) and logged, a field that could
// not be read only logged, each as a protocol error of the connection.
// True: the byte 0 has been sent. The user names are never trusted; the
// password decides.
bool ReadRloginHandshake(ZSocket &connection, RloginHandshake *handshake);

// Prompts "Password: " and reads the line without echo into password
// (RLOGIN_PASSWORD_SIZE bytes); a line that cannot be read leaves it empty.
// The socket's buffer keeps none of it.
void ReadRloginPassword(ZSocket &connection, char *password);

#endif
