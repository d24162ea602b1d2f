// The constants of each server, one row per daemon. A program is built with
// DAEMON_ROW naming its row (tarvik_daemon in daemon/CMakeLists.txt).
#include "DaemonFrame.h"

// The preprocessor compiles in the one gDaemon row whose number equals DAEMON_ROW; none is 0,
// since an undefined DAEMON_ROW counts as 0 in #if and must end at the #error.
#define DAEMON_VTERMD 1
#define DAEMON_TTYLINKD 2
#define DAEMON_JOBRUND 3

namespace {

const CompanionSource kStarterAndTranslator[] = {
    {"Tarvik Command Starter", "sesslaunch.exe", "sesslaunch"},
    {"Tarvik Command Translator", "conbridge.exe", "conbridge"},
};

const CompanionSource kStarter[] = {
    {"Tarvik Command Starter", "sesslaunch.exe", "sesslaunch"},
};

}  // namespace

#if DAEMON_ROW == DAEMON_VTERMD
// The extern declaration in DaemonFrame.h gives this const external linkage, without which
// DaemonFrame.cpp could not link to it.
const DaemonConstants gDaemon = {"Tarvik Vtermd Server", "vtermd.exe", "vtermd", "telnet",
                                 HandleTelnetConnection, kStarterAndTranslator, 2, 4096};
#elif DAEMON_ROW == DAEMON_TTYLINKD
const DaemonConstants gDaemon = {"Tarvik Ttylinkd Server", "ttylinkd.exe", "ttylinkd", "login",
                                 HandleRloginConnection, kStarterAndTranslator, 2, 4096};
#elif DAEMON_ROW == DAEMON_JOBRUND
// The count must match the array: install and remove loop up to it, so 2 here would read past
// kStarter's single entry.
const DaemonConstants gDaemon = {"Tarvik Jobrund Server", "jobrund.exe", "jobrund", "exec",
                                 HandleRexecConnection, kStarter, 1, 1024};
#else
#error "DAEMON_ROW names no row of the daemon table"
#endif
