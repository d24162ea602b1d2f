/*
 * Makes private, changeable copies of a security descriptor and its access lists.
 * ZSecurityDescriptor fills a descriptor of its own with pointers to the owner, group and lists it
 * has copied, so those objects must live as long as the descriptor uses them. Failure shows in the
 * state and not as an exception: a ZAcl that could not be copied has a null list, and a descriptor
 * becomes valid only at the last step of its constructor.
 */
#include "ZSECDESC.h"

#include "ZSID.h"

#include <new>

ZAcl::ZAcl(PACL source) : size_(0), count_(0), list_(NULL) {
  ACL_SIZE_INFORMATION info;
  if (!source || !GetAclInformation(source, &info, sizeof info, AclSizeInformation)) return;
  // A first pass that only checks: one entry of another type rejects the whole list, as leaving it
  // out would change the list's meaning.
  for (DWORD i = 0; i < info.AceCount; ++i) {
    LPVOID ace;
    if (!GetAce(source, i, &ace)) return;
    BYTE type = static_cast<ACE_HEADER *>(ace)->AceType;
    if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) return;
  }
  // Twice the bytes in use: as much room again for new entries.
  DWORD size = 2 * info.AclBytesInUse;
  BYTE *buffer = new (std::nothrow) BYTE[size];
  if (!buffer) return;
  PACL list = reinterpret_cast<PACL>(buffer);
  bool ok = InitializeAcl(list, size, ACL_REVISION) != FALSE;
  for (DWORD i = 0; ok && i < info.AceCount; ++i) {
    LPVOID ace;
    // At step i the copy holds i entries, so each one is appended and the source's order, in which
    // Windows evaluates them, is kept.
    ok = GetAce(source, i, &ace) && AddAce(list, ACL_REVISION, i, ace, static_cast<ACE_HEADER *>(ace)->AceSize);
  }
  if (!ok) {
    delete[] buffer;
    return;
  }
  // Set only now, so a non-null list_ always means a complete copy.
  size_ = size;
  count_ = info.AceCount;
  list_ = list;
}

ZAcl::~ZAcl() { delete[] reinterpret_cast<BYTE *>(list_); }

bool ZAcl::AddAllowed(PSID sid, DWORD accessMask) {
  if (!list_ || !AddAccessAllowedAce(list_, ACL_REVISION, accessMask, sid)) return false;
  ++count_;
  return true;
}

// Removes the first allowed entry with exactly this mask and SID; an entry with mask 3 stays when
// 1 is asked for. A second identical entry needs another call.
bool ZAcl::RemoveAllowed(PSID sid, DWORD accessMask) {
  if (!list_) return false;
  for (DWORD i = 0; i < count_; ++i) {
    LPVOID entry;
    if (!GetAce(list_, i, &entry)) return false;
    ACCESS_ALLOWED_ACE *ace = static_cast<ACCESS_ALLOWED_ACE *>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask != accessMask) continue;
    // SidStart is the first part of a SID stored inside the entry, so its address serves as the
    // PSID.
    if (!EqualSid(&ace->SidStart, sid)) continue;
    if (!DeleteAce(list_, i)) return false;
    --count_;
    return true;
  }
  return false;
}

// Copies part by part and returns at the first failure with valid_ still false; the destructor
// frees whatever was built until then.
ZSecurityDescriptor::ZSecurityDescriptor(PSECURITY_DESCRIPTOR source)
    : owner_(NULL), group_(NULL), daclPresent_(false), dacl_(NULL), saclPresent_(false), sacl_(NULL),
      valid_(false) {
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return;
  SECURITY_DESCRIPTOR_CONTROL control;
  DWORD revision;
  if (!GetSecurityDescriptorControl(source, &control, &revision)) return;

  PSID sid = NULL;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(source, &sid, &defaulted)) return;
  if (sid) {
    owner_ = new (std::nothrow) ZSid(sid);
    if (!owner_ || !owner_->Sid()) return;
  }
  if (!SetSecurityDescriptorOwner(&descriptor_, owner_ ? owner_->Sid() : NULL, defaulted)) return;

  sid = NULL;
  defaulted = FALSE;
  if (!GetSecurityDescriptorGroup(source, &sid, &defaulted)) return;
  if (sid) {
    group_ = new (std::nothrow) ZSid(sid);
    if (!group_ || !group_->Sid()) return;
  }
  if (!SetSecurityDescriptorGroup(&descriptor_, group_ ? group_->Sid() : NULL, defaulted)) return;

  // The list and defaulted flag are only written when the list is present.
  BOOL present = FALSE;
  PACL list = NULL;
  defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(source, &present, &list, &defaulted)) return;
  // A present but null list stays null and is not turned into an empty one: a null DACL grants
  // everyone access, an empty one nobody.
  if (present && list) {
    dacl_ = new (std::nothrow) ZAcl(list);
    if (!dacl_ || !dacl_->List()) return;
  }
  if (!SetSecurityDescriptorDacl(&descriptor_, present, dacl_ ? dacl_->List() : NULL, defaulted)) return;

  present = FALSE;
  list = NULL;
  defaulted = FALSE;
  if (!GetSecurityDescriptorSacl(source, &present, &list, &defaulted)) return;
  if (present && list) {
    sacl_ = new (std::nothrow) ZAcl(list);
    if (!sacl_ || !sacl_->List()) return;
  }
  if (!SetSecurityDescriptorSacl(&descriptor_, present, sacl_ ? sacl_->List() : NULL, defaulted)) return;

  daclPresent_ = (control & SE_DACL_PRESENT) != 0;
  saclPresent_ = (control & SE_SACL_PRESENT) != 0;
  valid_ = true;
}

ZSecurityDescriptor::~ZSecurityDescriptor() {
  delete owner_;
  delete group_;
  delete dacl_;
  delete sacl_;
}

PACL ZSecurityDescriptor::Dacl() const { return dacl_ ? dacl_->List() : NULL; }

// Copies list, so the caller keeps its own. It must not be the pointer from Dacl(), whose memory
// is freed before the copy is made. After a failure the former list is gone and the object is no
// longer valid.
bool ZSecurityDescriptor::SetDacl(PACL list, bool present, bool defaulted) {
  delete dacl_;
  dacl_ = NULL;
  // The descriptor must not point into the list just destroyed, whatever follows.
  SetSecurityDescriptorDacl(&descriptor_, FALSE, NULL, FALSE);
  if (present && list) {
    dacl_ = new (std::nothrow) ZAcl(list);
    if (!dacl_ || !dacl_->List()) {
      valid_ = false;
      return false;
    }
  }
  if (!SetSecurityDescriptorDacl(&descriptor_, present, dacl_ ? dacl_->List() : NULL, defaulted)) {
    valid_ = false;
    return false;
  }
  daclPresent_ = present;
  return true;
}
