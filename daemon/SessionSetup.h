// What the sessions of the servers share beyond the launch and the pipes:
// the banner, the translator's command line and the closing of handles.
#ifndef SESSIONSETUP_H
#define SESSIONSETUP_H

#include "win32.h"

class ZSocket;
class ZRegEntry;

// Size of the banner text a session sends, terminator included.
#define SESSION_BANNER_SIZE 8192

// Closes a session handle that is open and marks it closed; a failed close
// is an assertion naming the server's module.
void CloseSessionHandle(HANDLE *handle, const char *module);

// Whether a terminal type holds only what terminal type names use: letters,
// digits, '-', '_', '.', '/' and '+' (and is not empty).
bool IsTerminalTypeName(const char *type);

// The banner value with "\\" turned into one backslash and "\n" into CR LF;
// any other backslash stays as it is. Of the value only the first 8191
// characters are taken; text holds SESSION_BANNER_SIZE bytes.
void TurnBannerEscapes(const char *value, char *text);

// Sends the product key's "Banner" value with its escapes turned, if there is one.
void SendLoginBanner(ZSocket &connection, ZRegEntry &productKey);

// The translator's command line: the daemon's directory, then
// "\conbridge.exe " and the arguments. The program part is quoted when the
// directory holds a blank, so that no shorter path can stand in for it.
// line holds 4096 bytes. False when the daemon's path cannot be had, or has
// no backslash ("Bad startup directory: %0.1024s" is logged).
bool BuildTranslatorCommandLine(const char *arguments, char *line);

// Tells the client and the log why a login's launch failed (code): a refused
// logon (ERROR_SERVICE_LOGON_FAILED, ERROR_INVALID_SERVICE_ACCOUNT) or a
// failed start-up; then waits two seconds before the session ends.
void ReportFailedLogin(ZSocket &connection, const char *account, DWORD code);

struct LaunchGrant;
struct TranslatorSettings;

// The settings every translator of this server gets on its command line,
// read from the product key at service start (defaults until then).
void SetTranslatorSettings(const TranslatorSettings &settings);

// The pipe ends of a translator session: the daemon's (inWrite, outRead,
// urgentRead) and the translator's; INVALID_HANDLE_VALUE when not open.
struct TranslatorPipes {
  HANDLE inRead = INVALID_HANDLE_VALUE, inWrite = INVALID_HANDLE_VALUE;
  HANDLE outRead = INVALID_HANDLE_VALUE, outWrite = INVALID_HANDLE_VALUE;
  HANDLE urgentRead = INVALID_HANDLE_VALUE, urgentWrite = INVALID_HANDLE_VALUE;
};

// Builds the translator's command line from arguments and the settings'
// words, creates the input
// and output pipes (and the urgent pipe, for its standard error, when
// urgent) and launches the translator under the account. The password
// (passwordSize bytes) is wiped on every path. True: it runs, "User %s
// logged on." is logged and its ends are no longer the daemon's. False: the
// session ends; the reason is logged and a failed launch told the client.
bool StartTranslator(ZSocket &connection, const char *account, char *password, DWORD passwordSize,
                     const char *arguments, bool urgent, TranslatorPipes *pipes, LaunchGrant *grant);

// Closes the ends still open, in the order input write, output read,
// urgent read, input read, output write, urgent write.
void CloseTranslatorPipes(TranslatorPipes *pipes, const char *module);

#endif
