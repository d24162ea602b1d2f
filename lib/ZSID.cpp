/*
 * Reads the user SID from the process token and turns SIDs into text and account names. One class
 * holds the token and caches its user block; the other copies a SID, so it doesn't depend on the
 * caller's memory. Texts and names are built on first request and kept until destruction, without
 * a lock. The display form tries the account lookup first and falls back to the numeric text.
 */
#include "ZSID.h"

#include "ZLOG.h"

#include <new>
#include <string.h>

namespace {

// Room for the longest text wsprintfA can write (1024 characters and the
// zero), which holds any domain, backslash and account name of the lookup.
const int kDisplayNameSize = 1025;
char gDisplayName[kDisplayNameSize];

const int kTextBufferSize = 1024;

char *CopyText(const char *text) {
  size_t length = strlen(text);
  char *copy = new (std::nothrow) char[length + 1];
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

ZToken::ZToken() : token_(INVALID_HANDLE_VALUE), userInfo_(NULL) {
  HANDLE token;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) token_ = token;
}

ZToken::~ZToken() {
  if (token_ != INVALID_HANDLE_VALUE) CloseHandle(token_);
  delete[] reinterpret_cast<BYTE *>(userInfo_);
}

PSID ZToken::UserSid() {
  if (userInfo_) return userInfo_->User.Sid;
  if (token_ == INVALID_HANDLE_VALUE) return NULL;
  DWORD needed = 0;
  // This call has no buffer and is expected to fail; it only delivers the block size in needed.
  GetTokenInformation(token_, TokenUser, NULL, 0, &needed);
  if (needed == 0) return NULL;
  BYTE *block = new (std::nothrow) BYTE[needed];
  if (!block) return NULL;
  if (!GetTokenInformation(token_, TokenUser, block, needed, &needed)) {
    delete[] block;
    return NULL;
  }
  // Cached only after success, so a failed request is tried again on the next call. The SID points
  // into this block, which therefore must outlive it.
  userInfo_ = reinterpret_cast<TOKEN_USER *>(block);
  return userInfo_->User.Sid;
}

ZSid::ZSid(PSID sid)
    : sid_(NULL), nameUse_(SidTypeUnknown), domainName_(NULL), accountName_(NULL), text_(NULL) {
  // The length is read from the SID itself, so sid must point to a valid one.
  DWORD length = GetLengthSid(sid);
  BYTE *copy = new (std::nothrow) BYTE[length > 0 ? length : 1];
  if (!copy) return;
  if (!CopySid(length, copy, sid)) {
    delete[] copy;
    return;
  }
  sid_ = copy;
}

ZSid::~ZSid() {
  delete[] static_cast<BYTE *>(sid_);
  delete[] domainName_;
  delete[] accountName_;
  delete[] text_;
}

const char *ZSid::Text() {
  if (text_) return text_;
  PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid_);
  // Only authorities below 2^32 have a text form.
  ZAssert(authority->Value[0] == 0 && authority->Value[1] == 0, "ZSID", __LINE__);
  // The last four authority bytes are big-endian: 0, 0, 1, 2 give 258.
  DWORD value = (static_cast<DWORD>(authority->Value[2]) << 24) | (static_cast<DWORD>(authority->Value[3]) << 16) |
                (static_cast<DWORD>(authority->Value[4]) << 8) | static_cast<DWORD>(authority->Value[5]);
  char work[kTextBufferSize];
  int length = wsprintfA(work, "S-1-%lu", value);
  DWORD count = *GetSidSubAuthorityCount(sid_);
  // Each part is appended at the running length. Authority 5 with subauthorities 32 and 544 gives
  // "S-1-5-32-544". A SID has at most 15 subauthorities, so the text stays far below the buffer
  // size.
  for (DWORD i = 0; i < count; ++i) length += wsprintfA(work + length, "-%lu", *GetSidSubAuthority(sid_, i));
  text_ = CopyText(work);
  return text_;
}

bool ZSid::LookupNames() {
  DWORD accountLength = 0;
  DWORD domainLength = 0;
  SID_NAME_USE use;
  // The first lookup asks for the sizes, terminating zeros included; too small a buffer is the
  // expected result, and another error means no names.
  if (!LookupAccountSidA(NULL, sid_, NULL, &accountLength, NULL, &domainLength, &use) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  char *account = new (std::nothrow) char[accountLength > 0 ? accountLength : 1];
  char *domain = new (std::nothrow) char[domainLength > 0 ? domainLength : 1];
  if (!account || !domain ||
      !LookupAccountSidA(NULL, sid_, account, &accountLength, domain, &domainLength, &use)) {
    delete[] account;
    delete[] domain;
    return false;
  }
  // Stored only when both names are there, so they are either both null or both set; DisplayName
  // relies on this when it reads the domain unchecked.
  accountName_ = account;
  domainName_ = domain;
  nameUse_ = use;
  return true;
}

const char *ZSid::AccountName() {
  if (!accountName_) LookupNames();
  return accountName_;
}

const char *ZSid::DomainName() {
  if (!domainName_) LookupNames();
  return domainName_;
}

const char *ZSid::DisplayName() {
  const char *account = AccountName();
  if (account) {
    const char *domain = DomainName();
    wsprintfA(gDisplayName, "%s\\%s", domain[0] ? domain : ".", account);
  } else {
    wsprintfA(gDisplayName, "%s", Text());
  }
  return gDisplayName;
}
