// Security descriptors (absolute and self-relative), the process object's own
// descriptor and NT's access check against it.
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "ntlayer/kernel.h"
#include "security/sec.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace ntl::sec {

namespace {

// Offsets in a self-relative descriptor count from its first byte, so the first part that
// self_relative appends lands at offset 20.
constexpr size_t kRelativeHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);  // 20

// Borrowed pointers into the caller's descriptor, with nothing copied or validated. A null pointer
// means the part is missing, so a View must not outlive the memory it was taken from.
struct View {
  WORD control = 0;
  const uint8_t *owner = nullptr, *group = nullptr, *sacl = nullptr, *dacl = nullptr;
};

// The parts of an absolute or self-relative descriptor; false (with the
// error set) when it is none.
bool view_of(const void *sd, View &v) {
  if (!sd) return fail(ERROR_INVALID_PARAMETER);
  auto *b = static_cast<const uint8_t *>(sd);
  // Both layouts keep the revision in byte 0 and the control word at offset 2, so these can be
  // read before knowing which layout follows.
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  std::memcpy(&v.control, b + 2, 2);
  if (v.control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE r;
    std::memcpy(&r, b, sizeof r);
    // Offset 0 would be the header itself, so it stands for a missing part and becomes null rather
    // than a pointer to the descriptor's start.
    auto at = [&](DWORD off) { return off ? b + off : nullptr; };
    v.owner = at(r.Owner);
    v.group = at(r.Group);
    v.sacl = at(r.Sacl);
    v.dacl = at(r.Dacl);
  } else {
    SECURITY_DESCRIPTOR a;
    std::memcpy(&a, b, sizeof a);
    v.owner = static_cast<const uint8_t *>(a.Owner);
    v.group = static_cast<const uint8_t *>(a.Group);
    v.sacl = reinterpret_cast<const uint8_t *>(a.Sacl);
    v.dacl = reinterpret_cast<const uint8_t *>(a.Dacl);
  }
  // The present bit decides, not the pointer: a leftover pointer or offset without its bit is
  // ignored. Owner and group have no such bit, so null alone marks them missing.
  if (!(v.control & SE_SACL_PRESENT)) v.sacl = nullptr;
  if (!(v.control & SE_DACL_PRESENT)) v.dacl = nullptr;
  return true;
}

