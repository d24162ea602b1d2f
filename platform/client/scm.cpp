// Service Control Manager calls: handles are the system process's, valid only
// in the process that opened them.
#include "ntlayer/scm.h"
#include "ntlayer/kernel.h"

#include "client/sysclient.h"
#include "kernel/apc.h"
#include "kernel/handles.h"
#include "sysproc/wire.h"

#include <cstring>
#include <vector>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using ntl::wire::Reader;
using ntl::wire::Writer;

// The handle is the system process's id itself, cast to a pointer type. No table is kept here, so
// a wrong handle is not noticed until the system process answers.
SC_HANDLE as_handle(uint64_t v) { return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(v)); }
uint64_t as_id(SC_HANDLE h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

// One request whose reply is a handle; null with the last error on failure.
SC_HANDLE handle_call(uint32_t op, Writer &w) {
  std::string req = w.take(), reply;
  // Announced before the request goes out. Both failure paths below take it back with handle_gone;
  // after success it stands until CloseServiceHandle.
  ntl::client::handle_opening();
  DWORD e = ntl::client::call(op, req, &reply);
  if (e != ERROR_SUCCESS) {
    ntl::client::handle_gone();
    ntl::set_last_error(e);
    return nullptr;
  }
  Reader r(reply);
  uint64_t h = r.u64();
  // A zero id would look like the null that reports failure, so it is treated as a broken reply.
  if (!r.done() || h == 0) {
    ntl::client::handle_gone();
    ntl::set_last_error(RPC_S_CALL_FAILED);
    return nullptr;
  }
  return as_handle(h);
}

// The status with the process, as kScQueryEx and kScNotify reply it.
bool read_status_process(const std::string &reply, SERVICE_STATUS_PROCESS *p) {
  Reader r(reply);
  SERVICE_STATUS s{};
  ntl::wire::get_service_status(r, s);
  // Shows at build time that the process fields begin exactly where SERVICE_STATUS ends, so the
  // copy below fills everything before them and nothing more.
  static_assert(offsetof(SERVICE_STATUS_PROCESS, dwProcessId) == sizeof(SERVICE_STATUS));
  memcpy(p, &s, sizeof s);  // the status is the structure's first part
  p->dwProcessId = r.u32();
  p->dwServiceFlags = r.u32();
  // *p has been written even when this is false; callers must then discard it.
  return r.done();
}

// The states a notification can wait for: bit (state - 1) of each.
constexpr DWORD kStateNotifyMask = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_START_PENDING |
                                   SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_RUNNING |
                                   SERVICE_NOTIFY_CONTINUE_PENDING | SERVICE_NOTIFY_PAUSE_PENDING |
                                   SERVICE_NOTIFY_PAUSED;

// A pending NotifyServiceStatusChangeA: a thread of its own waits in the
// system process until the service enters one of the states, then fills the
// caller's buffer and queues the callback to the caller's thread, unless the
// handle was closed meanwhile.
struct Watch {
  uint64_t service = 0;
  DWORD mask = 0;
  // Belongs to the caller. The watcher thread writes to it only while holding watch_lock with
  // cancelled still false.
  PSERVICE_NOTIFYA notify = nullptr;
  // The thread that registered; the callback runs there and not on the watcher.
  DWORD thread = 0;
  bool cancelled = false;  // under watch_lock
};

// Never deleted, like the list below: detached watcher threads may still use both while the
// process shuts down.
std::mutex &watch_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::vector<std::shared_ptr<Watch>> &watches() {
  static auto *w = new std::vector<std::shared_ptr<Watch>>;
  return *w;
}

// Takes watch_lock itself, so it must not be called with the lock held. Only the list's reference
// goes; a running watcher keeps the Watch alive through its own.
void forget_watch(Watch *watch) {
  std::lock_guard<std::mutex> g(watch_lock());
  std::erase_if(watches(), [&](const std::shared_ptr<Watch> &w) { return w.get() == watch; });
}

// Runs on the registering thread as a queued call. The callback pointer is read from the buffer at
// this point, so the buffer must still be intact.
void deliver(void *buffer) {
  auto *n = static_cast<PSERVICE_NOTIFYA>(buffer);
  n->pfnNotifyCallback(n);
}

// Used in two ways: the registration passes first as true with a wait of 0, and the watcher passes
// false with a bounded wait. The reply is cleared because the watcher uses one string for all its
// rounds.
DWORD notify_call(const Watch &watch, uint32_t wait_ms, bool first, std::string *reply) {
  Writer w;
  w.u64(watch.service).u32(watch.mask).u32(wait_ms).u32(first ? 1 : 0);
  std::string req = w.take();
  reply->clear();
  return ntl::client::call(ntl::wire::kScNotify, req, reply);
}

// Fills the caller's buffer and queues the callback; under watch_lock unless
// still on the registering call.
void complete_watch(const Watch &watch, DWORD e, const std::string &reply) {
  PSERVICE_NOTIFYA n = watch.notify;
  SERVICE_STATUS_PROCESS p{};
  // A malformed reply is reported through the buffer as an error; the callback is still queued, so
  // the caller is not left waiting.
  if (e == ERROR_SUCCESS && !read_status_process(reply, &p)) e = RPC_S_CALL_FAILED;
  n->dwNotificationStatus = e;
  if (e == ERROR_SUCCESS) {
    n->ServiceStatus = p;
    // Turns the state number into its mask bit: SERVICE_RUNNING is 4, and 1 shifted left by 3 is
    // 8, which is SERVICE_NOTIFY_RUNNING.
    n->dwNotificationTriggered = 1u << (p.dwCurrentState - 1);
  }
  n->pszServiceNames = nullptr;
  // Must come last: once queued, the callback may run on the other thread and read the buffer at
  // any moment.
  ntl::queue_apc(watch.thread, deliver, n);
}

// Body of the watcher thread. The pointer is taken by value, so the Watch outlives its removal
// from the list at the end.
void run_watch(std::shared_ptr<Watch> watch) {
  // Each wait is bounded, so that a closed handle or a gone system process
  // ends the watcher too.
  constexpr uint32_t kWaitMs = 10000;
  DWORD e;
  std::string reply;
  for (;;) {
    {
      // The lock covers the test alone, not the wait that follows; otherwise CloseServiceHandle
      // could block for up to ten seconds.
      std::lock_guard<std::mutex> g(watch_lock());
      if (watch->cancelled) break;
    }
    e = notify_call(*watch, kWaitMs, false, &reply);
    // A timeout means no watched state was seen in this round, so the wait starts again. Any other
    // result, success or error, ends the loop and is delivered.
    if (e != ERROR_TIMEOUT) break;
  }
  {
    // Test and delivery share one hold of the lock. CloseServiceHandle sets cancelled under the
    // same lock, so it cannot slip in between them. After a cancel e may never have been set, but
    // cancelled does not go back to false, so e is not read.
    std::lock_guard<std::mutex> g(watch_lock());
    if (!watch->cancelled) complete_watch(*watch, e, reply);
  }
  forget_watch(watch.get());
}

// Sends a request that answers with success or failure and, where the caller passes a status, with
// the service's status as well. *status can therefore be filled in although the result is FALSE.
BOOL plain_call(uint32_t op, Writer &w, LPSERVICE_STATUS status) {
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(op, req, &reply);
  // A refused control comes with the service's status too.
  if (status && (e == ERROR_SUCCESS || !reply.empty())) {
    Reader r(reply);
    ntl::wire::get_service_status(r, *status);
    // An unreadable status takes precedence over the error that came with it.
    if (!r.done()) return ntl::fail(RPC_S_CALL_FAILED);
  }
  return e == ERROR_SUCCESS ? TRUE : ntl::fail(e);
}

}  // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  Writer w;
  w.str(lpMachineName ? lpMachineName : "").str(lpDatabaseName ? lpDatabaseName : "").u32(dwDesiredAccess);
  return handle_call(ntl::wire::kScOpenManager, w);
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                                DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                LPCSTR lpServiceStartName, LPCSTR lpPassword) {
  // Load-order groups, tags and dependencies are not kept.
  if ((lpLoadOrderGroup && *lpLoadOrderGroup) || lpdwTagId || (lpDependencies && *lpDependencies)) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!lpServiceName || !lpBinaryPathName) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Writer w;
  // The writer has no field names, so the order of these values is the format of the request; one
  // added or moved here must be matched where the request is read.
  w.u64(as_id(hSCManager)).str(lpServiceName).str(lpDisplayName ? lpDisplayName : "").u32(dwDesiredAccess);
  w.u32(dwServiceType).u32(dwStartType).u32(dwErrorControl).str(lpBinaryPathName);
  // Whether a password was given at all: an empty one is still a password.
  w.str(lpServiceStartName ? lpServiceStartName : "").str(lpPassword ? lpPassword : "").u32(lpPassword ? 1 : 0);
  return handle_call(ntl::wire::kScCreate, w);  // the request buffer is wiped after sending
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!lpServiceName) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Writer w;
  w.u64(as_id(hSCManager)).str(lpServiceName).u32(dwDesiredAccess);
  return handle_call(ntl::wire::kScOpen, w);
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
  Writer w;
  w.u64(as_id(hService));
  return plain_call(ntl::wire::kScDelete, w, nullptr);
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR *lpServiceArgVectors) {
  if (dwNumServiceArgs && !lpServiceArgVectors) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  // The count goes ahead of the strings, so the reader knows how many follow.
  w.u64(as_id(hService)).u32(dwNumServiceArgs);
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    // A null argument ends the call before anything has been sent, so the service is not started
    // with part of its arguments.
    if (!lpServiceArgVectors[i]) return ntl::fail(ERROR_INVALID_PARAMETER);
    w.str(lpServiceArgVectors[i]);
  }
  return plain_call(ntl::wire::kScStart, w, nullptr);
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  w.u64(as_id(hService)).u32(dwControl);
  // With the status passed along, a control that the service refuses still tells the caller which
  // state it is in.
  return plain_call(ntl::wire::kScControl, w, lpServiceStatus);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  w.u64(as_id(hService));
  return plain_call(ntl::wire::kScQuery, w, lpServiceStatus);
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded) {
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return ntl::fail(ERROR_INVALID_LEVEL);
  if (!pcbBytesNeeded) return ntl::fail(ERROR_INVALID_PARAMETER);
  // Tested before any request, so asking for the size costs no round trip; it also means the
  // handle is not checked on this path.
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    return ntl::fail(ERROR_INSUFFICIENT_BUFFER);
  }
  Writer w;
  w.u64(as_id(hService));
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kScQueryEx, req, &reply);
  if (e != ERROR_SUCCESS) return ntl::fail(e);
  SERVICE_STATUS_PROCESS p{};
  if (!read_status_process(reply, &p)) return ntl::fail(RPC_S_CALL_FAILED);
  // Copied bytewise because the caller's byte buffer need not be aligned for the structure.
  memcpy(lpBuffer, &p, sizeof p);
  *pcbBytesNeeded = sizeof p;
  return TRUE;
}

