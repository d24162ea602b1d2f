// A service program on the layer's run-time calls alone, for the tests of
// service processes. Usage: rawservice REPORT-FILE [MODE]
//   report     (default) run as a service, write what the process sees to
//              REPORT-FILE, stop on the stop control
//   noconnect  write the pid, then never reach the dispatcher
//   exit       end at once without reaching the dispatcher
//   garbage    send malformed packets on the channel first, then run as in
//              report mode
//   leave      as report, then start /bin/sh REPORT-FILE.sh without waiting
//              for it and stop: the shell is what the service leaves running,
//              as the command starter leaves its command
#include "win32.h"

#include "service_report.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string g_report;
bool g_leave = false;
SERVICE_STATUS_HANDLE g_status = nullptr;

void report_state(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  s.dwWaitHint = 1000;
  SetServiceStatus(g_status, &s);
}

void WINAPI handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) report_state(SERVICE_STOPPED);
  else report_state(SERVICE_RUNNING);
}

void WINAPI service_main(DWORD argc, LPSTR *argv) {
  g_status = RegisterServiceCtrlHandlerA("ignored name", handler);
  if (!g_status) return;
  report_state(SERVICE_START_PENDING);
  svctest::WriteServiceReport(g_report, std::vector<std::string>(argv, argv + argc));
  if (g_leave) {
    std::string script = g_report + ".sh";
    if (fork() == 0) {
      setpgid(0, 0);  // as the starter starts its command in a group of its own
      execl("/bin/sh", "sh", script.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    report_state(SERVICE_STOPPED);
    return;
  }
  report_state(SERVICE_RUNNING);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  g_report = argv[1];
  std::string mode = argc > 2 ? argv[2] : "report";
  if (mode == "exit") return 3;
  g_leave = mode == "leave";
  if (mode == "noconnect") {
    std::ofstream(g_report) << "pid=" << getpid() << "\n";
    for (;;) pause();
  }
  if (mode == "garbage") {
    // A one-byte packet, an unknown type, a status one word short, a connect
    // with trailing bytes: the manager must ignore them all.
    const unsigned char junk[][12] = {{1}, {99, 0, 0, 0}, {4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 7}};
    const size_t sizes[] = {1, 4, 12, 9};
    for (size_t i = 0; i < 4; ++i) {
      ssize_t ignored = write(3, junk[i], sizes[i]);  // one packet each
      (void)ignored;
    }
  }
  char name[] = "another ignored name";
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::printf("dispatcher failed: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 4;
  }
  return 0;
}