// The absolute descriptor a Set... call may change; null with the error set.
SECURITY_DESCRIPTOR *absolute(PSECURITY_DESCRIPTOR sd) {
  if (!sd) {
    fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto *a = static_cast<SECURITY_DESCRIPTOR *>(sd);
  if (a->Revision != SECURITY_DESCRIPTOR_REVISION) {
    fail(ERROR_UNKNOWN_REVISION);
    return nullptr;
  }
  // The setters store pointers, and a self-relative header has room for 32-bit offsets alone, so
  // that form is refused.
  if (a->Control & SE_SELF_RELATIVE) {
    fail(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return a;
}

void set_bit(SECURITY_DESCRIPTOR *a, WORD bit, bool on) {
  a->Control = static_cast<WORD>(on ? (a->Control | bit) : (a->Control & ~bit));
}

// Copies AclSize bytes, which covers the header, the entries and any free space behind them. The
// size comes from the list itself, so acl_ok must have accepted the list first, as read_descriptor
// arranges.
Bytes acl_bytes(const uint8_t *acl) {
  ACL h;
  std::memcpy(&h, acl, sizeof h);
  return Bytes(acl, acl + h.AclSize);
}

// Rounds up to a multiple of four: 20 stays 20, 21 becomes 24.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Generic rights of a process object.
DWORD map_generic(DWORD mask) {
  // GENERIC_READ alone turns into 0x20410: READ_CONTROL 0x20000, query information 0x400 and VM
  // read 0x10. The generic bits are stripped at the end, so results compare bit by bit with other
  // mapped masks.
  if (mask & GENERIC_READ) mask |= STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION;
  if (mask & GENERIC_WRITE)
    mask |= STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
            PROCESS_VM_WRITE | PROCESS_DUP_HANDLE | PROCESS_TERMINATE | PROCESS_SET_QUOTA |
            PROCESS_SET_INFORMATION | PROCESS_SUSPEND_RESUME;
  if (mask & GENERIC_EXECUTE) mask |= STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE;
  if (mask & GENERIC_ALL) mask |= PROCESS_ALL_ACCESS;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The one descriptor of this process, shared by all threads. It stays empty until
// init_process_descriptor fills it, and lock guards each access.
struct ProcessSecurity {
  std::mutex lock;
  std::optional<Descriptor> descriptor;
};
ProcessSecurity &process_security() {
  static ProcessSecurity *p = new ProcessSecurity;  // used by the broker until the very end
  return *p;
}

// Builds the descriptor used until another is set: the caller's first SID as owner, the second as
// group, and full access for the system SID and the owner. The identity must therefore carry at
// least two SIDs.
Descriptor default_descriptor() {
  Identity id = own_identity();
  Descriptor d;
  d.owner = id.sids[0];
  d.group = id.sids[1];
  d.dacl_present = true;
  Bytes system = system_sid();
  // Each entry takes 8 bytes of header and mask plus its SID. With SIDs of 12 and 16 bytes that is
  // 8 + 16 + 12 + 16 = 52.
  size_t size = sizeof(ACL) + 2 * 8 + system.size() + d.owner->size();
  Bytes acl(size, 0);
  auto *list = reinterpret_cast<ACL *>(acl.data());
  InitializeAcl(list, static_cast<DWORD>(size), ACL_REVISION);
  AddAccessAllowedAce(list, ACL_REVISION, PROCESS_ALL_ACCESS, system.data());
  AddAccessAllowedAce(list, ACL_REVISION, PROCESS_ALL_ACCESS, d.owner->data());
  // list points into acl's buffer, so the move comes after the last entry is added.
  d.dacl = std::move(acl);
  return d;
}

}  // namespace

// Turns either layout into an owning Descriptor, so the result no longer depends on the caller's
// memory. On failure the error is set and out is left untouched.
bool read_descriptor(const void *sd, Descriptor &out) {
  View v;
  if (!view_of(sd, v)) return false;
  // SIDs and lists are checked before any copy, because the copies take their lengths from the
  // data itself.
  if ((v.owner && !sid_ok(v.owner)) || (v.group && !sid_ok(v.group))) return fail(ERROR_INVALID_SECURITY_DESCR);
  if ((v.dacl && !acl_ok(reinterpret_cast<const ACL *>(v.dacl))) ||
      (v.sacl && !acl_ok(reinterpret_cast<const ACL *>(v.sacl))))
    return fail(ERROR_INVALID_ACL);
  Descriptor d;
  if (v.owner) d.owner = sid_copy(v.owner);
  if (v.group) d.group = sid_copy(v.group);
  d.owner_defaulted = v.control & SE_OWNER_DEFAULTED;
  d.group_defaulted = v.control & SE_GROUP_DEFAULTED;
  // Presence and content are kept apart: a DACL that is present but null gives dacl_present true
  // with an empty dacl, which access_check treats as granting everything.
  d.dacl_present = v.control & SE_DACL_PRESENT;
  d.dacl_defaulted = v.control & SE_DACL_DEFAULTED;
  if (v.dacl) d.dacl = acl_bytes(v.dacl);
  d.sacl_present = v.control & SE_SACL_PRESENT;
  d.sacl_defaulted = v.control & SE_SACL_DEFAULTED;
  if (v.sacl) d.sacl = acl_bytes(v.sacl);
  out = std::move(d);
  return true;
}

// Packs the requested parts behind a 20-byte header. Parts not asked for, or not there, keep
// offset 0 and leave their control bits clear, so info 0 yields a bare header.
Bytes self_relative(const Descriptor &d, SECURITY_INFORMATION info) {
  SECURITY_DESCRIPTOR_RELATIVE r{};
  r.Revision = SECURITY_DESCRIPTOR_REVISION;
  r.Control = SE_SELF_RELATIVE;
  Bytes out(kRelativeHeader, 0);
  // Returns the offset where the part starts, then pads to four bytes so the next one is aligned.
  // A 52-byte DACL appended first sits at 20, and an owner after it at 72.
  auto append = [&](const Bytes &part) {
    DWORD off = static_cast<DWORD>(out.size());
    out.insert(out.end(), part.begin(), part.end());
    out.resize(align4(out.size()), 0);
    return off;
  };
  // The order NT uses: SACL, DACL, owner, group.
  if ((info & SACL_SECURITY_INFORMATION) && d.sacl_present) {
    r.Control |= SE_SACL_PRESENT | (d.sacl_defaulted ? SE_SACL_DEFAULTED : 0);
    // A present but null list keeps its present bit with offset 0, so view_of reads it back as the
    // same state.
    if (d.sacl) r.Sacl = append(*d.sacl);
  }
  if ((info & DACL_SECURITY_INFORMATION) && d.dacl_present) {
    r.Control |= SE_DACL_PRESENT | (d.dacl_defaulted ? SE_DACL_DEFAULTED : 0);
    if (d.dacl) r.Dacl = append(*d.dacl);
  }
  if ((info & OWNER_SECURITY_INFORMATION) && d.owner) {
    r.Owner = append(*d.owner);
    if (d.owner_defaulted) r.Control |= SE_OWNER_DEFAULTED;
  }
  if ((info & GROUP_SECURITY_INFORMATION) && d.group) {
    r.Group = append(*d.group);
    if (d.group_defaulted) r.Control |= SE_GROUP_DEFAULTED;
  }
  // The header goes in last, since its offsets are known only after the appends, and these may
  // also have moved the buffer.
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

// Calls fn for each entry in list order until fn returns false. Steps come from AceSize and the
// count from the header, with no bounds check here, so the list must already be well formed.
void each_ace(const Bytes &list, const std::function<bool(const ACE_HEADER &, const uint8_t *)> &fn) {
  const auto *acl = reinterpret_cast<const ACL *>(list.data());
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    const uint8_t *ace = list.data() + at;
    ACE_HEADER h;
    // Copied out because an entry in a byte buffer need not be suitably aligned for direct access.
    std::memcpy(&h, ace, sizeof h);
    at += h.AceSize;
    if (!fn(h, ace)) return;
  }
}

// Walks the DACL in order; for each right, the first matching entry that mentions it decides.
// Returns a Win32 error code and does not set the last error itself.
DWORD access_check(const Descriptor &d, const Identity &who, DWORD desired, DWORD &granted) {
  granted = 0;
  bool maximum = desired & MAXIMUM_ALLOWED;
  // MAXIMUM_ALLOWED is a request mode rather than a right, so it is remembered in maximum and
  // removed before the bits are compared.
  desired = map_generic(desired & ~MAXIMUM_ALLOWED);
  // This right is settled by uid, never by the DACL, so it leaves desired here. A root request for
  // it alone goes on with desired at 0 and still succeeds through granted.
  if (desired & ACCESS_SYSTEM_SECURITY) {
    if (who.uid != 0) return ERROR_ACCESS_DENIED;  // needs the security privilege
    desired &= ~ACCESS_SYSTEM_SECURITY;
    granted |= ACCESS_SYSTEM_SECURITY;
  }
  if (!desired && !maximum && !granted) return ERROR_ACCESS_DENIED;
  // No DACL (absent or null) grants everything.
  if (!d.dacl_present || !d.dacl) {
    granted |= maximum ? (PROCESS_ALL_ACCESS | desired) : desired;
    return ERROR_SUCCESS;
  }
  DWORD allowed = 0, denied = 0;
  bool refused = false;
  each_ace(*d.dacl, [&](const ACE_HEADER &h, const uint8_t *ace) {
    // Inherit-only entries are meant for child objects and say nothing about this one.
    if (h.AceFlags & INHERIT_ONLY_ACE) return true;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return true;
    // The SID follows the 4-byte entry header and the 4-byte mask, hence offset 8.
    if (!who.has(ace + 8)) return true;
    DWORD mask;
    std::memcpy(&mask, ace + 4, 4);
    // Entries may hold generic bits too, so they are mapped the same way as the request before the
    // two meet.
    mask = map_generic(mask);
    if (h.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // Rights denied earlier stay denied. With deny 0x10 followed by allow 0x410, allowed becomes
      // 0x400, which is what a maximum request receives.
      allowed |= mask & ~denied;
    } else {
      // Denies what was not granted by an earlier entry.
      denied |= mask & ~allowed;
      // One denied right fails a plain request at once. A maximum request keeps walking, since it
      // must collect whatever else is allowed.
      if (!maximum && (denied & desired)) {
        refused = true;
        return false;
      }
    }
    // A plain request stops once all its rights are granted, so a later deny cannot take them
    // back. A maximum request reads the whole list.
    return maximum || (desired & ~allowed) != 0;
  });
  if (refused) return ERROR_ACCESS_DENIED;
  // Rights that no entry mentioned are refused too. This also holds for rights named explicitly
  // next to MAXIMUM_ALLOWED.
  if ((desired & ~allowed) != 0) return ERROR_ACCESS_DENIED;
  granted |= maximum ? (allowed | desired) : desired;
  // Reached with zero when a maximum request found nothing to allow.
  if (!granted) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Fills the descriptor once and leaves an existing one alone. It takes the lock itself and
// std::mutex is not recursive, so callers must not hold it.
void init_process_descriptor() {
  ProcessSecurity &p = process_security();
  std::lock_guard<std::mutex> g(p.lock);
  if (!p.descriptor) p.descriptor = default_descriptor();
}

// Returns a copy made under the lock, so callers can work on it while another thread replaces the
// original.
Descriptor process_descriptor() {
  init_process_descriptor();
  ProcessSecurity &p = process_security();
  std::lock_guard<std::mutex> g(p.lock);
  return *p.descriptor;
}

// Replaces the descriptor as a whole with no ownership or privilege checks;
// SetKernelObjectSecurity is the path that makes those and merges part by part.
void set_process_descriptor(const Descriptor &d) {
  init_process_descriptor();
  ProcessSecurity &p = process_security();
  std::lock_guard<std::mutex> g(p.lock);
  p.descriptor = d;
}

}  // namespace ntl::sec

using namespace ntl;
using namespace ntl::sec;

extern "C" {

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (!pSecurityDescriptor) return fail(ERROR_INVALID_PARAMETER);
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  // Zeroed control means absolute form with no owner, group or lists. Such a descriptor has no
  // DACL, which access_check treats as granting everything.
  SECURITY_DESCRIPTOR sd{};
  sd.Revision = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(pSecurityDescriptor, &sd, sizeof sd);
  return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  Descriptor d;
  // Runs the full parse and drops the result. Whatever error it set, such as the one for a null
  // pointer, is replaced by a single code.
  if (!read_descriptor(pSecurityDescriptor, d)) return fail(ERROR_INVALID_SECURITY_DESCR);
  return TRUE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  View v;
  if (!view_of(pSecurityDescriptor, v)) return 0;
  // The fixed part depends on the layout, as the absolute one holds native pointers. A
  // self-relative descriptor with a 12-byte owner and a 52-byte DACL gives 20 + 12 + 52 = 84.
  size_t n = (v.control & SE_SELF_RELATIVE) ? kRelativeHeader : sizeof(SECURITY_DESCRIPTOR);
  if (v.owner) n += align4(sid_size(v.owner));
  if (v.group) n += align4(sid_size(v.group));
  for (const uint8_t *acl : {v.dacl, v.sacl}) {
    if (!acl) continue;
    ACL h;
    std::memcpy(&h, acl, sizeof h);
    n += h.AclSize;
  }
  return static_cast<DWORD>(n);
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision) {
  View v;
  if (!pControl || !lpdwRevision) return fail(ERROR_INVALID_PARAMETER);
  if (!view_of(pSecurityDescriptor, v)) return FALSE;
  *pControl = v.control;
  *lpdwRevision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

namespace {

// Shared by the owner and group getters, which pass the View member to read. The SID returned
// points into the caller's descriptor and is null, still with success, when there is none.
BOOL get_sid(PSECURITY_DESCRIPTOR sd, const uint8_t *View::*sid, WORD defaulted_bit, PSID *out,
             LPBOOL defaulted) {
  View v;
  if (!out || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  if (!view_of(sd, v)) return FALSE;
  *out = const_cast<uint8_t *>(v.*sid);
  *defaulted = (v.control & defaulted_bit) ? TRUE : FALSE;
  return TRUE;
}

}  // namespace

BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID *pOwner,
                                       LPBOOL lpbOwnerDefaulted) {
  return get_sid(pSecurityDescriptor, &View::owner, SE_OWNER_DEFAULTED, pOwner, lpbOwnerDefaulted);
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID *pGroup,
                                       LPBOOL lpbGroupDefaulted) {
  return get_sid(pSecurityDescriptor, &View::group, SE_GROUP_DEFAULTED, pGroup, lpbGroupDefaulted);
}

namespace {

// As on NT, the list and defaulted out-parameters are written only when the
// list is present.
BOOL get_list(PSECURITY_DESCRIPTOR sd, const uint8_t *View::*list, WORD present_bit, WORD defaulted_bit,
              LPBOOL present, PACL *out, LPBOOL defaulted) {
  View v;
  if (!present || !out || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  if (!view_of(sd, v)) return FALSE;
  *present = (v.control & present_bit) ? TRUE : FALSE;
  // A present list may still be null, so callers need both present and the pointer to tell "no
  // DACL" from "null DACL".
  if (*present) {
    *out = reinterpret_cast<PACL>(const_cast<uint8_t *>(v.*list));
    *defaulted = (v.control & defaulted_bit) ? TRUE : FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                      PACL *pDacl, LPBOOL lpbDaclDefaulted) {
  return get_list(pSecurityDescriptor, &View::dacl, SE_DACL_PRESENT, SE_DACL_DEFAULTED, lpbDaclPresent, pDacl,
                  lpbDaclDefaulted);
}

BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbSaclPresent,
                                      PACL *pSacl, LPBOOL lpbSaclDefaulted) {
  return get_list(pSecurityDescriptor, &View::sacl, SE_SACL_PRESENT, SE_SACL_DEFAULTED, lpbSaclPresent, pSacl,
                  lpbSaclDefaulted);
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                       BOOL bOwnerDefaulted) {
  SECURITY_DESCRIPTOR *a = absolute(pSecurityDescriptor);
  if (!a) return FALSE;
  // Stores the pointer without copying, so the SID must live as long as the descriptor uses it.
  // Null removes the owner.
  a->Owner = pOwner;
  set_bit(a, SE_OWNER_DEFAULTED, bOwnerDefaulted);
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup,
                                       BOOL bGroupDefaulted) {
  SECURITY_DESCRIPTOR *a = absolute(pSecurityDescriptor);
  if (!a) return FALSE;
  a->Group = pGroup;
  set_bit(a, SE_GROUP_DEFAULTED, bGroupDefaulted);
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR *a = absolute(pSecurityDescriptor);
  if (!a) return FALSE;
  // Present with a null pDacl is a valid state that grants everything. When not present, the
  // pointer and both control bits are cleared together, so no stale list remains.
  a->Dacl = bDaclPresent ? pDacl : nullptr;
  set_bit(a, SE_DACL_PRESENT, bDaclPresent);
  set_bit(a, SE_DACL_DEFAULTED, bDaclPresent && bDaclDefaulted);
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent, PACL pSacl,
                                      BOOL bSaclDefaulted) {
  SECURITY_DESCRIPTOR *a = absolute(pSecurityDescriptor);
  if (!a) return FALSE;
  a->Sacl = bSaclPresent ? pSacl : nullptr;
  set_bit(a, SE_SACL_PRESENT, bSaclPresent);
  set_bit(a, SE_SACL_DEFAULTED, bSaclPresent && bSaclDefaulted);
  return TRUE;
}

BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                               PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor, LPDWORD lpdwBufferLength) {
  if (!lpdwBufferLength) return fail(ERROR_INVALID_PARAMETER);
  View v;
  if (!view_of(pAbsoluteSecurityDescriptor, v)) return FALSE;
  // Checked on the view because read_descriptor accepts both layouts and its result no longer
  // tells which one it came from.
  if (v.control & SE_SELF_RELATIVE) return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  Descriptor d;
  if (!read_descriptor(pAbsoluteSecurityDescriptor, d)) return FALSE;
  Bytes out = self_relative(d, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                   DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION);
  // A null or short buffer reports the size needed, so a caller can ask first with length 0 and
  // call again with enough room.
  if (!pSelfRelativeSecurityDescriptor || *lpdwBufferLength < out.size()) {
    *lpdwBufferLength = static_cast<DWORD>(out.size());
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(pSelfRelativeSecurityDescriptor, out.data(), out.size());
  return TRUE;
}

BOOL WINAPI GetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION RequestedInformation,
                                    PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength,
                                    LPDWORD lpnLengthNeeded) {
  NT_INJECT("GetKernelObjectSecurity");
  // The current-process handle is the one object with a descriptor here. Other handles that
  // resolve are reported as unsupported, the rest as invalid.
  if (Handle != GetCurrentProcess()) return fail(handle_get(Handle) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
  if (!lpnLengthNeeded) return fail(ERROR_INVALID_PARAMETER);
  // Effective uid 0 takes the place of the privilege NT requires for reading a SACL.
  if ((RequestedInformation & SACL_SECURITY_INFORMATION) && geteuid() != 0) return fail(ERROR_PRIVILEGE_NOT_HELD);
  Bytes out = self_relative(process_descriptor(), RequestedInformation);
  *lpnLengthNeeded = static_cast<DWORD>(out.size());
  if (!pSecurityDescriptor || nLength < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(pSecurityDescriptor, out.data(), out.size());
  return TRUE;
}

BOOL WINAPI SetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                    PSECURITY_DESCRIPTOR SecurityDescriptor) {
  NT_INJECT("SetKernelObjectSecurity");
  if (Handle != GetCurrentProcess()) return fail(handle_get(Handle) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
  Descriptor in;
  // The input is parsed and every check made before the lock is taken, so a refused request
  // changes no part of the descriptor.
  if (!read_descriptor(SecurityDescriptor, in)) return FALSE;
  Identity me = own_identity();
  if (SecurityInformation & OWNER_SECURITY_INFORMATION) {
    // Only an owner the caller may assign: its own account, or any for root.
    if (!in.owner || (me.uid != 0 && !sid_equal(in.owner->data(), me.sids[0].data())))
      return fail(ERROR_INVALID_OWNER);
  }
  if ((SecurityInformation & GROUP_SECURITY_INFORMATION) && !in.group) return fail(ERROR_INVALID_PRIMARY_GROUP);
  if ((SecurityInformation & SACL_SECURITY_INFORMATION) && me.uid != 0) return fail(ERROR_PRIVILEGE_NOT_HELD);

  ProcessSecurity &p = process_security();
  // Must run before the lock below, which it takes itself, and it ensures the optional
  // dereferenced afterwards holds a value.
  init_process_descriptor();
  std::lock_guard<std::mutex> g(p.lock);
  Descriptor &d = *p.descriptor;
  // Parts not named in SecurityInformation keep their old value, and each named part brings its
  // defaulted flag along.
  if (SecurityInformation & OWNER_SECURITY_INFORMATION) d.owner = in.owner, d.owner_defaulted = in.owner_defaulted;
  if (SecurityInformation & GROUP_SECURITY_INFORMATION) d.group = in.group, d.group_defaulted = in.group_defaulted;
  if (SecurityInformation & DACL_SECURITY_INFORMATION) {
    // A descriptor without a DACL gives the object none, which grants all, as on NT.
    d.dacl_present = in.dacl_present;
    d.dacl_defaulted = in.dacl_defaulted;
    d.dacl = in.dacl;
  }
  if (SecurityInformation & SACL_SECURITY_INFORMATION) {
    d.sacl_present = in.sacl_present;
    d.sacl_defaulted = in.sacl_defaulted;
    d.sacl = in.sacl;
  }
  return TRUE;
}

}  // extern "C"
