// Owned copies of a security descriptor and of an access list, for changing
// the DACL of a kernel object (read, copy, change, write back).
#ifndef ZSECDESC_H
#define ZSECDESC_H

#include "win32.h"

class ZSid;

// A copy of an access list with room for as many bytes again as the source
// uses. Only access-allowed and access-denied entries can be copied.
class ZAcl {
 public:
  explicit ZAcl(PACL source);
  ~ZAcl();
  ZAcl(const ZAcl &) = delete;
  ZAcl &operator=(const ZAcl &) = delete;

  // Appends an access-allowed entry; false (list unchanged) when it does not
  // fit or there is no list.
  bool AddAllowed(PSID sid, DWORD accessMask);
  // Removes the first access-allowed entry with this SID and exactly this
  // mask; false when there is none.
  bool RemoveAllowed(PSID sid, DWORD accessMask);
  // The list, or null when the copy failed.
  PACL List() const { return list_; }
  DWORD Size() const { return size_; }
  DWORD Count() const { return count_; }

 private:
  DWORD size_;
  DWORD count_;
  PACL list_;
};

// An absolute descriptor whose owner, group and access lists are copies
// owned by the object.
class ZSecurityDescriptor {
 public:
  explicit ZSecurityDescriptor(PSECURITY_DESCRIPTOR source);
  ~ZSecurityDescriptor();
  ZSecurityDescriptor(const ZSecurityDescriptor &) = delete;
  ZSecurityDescriptor &operator=(const ZSecurityDescriptor &) = delete;

  // True when the copy and every later change succeeded; a descriptor that
  // is not valid must not be handed to the platform.
  bool IsValid() const { return valid_; }
  PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }
  // The DACL copy's list, or null.
  PACL Dacl() const;
  bool DaclPresent() const { return daclPresent_; }
  bool SaclPresent() const { return saclPresent_; }
  // Replaces the DACL by a copy of the given list; the caller keeps its own.
  bool SetDacl(PACL list, bool present, bool defaulted);

 private:
  SECURITY_DESCRIPTOR descriptor_;
  ZSid *owner_;
  ZSid *group_;
  bool daclPresent_;
  ZAcl *dacl_;
  bool saclPresent_;
  ZAcl *sacl_;
  bool valid_;
};

#endif
