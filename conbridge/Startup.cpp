// The translator's start: the question to the remote user, the standard
// handles of the interpreter, the interpreter itself and the mode's threads.
#include "Translator.h"

#include "ZSID.h"
#include "ZTHREAD.h"
#include "ZUSER.h"

namespace {

const char kProductName[] = "Tarvik Command Translator";
const char kVersion[] = "1.0.10";
const DWORD kTranslatePipeSize = 32;

// A start-up step failed: the failure is logged, and no interpreter runs.
[[noreturn]] void EndStartup(const char *format) {
  gLog->Error(format, GetLastError());
  ExitProcess(1);
}

HANDLE OpenConsole(const char *name, const char *failure) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, NULL);
  if (handle == INVALID_HANDLE_VALUE) EndStartup(failure);
  return handle;
}

// A handle of the translator's own, which no child inherits.
void KeepFromChildren(HANDLE handle) {
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) EndStartup("Can't keep a session handle private: %lu");
}

bool WriteOrFail(const char *text, DWORD length, const char *failure) {
  if (WriteSession(text, length)) return true;
  EndStartup(failure);
}

bool IsModeAnswer(BYTE answer) { return answer == 'y' || answer == 'Y' || answer == 'n' || answer == 'N'; }

TranslatorMode AskForMode(const char *terminalType) {
  const char *defaultAnswer = DefaultsToAdvancedMode(terminalType) ? "y" : "n";
  char question[128];
  int length = wsprintfA(question, "Use advanced features (requires ANSI terminal emulation)? (y/n) [%s]? ",
                         defaultAnswer);
  for (;;) {
    WriteOrFail(question, static_cast<DWORD>(length), "Error (WF) asking about ANSI escape sequences: %lu");
    BYTE answer;
    if (!ReadSessionByte(&answer)) EndStartup("Error (RF) asking about ANSI escape sequences: %lu");
    WriteOrFail("\r\n", 2, "Error (WF) writing CRLF: %lu");
    // The Enter behind an answer is part of it. Behind one that is asked
    // again, only an Enter of the same burst is: a later one answers anew.
    if (answer == 13 || (answer != 10 && (IsModeAnswer(answer) || SessionBytesWaiting())))
      DropAnswerLineEnd(answer == 13);
    if (answer == 'y' || answer == 'Y') return ModeAdvanced;
    if (answer == 'n' || answer == 'N') return ModeLine;
    if (answer == 13 || answer == 10) return *defaultAnswer == 'y' ? ModeAdvanced : ModeLine;
  }
}

void SetOutputHandles(HANDLE output, const char *outputFailure, const char *errorFailure) {
  if (!SetStdHandle(STD_OUTPUT_HANDLE, output)) EndStartup(outputFailure);
  HANDLE copy;
  if (!DuplicateHandle(GetCurrentProcess(), output, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    EndStartup("Can't duplicate handle for standard error: %lu");
  if (!SetStdHandle(STD_ERROR_HANDLE, copy)) EndStartup(errorFailure);
  if (gState.mode == ModeLine) gState.translateWriteCopy = copy;
}

// Once the interpreter runs, the duplicate that became its standard error is
// the translator's only copy: nothing of the translator writes to it, so it
// goes, and the standard error is the standard output again.
void ReleaseErrorCopy() {
  HANDLE copy = GetStdHandle(STD_ERROR_HANDLE);
  if (!SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE))) return;
  if (gState.translateWriteCopy == copy) gState.translateWriteCopy = NULL;
  CloseHandle(copy);
}

void SetCtrlC(BOOL ignore) {
  if (!SetConsoleCtrlHandler(NULL, ignore)) EndStartup("Failed to set ignoring of Ctrl-C events: %lu");
}

void WriteControlByte(BYTE byte, const char *failure) {
  DWORD written = 0;
  if (!WriteFile(gState.sessionError, &byte, 1, &written, NULL)) gLog->Error(failure, GetLastError());
}

void InterpreterWatcher(void *process) {
  WaitForSingleObject(static_cast<HANDLE>(process), INFINITE);
  CloseHandle(static_cast<HANDLE>(process));
  CloseHandle(gState.sessionInput);
  CloseHandle(gState.sessionOutput);
  CloseHandle(gState.sessionError);
}

