// Helper program for the logger tests: each scenario runs in a process of its
// own, so that console handles, exit codes and abnormal ends can be observed.
// Built as a program of the system, so it also carries the message table.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ZEVENT.h"
#include "ZLOG.h"
#include "ZTHREAD.h"

ZLog *gLog = new ZLog("Tarvik Library Test");

namespace {

void Say(DWORD stdHandle, const char *text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stdHandle), text, (DWORD)strlen(text), &written, NULL);
}

// Neither must run when the process ends through ZLog::Fatal or an assertion.
struct Witness {
  ~Witness() { Say(STD_OUTPUT_HANDLE, "[destructor]"); }
};

void AtExit() { Say(STD_OUTPUT_HANDLE, "[atexit]"); }

void WatchExit() {
  static Witness witness;
  atexit(AtExit);
}

void SetMode(const char *mode) { gLog->SetInteractive(strcmp(mode, "console") == 0); }

const int kThreads = 4;
const int kMessages = 1000;
ZEvent *gGate;  // opened once every thread runs, so that they log at once

void LogMany(void *argument) {
  int thread = (int)(INT_PTR)argument;
  gGate->Wait();
  for (int i = 0; i < kMessages; ++i) gLog->Error("<t%d m%d>", thread, i);
}

void Nothing(void *) {}
void SetEvent(void *event) { static_cast<ZEvent *>(event)->Set(); }

int Run(int argc, char **argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  const char *mode = argc > 2 ? argv[2] : "console";

  if (scenario == "levels") {
    SetMode(mode);
    SetLastError(87);
    gLog->Error("Failed to create standard input: %lu", (DWORD)5);
    gLog->Error("%s", "continues");
    gLog->Info("to %s", "stdout");
    gLog->Warning("careful %d", -3);
    return GetLastError() == 87 ? 0 : 3;  // logging keeps the caller's last error
  }
  if (scenario == "switch") {  // event log, console, event log again
    gLog->Error("first");
    gLog->SetInteractive(true);
    gLog->Info("console");
    gLog->SetInteractive(false);
    gLog->Error("again");
    gLog->Info("again");
    return 0;
  }
  if (scenario == "long") {
    SetMode(mode);
    std::string text(3000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = (char)('a' + i % 26);
    gLog->Info("%s", text.c_str());
    gLog->Info("|end");
    return 0;
  }
  if (scenario == "threads") {
    SetMode(mode);
    gGate = new ZEvent;
    ZThread *threads[kThreads];
    for (int t = 0; t < kThreads; ++t) threads[t] = new ZThread(LogMany, (void *)(INT_PTR)t, 0);
    gGate->Set();
    for (int t = 0; t < kThreads; ++t) {
      threads[t]->Join();
      delete threads[t];
    }
    return 0;
  }
  if (scenario == "fatal") {
    WatchExit();
    SetMode(mode);
    gLog->Fatal("Could not create thread: %d\n", 11);
  }
  if (scenario == "assert") {
    WatchExit();
    SetMode(mode);
    SetLastError(1234);
    ZAssert(true, "ZTHREAD", 12);
    if (GetLastError() != 1234) return 3;
    ZAssert(false, "ZTHREAD", 77);
    Say(STD_OUTPUT_HANDLE, "[returned]");
    return 0;
  }
  if (scenario == "event") {
    SetMode(mode);
    ZEvent event;
    event.Set();
    event.Wait();
    return event.IsSet() ? 0 : 3;
  }
  if (scenario == "detached") {
    SetMode(mode);
    ZEvent ran;
    ZStartThread(SetEvent, &ran, 0);
    ran.Wait();
    return 0;
  }
  if (scenario == "thread") {
    SetMode(mode);
    ZThread thread(Nothing, NULL, 0);
    thread.Join();
    return 0;
  }
  if (scenario == "banner") {
    PrintStartupBanner("Tarvik Vtermd Server", "1.0.10");
    Say(STD_OUTPUT_HANDLE, "[after banner]");
    return 0;
  }
  Say(STD_ERROR_HANDLE, "unknown scenario\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int code = Run(argc, argv);
  gLog->SetInteractive(false);
  return code;
}
