// The process's account: its token's user SID, and a SID's text form,
// account and domain names and display name.
#ifndef ZSID_H
#define ZSID_H

#include "win32.h"

// The access token of the current process and its user SID.
class ZToken {
 public:
  ZToken();
  ~ZToken();
  ZToken(const ZToken &) = delete;
  ZToken &operator=(const ZToken &) = delete;

  // The token user's SID (inside the cached block, valid while the object
  // lives), or null when the token cannot be read.
  PSID UserSid();

 private:
  HANDLE token_;          // INVALID_HANDLE_VALUE when the token was not opened
  TOKEN_USER *userInfo_;  // cached on the first successful request
};

// An owned copy of a SID with its derived texts, each computed once on demand.
class ZSid {
 public:
  explicit ZSid(PSID sid);
  ~ZSid();
  ZSid(const ZSid &) = delete;
  ZSid &operator=(const ZSid &) = delete;

  // The copy, or null when copying failed.
  PSID Sid() const { return sid_; }
  // "S-1-<authority>-<sub>..."; an authority of 2^32 or more is an assertion.
  const char *Text();
  // From the local account lookup; null when the lookup fails.
  const char *AccountName();
  const char *DomainName();
  // "<domain>\<account>" ("." for an empty domain), else the text form. The
  // result lives in one buffer shared by all objects, overwritten by each call.
  const char *DisplayName();

 private:
  bool LookupNames();

  PSID sid_;
  SID_NAME_USE nameUse_;
  char *domainName_;
  char *accountName_;
  char *text_;
};

#endif
