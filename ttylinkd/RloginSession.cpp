// One rlogin session: the handshake, the password, the banner, the launch of
// the translator under the user's account, and the copying of the session,
// with the translator's standard error sent as urgent data.
#include "DaemonFrame.h"
#include "Launch.h"
#include "RloginHandshake.h"
#include "SessionPipe.h"
#include "SessionSetup.h"
#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

const char kModule[] = "ttylinkd";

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
  RloginHandshake handshake;
  char password[RLOGIN_PASSWORD_SIZE];
  char arguments[4096];
  char data[ZSOCKET_BUFFER_SIZE];
  const char *account = handshake.account;
  TranslatorPipes pipes;
  LaunchGrant grant;

  if (!ReadRloginHandshake(connection, &handshake)) return;
  ReadRloginPassword(connection, password);

  SendLoginBanner(connection, *gRegEntry);

  wsprintfA(arguments, "rlogin \"%s\" \"%s\"", handshake.type, handshake.speed);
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
