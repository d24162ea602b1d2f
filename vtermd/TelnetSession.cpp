// One telnet session: negotiation, login prompts, banner, the launch of the
// translator under the user's account, and the copying of the session.
#include "DaemonFrame.h"
#include "Launch.h"
#include "SessionPipe.h"
#include "TelnetProtocol.h"
#include "TelnetState.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

const char kLoginFailed[] = "Login failed: unknown user name, password or privilege incorrect.";

void CloseSessionHandle(HANDLE *h) {
  if (*h == INVALID_HANDLE_VALUE) return;
  ZAssert(CloseHandle(*h) != 0, "vtermd", __LINE__);
  *h = INVALID_HANDLE_VALUE;
}

// The banner value with "\\" turned into one backslash and "\n" into CR LF;
// any other backslash stays as it is. text holds 8192 bytes.
void TurnBannerEscapes(const char *value, char *text) {
  DWORD out = 0;
  DWORD taken = 0;
  for (const char *p = value; *p && taken < 8191; ++p, ++taken) {
    if (p[0] == '\\' && p[1] == '\\' && taken + 1 < 8191) {
      text[out++] = '\\';
      ++p;
      ++taken;
    } else if (p[0] == '\\' && p[1] == 'n' && taken + 1 < 8191) {
      text[out++] = '\r';
      text[out++] = '\n';
      ++p;
      ++taken;
    } else {
      text[out++] = *p;
    }
  }
  text[out] = '\0';
}

// The translator's command line: the daemon's directory, then
// "\conbridge.exe telnet <terminal type>"; the program part is quoted when
// the directory holds a blank, so that no shorter path can stand in for it.
bool BuildCommandLine(const char *terminalType, char *line) {
  HMODULE module = GetModuleHandleA(nullptr);
  if (module == nullptr) return false;
  DWORD length = GetModuleFileNameA(module, line, 4096);
  if (length == 0 || length >= 4096) return false;
  line[length] = '\0';
  char *slash = nullptr;
  bool blank = false;
  for (char *p = line; *p; ++p) {
    if (*p == '\\') slash = p;
    if (*p == ' ') blank = true;
  }
  if (slash == nullptr) {
    gLog->Error("Bad startup directory: %0.1024s", line);
    return false;
  }
  char directory[4096];
  lstrcpynA(directory, line, static_cast<int>(slash - line + 2));
  if (blank)
    wsprintfA(line, "\"%s\\conbridge.exe\" telnet %s", directory, terminalType);
  else
    wsprintfA(line, "%s\\conbridge.exe telnet %s", directory, terminalType);
  return true;
}

}  // namespace

void HandleTelnetConnection(ZSocket &connection) {
  TelnetState state;
  char line[4096];
  char account[LAUNCH_ACCOUNT_SIZE];
  char password[100];
  char text[8192];
  HANDLE inRead = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
  HANDLE outRead = INVALID_HANDLE_VALUE, outWrite = INVALID_HANDLE_VALUE;
  HANDLE noError = INVALID_HANDLE_VALUE;
  LaunchGrant grant;

  OpenTelnetNegotiation(connection, state);
  Sleep(1000);
  connection.SendText("\r\nAccount Name: ");
  if (!ReadTelnetLine(connection, state, line, 1024, true)) goto end;
  QualifyAccountName(line, account);

  Sleep(1000);
  connection.SendText("Password: ");
  if (!ReadTelnetLine(connection, state, password, sizeof password, false)) {
    WipeSecret(password, sizeof password);
    goto end;
  }
  connection.SendText("\r\n");

  {
    const char *banner = nullptr;
    if (gRegEntry->GetString("Banner", &banner, "")) {
      TurnBannerEscapes(banner, text);
      connection.SendText(text);
    }
  }

  if (!BuildCommandLine(state.terminalType, line)) {
    WipeSecret(password, sizeof password);
    goto end;
  }
  if (!CreateSessionPipe(&inRead, true, &inWrite, false, gDaemon.pipeBuffer)) {
    WipeSecret(password, sizeof password);
    gLog->Error("Failed to create standard input: %lu", GetLastError());
    goto end;
  }
  if (!CreateSessionPipe(&outRead, false, &outWrite, true, gDaemon.pipeBuffer)) {
    WipeSecret(password, sizeof password);
    gLog->Error("Failed to create standard output: %lu", GetLastError());
    goto end;
  }

  {
    bool launched = LaunchAsUser(account, password, line, SW_HIDE, &inRead, &outWrite, &noError,
                                 &grant);
    DWORD code = launched ? ERROR_SUCCESS : GetLastError();
    WipeSecret(password, sizeof password);
    if (!launched) {
      if (code == ERROR_SERVICE_LOGON_FAILED || code == ERROR_INVALID_SERVICE_ACCOUNT) {
        connection.SendLine(kLoginFailed);
        gLog->Error("Login failed: unknown user name, password or privilege incorrect: %s",
                    account);
      } else {
        connection.SendLine("Error starting up login.");
        gLog->Error("Failed to login user %s: %lu", account, code);
      }
      Sleep(2000);
      goto end;
    }
  }
  gLog->Info("User %s logged on.", account);

  {
    RelayBlock *block = new RelayBlock;
    block->pipe = outRead;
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
      SessionWriteResult written = WriteTelnetSessionByte(inWrite, state, data);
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
    CloseSessionHandle(&inWrite);
    ReleaseLaunchGrant(&grant);
    relay->Join();
    delete relay;
    CloseSessionHandle(&outRead);
    gLog->Info("User %s logged off.", account);
  }

end:
  CloseSessionHandle(&inWrite);
  CloseSessionHandle(&outRead);
  CloseSessionHandle(&inRead);
  CloseSessionHandle(&outWrite);
}
