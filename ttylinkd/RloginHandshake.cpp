#include "RloginHandshake.h"

#include "ZLOG.h"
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
    gLog->Error("Terminal %s too long: %d characters", what, lstrlenA(value));
    return false;
  }
  if (HoldsQuoteOrBackslash(value)) {
    wsprintfA(message, "\001Illegal character in terminal %s.", what);
    connection.SendLine(message);
    gLog->Error("Illegal character in terminal %s: %s", what, value);
    return false;
  }
  return true;
}

}  // namespace

bool ReadRloginHandshake(ZSocket &connection, RloginHandshake *handshake) {
  char *field = handshake->field;
  handshake->type = field;
  handshake->speed = "38400";
  connection.ReadString(field, sizeof handshake->field);
  if (!connection.ReadString(handshake->clientUser, sizeof handshake->clientUser))
    gLog->Error("Error reading client user name: %d", WSAGetLastError());
  if (!connection.ReadString(handshake->serverUser, sizeof handshake->serverUser))
    gLog->Error("Error reading server user name: %d", WSAGetLastError());
  QualifyAccountName(handshake->serverUser[0] ? handshake->serverUser : handshake->clientUser,
                     handshake->account);
  if (!connection.ReadString(field, sizeof handshake->field)) {
    gLog->Error("Error reading terminal type/speed: %d", WSAGetLastError());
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
