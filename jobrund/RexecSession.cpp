// One rexec request: the error port, the account, the password and the
// command; the error connection back to the client; the launch of the
// command under the user's account, and the relays of its standard handles.
#include <new>

#include "ConnectionGuard.h"
#include "DaemonFrame.h"
#include "Launch.h"
#include "RexecRequest.h"
#include "SessionPipe.h"
#include "SessionSetup.h"
#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

const char kModule[] = "jobrund";

// What a relay of this daemon is started with; the relay frees it.
struct RexecRelayBlock {
  HANDLE pipe;             // the daemon's read end
  ZSocket *socket;         // where the pipe's bytes go
  ZSocket *shutDownAtEnd;  // the connection to shut down when done, or null
  ZEvent *waitFirst;       // set when the relay must wait for before that shutdown, or null
  ZEvent *done;            // set when this relay has sent all it will send, or null
  ZEvent *shutDown;        // set once the connection has been shut down here
  const LaunchGrant *grant;  // the command's logon session, ended when the client is gone
};

void RelayRexecOutput(void *argument) {
  RexecRelayBlock *block = static_cast<RexecRelayBlock *>(argument);
  char buffer[1024];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(block->pipe, buffer, sizeof buffer, &count, nullptr)) {
      DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE) gLog->Error("Process pipe read failed: %lu", error);
      break;
    }
    if (count == 0) break;
    if (!block->socket->SendAll(buffer, static_cast<int>(count))) {
      // The client is gone: so is the command, with all it started; the
      // other relay then sees its pipe end.
      gLog->Error("Socket write failed: %lu", GetLastError());
      EndCommandSession(block->grant);
      break;
    }
  }
  if (block->done != nullptr) block->done->Set();
  if (block->shutDownAtEnd != nullptr) {
    // The standard output's last bytes go out before the connection ends.
    if (block->waitFirst != nullptr) block->waitFirst->Wait();
    block->shutDown->Set();
    block->shutDownAtEnd->Shutdown(SD_BOTH);
  }
  delete block;
}

ZThread *StartRelay(HANDLE pipe, ZSocket *socket, ZSocket *shutDownAtEnd, ZEvent *waitFirst,
                    ZEvent *done, ZEvent *shutDown, const LaunchGrant *grant) {
  RexecRelayBlock *block = new RexecRelayBlock{pipe, socket, shutDownAtEnd, waitFirst, done, shutDown, grant};
  return new ZThread(RelayRexecOutput, block, 0);
}

}  // namespace

void HandleRexecConnection(ZSocket &connection) {
  RexecRequest request;
  const char *account = request.account;
  char *password = request.password;
  const char *reply = nullptr;
  ZSocket *errorConnection = nullptr;
  HANDLE inRead = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
  HANDLE outRead = INVALID_HANDLE_VALUE, outWrite = INVALID_HANDLE_VALUE;
  HANDLE errRead = INVALID_HANDLE_VALUE, errWrite = INVALID_HANDLE_VALUE;
  LaunchGrant grant;

  // Every string is read and the pipes made even after a failure: the last
  // failure decides the one reply.
  USHORT port = ReadRexecErrorPort(connection);
  if (port != 0) {
    // Back to the client's own address, in its family. A port that never
    // answers costs no more than the login's time.
    SOCKADDR_STORAGE peer;
    connection.PeerAddress(&peer);
    errorConnection =
        new (std::nothrow) ZSocket(reinterpret_cast<struct sockaddr *>(&peer), htons(port), LoginTimeLeft());
    if (errorConnection == nullptr || errorConnection->Failed())
      reply = "\001Error connecting to stderr port.";
  }
  if (const char *failure = ReadRexecCredentials(connection, &request)) reply = failure;

  if (!CreateSessionPipe(&inRead, true, &inWrite, false, gDaemon.pipeBuffer))
    reply = "\001Failed to create standard input.";
  if (!CreateSessionPipe(&outRead, false, &outWrite, true, gDaemon.pipeBuffer))
    reply = "\001Failed to create standard output.";
  if (errorConnection != nullptr && !CreateSessionPipe(&errRead, false, &errWrite, true, gDaemon.pipeBuffer))
    reply = "\001Failed to create standard error.";

  if (reply == nullptr) {
    if (LaunchAsUser(account, password, request.commandLine, SW_HIDE, &inRead, &outWrite, &errWrite, &grant)) {
      gLog->Info("User %s executed a command", account);
      EndLoginConversation();
    } else {
      DWORD code = GetLastError();
      if (code == ERROR_SERVICE_LOGON_FAILED || code == ERROR_INVALID_SERVICE_ACCOUNT) {
        DelayFailedLogin(account);
        gLog->Error("Login failed: unknown user name, password or privilege incorrect: %s", account);
        reply = "\001Login failed: unknown user name, password or privilege incorrect.";
      } else {
        gLog->Error("Failed to start command for %s: %lu", account, code);
        reply = "\001Failed to start command.";
      }
    }
  }
  WipeSecret(password, sizeof request.password);

  if (reply != nullptr) {
    connection.SendLine(reply);
  } else {
    connection.SendString("");
    ZEvent outputDone, shutDown;
    // Without an error connection the output relay ends the connection
    // itself: clients read the output until the connection ends.
    ZThread *outRelay = StartRelay(outRead, &connection, errorConnection ? nullptr : &connection,
                                   nullptr, &outputDone, &shutDown, &grant);
    ZThread *errRelay = errorConnection ? StartRelay(errRead, errorConnection, &connection, &outputDone,
                                                     nullptr, &shutDown, &grant)
                                        : nullptr;

    // Standard input the client sent right behind its command is already
    // in the read buffer: it goes first.
    char data[ZSOCKET_BUFFER_SIZE];
    int length = connection.TakeReadAhead(data, sizeof data);
    for (;;) {
      if (length == 0) {
        length = connection.Receive(data, 1024);
        if (length == 0) break;
        if (length == SOCKET_ERROR) {
          int error = WSAGetLastError();
          if (error == WSAEINTR) {
            length = 0;
            continue;
          }
          // A reset or aborted connection (unlike the client's half-close,
          // the end of standard input) ends the command and all it started.
          if (!shutDown.IsSet()) {
            if (error != WSAENOTSOCK) gLog->Error("Socket read failed: %lu", static_cast<DWORD>(error));
            EndCommandSession(&grant);
          }
          break;
        }
      }
      DWORD written = 0;
      if (!WriteFile(inWrite, data, static_cast<DWORD>(length), &written, nullptr)) {
        DWORD error = GetLastError();
        if (error != ERROR_NO_DATA) gLog->Error("Process pipe write failed: %lu", error);
        break;
      }
      length = 0;
    }

    CloseSessionHandle(&inWrite, kModule);
    ReleaseLaunchGrant(&grant);
    outRelay->Join();
    delete outRelay;
    if (errRelay != nullptr) {
      errRelay->Join();
      delete errRelay;
    }
  }

  CloseSessionHandle(&inWrite, kModule);
  CloseSessionHandle(&outRead, kModule);
  CloseSessionHandle(&errRead, kModule);
  CloseSessionHandle(&inRead, kModule);
  CloseSessionHandle(&outWrite, kModule);
  CloseSessionHandle(&errWrite, kModule);
  Sleep(1000);
  delete errorConnection;
}
