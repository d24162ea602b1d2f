// One telnet session: negotiation, login prompts, banner, the launch of the
// translator under the user's account, and the copying of the session.
#include "ConnectionGuard.h"
#include "DaemonFrame.h"
#include "Launch.h"
#include "SessionPipe.h"
#include "SessionSetup.h"
#include "TelnetProtocol.h"
#include "TelnetState.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

const char kModule[] = "vtermd";

}  // namespace

void HandleTelnetConnection(ZSocket &connection) {
  TelnetState state;
  char line[4096];
  char account[LAUNCH_ACCOUNT_SIZE];
  char password[100];
  bool typed;
  char text[64];
  TranslatorPipes pipes;
  LaunchGrant grant;

  OpenTelnetNegotiation(connection, state);
  Sleep(1000);
  connection.SendText("\r\nAccount Name: ");
  if (!ReadTelnetLine(connection, state, line, 1024, true)) goto end;
  QualifyAccountName(line, account);

  Sleep(1000);
  connection.SendText("Password: ");
  typed = ReadTelnetLine(connection, state, password, sizeof password, false);
  connection.WipeReadBytes();
  if (!typed) {
    WipeSecret(password, sizeof password);
    goto end;
  }
  connection.SendText("\r\n");

  SendLoginBanner(connection, *gRegEntry);

  // The client names its terminal before it logs in: a name with other
  // characters than terminal type names use never reaches the command line.
  if (!IsTerminalTypeName(state.terminalType)) {
    ReportProtocolWarning("Terminal type with characters that no terminal type name has, taken as unknown: %.64s",
                          state.terminalType);
    lstrcpynA(state.terminalType, "unknown", sizeof state.terminalType);
  }
  wsprintfA(text, "telnet %s", state.terminalType);
  if (!StartTranslator(connection, account, password, sizeof password, text, false, &pipes, &grant))
    goto end;

  {
    RelayBlock *block = new RelayBlock;
    block->pipe = pipes.outRead;
    block->socket = &connection;
    ZThread *relay = new ZThread(RelayOutput, block, 0);

    for (;;) {
      BYTE data;
      if (!ReadTelnetByte(connection, state, &data)) {
        int error = WSAGetLastError();
        if (error != 0 && error != WSAECONNABORTED) gLog->Error("Socket read failed: %d", error);
        break;
      }
      // The marker and the record go first whenever the state has changed.
      SessionWriteResult written = WriteTelnetSessionByte(pipes.inWrite, state, data);
      if (written != SessionWriteDone) {
        DWORD error = GetLastError();
        // ERROR_NO_DATA: the translator has left its input already.
        if (error != ERROR_NO_DATA)
          gLog->Error(written == SessionWriteMarkerFailed   ? "Process pipe write #2 failed: %lu"
                      : written == SessionWriteRecordFailed ? "Process pipe write #3 failed: %lu"
                                                            : "Process pipe write failed: %lu",
                      error);
        break;
      }
    }

    // The translator's input ends here; it ends, and so does the relay.
    CloseSessionHandle(&pipes.inWrite, kModule);
    ReleaseLaunchGrant(&grant);
    relay->Join();
    delete relay;
    CloseSessionHandle(&pipes.outRead, kModule);
    gLog->Info("User %s logged off.", account);
  }

end:
  CloseTranslatorPipes(&pipes, kModule);
}
