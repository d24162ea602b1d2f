// Registry calls: key handles live in this process, keys and values in the
// system process. Results are returned, as the registry does; the thread's
// last error is left alone.
#include "ntlayer/registry.h"

#include "client/sysclient.h"
#include "sysproc/wire.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using ntl::wire::Reader;
using ntl::wire::Writer;

constexpr DWORD kMaxValueData = 1000000;  // keeps every request inside one frame

struct OpenKey {
  uint64_t id;       // the key's id in the system process
  std::string root;  // of this system root: an id means nothing to another one
};

// Handles are plain numbers from a counter, not addresses: 0x10000, 0x10004, 0x10008 and so on.
// The counter only moves forward, so a closed handle's value is not given to the next key opened.
// Both the map and the counter are used under the lock.
struct KeyTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, OpenKey> keys;
  uintptr_t next = 0x10000;
};

// Created on first use and never deleted, so a call made late, while static objects are being
// destroyed, still finds a live table.
KeyTable &table() {
  static KeyTable *t = new KeyTable;
  return *t;
}

// The system process's id of a key handle; false for an unknown handle.
bool key_id(HKEY h, uint64_t *id) {
  // The two predefined keys have fixed ids and no table entry, so they need neither the lock nor a
  // prior open.
  if (h == HKEY_LOCAL_MACHINE) {
    *id = ntl::wire::kHiveLocalMachine;
    return true;
  }
  if (h == HKEY_CURRENT_USER) {
    *id = ntl::wire::kHiveCurrentUser;
    return true;
  }
  KeyTable &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(h));
  // The root is compared at each use, so a handle opened under another root counts as unknown for
  // as long as the current root differs; its entry stays in the table.
  if (it == t.keys.end() || it->second.root != ntl::wire::system_root()) return false;
  *id = it->second.id;
  return true;
}

// Files the id under a fresh handle together with the system root of this moment, which key_id
// later checks. The handle_opening call is matched by handle_gone in RegCloseKey.
HKEY new_handle(uint64_t id) {
  KeyTable &t = table();
  std::lock_guard<std::mutex> g(t.lock);
  uintptr_t v = t.next;
  t.next += 4;
  t.keys[v] = OpenKey{id, ntl::wire::system_root()};
  ntl::client::handle_opening();
  return reinterpret_cast<HKEY>(v);
}

// The common path of the create and open calls: turn the parent handle into an id, send id, subkey
// and create flag, and wrap the id that comes back in a new local handle. A null subkey is sent as
// an empty one. On any error neither *out nor *disposition is written.
LONG open_key(HKEY hKey, LPCSTR sub, bool create, PHKEY out, LPDWORD disposition) {
  if (!out) return ERROR_INVALID_PARAMETER;
  uint64_t base;
  if (!key_id(hKey, &base)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(base).str(sub ? sub : "").u32(create ? 1 : 0);
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kRegOpen, req, &reply);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  Reader r(reply);
  uint64_t id = r.u64();
  bool created = r.u32() != 0;
  // Checked before a handle is made, so a malformed reply adds nothing to the table.
  if (!r.done()) return RPC_S_CALL_FAILED;
  *out = new_handle(id);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch characters (room for the zero
// included); ERROR_MORE_DATA when it does not fit.
LONG give_name(const std::string &name, LPSTR buf, DWORD cch, DWORD *copied) {
  if (!buf) return ERROR_INVALID_PARAMETER;
  // The name Run needs cch of at least 4; with 3 the buffer is left untouched.
  if (name.size() + 1 > cch) return ERROR_MORE_DATA;
  memcpy(buf, name.c_str(), name.size() + 1);
  // The count given back leaves out the zero, although cch includes it.
  if (copied) *copied = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Gives type and data by the rules of RegQueryValueExA: no buffer gives the
// size; a short buffer gives ERROR_MORE_DATA and the size needed.
LONG give_data(uint32_t type, const std::string &data, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  // Set before the size test, so a caller whose buffer is too short still learns the type.
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  // For 10 bytes of data and a buffer of 4, *lpcbData becomes 10 and nothing is copied, so the
  // caller can retry with the right size.
  if (lpData && *lpcbData < need) {
    *lpcbData = need;
    return ERROR_MORE_DATA;
  }
  if (lpData && need) memcpy(lpData, data.data(), need);
  *lpcbData = need;
  return ERROR_SUCCESS;
}

// Sends a request made of a key and a name whose only answer is an error code; both delete calls
// go through it.
LONG simple(uint32_t op, HKEY hKey, LPCSTR name) {
  uint64_t id;
  if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(id).str(name ? name : "");
  std::string req = w.take();
  return static_cast<LONG>(ntl::client::call(op, req, nullptr));
}

}  // namespace

extern "C" {

LONG WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return open_key(hKey, lpSubKey, true, phkResult, nullptr);
}

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                            REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                            LPDWORD lpdwDisposition) {
  (void)lpClass;
  (void)samDesired;
  (void)lpSecurityAttributes;
  // Unlike RegCreateKeyA, which lets open_key turn a null subkey into an empty one, this call
  // refuses null. Class, access rights and security attributes are accepted and ignored.
  if (Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE || !lpSubKey) return ERROR_INVALID_PARAMETER;
  return open_key(hKey, lpSubKey, true, phkResult, lpdwDisposition);
}

LONG WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // No table entry is made here, so for a handle from the table, closing the result closes hKey
  // too.
  if (!lpSubKey || !*lpSubKey) {
    // The same handle that was passed in.
    uint64_t id;
    if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return open_key(hKey, lpSubKey, false, phkResult, nullptr);
}

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  (void)samDesired;
  // An empty or null subkey is not short-cut as in RegOpenKeyA: it goes to the system process, and
  // success gives a separate handle that needs its own close.
  return open_key(hKey, lpSubKey, false, phkResult, nullptr);
}

