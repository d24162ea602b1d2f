// sc: the service control tool. query/queryex/list, start, stop, delete, create.
#include "ntlayer/kernel.h"
#include "ntlayer/registry.h"
#include "ntlayer/scm.h"

#include "client/sysclient.h"
#include "sysproc/wire.h"
#include "tools/common.h"

#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace wire = ntl::wire;
namespace tools = ntl::tools;

namespace {

// Lists, starts, stops, deletes and creates services from the command line. main checks the
// command, connects to the service manager and then takes one of three ways: a list of all
// services, a creation, or an operation on one opened service. The full list is fetched with a
// single request over the wire protocol in list_all, while the rest uses the service API calls.
// Both ways show a state through print_status. Failures go through fail and give exit code 1;
// wrong usage gives 2.
void usage(FILE *f) {
  fprintf(f,
          "Usage: sc <command> [arguments]\n"
          "Controls the services of the Service Control Manager.\n\n"
          "  sc query [NAME]       state of one service, or of all\n"
          "  sc queryex [NAME]     the same with process ids (list is the same as queryex)\n"
          "  sc start NAME [ARG...]  starts a service with optional arguments\n"
          "  sc stop NAME          sends the stop control\n"
          "  sc delete NAME        deletes the entry (when the service has stopped)\n"
          "  sc create NAME binPath= PATH [start= auto|demand|disabled] [DisplayName= TEXT]\n"
          "            [obj= ACCOUNT [password= *]]\n"
          "                        creates an entry; password= * reads the password from\n"
          "                        standard input (a password is never taken from the\n"
          "                        command line, where other users could read it)\n\n"
          "Exit codes: 0 success, 1 the operation failed, 2 wrong usage.\n");
}

// Gives a name to the number that print_status shows beside it; a state outside the table still
// prints, as UNKNOWN.
const char *state_name(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

const char *start_name(DWORD s) {
  switch (s) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
  }
  return "UNKNOWN";
}

// Shared by the full list and the single queries. An empty display name leaves its line out, which
// is what the single queries rely on, as they do not fetch one. pid is read only when ex is set.
void print_status(const std::string &name, const std::string &display, const SERVICE_STATUS &s, bool ex, unsigned pid) {
  printf("SERVICE_NAME: %s\n", name.c_str());
  if (!display.empty()) printf("DISPLAY_NAME: %s\n", display.c_str());
  // The type is printed in hex and the state below in decimal, so an own-process service shows 10
  // and a running one shows 4.
  printf("        TYPE               : %-4lx %s\n", static_cast<unsigned long>(s.dwServiceType),
         (s.dwServiceType & SERVICE_WIN32_OWN_PROCESS) ? "WIN32_OWN_PROCESS" : "");
  printf("        STATE              : %-4lu %s\n", static_cast<unsigned long>(s.dwCurrentState), state_name(s.dwCurrentState));
  printf("        WIN32_EXIT_CODE    : %lu\n", static_cast<unsigned long>(s.dwWin32ExitCode));
  printf("        SERVICE_EXIT_CODE  : %lu\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(s.dwCheckPoint));
  printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(s.dwWaitHint));
  if (ex) printf("        PID                : %u\n", pid);
  printf("\n");
}

int fail(const std::string &what, DWORD code) {
  tools::report("sc", what, code);
  return 1;
}

// Lists every entry through the manager's list request.
int list_all(SC_HANDLE mgr, bool ex) {
  wire::Writer w;
  // The handle travels as a 64-bit number, whatever the size of a pointer here.
  w.u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mgr)));
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(wire::kScList, req, &reply);
  if (e != ERROR_SUCCESS) return fail("listing the services", e);
  wire::Reader r(reply);
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    // The order of these reads is the order of the fields in the reply. Separate declarators are
    // evaluated from left to right, so the strings come out right; as arguments of one call they
    // would have no fixed order.
    std::string name = r.str(), display = r.str(), image = r.str(), account = r.str();
    uint32_t start = r.u32(), pid = r.u32(), marked = r.u32();
    SERVICE_STATUS s{};
    wire::get_service_status(r, s);
    // An entry that could not be read whole is not printed. The count comes from the reply, so the
    // loop also stops on the reader's state and not on the count alone.
    if (!r.ok()) break;
    print_status(name, display, s, ex, pid);
    if (ex) {
      printf("        START_TYPE         : %u %s%s\n", start, start_name(start), marked ? " (marked for deletion)" : "");
      printf("        BINARY_PATH_NAME   : %s\n", image.c_str());
      printf("        SERVICE_START_NAME : %s\n\n", account.c_str());
    }
  }
  // Entries may already have been printed by now; a reply that does not end where it should still
  // makes the command fail.
  if (!r.done()) return fail("listing the services", RPC_S_CALL_FAILED);
  return 0;
}

