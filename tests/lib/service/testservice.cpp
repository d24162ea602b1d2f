// A service program on ZService's run time, for the tests of the library's
// service framework. Usage: testservice REPORT-FILE [ARGS...]: once the
// service runs, its body writes what the process sees (uid, groups,
// environment, the process's arguments) to REPORT-FILE, then waits to be
// stopped like a daemon's accept loop.
#include "ZLOG.h"
#include "ZSERVICE.h"

#include "service_report.h"

#include <unistd.h>

#include <string>
#include <vector>

ZLog *gLog = new ZLog("testservice");

namespace {
std::vector<std::string> gArgs;
}

void ServiceBody() {
  if (!gArgs.empty()) svctest::WriteServiceReport(gArgs[0], gArgs);
  for (;;) pause();
}

int main(int argc, char **argv) {
  gArgs.assign(argv + 1, argv + argc);
  gLog->SetInteractive(false);
  ZService::RunDispatcher();
  delete gLog;
  gLog = nullptr;
  return 0;
}
