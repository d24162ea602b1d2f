/*
 * Sets up and launches a session's translator process, with the banner text and handle closing
 * that go with it. StartTranslator joins the settings last stored by SetTranslatorSettings to the
 * caller's arguments, builds the command line, creates the pipes and launches, skipping the
 * remaining steps once one fails. Only a failed launch is told to the client, through
 * ReportFailedLogin. StartTranslator closes no pipe when a step fails, so ends already opened stay
 * in TranslatorPipes for CloseTranslatorPipes.
 */
#include "SessionSetup.h"

#include "ConnectionGuard.h"
#include "DaemonFrame.h"
#include "Launch.h"
#include "SessionPipe.h"
#include "TranslatorSettings.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSOCKET.h"

namespace {

// Read at each launch, so a new value reaches only translators started after it.
TranslatorSettings gTranslatorSettings = DefaultTranslatorSettings();

}  // namespace

void SetTranslatorSettings(const TranslatorSettings &settings) { gTranslatorSettings = settings; }

void CloseSessionHandle(HANDLE *handle, const char *module) {
  if (*handle == INVALID_HANDLE_VALUE) return;
  ZAssert(CloseHandle(*handle) != 0, module, __LINE__);
  *handle = INVALID_HANDLE_VALUE;
}

bool IsTerminalTypeName(const char *type) {
  // The loop below would accept an empty name, so it is refused here. Blanks and quotes fail the
  // loop, which keeps an accepted name a single word on a command line.
  if (*type == '\0') return false;
  for (const char *p = type; *p; ++p) {
    char c = *p;
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '_' && c != '.' && c != '/' && c != '+') return false;
  }
  return true;
}

void TurnBannerEscapes(const char *value, char *text) {
  DWORD out = 0;
  DWORD taken = 0;
  // An escape takes two characters and writes at most two, so out never passes taken and the
  // terminator fits. For example, a\nb is four characters and becomes a, CR, LF, b. A pair cut by
  // the limit is not turned; its backslash is copied as it is.
  for (const char *p = value; *p && taken < SESSION_BANNER_SIZE - 1; ++p, ++taken) {
    if (p[0] == '\\' && p[1] == '\\' && taken + 1 < SESSION_BANNER_SIZE - 1) {
      text[out++] = '\\';
      ++p;
      ++taken;
    } else if (p[0] == '\\' && p[1] == 'n' && taken + 1 < SESSION_BANNER_SIZE - 1) {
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

void SendLoginBanner(ZSocket &connection, ZRegEntry &productKey) {
  const char *banner = nullptr;
  if (!productKey.GetString("Banner", &banner, "")) return;
  char text[SESSION_BANNER_SIZE];
  TurnBannerEscapes(banner, text);
  connection.SendText(text);
}

bool BuildTranslatorCommandLine(const char *arguments, char *line) {
  HMODULE module = GetModuleHandleA(nullptr);
  if (module == nullptr) return false;
  DWORD length = GetModuleFileNameA(module, line, 4096);
  // A result equal to the buffer size means the path was cut short.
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
  // The directory needs its own copy, because line holds the path now and is overwritten with the
  // result below.
  char directory[4096];
  lstrcpynA(directory, line, static_cast<int>(slash - line + 2));
  if (blank)
    wsprintfA(line, "\"%s\\conbridge.exe\" %s", directory, arguments);
  else
    wsprintfA(line, "%s\\conbridge.exe %s", directory, arguments);
  return true;
}

void ReportFailedLogin(ZSocket &connection, const char *account, DWORD code) {
  if (code == ERROR_SERVICE_LOGON_FAILED || code == ERROR_INVALID_SERVICE_ACCOUNT) {
    // Only a refused logon is held against the account; other launch errors skip this call.
    DelayFailedLogin(account);
    connection.SendLine("Login failed: unknown user name, password or privilege incorrect.");
    gLog->Error("Login failed: unknown user name, password or privilege incorrect: %s", account);
  } else {
    connection.SendLine("Error starting up login.");
    gLog->Error("Failed to login user %s: %lu", account, code);
  }
  Sleep(2000);
}

bool StartTranslator(ZSocket &connection, const char *account, char *password, DWORD passwordSize,
                     const char *arguments, bool urgent, TranslatorPipes *pipes, LaunchGrant *grant) {
  char settings[TRANSLATOR_SETTINGS_TEXT_SIZE];
  FormatTranslatorSettings(gTranslatorSettings, settings);
  char words[4096];
  wsprintfA(words, "%.3900s %s", arguments, settings);
  char line[4096];
  bool ready = BuildTranslatorCommandLine(words, line);
  // Only the translator's end is inheritable. If it also inherited inWrite, it would hold its own
  // input open and never see it end.
  if (ready && !CreateSessionPipe(&pipes->inRead, true, &pipes->inWrite, false, gDaemon.pipeBuffer)) {
    gLog->Error("Failed to create standard input: %lu", GetLastError());
    ready = false;
  }
  if (ready && !CreateSessionPipe(&pipes->outRead, false, &pipes->outWrite, true, gDaemon.pipeBuffer)) {
    gLog->Error("Failed to create standard output: %lu", GetLastError());
    ready = false;
  }
  // Without urgent both of these ends stay INVALID_HANDLE_VALUE, and urgentWrite is still handed
  // to the launch that way.
  if (ready && urgent &&
      !CreateSessionPipe(&pipes->urgentRead, false, &pipes->urgentWrite, true, gDaemon.pipeBuffer)) {
    gLog->Error("Failed to create standard error: %lu", GetLastError());
    ready = false;
  }
  if (!ready) {
    WipeSecret(password, passwordSize);
    return false;
  }
  bool launched = LaunchAsUser(account, password, line, SW_HIDE, &pipes->inRead, &pipes->outWrite,
                               &pipes->urgentWrite, grant);
  // The error is taken before the wipe and the logging, since later calls may replace the last
  // error.
  DWORD code = launched ? ERROR_SUCCESS : GetLastError();
  WipeSecret(password, passwordSize);
  if (!launched) {
    ReportFailedLogin(connection, account, code);
    return false;
  }
  gLog->Info("User %s logged on.", account);
  EndLoginConversation();
  return true;
}

void CloseTranslatorPipes(TranslatorPipes *pipes, const char *module) {
  CloseSessionHandle(&pipes->inWrite, module);
  CloseSessionHandle(&pipes->outRead, module);
  CloseSessionHandle(&pipes->urgentRead, module);
  CloseSessionHandle(&pipes->inRead, module);
  CloseSessionHandle(&pipes->outWrite, module);
  CloseSessionHandle(&pipes->urgentWrite, module);
}