void LaunchInterpreter() {
  ZToken token;
  ZSid sid(token.UserSid());
  if (sid.Sid() == NULL || !IsValidSid(sid.Sid())) {
    gLog->Error("Can't find the Sid for the current process.");
    return;
  }
  ZUser user(sid.DisplayName());
  char systemDirectory[4096];
  if (GetSystemDirectoryA(systemDirectory, sizeof systemDirectory) == 0) {
    gLog->Error("Couldn't find system directory: %lu", GetLastError());
    return;
  }
  char script[1025];
  wsprintfA(script, "%s\\remote.cmd", user.HomeDirectory());
  char commandLine[1025];
  HFILE probe = _lopen(script, OF_READ);
  if (probe != HFILE_ERROR) {
    _lclose(probe);
    wsprintfA(commandLine, "%s\\cmd.exe /K call %s", systemDirectory, script);
  } else {
    wsprintfA(commandLine, "%s\\cmd.exe", systemDirectory);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    gLog->Error("CreateProcess failed: %lu", GetLastError());
    ExitProcess(1);
  }
  CloseHandle(process.hThread);
  ZStartThread(InterpreterWatcher, process.hProcess, 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    PrintStartupBanner(kProductName, kVersion);
    return 1;
  }
  gState.sessionInput = GetStdHandle(STD_INPUT_HANDLE);
  gState.sessionOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  gState.sessionError = GetStdHandle(STD_ERROR_HANDLE);
  // The session's pipe ends are the translator's alone: a program under the
  // interpreter that held one (one that left the session and lives on) would
  // keep the connection open after the interpreter ends.
  KeepFromChildren(gState.sessionInput);
  KeepFromChildren(gState.sessionOutput);
  KeepFromChildren(gState.sessionError);

  gState.consoleInput = OpenConsole("CONIN$", "Can't get handle to console input: %lu");
  gState.consoleOutput = OpenConsole("CONOUT$", "Can't get handle to console output: %lu");
  if (!SetStdHandle(STD_INPUT_HANDLE, gState.consoleInput))
    EndStartup("Can't set standard input to console input: %lu");

  if (lstrcmpiA(argv[1], "rlogin") == 0)
    gState.protocol = ProtocolRlogin;
  else if (lstrcmpiA(argv[1], "telnet") == 0)
    gState.protocol = ProtocolTelnet;
  else
    gLog->Fatal("Bad protocol type specified: %s", argv[1]);
  // The server's settings follow the protocol's own words; other words are ignored.
  for (int i = gState.protocol == ProtocolRlogin ? 4 : 3; i < argc; ++i) ParseTranslatorSetting(argv[i], &gSettings);

  gState.colors = gSettings.colors == ColorsOn || (gSettings.colors == ColorsAuto && TerminalHasColors(argv[2]));
  gState.mode = AskForMode(argv[2]);
  gOutputEvent->Set();

  if (gState.mode == ModeLine) {
    if (!SetEnvironmentVariableA("TERM", argv[2])) gLog->Warning("Unable to set terminal type: %lu", GetLastError());
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    if (!CreatePipe(&gState.translateRead, &gState.translateWrite, &inheritable, kTranslatePipeSize))
      EndStartup("Can't create output translation pipe: %lu");
    KeepFromChildren(gState.translateRead);  // the interpreter gets the write end only
    SetOutputHandles(gState.translateWrite, "Can't set standard output to translate pipe socket output: %lu",
                     "Can't set standard error to translate pipe socket output: %lu");
  } else {
    SetOutputHandles(gState.consoleOutput, "Can't set standard output to console output: %lu",
                     "Can't set standard error to console output: %lu");
  }

  SetCtrlC(FALSE);  // the interpreter inherits normal Ctrl-C processing
  if (gState.protocol == ProtocolRlogin) {
    WriteControlByte(0x10, "Error setting raw mode: %lu");
    WriteControlByte(0x80, "Error asking for screen size: %lu");
  }
  if (gState.mode == ModeLine) RelayConsoleText(true);  // the console before the interpreter writes
  LaunchInterpreter();
  ReleaseErrorCopy();
  ZStartThread(gState.mode == ModeAdvanced ? ScreenThread : OutputRelayThread, NULL, 0);
  if (gState.mode == ModeLine) ZStartThread(ConsoleTextThread, NULL, 0);
  SetCtrlC(TRUE);

  if (gState.mode == ModeAdvanced)
    AdvancedInputLoop();
  else
    LineInputLoop();
  // Ends the output thread and the watcher with the process, before anything
  // they use could be taken down under them.
  ExitProcess(0);
}
