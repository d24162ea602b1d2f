// Access lists (ACL) and their entries in NT's binary layout.
#include "kernel/handles.h"
#include "security/sec.h"

#include <cstring>

namespace ntl::sec {

namespace {

// An ACL is one block: this header, then AceCount entries back to back, then free space up to
// AclSize. Entries have no index, so finding one means walking the sizes of those before it.
constexpr size_t kAclHeader = sizeof(ACL);  // 8
constexpr size_t kAceHeader = sizeof(ACE_HEADER);  // 4
constexpr size_t kMaskedAceHead = 8;  // header and mask, the SID follows

uint8_t *base(const ACL *acl) { return reinterpret_cast<uint8_t *>(const_cast<ACL *>(acl)); }

// An entry of the four known types carries a mask and a SID that fits in it.
bool ace_ok(const uint8_t *ace, size_t room) {
  if (room < kAceHeader) return false;
  ACE_HEADER h;
  std::memcpy(&h, ace, sizeof h);
  // The minimum size also guarantees progress: an entry of size 0 would keep the loop in AddAce
  // from ever advancing. Multiples of 4 keep the following entry aligned.
  if (h.AceSize < kAceHeader || h.AceSize > room || h.AceSize % 4 != 0) return false;
  if (h.AceType <= SYSTEM_ALARM_ACE_TYPE) {
    if (h.AceSize < kMaskedAceHead) return false;
    return sid_ok(ace + kMaskedAceHead, h.AceSize - kMaskedAceHead);
  }
  // Entries of other types pass on their size alone, so a list holding them can still be walked,
  // copied and edited.
  return true;
}

// Offset of entry `index` (or of the end when index == count); 0 when the
// list is damaged.
size_t ace_offset(const ACL *acl, size_t index) {
  size_t at = kAclHeader;
  for (size_t i = 0; i < index; ++i) {
    // The subtraction cannot wrap: acl_ok() requires AclSize to cover the header, and each
    // accepted entry ends within the list.
    if (!ace_ok(base(acl) + at, acl->AclSize - at)) return 0;
    ACE_HEADER h;
    std::memcpy(&h, base(acl) + at, sizeof h);
    at += h.AceSize;
  }
  return at;
}

bool revision_ok(DWORD rev) { return rev >= MIN_ACL_REVISION && rev <= MAX_ACL_REVISION; }

// Inserts `len` bytes of entries at entry `index` (the end for an index past
// the last entry); the caller has checked the entries.
DWORD insert_aces(ACL *acl, DWORD revision, DWORD index, const uint8_t *aces, size_t len, size_t count,
                  DWORD full_error) {
  if (!acl_ok(acl)) return ERROR_INVALID_ACL;
  if (!revision_ok(revision)) return ERROR_INVALID_PARAMETER;
  size_t end = ace_offset(acl, acl->AceCount);
  // With two 20-byte entries the end is 48, so adding 20 bytes needs an AclSize of at least 68.
  // The caller picks the error, since AddAce and the single-entry functions report a full list
  // differently.
  if (end + len > acl->AclSize) return full_error;
  if (acl->AceCount + count > 0xFFFF) return full_error;
  size_t at = index >= acl->AceCount ? end : ace_offset(acl, index);
  // The tail moves up before the new bytes go in; the ranges may overlap, hence memmove. At index
  // 1 of the list above, bytes 28 to 47 move to 48.
  std::memmove(base(acl) + at + len, base(acl) + at, end - at);
  std::memcpy(base(acl) + at, aces, len);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  // The list's revision is only ever raised, never lowered, by an insertion.
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return ERROR_SUCCESS;
}

// Builds the entry in a temporary buffer and appends it. Entries are not sorted, so a deny entry
// added after an allow entry stays behind it.
BOOL add_masked_ace(PACL acl, DWORD revision, BYTE type, BYTE flags, DWORD mask, PSID sid) {
  if (!acl_ok(acl)) return fail(ERROR_INVALID_ACL);
  if (!sid_ok(sid)) return fail(ERROR_INVALID_SID);
  // Tested here as well as in insert_aces() because these functions report a bad revision with a
  // different error code.
  if (!revision_ok(revision)) return fail(ERROR_REVISION_MISMATCH);
  size_t sid_len = sid_size(sid);
  // Everyone's SID is 12 bytes long, which makes an entry of 20.
  size_t size = kMaskedAceHead + sid_len;
  Bytes ace(size, 0);
  ACE_HEADER h{type, flags, static_cast<WORD>(size)};
  std::memcpy(ace.data(), &h, sizeof h);
  std::memcpy(ace.data() + 4, &mask, 4);
  std::memcpy(ace.data() + kMaskedAceHead, sid, sid_len);
  // MAXDWORD is above any possible AceCount, so the entry lands at the end.
  DWORD err = insert_aces(acl, revision, MAXDWORD, ace.data(), size, 1, ERROR_ALLOTTED_SPACE_EXCEEDED);
  return err == ERROR_SUCCESS ? TRUE : fail(err);
}

}  // namespace

// The header is checked first because the walk depends on AclSize. Free space after the last entry
// is not examined.
bool acl_ok(const ACL *acl) {
  if (!acl) return false;
  if (!revision_ok(acl->AclRevision) || acl->AclSize < kAclHeader || acl->AclSize % 4 != 0) return false;
  return ace_offset(acl, acl->AceCount) != 0;
}

}  // namespace ntl::sec