// Fetches the complete list on every call, filters it here, and packs as many records as fit. The
// resume value is an index into the filtered list, so a caller who continues must pass the same
// type and state filters again.
BOOL WINAPI EnumServicesStatusA(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                                LPENUM_SERVICE_STATUSA lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                                LPDWORD lpServicesReturned, LPDWORD lpResumeHandle) {
  if (!pcbBytesNeeded || !lpServicesReturned) return ntl::fail(ERROR_INVALID_PARAMETER);
  // At least one of the active and inactive bits must be set, and no other bit.
  if (!(dwServiceState & SERVICE_STATE_ALL) || (dwServiceState & ~static_cast<DWORD>(SERVICE_STATE_ALL)))
    return ntl::fail(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = 0;
  *lpServicesReturned = 0;
  Writer w;
  w.u64(as_id(hSCManager));
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kScList, req, &reply);
  if (e != ERROR_SUCCESS) return ntl::fail(e);
  struct Item {
    std::string name, display;
    SERVICE_STATUS status;
  };
  std::vector<Item> items;
  Reader r(reply);
  uint32_t count = r.u32();
  // Testing r.ok() ends the loop as soon as the reply runs out, whatever the count claims.
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    Item item;
    item.name = r.str();
    item.display = r.str();
    // The five fields not used here still have to be read in order, or the status after them would
    // be taken from the wrong place.
    r.str();  // image path
    r.str();  // account
    r.u32();  // start type
    r.u32();  // process id
    r.u32();  // marked for deletion
    ntl::wire::get_service_status(r, item.status);
    // Anything but stopped counts as active, so paused and pending services are listed under
    // SERVICE_ACTIVE.
    bool active = item.status.dwCurrentState != SERVICE_STOPPED;
    if ((item.status.dwServiceType & dwServiceType) && (dwServiceState & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE)))
      items.push_back(std::move(item));
  }
  if (!r.done()) return ntl::fail(RPC_S_CALL_FAILED);
  // Records from the front of the buffer, their strings from its end, from
  // the resume point on; what does not fit is left for the next call.
  DWORD first = lpResumeHandle ? *lpResumeHandle : 0;
  DWORD used = 0, returned = 0, needed = 0;
  auto *bytes = reinterpret_cast<char *>(lpServices);
  DWORD tail = cbBufSize;
  for (DWORD i = first; i < items.size(); ++i) {
    // Both texts plus one zero for each.
    DWORD strings = static_cast<DWORD>(items[i].name.size() + items[i].display.size() + 2);
    DWORD size = static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSA)) + strings;
    // Records grow up to used and strings grow down to tail, so the new record and its strings
    // must fit between the two. Once one service has not fitted, needed is no longer 0 and later,
    // smaller ones are not placed either; without that, first + returned would not be the right
    // place to resume. A null buffer sends every service to the count.
    if (needed == 0 && lpServices && used + sizeof(ENUM_SERVICE_STATUSA) + strings <= tail) {
      ENUM_SERVICE_STATUSA &rec = lpServices[returned];
      // With a buffer of 1000, name abc and display name Alpha take 3 + 5 + 2 = 10 bytes: tail
      // drops to 990, the name starts there and the display name at 994.
      tail -= strings;
      char *text = bytes + tail;
      memcpy(text, items[i].name.c_str(), items[i].name.size() + 1);
      memcpy(text + items[i].name.size() + 1, items[i].display.c_str(), items[i].display.size() + 1);
      rec.lpServiceName = text;
      rec.lpDisplayName = text + items[i].name.size() + 1;
      rec.ServiceStatus = items[i].status;
      used += static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSA));
      ++returned;
    } else {
      // Adds up the room for the first service that did not fit and all those after it, not for
      // the whole list.
      needed += size;
    }
  }
  *lpServicesReturned = returned;
  *pcbBytesNeeded = needed;
  if (needed) {
    if (lpResumeHandle) *lpResumeHandle = first + returned;
    return ntl::fail(ERROR_MORE_DATA);
  }
  // Set back to 0 once everything has been delivered, so the next call starts from the beginning.
  if (lpResumeHandle) *lpResumeHandle = 0;
  return TRUE;
}

BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded) {
  if (!pcbBytesNeeded) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  w.u64(as_id(hService));
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kScQueryConfig, req, &reply);
  if (e != ERROR_SUCCESS) return ntl::fail(e);
  Reader r(reply);
  QUERY_SERVICE_CONFIGA config{};
  config.dwServiceType = r.u32();
  config.dwStartType = r.u32();
  config.dwErrorControl = r.u32();
  std::string path = r.str(), account = r.str(), display = r.str();
  if (!r.done()) return ntl::fail(RPC_S_CALL_FAILED);
  // The strings follow the structure: path, group, dependencies (an empty
  // list: two zeros), account, display name.
  DWORD size = static_cast<DWORD>(sizeof config + path.size() + 1 + 1 + 2 + account.size() + 1 + display.size() + 1);
  *pcbBytesNeeded = size;
  // The size has already been stored, so a call without a buffer, or with a short one, learns how
  // much to allocate.
  if (!lpServiceConfig || cbBufSize < size) return ntl::fail(ERROR_INSUFFICIENT_BUFFER);
  char *text = reinterpret_cast<char *>(lpServiceConfig) + sizeof config;
  // Appends a string and its closing zeros, moves the write position on, and returns where the
  // string starts. The zeros passed below must agree with the size computed above: path 10,
  // account 5 and display name 4 characters make 11 + 1 + 2 + 6 + 5 = 25 bytes after the
  // structure.
  auto put = [&](const std::string &s, size_t zeros) {
    char *at = text;
    memcpy(text, s.data(), s.size());
    memset(text + s.size(), 0, zeros);
    text += s.size() + zeros;
    return at;
  };
  config.lpBinaryPathName = put(path, 1);
  config.lpLoadOrderGroup = put("", 1);
  config.lpDependencies = put("", 2);
  config.lpServiceStartName = put(account, 1);
  config.lpDisplayName = put(display, 1);
  *lpServiceConfig = config;
  return TRUE;
}

BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  // The SID type is the one setting this call can change; other levels are refused without a
  // request.
  if (dwInfoLevel != SERVICE_CONFIG_SERVICE_SID_INFO) return ntl::fail(ERROR_INVALID_LEVEL);
  if (!lpInfo) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  w.u64(as_id(hService)).u32(static_cast<LPSERVICE_SID_INFO>(lpInfo)->dwServiceSidType);
  return plain_call(ntl::wire::kScSidType, w, nullptr);
}

BOOL WINAPI SetServiceLogonSourceA(SC_HANDLE hService, LPCSTR lpAddress, DWORD dwFailuresBeforeDelay,
                                   DWORD dwMaxFailureDelay) {
  if (!lpAddress || !*lpAddress) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  ntl::wire::put_logon_source(w, {as_id(hService), lpAddress, dwFailuresBeforeDelay, dwMaxFailureDelay});
  return plain_call(ntl::wire::kScLogonSource, w, nullptr);
}

BOOL WINAPI QueryServiceLogonSession(SC_HANDLE hService, ULONGLONG *pLogonSession) {
  if (!pLogonSession) return ntl::fail(ERROR_INVALID_PARAMETER);
  Writer w;
  ntl::wire::put_logon_session_query(w, {as_id(hService)});
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kScLogonSession, req, &reply);
  if (e != ERROR_SUCCESS) return ntl::fail(e);
  Reader r(reply);
  ntl::wire::LogonSessionId id = ntl::wire::get_logon_session_id(r);
  // Session 0 stands for no session, which is also why EndLogonSession refuses it, so a zero in
  // the reply is a failure.
  if (!r.done() || id.session == 0) return ntl::fail(RPC_S_CALL_FAILED);
  *pLogonSession = id.session;
  return TRUE;
}

