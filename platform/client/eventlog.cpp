// Event log calls: a source handle is this process's record of the source
// name; the system process stores each event with the caller's account as the
// socket shows it.
#include "ntlayer/eventlog.h"

#include "client/sysclient.h"
#include "kernel/handles.h"
#include "sysproc/wire.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Sources {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::string> names;
  uintptr_t next = 0x20000;
};

Sources &sources() {
  static Sources *s = new Sources;
  return *s;
}

bool source_of(HANDLE h, std::string *name) {
  Sources &s = sources();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.names.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.names.end()) return false;
  *name = it->second;
  return true;
}

}  // namespace

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!lpSourceName) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (lpUNCServerName && *lpUNCServerName) {
    // Only the local machine has an event log here.
    ntl::set_last_error(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  // Any source name is accepted; the event log must be there to take events.
  // Every program registers its source as it starts: a connect tells that,
  // where a request would cost the start a round trip.
  if (!ntl::client::running()) {
    ntl::set_last_error(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  Sources &s = sources();
  std::lock_guard<std::mutex> g(s.lock);
  uintptr_t v = s.next;
  s.next += 4;
  s.names[v] = lpSourceName;
  return reinterpret_cast<HANDLE>(v);
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  Sources &s = sources();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.names.erase(reinterpret_cast<uintptr_t>(hEventLog))) return ntl::fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData) {
  // The account stored is the caller's, from its connection; a SID given here is not trusted.
  (void)lpUserSid;
  std::string source;
  if (!source_of(hEventLog, &source)) return ntl::fail(ERROR_INVALID_HANDLE);
  if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) return ntl::fail(ERROR_INVALID_PARAMETER);
  ntl::wire::Writer w;
  w.str(source).u32(wType).u32(wCategory).u32(dwEventID).u32(wNumStrings);
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (!lpStrings[i]) return ntl::fail(ERROR_INVALID_PARAMETER);
    w.str(lpStrings[i]);
  }
  w.str(std::string_view(static_cast<const char *>(lpRawData ? lpRawData : ""), dwDataSize));
  if (w.data().size() > ntl::wire::kMaxPayload) return ntl::fail(ERROR_INVALID_PARAMETER);
  std::string req = w.take();
  DWORD e = ntl::client::call(ntl::wire::kEvReport, req, nullptr);
  if (e != ERROR_SUCCESS) return ntl::fail(e);
  return TRUE;
}

}  // extern "C"