LONG WINAPI RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  KeyTable &t = table();
  {
    std::lock_guard<std::mutex> g(t.lock);
    // The entry is erased by its value alone, without comparing roots, so a handle opened under
    // another system root can still be closed.
    if (!t.keys.erase(reinterpret_cast<uintptr_t>(hKey))) return ERROR_INVALID_HANDLE;
  }
  ntl::client::handle_gone();
  return ERROR_SUCCESS;
}

LONG WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
  uint64_t id;
  if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(id).u32(dwIndex);
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kRegEnumKey, req, &reply);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  Reader r(reply);
  std::string name = r.str();
  if (!r.done()) return RPC_S_CALL_FAILED;
  // This call has no way to return a length, so the copied count is not asked for.
  return give_name(name, lpName, cchName, nullptr);
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved) return ERROR_INVALID_PARAMETER;
  uint64_t id;
  if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(id).u32(dwIndex);
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kRegEnumValue, req, &reply);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  Reader r(reply);
  std::string name = r.str();
  uint32_t type = r.u32();
  std::string data = r.str();
  if (!r.done()) return RPC_S_CALL_FAILED;
  DWORD copied = 0;
  // The name goes out before the data. If it does not fit, the length, type and data are left as
  // they were; if only the data does not fit, the name and its length have already been delivered
  // along with ERROR_MORE_DATA.
  LONG ne = give_name(name, lpValueName, *lpcchValueName, &copied);
  if (ne != ERROR_SUCCESS) return ne;
  *lpcchValueName = copied;
  return give_data(type, data, lpType, lpData, lpcbData);
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  uint64_t id;
  if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(id).str(lpValueName ? lpValueName : "");
  std::string req = w.take(), reply;
  DWORD e = ntl::client::call(ntl::wire::kRegQueryValue, req, &reply);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  Reader r(reply);
  // The reply starts with a string that is not needed here; it must still be read to reach the
  // type and data behind it.
  r.str();
  uint32_t type = r.u32();
  std::string data = r.str();
  if (!r.done()) return RPC_S_CALL_FAILED;
  return give_data(type, data, lpType, lpData, lpcbData);
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                           DWORD cbData) {
  (void)Reserved;
  // Null data with a count of 0 is allowed and stores an empty value.
  if (!lpData && cbData) return ERROR_NOACCESS;
  if (cbData > kMaxValueData) return ERROR_INVALID_PARAMETER;
  uint64_t id;
  if (!key_id(hKey, &id)) return ERROR_INVALID_HANDLE;
  Writer w;
  w.u64(id).str(lpValueName ? lpValueName : "").u32(dwType);
  // The explicit length carries data with zero bytes inside whole; a string_view built from the
  // pointer alone would stop at the first one.
  w.str(std::string_view(reinterpret_cast<const char *>(lpData ? lpData : reinterpret_cast<const BYTE *>("")), cbData));
  std::string req = w.take();
  return static_cast<LONG>(ntl::client::call(ntl::wire::kRegSetValue, req, nullptr));
}

LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return simple(ntl::wire::kRegDeleteValue, hKey, lpValueName); }

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  // Without this test, simple would send a null subkey as an empty name.
  if (!lpSubKey || !*lpSubKey) return ERROR_INVALID_PARAMETER;
  return simple(ntl::wire::kRegDeleteKey, hKey, lpSubKey);
}

}  // extern "C"
