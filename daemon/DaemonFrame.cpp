// main, the command words and the service body of a server (its row of
// gDaemon says which one).
#include "DaemonFrame.h"

#include "Launch.h"

#include <stdarg.h>

#include "ConnectionGuard.h"
#include "ProxyFront.h"
#include "SessionSetup.h"
#include "TranslatorSettings.h"
#include "ZEXE.h"
#include "ZLOG.h"
#include "ZREGENT.h"
#include "ZSERVICE.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

// Process-wide objects, in the order they must exist: the logger first, then
// the product key (its values, the banner among them, are read now).
ZLog *gLog = new ZLog(gDaemon.displayName);
static ZRegEntry gProductKey(false, DAEMON_COMPANY, gDaemon.displayName, DAEMON_REGISTRY_VERSION);
ZRegEntry *gRegEntry = &gProductKey;

namespace {

// Texts of the command words go to standard error, never through the logger.
void PrintCommand(const char *format, ...) {
  char text[1025];
  va_list args;
  va_start(args, format);
  int length = wvsprintfA(text, format, args);
  va_end(args);
  if (length <= 0) return;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

// How long a trusted front may take to send its PROXY header: the login's limit.
DWORD gHeaderTimeoutMs = 0;

class DaemonListener : public ZTcpService {
 public:
  // Accepts at once: the guard refuses at once what it refuses, and paces the
  // sessions of each source, so that one source's burst delays no other.
  explicit DaemonListener(const char *service) : ZTcpService(service, 0) {}
  // Every connection runs within the limits before login.
  void HandleConnection(ZSocket &connection) override {
    SOCKADDR_STORAGE client;
    if (!ResolveClient(connection, &client, gHeaderTimeoutMs)) return;
    ConnectionGuard guard(connection, &client);
    if (guard.Admitted()) gDaemon.handler(connection);
  }

};

void InstallCommand(bool *failed) {
  ZExe exe;
  if (!ZService::Install(gDaemon.displayName, nullptr, nullptr)) {
    ReportCommandFailure("Install of service failed");
    *failed = true;
  }
  if (!exe.AddEventSource(gDaemon.displayName, exe.Directory(), gDaemon.fileName)) {
    PrintCommand("Setup of %s event logging failed: %lu\n", gDaemon.shortName, GetLastError());
    *failed = true;
  }
  for (int i = 0; i < gDaemon.companionCount; ++i) {
    const CompanionSource &c = gDaemon.companions[i];
    if (!exe.AddEventSource(c.sourceName, exe.Directory(), c.fileName)) {
      PrintCommand("Setup of %s event logging failed: %lu\n", c.shortName, GetLastError());
      *failed = true;
    }
  }
  if (!*failed) PrintCommand("Install command succeeded.\n");
}

void RemoveCommand(bool *failed) {
  ZExe exe;
  if (!ZService::Remove(gDaemon.displayName)) {
    ReportCommandFailure("Remove failed");
    *failed = true;
  }
  if (!exe.RemoveEventSource(gDaemon.displayName)) {
    PrintCommand("Removal of %s event logging failed: %lu\n", gDaemon.shortName, GetLastError());
    *failed = true;
  }
  // Companion sources are shared: another daemon's removal may have taken them.
  for (int i = 0; i < gDaemon.companionCount; ++i) {
    const CompanionSource &c = gDaemon.companions[i];
    if (!exe.RemoveEventSource(c.sourceName) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      PrintCommand("Removal of %s event logging failed: %lu\n", c.shortName, GetLastError());
      *failed = true;
    }
  }
  if (!gRegEntry->Remove()) {
    PrintCommand("Removal of %s registry entry failed: %lu\n", gDaemon.displayName,
                 GetLastError());
    *failed = true;
  }
  if (!*failed) PrintCommand("Remove command succeeded.\n");
}

void StopCommand(bool *failed) {
  if (!ZService::Stop(gDaemon.displayName)) {
    ReportCommandFailure("Stop failed");
    *failed = true;
  }
  if (!*failed) PrintCommand("Stop command succeeded.\n");
}

void StartCommand(bool *failed) {
  if (!ZService::Start(gDaemon.displayName)) {
    ReportCommandFailure("Start failed");
    *failed = true;
  }
  if (!*failed) PrintCommand("Start command succeeded.\n");
}

}  // namespace

void ReportCommandFailure(const char *failureText) {
  DWORD error = GetLastError();
  switch (error) {
    case ERROR_SERVICE_ALREADY_RUNNING:
      PrintCommand("Service is already started.\n");
      break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      PrintCommand("Service is not installed.\n");
      break;
    case ERROR_SERVICE_NOT_ACTIVE:
      PrintCommand("Service is already stopped.\n");
      break;
    case ERROR_SERVICE_EXISTS:
      PrintCommand("Service is already installed.\n");
      break;
    default:
      PrintCommand("%s: %ld\n", failureText, static_cast<LONG>(error));
      break;
  }
}

static void WatchStaleStarterServices(void *) {
  DWORD pause = 0;
  for (;;) {
    RemoveStaleStarterServices();
    pause = pause == 0 ? 10000 : 600000;
    Sleep(pause);
  }
}

// The limits before login from the product key, defaults where a value is missing.
static void ReadLoginLimits() {
  LoginLimits l = DefaultLoginLimits();
  gRegEntry->GetDword("LoginTimeout", &l.loginTimeout, l.loginTimeout);
  gRegEntry->GetDword("MaxPendingLogins", &l.maxPending, l.maxPending);
  gRegEntry->GetDword("MaxPendingPerSource", &l.maxPendingPerSource, l.maxPendingPerSource);
  gRegEntry->GetDword("MaxProtocolErrors", &l.maxProtocolErrors, l.maxProtocolErrors);
  gRegEntry->GetDword("FailuresBeforeDelay", &l.failuresBeforeDelay, l.failuresBeforeDelay);
  gRegEntry->GetDword("MaxFailureDelay", &l.maxFailureDelay, l.maxFailureDelay);
  SetLoginLimits(l);
  gHeaderTimeoutMs = l.loginTimeout * 1000;
  // Fronts whose PROXY header names the client; none by default.
  const char *fronts = nullptr;
  gRegEntry->GetMultiString("TrustedProxies", &fronts);
  SetTrustedProxies(fronts);
}

void ServiceBody() {
  // Off unless the administrator sets "AllowRootLogon" to 1.
  DWORD allowRoot = 0;
  gRegEntry->GetDword("AllowRootLogon", &allowRoot, 0);
  AllowRootLogon(allowRoot == 1);
  ReadLoginLimits();
  SetTranslatorSettings(ReadTranslatorSettings(*gRegEntry));
  // The manager tries the leftovers of its own restart again when it starts,
  // which may be after this: look again after ten seconds, then now and then.
  ZStartThread(WatchStaleStarterServices, nullptr, 0);
  DaemonListener *listener = new DaemonListener(gDaemon.tcpService);
  if (listener->Failed())
    gLog->Fatal("Failed to initalize \"%s\" TCP service", gDaemon.tcpService);
  listener->Run();
}

int main(int argc, char **argv) {
  gLog->SetInteractive(true);
  if (argc > 1) {
    PrintStartupBanner(gDaemon.displayName, DAEMON_VERSION);
    bool failed = false;
    for (int i = 1; i < argc; ++i) {
      if (lstrcmpiA(argv[i], "remove") == 0) {
        RemoveCommand(&failed);
      } else if (lstrcmpiA(argv[i], "install") == 0) {
        InstallCommand(&failed);
      } else if (lstrcmpiA(argv[i], "stop") == 0) {
        StopCommand(&failed);
      } else if (lstrcmpiA(argv[i], "start") == 0) {
        StartCommand(&failed);
      } else {
        PrintCommand("Usage: %s [remove] [install] [stop] [start]\n", argv[0]);
        ExitProcess(1);
      }
    }
    return failed ? 1 : 0;
  }
  gLog->SetInteractive(false);
  ZService::RunDispatcher();
  delete gLog;
  gLog = nullptr;
  return 0;
}
