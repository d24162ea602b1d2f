/*
 * Reads the rexec request in two steps, the error port first and the credentials and command
 * later, so the caller can connect back in between.
 */
#include "RexecRequest.h"

#include "ZSOCKET.h"

USHORT ParseRexecErrorPort(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  DWORD value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<DWORD>(*p - '0');
  // Unsigned wrap-around keeps the low 16 bits exact: "-1" gives 65535 and "65537" gives 1.
  if (negative) value = 0u - value;
  return static_cast<USHORT>(value & 0xFFFF);
}

USHORT ReadRexecErrorPort(ZSocket &connection) {
  char text[4096];
  connection.ReadString(text, sizeof text);
  return ParseRexecErrorPort(text);
}

const char *ReadRexecCredentials(ZSocket &connection, RexecRequest *request) {
  const char *reply = nullptr;
  char user[LAUNCH_ACCOUNT_SIZE];
  if (!connection.ReadString(user, sizeof user)) reply = "\001Error reading user name.";
  QualifyAccountName(user, request->account);
  if (!connection.ReadString(request->password, sizeof request->password)) reply = "\001Error reading password.";
  // Wiped before the command is read, whether or not the password arrived whole.
  connection.WipeReadBytes();
  request->commandLine[0] = '\001';
  if (!connection.ReadString(request->commandLine + 1, sizeof request->commandLine - 1))
    reply = "\001Error reading command.";
  return reply;
}
