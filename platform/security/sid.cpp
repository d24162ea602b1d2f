// SIDs in NT's binary form and the calls that make, check and read them.
#include "kernel/handles.h"
#include "security/sec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ntl::sec {

namespace {
constexpr size_t kSidHeader = 8;  // revision, count, six authority bytes
}

// The authority goes into the last of six big-endian bytes, so values up to 255 fit. The count is
// not checked here: callers keep it within SID_MAX_SUB_AUTHORITIES. make_sid(5, {18}) gives 01 01
// 00 00 00 00 00 05 12 00 00 00, which is S-1-5-18.
Bytes make_sid(uint8_t authority, const std::vector<uint32_t> &subs) {
  Bytes b(kSidHeader + 4 * subs.size(), 0);
  b[0] = SID_REVISION;
  b[1] = static_cast<uint8_t>(subs.size());
  b[7] = authority;
  for (size_t i = 0; i < subs.size(); ++i) std::memcpy(&b[kSidHeader + 4 * i], &subs[i], 4);
  return b;
}

bool sid_ok(const void *p, size_t room) {
  // The header must fit in room before the count byte may be read.
  if (!p || room < kSidHeader) return false;
  auto *b = static_cast<const uint8_t *>(p);
  if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return false;
  // With the maximum of 15 sub-authorities this is 8 + 60 = 68 bytes.
  return kSidHeader + 4u * b[1] <= room;
}

// Trusts the count byte, so p must point to a SID already checked; five sub-authorities give 28.
size_t sid_size(const void *p) { return kSidHeader + 4u * static_cast<const uint8_t *>(p)[1]; }

// A malformed SID equals nothing, not even itself. EqualSid checks both beforehand so that it can
// report an error instead.
bool sid_equal(const void *a, const void *b) {
  if (!sid_ok(a) || !sid_ok(b)) return false;
  size_t n = sid_size(a);
  return n == sid_size(b) && std::memcmp(a, b, n) == 0;
}

Bytes sid_copy(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  return Bytes(b, b + sid_size(p));
}

std::string sid_text(const void *p) {
  auto *b = static_cast<const uint8_t *>(p);
  uint64_t authority = 0;
  // The authority is big-endian, unlike the sub-authorities below, which are copied in host order.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
  std::string s = "S-" + std::to_string(b[0]) + "-" + std::to_string(authority);
  for (unsigned i = 0; i < b[1]; ++i) {
    uint32_t v;
    // A SID may sit at any address, so the value is copied out instead of read through a uint32_t
    // pointer.
    std::memcpy(&v, b + kSidHeader + 4 * i, 4);
    s += "-" + std::to_string(v);
  }
  return s;
}

Bytes world_sid() { return make_sid(1, {SECURITY_WORLD_RID}); }
Bytes system_sid() { return make_sid(5, {SECURITY_LOCAL_SYSTEM_RID}); }
Bytes admins_sid() { return make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}); }

}  // namespace ntl::sec

using namespace ntl;
using namespace ntl::sec;

extern "C" {

BOOL WINAPI IsValidSid(PSID pSid) { return sid_ok(pSid) ? TRUE : FALSE; }

DWORD WINAPI GetSidLengthRequired(UCHAR nSubAuthorityCount) { return 8u + 4u * nSubAuthorityCount; }

DWORD WINAPI GetLengthSid(PSID pSid) {
  // As on NT, the length is read without a validity check.
  if (!pSid) return 0;
  return static_cast<DWORD>(sid_size(pSid));
}

// Writes the eight header bytes only. The caller provides room for GetSidLengthRequired bytes and
// fills the sub-authorities afterwards, for example through GetSidSubAuthority.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount) {
  if (!Sid || !pIdentifierAuthority) return fail(ERROR_INVALID_PARAMETER);
  if (nSubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return fail(ERROR_INVALID_PARAMETER);
  auto *b = static_cast<uint8_t *>(Sid);
  b[0] = SID_REVISION;
  b[1] = nSubAuthorityCount;
  std::memcpy(b + 2, pIdentifierAuthority->Value, 6);
  return TRUE;
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                     DWORD s7, PSID *pSid) {
  // The limit is 8, not SID_MAX_SUB_AUTHORITIES, because the call has just eight value parameters.
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8) return fail(ERROR_INVALID_PARAMETER);
  auto *b = static_cast<uint8_t *>(std::calloc(1, GetSidLengthRequired(nSubAuthorityCount)));
  if (!b) return fail(ERROR_NOT_ENOUGH_MEMORY);
  // The result needs no test: the arguments that InitializeSid refuses were ruled out above.
  InitializeSid(b, pIdentifierAuthority, nSubAuthorityCount);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Values past the count are ignored; copying them would run over the block.
  std::memcpy(b + 8, subs, 4u * nSubAuthorityCount);
  *pSid = b;
  return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid. Null is accepted, and the null result stands
// for success.
PVOID WINAPI FreeSid(PSID pSid) {
  std::free(pSid);
  return nullptr;
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  if (!sid_ok(pSourceSid)) return fail(ERROR_INVALID_SID);
  size_t n = sid_size(pSourceSid);
  if (nDestinationSidLength < n || !pDestinationSid) return fail(ERROR_INSUFFICIENT_BUFFER);
  // memmove allows the two SIDs to overlap.
  std::memmove(pDestinationSid, pSourceSid, n);
  return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  if (!sid_ok(pSid1) || !sid_ok(pSid2)) return fail(ERROR_INVALID_SID);
  // Clears the error so that a caller can tell FALSE for different SIDs from FALSE for an invalid
  // one.
  set_last_error(ERROR_SUCCESS);
  return sid_equal(pSid1, pSid2) ? TRUE : FALSE;
}

PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid) {
  if (!pSid) {
    set_last_error(ERROR_INVALID_SID);
    return nullptr;
  }
  set_last_error(ERROR_SUCCESS);
  // Points into the caller's SID, past revision and count, so writes through it change the SID and
  // it lives no longer than the SID does.
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<uint8_t *>(pSid) + 2);
}

PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid) {
  if (!pSid) {
    set_last_error(ERROR_INVALID_SID);
    return nullptr;
  }
  set_last_error(ERROR_SUCCESS);
  return static_cast<PUCHAR>(pSid) + 1;
}

PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  // NT does not check the index; the layer refuses one beyond the SID.
  if (!pSid || nSubAuthority >= static_cast<uint8_t *>(pSid)[1]) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  set_last_error(ERROR_SUCCESS);
  // The index test above uses the count byte, so that must be set, as InitializeSid does, before
  // sub-authorities are filled in through this pointer.
  return reinterpret_cast<PDWORD>(static_cast<uint8_t *>(pSid) + 8 + 4 * nSubAuthority);
}

}  // extern "C"
