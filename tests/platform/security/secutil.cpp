/*
 * Converts between the raw security structures of Win32 and plain vectors, so that tests can
 * build, change and compare them by value. A typical path reads the process descriptor, turns its
 * DACL into entries, and later writes an edited list back through MakeAcl. The process DACL is
 * shared by the whole program, so a caller that changes it has to restore it.
 */
#include "secutil.h"

#include <cstring>

namespace sectest {

Bytes SidOf(const std::string &name) {
  Bytes sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, name.c_str(), sid.data(), &size, domain, &domainSize, &use)) return {};
  // The buffer starts at the largest SID size and is cut to the real length, so that vectors
  // compare equal byte for byte.
  sid.resize(size);
  return sid;
}

Bytes MakeSid(uint8_t authority, const std::vector<DWORD> &subs) {
  Bytes sid(GetSidLengthRequired(static_cast<UCHAR>(subs.size())));
  SID_IDENTIFIER_AUTHORITY auth = {{0, 0, 0, 0, 0, authority}};
  InitializeSid(sid.data(), &auth, static_cast<BYTE>(subs.size()));
  // Sub-authorities follow the 8-byte header, 4 bytes each: the second one starts at offset 12.
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(sid.data() + 8 + 4 * i, &subs[i], 4);
  return sid;
}

std::string Text(const void *sid) {
  auto *b = static_cast<const uint8_t *>(sid);
  uint64_t authority = 0;
  // The authority is stored big-endian in bytes 2 to 7, unlike the sub-authorities: 0,0,0,0,0,5
  // gives 5.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | b[i];
  std::string s = "S-1-" + std::to_string(authority);
  for (int i = 0; i < b[1]; ++i) {
    DWORD v;
    std::memcpy(&v, b + 8 + 4 * i, 4);
    s += "-" + std::to_string(v);
  }
  return s;
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

Bytes MakeAcl(const std::vector<Entry> &entries, size_t spare) {
  size_t size = sizeof(ACL) + spare;
  // An entry takes 8 bytes for header and mask, then its SID. With a 12-byte SID that is 20, so a
  // list of one needs 28.
  for (const Entry &e : entries) size += 8 + e.sid.size();
  Bytes acl(size);
  auto *list = reinterpret_cast<ACL *>(acl.data());
  InitializeAcl(list, static_cast<DWORD>(size), ACL_REVISION);
  for (const Entry &e : entries) {
    Bytes sid = e.sid;
    if (e.type == ACCESS_ALLOWED_ACE_TYPE)
      AddAccessAllowedAce(list, ACL_REVISION, e.mask, sid.data());
    else
      AddAccessDeniedAce(list, ACL_REVISION, e.mask, sid.data());
  }
  return acl;
}

std::vector<Entry> Entries(const ACL *acl) {
  std::vector<Entry> out;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    LPVOID p;
    if (!GetAce(const_cast<ACL *>(acl), i, &p)) break;
    auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(p);
    auto *sid = reinterpret_cast<uint8_t *>(&ace->SidStart);
    out.push_back(Entry{ace->Header.AceType, Bytes(sid, sid + GetLengthSid(sid)), ace->Mask});
  }
  return out;
}

Bytes ReadProcessSecurity() {
  DWORD needed = 0;
  // The first call only asks for the size. The 7 combines the owner, group and DACL bits, 1 | 2 |
  // 4.
  GetKernelObjectSecurity(GetCurrentProcess(), 7, nullptr, 0, &needed);
  Bytes sd(needed);
  if (!GetKernelObjectSecurity(GetCurrentProcess(), 7, sd.data(), needed, &needed)) return {};
  return sd;
}

bool WriteProcessDacl(const std::vector<Entry> *entries) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  // The descriptor stores only a pointer to the list, so this buffer must live until
  // SetKernelObjectSecurity returns.
  Bytes acl;
  if (entries) acl = MakeAcl(*entries);
  // A null `entries` gives a null DACL, which grants everything; an empty vector gives a list
  // without entries, which grants nothing.
  SetSecurityDescriptorDacl(&sd, TRUE, entries ? reinterpret_cast<ACL *>(acl.data()) : nullptr, FALSE);
  return SetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, &sd) != FALSE;
}

}  // namespace sectest