BOOL WINAPI EndLogonSession(ULONGLONG LogonSession) {
  if (LogonSession == 0) return ntl::fail(ERROR_NO_SUCH_LOGON_SESSION);
  Writer w;
  ntl::wire::put_logon_session_id(w, {LogonSession});
  return plain_call(ntl::wire::kScEndLogonSession, w, nullptr);
}

// Registers one notification: ERROR_SUCCESS means the callback has been queued or a watcher now
// waits for the state, and any other result means no callback will come. The caller's buffer has
// to stay valid until the callback has run or the handle is closed.
DWORD WINAPI NotifyServiceStatusChangeA(SC_HANDLE hService, DWORD dwNotifyMask, PSERVICE_NOTIFYA pNotifyBuffer) {
  if (!pNotifyBuffer || pNotifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE ||
      !pNotifyBuffer->pfnNotifyCallback || dwNotifyMask == 0)
    return ERROR_INVALID_PARAMETER;
  // Only the states of a service are watched, not its creation or deletion.
  if (dwNotifyMask & ~kStateNotifyMask) return ERROR_NOT_SUPPORTED;
  // Done on the registering thread, ahead of any call queued to it.
  ntl::apc_prepare();
  auto watch = std::make_shared<Watch>();
  watch->service = as_id(hService);
  watch->mask = dwNotifyMask;
  watch->notify = pNotifyBuffer;
  watch->thread = GetCurrentThreadId();
  // The registration itself: a bad handle or a service marked for deletion
  // fails here; a service already in a state of the mask is notified at once.
  std::string reply;
  DWORD e = notify_call(*watch, 0, true, &reply);
  if (e == ERROR_SUCCESS) {
    // No lock is needed: this Watch is not in the list yet and no other thread knows of it.
    complete_watch(*watch, e, reply);
    return ERROR_SUCCESS;
  }
  // With a wait of 0, a timeout is the normal answer for a service not yet in a watched state.
  // Every other error goes straight back, with the buffer untouched.
  if (e != ERROR_TIMEOUT) return e;
  {
    std::lock_guard<std::mutex> g(watch_lock());
    // Listed before its thread starts, so a close from now on finds the watch and can cancel it.
    watches().push_back(watch);
  }
  try {
    // Detached, since nothing joins it: the thread ends by itself after delivery or cancellation,
    // holding its own reference to the Watch.
    std::thread(run_watch, watch).detach();
  } catch (const std::system_error &) {
    // No watcher exists to take the entry out, so it is removed here.
    forget_watch(watch.get());
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  // A notification still pending on the handle is cancelled: its buffer may
  // go as soon as the handle is closed.
  {
    // Cancelling comes before the close request: a watcher whose wait ends because the handle has
    // gone then finds the flag set and queues no callback. The entries are only marked here; each
    // watcher removes its own, which after a close may take until its current wait ends.
    std::lock_guard<std::mutex> g(watch_lock());
    for (auto &w : watches())
      if (w->service == as_id(hSCObject)) w->cancelled = true;
  }
  Writer w;
  w.u64(as_id(hSCObject));
  if (!plain_call(ntl::wire::kScClose, w, nullptr)) return FALSE;
  // Reached only when the close succeeded, to balance the handle_opening made in handle_call.
  ntl::client::handle_gone();
  return TRUE;
}

}  // extern "C"