// Reads one line from standard input, without its newline. On a terminal it prompts and turns the
// echo off; from a pipe or file it reads silently. The result is false when the input ends before
// anything is read, while an empty line counts as a password.
bool read_password(std::string *pw) {
  struct termios t;
  bool tty = isatty(0) && tcgetattr(0, &t) == 0;
  if (tty) {
    // The prompt goes to standard error, which keeps standard output for the command's results.
    fprintf(stderr, "Password: ");
    // A changed copy, so that t still holds the settings to put back.
    struct termios quiet = t;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *pw));
  // Done before the result is looked at, so the echo comes back after a failed read too. The
  // newline stands in for the one the user typed, which was not echoed.
  if (tty) {
    tcsetattr(0, TCSANOW, &t);
    fprintf(stderr, "\n");
  }
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || tools::is_help_switch(argv[1])) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = tools::lowered(argv[1]);
  bool is_query = cmd == "query" || cmd == "queryex" || cmd == "list";
  bool is_known = is_query || cmd == "start" || cmd == "stop" || cmd == "delete" || cmd == "create";
  if (!is_known) {
    fprintf(stderr, "sc: unknown command '%s' (try sc --help)\n", argv[1]);
    return 2;
  }
  if (!is_query && argc < 3) {
    fprintf(stderr, "sc: %s needs a service name (try sc --help)\n", cmd.c_str());
    return 2;
  }
  // Matters only for the query commands: queryex and list show the process id, query does not.
  bool ex = cmd != "query";

  // Creating needs the right to create; the other commands only to connect.
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, cmd == "create" ? SC_MANAGER_ALL_ACCESS
                                                                 : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!mgr) return fail("OpenSCManager", GetLastError());
  int rc = 0;
  if (is_query && argc < 3) {
    rc = list_all(mgr, ex);
  } else if (cmd == "create") {
    std::string name = argv[2], path, display, account, password;
    DWORD start = SERVICE_DEMAND_START;
    bool want_password = false;
    // Options come in pairs of words: the equals sign belongs to the keyword and the value is the
    // next argument, as in start= auto. Keywords are compared without regard to case. Each early
    // return in this branch has to close mgr itself, since it skips the close at the end of main.
    for (int i = 3; i < argc; ++i) {
      std::string opt = argv[i];
      if (i + 1 >= argc) {
        fprintf(stderr, "sc: %s needs a value\n", opt.c_str());
        CloseServiceHandle(mgr);
        return 2;
      }
      std::string v = argv[++i];
      if (!strcasecmp(opt.c_str(), "binPath=")) {
        path = v;
      } else if (!strcasecmp(opt.c_str(), "DisplayName=")) {
        display = v;
      } else if (!strcasecmp(opt.c_str(), "obj=")) {
        account = v;
      } else if (!strcasecmp(opt.c_str(), "start=")) {
        if (!strcasecmp(v.c_str(), "auto")) start = SERVICE_AUTO_START;
        else if (!strcasecmp(v.c_str(), "demand")) start = SERVICE_DEMAND_START;
        else if (!strcasecmp(v.c_str(), "disabled")) start = SERVICE_DISABLED;
        else {
          fprintf(stderr, "sc: start= takes auto, demand or disabled\n");
          CloseServiceHandle(mgr);
          return 2;
        }
      } else if (!strcasecmp(opt.c_str(), "password=")) {
        // The asterisk is the only value accepted, so a password typed here is refused and not
        // used.
        if (v != "*") {
          fprintf(stderr, "sc: give password= * and type the password on standard input\n");
          CloseServiceHandle(mgr);
          return 2;
        }
        want_password = true;
      } else {
        fprintf(stderr, "sc: unknown option '%s'\n", opt.c_str());
        CloseServiceHandle(mgr);
        return 2;
      }
    }
    if (path.empty()) {
      fprintf(stderr, "sc: create needs binPath= PATH\n");
      CloseServiceHandle(mgr);
      return 2;
    }
    // Asked for only after the options have been checked, so nobody types a password for a command
    // that is then rejected.
    if (want_password && !read_password(&password)) {
      fprintf(stderr, "sc: no password on standard input\n");
      CloseServiceHandle(mgr);
      return 2;
    }
    // Optional texts that were not given are passed as null and not as empty strings. The password
    // depends on want_password instead, so an empty line typed by the user is still passed on as
    // an empty password.
    SC_HANDLE svc = CreateServiceA(mgr, name.c_str(), display.empty() ? nullptr : display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                   nullptr, nullptr, account.empty() ? nullptr : account.c_str(),
                                   want_password ? password.c_str() : nullptr);
    // Saved at once, because later calls may change the last error before it is reported.
    DWORD e = GetLastError();
    // Wiped whether or not the creation worked. explicit_bzero is used because a plain memset on
    // memory that is not read again may be optimised away.
    explicit_bzero(password.data(), password.size());
    if (!svc) {
      rc = fail("CreateService", e);
    } else {
      printf("[SC] CreateService SUCCESS\n");
      CloseServiceHandle(svc);
    }
  } else {
    std::string name = argv[2];
    // Only the rights that the command needs are requested, so a caller with few rights can still
    // query. start also asks for the query right, because it reads the state back afterwards.
    DWORD access = SERVICE_QUERY_STATUS;
    if (cmd == "start") access = SERVICE_START | SERVICE_QUERY_STATUS;
    if (cmd == "stop") access = SERVICE_STOP | SERVICE_QUERY_STATUS;
    if (cmd == "delete") access = DELETE;
    SC_HANDLE svc = OpenServiceA(mgr, name.c_str(), access);
    if (!svc) {
      rc = fail("OpenService", GetLastError());
    } else {
      SERVICE_STATUS s{};
      if (is_query && ex) {
        SERVICE_STATUS_PROCESS p{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &needed)) {
          // The copy takes sizeof s bytes, which leaves out the process id; that is passed on from
          // p separately.
          memcpy(&s, &p, sizeof s);  // the first seven fields are a SERVICE_STATUS
          print_status(name, "", s, true, p.dwProcessId);
        } else {
          rc = fail("QueryServiceStatusEx", GetLastError());
        }
      } else if (is_query) {
        if (QueryServiceStatus(svc, &s))
          print_status(name, "", s, false, 0);
        else
          rc = fail("QueryServiceStatus", GetLastError());
      } else if (cmd == "start") {
        // Holds pointers into argv, which lives as long as the program. With sc start NAME a b the
        // service gets the two arguments a and b; without extra words a null array is passed with
        // the count 0.
        std::vector<LPCSTR> args;
        for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
        if (!StartServiceA(svc, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data()))
          rc = fail("StartService", GetLastError());
        else if (QueryServiceStatus(svc, &s))
          print_status(name, "", s, false, 0);
      } else if (cmd == "stop") {
        // The call itself fills in s, so no second query is needed. The tool does not wait for the
        // service to end, so the printed state may still be STOP_PENDING.
        if (!ControlService(svc, SERVICE_CONTROL_STOP, &s))
          rc = fail("ControlService", GetLastError());
        else
          print_status(name, "", s, false, 0);
      } else if (cmd == "delete") {
        if (!DeleteService(svc))
          rc = fail("DeleteService", GetLastError());
        else
          printf("[SC] DeleteService SUCCESS\n");
      }
      // Reached after success and failure alike, as the branches above record their result in rc
      // and do not return.
      CloseServiceHandle(svc);
    }
  }
  CloseServiceHandle(mgr);
  return rc;
}
