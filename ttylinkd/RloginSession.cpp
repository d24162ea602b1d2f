// One rlogin session: the handshake, the password, the banner, the launch of
// the translator under the user's account, and the copying of the session,
// with the translator's standard error sent as urgent data.
#include "DaemonFrame.h"
#include "Launch.h"
#include "SessionPipe.h"
#include "SessionSetup.h"
#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

const char kModule[] = "ttylinkd";

// Terminal type and speed each fit a field of 100 bytes.
const int kTerminalFieldSize = 100;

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
  if (lstrlenA(value) >= kTerminalFieldSize) {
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

// Writes a block of the client's bytes to the translator's input; false
// ends the session (a broken input, ERROR_NO_DATA, is not logged).
bool WriteSessionInput(HANDLE input, const char *data, int length) {
  DWORD written = 0;
  if (WriteFile(input, data, static_cast<DWORD>(length), &written, nullptr)) return true;
  DWORD error = GetLastError();
  if (error != ERROR_NO_DATA) gLog->Error("Process pipe write failed: %lu", error);
  return false;
}

}  // namespace

void HandleRloginConnection(ZSocket &connection) {
  char clientUser[1024];
  char serverUser[1024];
  char account[LAUNCH_ACCOUNT_SIZE];
  char field[4096];
  char password[100];
  char arguments[4096];
  char data[ZSOCKET_BUFFER_SIZE];
  const char *type = field;
  const char *speed = "38400";
  TranslatorPipes pipes;
  LaunchGrant grant;

  // The handshake: an empty string, the client's and the server's user
  // names, "type/speed". The names are never trusted; the password decides.
  connection.ReadString(field, sizeof field);
  if (!connection.ReadString(clientUser, sizeof clientUser))
    gLog->Error("Error reading client user name: %d", WSAGetLastError());
  if (!connection.ReadString(serverUser, sizeof serverUser))
    gLog->Error("Error reading server user name: %d", WSAGetLastError());
  QualifyAccountName(serverUser[0] ? serverUser : clientUser, account);
  if (!connection.ReadString(field, sizeof field)) {
    gLog->Error("Error reading terminal type/speed: %d", WSAGetLastError());
    return;
  }
  for (char *p = field; *p; ++p) {
    if (*p == '/') {
      *p = '\0';
      speed = p + 1;
      break;
    }
  }
  if (!AcceptTerminalPart(connection, "type", type) || !AcceptTerminalPart(connection, "speed", speed))
    return;
  connection.SendString("");

  connection.SendText("Password: ");
  connection.ReadLine(password, sizeof password, false);
  connection.WipeReadBytes();
  connection.SendText("\r\n");

  SendLoginBanner(connection, *gRegEntry);

  wsprintfA(arguments, "rlogin \"%s\" \"%s\"", type, speed);
  if (!StartTranslator(connection, account, password, sizeof password, arguments, true, &pipes, &grant))
    goto end;

  {
    // The urgent pipe ends with the output pipe; its relay shuts the
    // connection down only once all of the output has been sent.
    ZEvent outputDone;
    RelayBlock *outBlock = new RelayBlock;
    outBlock->pipe = pipes.outRead;
    outBlock->socket = &connection;
    outBlock->done = &outputDone;
    ZThread *outRelay = new ZThread(RelayOutput, outBlock, 0);
    RelayBlock *urgBlock = new RelayBlock;
    urgBlock->pipe = pipes.urgentRead;
    urgBlock->socket = &connection;
    urgBlock->waitFirst = &outputDone;
    ZThread *urgRelay = new ZThread(RelayUrgent, urgBlock, 0);

    // What the client typed ahead of the prompt, or sent at once (its window
    // size), arrived with the password line: it goes first.
    int length = connection.TakeReadAhead(data, sizeof data);
    bool open = length == 0 || WriteSessionInput(pipes.inWrite, data, length);
    while (open) {
      length = connection.Receive(data, sizeof data);
      if (length == 0) break;
      if (length == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (error != WSAECONNABORTED) gLog->Error("Socket read failed: %d", error);
        break;
      }
      open = WriteSessionInput(pipes.inWrite, data, length);
    }

    // The translator's input ends here; it ends, and so do the relays.
    CloseSessionHandle(&pipes.inWrite, kModule);
    ReleaseLaunchGrant(&grant);
    outRelay->Join();
    delete outRelay;
    urgRelay->Join();
    delete urgRelay;
    CloseSessionHandle(&pipes.outRead, kModule);
    CloseSessionHandle(&pipes.urgentRead, kModule);
    gLog->Info("User %s logged out.", account);
  }

end:
  CloseTranslatorPipes(&pipes, kModule);
}
