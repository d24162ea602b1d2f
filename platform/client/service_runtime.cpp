// The service run time in a service's own process: the dispatcher that
// connects to the manager over the private channel the manager started the
// process with, the control handler and the status reports.
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "ntlayer/service.h"
#include "sysproc/services/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace svc = ntl::svc;

// One service per process; its state lives as long as the process, since the
// service main may still run when the dispatcher has returned.
struct Runtime {
  int chan = -1;
  int stopped = -1;  // eventfd: SERVICE_STOPPED was reported
  std::mutex send_lock;
  std::mutex status_lock;
  SERVICE_STATUS last{};
  std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
  std::vector<std::string> args;
  std::vector<char *> argv;
};

std::atomic<Runtime *> g_runtime{nullptr};
std::atomic<bool> g_dispatcher_called{false};

// The one status handle of the process; not a kernel handle, as on NT.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x5E5E0010));

constexpr int kConnectTimeoutMs = 30000;

void put_status(svc::Message *m, const SERVICE_STATUS &s) {
  m->put_u32(s.dwServiceType);
  m->put_u32(s.dwCurrentState);
  m->put_u32(s.dwControlsAccepted);
  m->put_u32(s.dwWin32ExitCode);
  m->put_u32(s.dwServiceSpecificExitCode);
  m->put_u32(s.dwCheckPoint);
  m->put_u32(s.dwWaitHint);
}

bool send(Runtime *rt, const svc::Message &m) {
  std::lock_guard lock(rt->send_lock);
  return svc::send_message(rt->chan, m);
}

// The channel the manager gave this process, or -1: a descriptor named by
// the variable that is a sequenced-packet socket whose peer is root.
int channel_from_environment() {
  const char *text = getenv(svc::kChannelVariable);
  if (!text || !*text) return -1;
  char *end = nullptr;
  long fd = strtol(text, &end, 10);
  if (*end != 0 || fd < 0 || fd > 65535) return -1;
  struct stat st{};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
  ucred cred{};
  len = sizeof cred;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) return -1;
  return static_cast<int>(fd);
}

// Receives one message within the time-out; false on time-out, end or error.
bool receive(int fd, int timeout_ms, svc::Message *m) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return svc::recv_message(fd, m) == svc::RecvResult::Ok;
}

bool parse_start(const svc::Message &m, Runtime *rt) {
  if (m.type != svc::Msg::Start) return false;
  svc::Reader r(m.payload);
  uint32_t count = 0;
  if (!r.u32(&count) || count == 0 || count > svc::kMaxArgs) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!r.string(&a)) return false;
    rt->args.push_back(std::move(a));
  }
  if (!r.at_end()) return false;
  for (auto &a : rt->args) rt->argv.push_back(a.data());
  rt->argv.push_back(nullptr);
  return true;
}

// Serves controls on the calling thread until the service reports
// SERVICE_STOPPED.
void serve_controls(Runtime *rt) {
  for (;;) {
    pollfd p[2] = {{rt->chan, POLLIN, 0}, {rt->stopped, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return;
    if (!p[0].revents) continue;
    svc::Message m;
    svc::RecvResult r = svc::recv_message(rt->chan, &m);
    if (r == svc::RecvResult::Malformed) continue;
    if (r != svc::RecvResult::Ok) {
      // The manager is gone: nothing can control or stop this service any
      // more, so it ends with it.
      _exit(1);
    }
    if (m.type != svc::Msg::Control) continue;
    svc::Reader in(m.payload);
    uint32_t seq = 0, control = 0;
    if (!in.u32(&seq) || !in.u32(&control) || !in.at_end()) continue;
    DWORD result = ERROR_SUCCESS;
    if (LPHANDLER_FUNCTION h = rt->handler.load()) {
      h(control);
    } else {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    svc::Message done{svc::Msg::ControlDone, {}};
    done.put_u32(seq);
    done.put_u32(result);
    SERVICE_STATUS last;
    {
      std::lock_guard lock(rt->status_lock);
      last = rt->last;
    }
    put_status(&done, last);
    send(rt, done);
  }
}

}  // namespace

extern "C" {

BOOL WINAPI StartServiceCtrlDispatcherA(CONST SERVICE_TABLE_ENTRYA *table) {
  NT_INJECT("StartServiceCtrlDispatcherA");
  if (!table || !table[0].lpServiceProc) return ntl::fail(ERROR_INVALID_PARAMETER);
  if (g_dispatcher_called.exchange(true)) return ntl::fail(ERROR_SERVICE_ALREADY_RUNNING);
  int fd = channel_from_environment();
  if (fd < 0) {
    g_dispatcher_called = false;
    return ntl::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // The service's own children neither see nor inherit the channel.
  unsetenv(svc::kChannelVariable);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A service has no standard handles on Windows; the manager's placeholders
  // on /dev/null stay this process's own and are not handed to its children.
  for (int i = 0; i < 3; ++i)
    if (HANDLE h = ntl::std_handle(i)) ntl::handle_set_inheritable(h, false);

  auto *rt = new Runtime;
  rt->chan = fd;
  rt->stopped = eventfd(0, EFD_CLOEXEC);
  if (rt->stopped < 0) return ntl::fail_errno();

  svc::Message hello{svc::Msg::Connect, {}};
  hello.put_u32(svc::kVersion);
  svc::Message start;
  if (!send(rt, hello) || !receive(fd, kConnectTimeoutMs, &start) || !parse_start(start, rt))
    return ntl::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  g_runtime = rt;

  LPSERVICE_MAIN_FUNCTIONA service_main = table[0].lpServiceProc;
  DWORD started = ERROR_SUCCESS;
  try {
    std::thread([rt, service_main] {
      service_main(static_cast<DWORD>(rt->args.size()), rt->argv.data());
    }).detach();
  } catch (const std::system_error &) {
    started = ERROR_SERVICE_NO_THREAD;
  }
  svc::Message reply{svc::Msg::Started, {}};
  reply.put_u32(started);
  send(rt, reply);
  if (started != ERROR_SUCCESS) return ntl::fail(started);

  serve_controls(rt);
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
  NT_INJECT_RET("RegisterServiceCtrlHandlerA", nullptr);
  Runtime *rt = g_runtime.load();
  if (!rt) {
    ntl::set_last_error(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!handler) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  rt->handler = handler;
  return kStatusHandle;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  NT_INJECT("SetServiceStatus");
  Runtime *rt = g_runtime.load();
  if (!rt || handle != kStatusHandle) return ntl::fail(ERROR_INVALID_HANDLE);
  if (!status) return ntl::fail(ERROR_INVALID_PARAMETER);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return ntl::fail(ERROR_INVALID_DATA);
  svc::Message m{svc::Msg::Status, {}};
  put_status(&m, *status);
  {
    std::lock_guard lock(rt->status_lock);
    rt->last = *status;
  }
  if (!send(rt, m)) return ntl::fail(RPC_S_SERVER_UNAVAILABLE);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    uint64_t one = 1;
    ssize_t ignored = write(rt->stopped, &one, sizeof one);
    (void)ignored;
  }
  return TRUE;
}

}  // extern "C"
