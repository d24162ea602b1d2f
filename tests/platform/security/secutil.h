// Small helpers of the security tests, written against the Win32 calls.
#pragma once

#include "win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<uint8_t>;

// The SID of an account name through LookupAccountNameA; empty when unknown.
Bytes SidOf(const std::string &name);
// A SID from its authority and sub-authorities.
Bytes MakeSid(uint8_t authority, const std::vector<DWORD> &subs);
// "S-1-5-..." for messages and comparisons.
std::string Text(const void *sid);
std::string ComputerName();

struct Entry {
  BYTE type;  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
  Bytes sid;
  DWORD mask;
};
// An access list of exactly these entries (with `spare` free bytes).
Bytes MakeAcl(const std::vector<Entry> &entries, size_t spare = 0);
// The entries of an access list, in order.
std::vector<Entry> Entries(const ACL *acl);

// This process's own descriptor (owner, group, DACL) in self-relative form.
Bytes ReadProcessSecurity();
// Replaces this process's DACL; null sets a present null DACL.
bool WriteProcessDacl(const std::vector<Entry> *entries);

}  // namespace sectest
