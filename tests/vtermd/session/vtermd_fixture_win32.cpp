// The fixture's calls of the platform layer (kept apart from the POSIX
// socket calls, whose headers clash with the layer's).
#include <cstring>
#include <stdexcept>

#include "vtermd_fixture.h"
#include "win32.h"

namespace vtermdtest {

namespace {

// The daemon's product key, created when missing.
HKEY CreateProductKey(const char *displayName) {
  // The caller owns the returned handle and must close it. An existing key is opened with its
  // values intact, so settings can be written one at a time.
  HKEY key;
  std::string productKey = std::string("Software\\Tarvik Software, Inc.\\") + displayName + "\\1.0";
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, productKey.c_str(), &key) != ERROR_SUCCESS)
    throw std::runtime_error("cannot create the product key");
  return key;
}

}  // namespace

DaemonRoot::DaemonRoot(const DaemonKind &kind, const std::string &binDir)
    : kind_(kind), binDir_(binDir), port_(testsupport::FreePort()) {
  // With port 5001 this gives the service name followed by " 5001/tcp". The text stays in
  // services_ because AddServer extends it and writes the whole of it again.
  services_ = std::string(kind_.tcpService) + " " + std::to_string(port_) + "/tcp\n";
  root_.WriteServices(services_);
  system_ = std::make_unique<testsupport::SystemProcess>();
  SetBanner(kBannerValue);
  ApplyTestSettings(kind_);
}

// The tests log in side by side from one address and fail on purpose, as
// an attacker would: the limits before login stay out of their way here
// and are tested where a test sets them.
void DaemonRoot::ApplyTestSettings(const DaemonKind &kind) const {
  SetSetting(kind, "MaxPendingLogins", 1024);
  SetSetting(kind, "MaxPendingPerSource", 1024);
  SetSetting(kind, "FailuresBeforeDelay", 1000000);
}

// Earlier entries survive because the new line is appended to services_ first. The login limits go
// under the product key of the kind passed in, which need not be kind_.
int DaemonRoot::AddServer(const DaemonKind &kind) {
  int port = testsupport::FreePort();
  services_ += std::string(kind.tcpService) + " " + std::to_string(port) + "/tcp\n";
  root_.WriteServices(services_);
  ApplyTestSettings(kind);
  return port;
}

void DaemonRoot::SetBanner(const std::string &value) const { SetStringSetting("Banner", value); }

void DaemonRoot::SetStringSetting(const std::string &name, const std::string &value) const {
  HKEY key = CreateProductKey(kind_.displayName);
  // The size of a REG_SZ value counts its terminating NUL: "abc" is stored as 4 bytes, an empty
  // string as 1.
  LONG result = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                               static_cast<DWORD>(value.size() + 1));
  // The key is closed before the result is checked, so the throw below cannot leak the handle.
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set " + name);
}

void DaemonRoot::SetSetting(const std::string &name, unsigned long value) const { SetSetting(kind_, name, value); }

void DaemonRoot::SetSetting(const DaemonKind &kind, const std::string &name, unsigned long value) const {
  HKEY key = CreateProductKey(kind.displayName);
  // A REG_DWORD is exactly 32 bits, so the value is copied into a DWORD whose address and size can
  // be passed on, whatever the width of unsigned long.
  DWORD data = value;
  LONG result = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&data), sizeof data);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set " + name);
}

void DaemonRoot::SetStrings(const std::string &name, const std::vector<std::string> &values) const {
  // REG_MULTI_SZ layout: each string ends in a NUL and one more NUL ends the list, so {"ab", "c"}
  // takes 3 + 2 + 1 = 6 bytes.
  std::string block;
  for (const std::string &v : values) block += v + std::string(1, '\0');
  block += std::string(1, '\0');
  HKEY key = CreateProductKey(kind_.displayName);
  LONG result = RegSetValueExA(key, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(block.data()),
                               static_cast<DWORD>(block.size()));
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set " + name);
}

std::vector<std::string> DaemonRoot::StarterServices() const {
  std::vector<std::string> names;
  HKEY key;
  // A services key that cannot be opened gives the same empty list as one without a matching
  // service.
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", &key) != ERROR_SUCCESS)
    return names;
  char name[512];
  // The index runs from 0 until the enumeration reports anything but success, normally the end of
  // the subkeys.
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i)
    if (strncmp(name, "ZZZ Tarvik Command Starter", 26) == 0) names.push_back(name);
  RegCloseKey(key);
  return names;
}

unsigned long DaemonRoot::ServiceState(const std::string &name) const {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
  // 0 stays the answer when the manager, the service or the query fails. It cannot be mistaken for
  // a real state, since those start at SERVICE_STOPPED, which is 1.
  unsigned long state = 0;
  SERVICE_STATUS status;
  if (service && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
}

std::string ComputerName() {
  char name[64];
  // Goes in as the buffer's capacity; the call overwrites it with the length of the name.
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return name;
}

}  // namespace vtermdtest
