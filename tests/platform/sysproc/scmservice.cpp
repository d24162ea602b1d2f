// A service for the manager's tests. Usage: scmservice PID-FILE [MODE]
//   normal  (default) runs until the stop control
//   die     reports running, then ends without reporting SERVICE_STOPPED
//   nostop  reports running without accepting stop
//   slowstop  stays stop-pending after the stop control until the file
//           PID-FILE.release exists (at most 60 s)
#include "win32.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string g_pidfile;
std::string g_mode = "normal";
SERVICE_STATUS_HANDLE g_status = nullptr;

void report(DWORD state, DWORD controls) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = controls;
  s.dwWaitHint = 1000;
  SetServiceStatus(g_status, &s);
}

void WINAPI handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP && g_mode == "slowstop") {
    report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
    std::thread([] {
      const std::string release = g_pidfile + ".release";
      for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
      report(SERVICE_STOPPED, 0);
    }).detach();
  } else if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
    report(SERVICE_STOPPED, 0);
  } else {
    report(SERVICE_RUNNING, g_mode == "nostop" ? 0 : SERVICE_ACCEPT_STOP);
  }
}

void WINAPI service_main(DWORD, LPSTR *) {
  g_status = RegisterServiceCtrlHandlerA("", handler);
  if (!g_status) return;
  report(SERVICE_START_PENDING, 0);
  {
    std::string tmp = g_pidfile + ".tmp";
    std::ofstream(tmp) << getpid() << "\n";
    rename(tmp.c_str(), g_pidfile.c_str());
  }
  report(SERVICE_RUNNING, g_mode == "nostop" ? 0 : SERVICE_ACCEPT_STOP);
  if (g_mode == "die") {
    std::thread([] {
      usleep(100 * 1000);
      std::_Exit(3);
    }).detach();
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  g_pidfile = argv[1];
  if (argc > 2) g_mode = argv[2];
  char name[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 4;
}
