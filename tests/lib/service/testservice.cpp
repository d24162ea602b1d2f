// A service program on ZService, for the tests of the library's service
// framework, shaped like a daemon.
//   testservice install|remove|start|stop NAME [ACCOUNT PASSWORD]
//       the management call; prints "ok" or "error N" (the last error)
//   testservice --fail SETTING ...
//       runs the rest with the layer's failure injection set (NTLAYER_FAIL,
//       read at start-up, so the program starts itself again)
//   testservice [REPORT-FILE [ARGS...]]
//       the service: once it runs, its body writes what the process sees
//       (uid, groups, environment, the process's arguments) to REPORT-FILE
//       (default: out/report under the system root), then waits to be
//       stopped like a daemon's accept loop.
#include "ZLOG.h"
#include "ZSERVICE.h"

#include "service_report.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

ZLog *gLog = new ZLog("testservice");

namespace {

std::vector<std::string> gArgs;

int Manage(const std::string &word, const char *name, const char *account, const char *password) {
  bool done = false;
  if (word == "install") done = ZService::Install(name, account, password);
  else if (word == "remove") done = ZService::Remove(name);
  else if (word == "start") done = ZService::Start(name);
  else done = ZService::Stop(name);
  if (done) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
  return 1;
}

}  // namespace

void ServiceBody() {
  std::string report;
  if (!gArgs.empty()) {
    report = gArgs[0];
  } else if (const char *root = getenv("NT_SYSTEM_ROOT")) {
    report = std::string(root) + "/out/report";
  }
  if (!report.empty()) svctest::WriteServiceReport(report, gArgs);
  for (;;) pause();
}

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--fail") == 0) {
    setenv("NTLAYER_FAIL", argv[2], 1);
    std::vector<char *> again = {argv[0]};
    again.insert(again.end(), argv + 3, argv + argc);
    again.push_back(nullptr);
    execv("/proc/self/exe", again.data());
    return 126;
  }
  if (argc >= 3) {
    std::string word = argv[1];
    if (word == "install" || word == "remove" || word == "start" || word == "stop") {
      gLog->SetInteractive(true);
      return Manage(word, argv[2], argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr);
    }
  }
  gArgs.assign(argv + 1, argv + argc);
  gLog->SetInteractive(false);
  ZService::RunDispatcher();
  delete gLog;
  gLog = nullptr;
  return 0;
}
