// What the manager holds about a service, read through the layer's own calls
// (kept apart: the Windows declarations do not mix with the POSIX headers).
#pragma once

#include <cstdint>
#include <string>

namespace svctest {

// The service's current state; false (with the error) when it cannot be queried.
bool QueryServiceState(const std::string &name, uint32_t *state, uint32_t *error);
// A value of the service's entry under SYSTEM\CurrentControlSet\Services.
bool ServiceValueText(const std::string &name, const std::string &value, std::string *text);
bool ServiceValueNumber(const std::string &name, const std::string &value, uint32_t *number);

}  // namespace svctest
