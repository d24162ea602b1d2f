/*
 * Reads a service's live state from the service control manager and its stored configuration from
 * the registry. Both value readers go through one helper that fetches the raw bytes and their
 * type; each then accepts just its own types and converts the bytes. Handles and keys are closed
 * before returning, and a failure comes back as false.
 */
#include "scm_probe.h"

#include "win32.h"

namespace svctest {

bool QueryServiceState(const std::string &name, uint32_t *state, uint32_t *error) {
  *error = 0;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    *error = GetLastError();
    return false;
  }
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
  bool ok = false;
  if (service) {
    SERVICE_STATUS status{};
    ok = QueryServiceStatus(service, &status) != FALSE;
    if (ok) *state = status.dwCurrentState;
    else *error = GetLastError();
    // The error was read before this call, which may replace the thread's last error.
    CloseServiceHandle(service);
  } else {
    *error = GetLastError();
  }
  CloseServiceHandle(manager);
  return ok;
}

namespace {

bool ReadValue(const std::string &name, const std::string &value, DWORD *type, std::string *data) {
  HKEY key;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
  // A value longer than this makes the query fail, so it is reported as unreadable and not cut
  // short.
  char buf[4096];
  DWORD size = sizeof buf;
  LONG rc = RegQueryValueExA(key, value.c_str(), nullptr, type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  data->assign(buf, size);
  return true;
}

}  // namespace

bool ServiceValueText(const std::string &name, const std::string &value, std::string *text) {
  DWORD type = 0;
  if (!ReadValue(name, value, &type, text) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  return true;
}

bool ServiceValueNumber(const std::string &name, const std::string &value, uint32_t *number) {
  DWORD type = 0;
  std::string data;
  // The bytes are put together lowest first: 10 00 00 00 gives 16.
  if (!ReadValue(name, value, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
  *number = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) |
            static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 8 |
            static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 16 |
            static_cast<uint32_t>(static_cast<unsigned char>(data[3])) << 24;
  return true;
}

}  // namespace svctest
