#include "RloginHandshake.h"

#include "ConnectionGuard.h"
#include "ZSOCKET.h"

namespace {

// The type and the speed stand in double quotation marks on the
// translator's command line, so neither may hold one, nor a backslash.
bool HoldsQuoteOrBackslash(const char *text) {
  for (const char *p = text; *p; ++p)
    if (*p == '"' || *p == '\\') return true;
  return false;
}

// Refuses the handshake for a bad terminal field part (what is "type" or
// "speed"): the byte 1, the message and CR LF to the client, the log line.
bool AcceptTerminalPart(ZSocket &connection, const char *what, const char *value) {
  char message[128];
  if (lstrlenA(value) >= RLOGIN_TERMINAL_FIELD_SIZE) {
    wsprintfA(message, "\001Terminal %s too long.", what);
    connection.SendLine(message);
    ReportProtocolError("Terminal %s too long: %d characters", what, lstrlenA(value));
    return false;
  }
  if (HoldsQuoteOrBackslash(value)) {
    wsprintfA(message, "\001Illegal character in terminal %s.", what);
    connection.SendLine(message);
    ReportProtocolError("Illegal character in terminal %s: %s", what, value);
    return false;
  }
  return true;
}

// Reads a user name (who is "Client" or "Server"). One that does not fit is
// refused as an over-long terminal field is, and false: its tail must not
// become the next field. A stream that ended is only logged.
bool ReadUserName(ZSocket &connection, const char *who, char *name, int size, const char *readFailure) {
  if (connection.ReadString(name, size)) return true;
  if (connection.Closed() || connection.Failed()) {
    ReportProtocolError(readFailure, WSAGetLastError());
    return true;
  }
  char message[64];
  wsprintfA(message, "\001%s user name too long.", who);
  connection.SendLine(message);
  ReportProtocolError("%s user name too long: more than %d characters", who, size - 1);
  return false;
}

}  // namespace

bool ReadRloginHandshake(ZSocket &connection, RloginHandshake *handshake) {
  char *field = handshake->field;
  handshake->type = field;
  handshake->speed = "38400";
  connection.ReadString(field, sizeof handshake->field);
  if (!ReadUserName(connection, "Client", handshake->clientUser, sizeof handshake->clientUser,
                    "Error reading client user name: %d") ||
      !ReadUserName(connection, "Server", handshake->serverUser, sizeof handshake->serverUser,
                    "Error reading server user name: %d"))
    return false;
  QualifyAccountName(handshake->serverUser[0] ? handshake->serverUser : handshake->clientUser,
                     handshake->account);
  if (!connection.ReadString(field, sizeof handshake->field)) {
    ReportProtocolError("Error reading terminal type/speed: %d", WSAGetLastError());
    return false;
  }
  for (char *p = field; *p; ++p) {
    if (*p == '/') {
      *p = '\0';
      handshake->speed = p + 1;
      break;
    }
  }
  if (!AcceptTerminalPart(connection, "type", handshake->type) ||
      !AcceptTerminalPart(connection, "speed", handshake->speed))
    return false;
  connection.SendString("");
  return true;
}

void ReadRloginPassword(ZSocket &connection, char *password) {
  connection.SendText("Password: ");
  connection.ReadLine(password, RLOGIN_PASSWORD_SIZE, false);
  connection.WipeReadBytes();
  connection.SendText("\r\n");
}