using namespace ntl;
using namespace ntl::sec;

extern "C" {

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (!pAcl) return fail(ERROR_INVALID_PARAMETER);
  if (nAclLength < sizeof(ACL)) return fail(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field, so a longer buffer is refused instead of being cut short.
  if (!revision_ok(dwAclRevision) || nAclLength > 0xFFFF) return fail(ERROR_INVALID_PARAMETER);
  std::memset(pAcl, 0, sizeof(ACL));
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  // The size is rounded down to a multiple of 4, as acl_ok() demands: a buffer of 103 bytes gives
  // a list of 100. Only the header is cleared.
  pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
  return TRUE;
}

BOOL WINAPI IsValidAcl(PACL pAcl) { return acl_ok(pAcl) ? TRUE : FALSE; }

BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                              ACL_INFORMATION_CLASS dwAclInformationClass) {
  if (!acl_ok(pAcl)) return fail(ERROR_INVALID_ACL);
  if (!pAclInformation) return fail(ERROR_INVALID_PARAMETER);
  switch (dwAclInformationClass) {
    case AclRevisionInformation: {
      if (nAclInformationLength < sizeof(ACL_REVISION_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
      ACL_REVISION_INFORMATION info{pAcl->AclRevision};
      std::memcpy(pAclInformation, &info, sizeof info);
      return TRUE;
    }
    case AclSizeInformation: {
      if (nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
      // The used bytes include the header. A 100-byte list with one 20-byte entry has 28 used and
      // 72 free.
      DWORD used = static_cast<DWORD>(ace_offset(pAcl, pAcl->AceCount));
      ACL_SIZE_INFORMATION info{pAcl->AceCount, used, pAcl->AclSize - used};
      std::memcpy(pAclInformation, &info, sizeof info);
      return TRUE;
    }
  }
  return fail(ERROR_INVALID_PARAMETER);
}

// The caller gets a pointer into the list itself, not a copy. A later insertion or deletion may
// shift another entry to that place.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce) {
  if (!acl_ok(pAcl)) return fail(ERROR_INVALID_ACL);
  if (!pAce || dwAceIndex >= pAcl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  *pAce = base(pAcl) + ace_offset(pAcl, dwAceIndex);
  return TRUE;
}

BOOL WINAPI AddAce(PACL pAcl, DWORD dwAceRevision, DWORD dwStartingAceIndex, LPVOID pAceList,
                   DWORD nAceListLength) {
  if (!acl_ok(pAcl)) return fail(ERROR_INVALID_ACL);
  if (!pAceList && nAceListLength) return fail(ERROR_INVALID_PARAMETER);
  // Every entry of the list must be whole and well formed.
  auto *list = static_cast<const uint8_t *>(pAceList);
  size_t at = 0, count = 0;
  // The whole list is checked before the ACL is touched, so a bad entry at its end leaves the ACL
  // unchanged. One to three stray bytes at the end also fail, being too short for a header.
  while (at < nAceListLength) {
    if (!ace_ok(list + at, nAceListLength - at)) return fail(ERROR_INVALID_PARAMETER);
    ACE_HEADER h;
    std::memcpy(&h, list + at, sizeof h);
    at += h.AceSize;
    ++count;
  }
  DWORD err = insert_aces(pAcl, dwAceRevision, dwStartingAceIndex, list, nAceListLength, count,
                          ERROR_INSUFFICIENT_BUFFER);
  return err == ERROR_SUCCESS ? TRUE : fail(err);
}

BOOL WINAPI DeleteAce(PACL pAcl, DWORD dwAceIndex) {
  if (!acl_ok(pAcl)) return fail(ERROR_INVALID_ACL);
  if (dwAceIndex >= pAcl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  size_t at = ace_offset(pAcl, dwAceIndex);
  size_t next = ace_offset(pAcl, dwAceIndex + 1);
  size_t end = ace_offset(pAcl, pAcl->AceCount);
  // Closes the gap. With entries of 20 and 24 bytes, deleting the first moves bytes 28 to 51 down
  // to 8.
  std::memmove(base(pAcl) + at, base(pAcl) + next, end - next);
  // The freed bytes are zeroed so that no remains of an entry stay in the free space; in that
  // example they are bytes 32 to 51.
  std::memset(base(pAcl) + end - (next - at), 0, next - at);
  pAcl->AceCount--;
  return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return add_masked_ace(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return add_masked_ace(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAuditAccessAce(PACL pAcl, DWORD dwAceRevision, DWORD dwAccessMask, PSID pSid, BOOL bAuditSuccess,
                              BOOL bAuditFailure) {
  // The flags choose which outcomes are audited; with both arguments false the entry is still
  // added, with no flag set.
  BYTE flags = static_cast<BYTE>((bAuditSuccess ? SUCCESSFUL_ACCESS_ACE_FLAG : 0) |
                                 (bAuditFailure ? FAILED_ACCESS_ACE_FLAG : 0));
  return add_masked_ace(pAcl, dwAceRevision, SYSTEM_AUDIT_ACE_TYPE, flags, dwAccessMask, pSid);
}

}  // extern "C"
