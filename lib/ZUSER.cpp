/*
 * Resolves an account name to a domain and a server, asks that server for the account's level 3
 * record, and keeps narrow copies of some of its strings. The constructor does all of it in one
 * pass: split the name or look its domain up, choose the server, query, copy. A step that fails
 * jumps to one shared exit that frees the scratch buffers, so the fields not yet reached stay
 * null. Each string held is its own new[] block, freed by the destructor.
 */
#include "ZUSER.h"

#include "ZLOG.h"

#include <new>
#include <string.h>

namespace {

// Counts the zero for the scratch name and for Narrow's results; passed to Widen as a limit, it
// counts units without the zero.
const int kWorkSize = 4096;

// The debug-trace hook: takes the message and one number, shows nothing.
void Trace(const char *format, DWORD value) {
  (void)format;
  (void)value;
}

size_t WideLength(const WCHAR *text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Narrow to wide, byte by byte (a byte becomes the unit of the same value),
// at most `limit` units.
WCHAR *Widen(const char *text, size_t limit) {
  size_t n = strlen(text);
  if (n > limit) n = limit;
  WCHAR *out = new (std::nothrow) WCHAR[n + 1];
  if (!out) return NULL;
  // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  out[n] = 0;
  return out;
}

// Wide to narrow, unit by unit; a unit of 256 or more has no byte of the same
// value and becomes '?'. At most 4096 bytes with the zero.
char *Narrow(const WCHAR *text) {
  if (!text) return NULL;
  size_t n = WideLength(text);
  // A text of 5000 units is cut to 4095, which with the zero fills 4096 bytes.
  if (n > kWorkSize - 1) n = kWorkSize - 1;
  char *out = new (std::nothrow) char[n + 1];
  if (!out) return NULL;
  for (size_t i = 0; i < n; ++i) out[i] = text[i] < 256 ? static_cast<char>(text[i]) : '?';
  out[n] = 0;
  return out;
}

WCHAR *CopyWide(const WCHAR *text) {
  size_t n = WideLength(text);
  WCHAR *out = new (std::nothrow) WCHAR[n + 1];
  if (out) memcpy(out, text, (n + 1) * sizeof(WCHAR));
  return out;
}

char *CopyText(const char *text) {
  size_t n = strlen(text);
  char *out = new (std::nothrow) char[n + 1];
  if (out) memcpy(out, text, n + 1);
  return out;
}

}  // namespace

ZUser::ZUser(const char *accountName)
    : userName_(NULL), domainName_(NULL), fullName_(NULL), comment_(NULL), homeDirectory_(NULL),
      homeDirectoryDrive_(NULL), profilePath_(NULL), scriptPath_(NULL), serverName_(NULL), userNameAsked_(NULL) {
  char *work = new (std::nothrow) char[kWorkSize];
  if (!work) return;
  // lstrcpynA cuts a longer name to 4095 characters and still ends it with a zero.
  lstrcpynA(work, accountName ? accountName : "", kWorkSize);

  // Only the last backslash splits domain and account.
  char *account = work;
  // In \\SRV\bob the last backslash is the one before bob, so the domain is \\SRV with its leading
  // backslashes kept.
  char *backslash = strrchr(work, '\\');
  if (backslash) {
    *backslash = 0;
    account = backslash + 1;
    domainName_ = CopyText(work);
  } else {
    BYTE sid[1024];
    DWORD sidSize = sizeof sid;
    DWORD domainLength = 0;
    SID_NAME_USE use;
    // This first call has no domain buffer and serves to learn the length needed, zero included.
    LookupAccountNameA(NULL, account, sid, &sidSize, NULL, &domainLength, &use);
    // An account that is not found can leave the length at 0; one byte is still needed for the
    // zero written when the second lookup fails.
    if (domainLength == 0) domainLength = 1;
    domainName_ = new (std::nothrow) char[domainLength];
    // The first call may have changed the size, so the full capacity is stated again.
    sidSize = sizeof sid;
    if (domainName_ && !LookupAccountNameA(NULL, account, sid, &sidSize, domainName_, &domainLength, &use))
      domainName_[0] = 0;
  }

  // What the exit frees, and the other initialized locals, come before the first goto, because a
  // jump may not skip an initialization.
  WCHAR *wideAccount = Widen(account, kWorkSize);
  WCHAR *wideDomain = domainName_ ? Widen(domainName_, kWorkSize) : NULL;
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD computerSize = sizeof computer;
  LPBYTE buffer = NULL;
  NET_API_STATUS status;

  if (!wideAccount || !wideDomain) goto done;
  if (!GetComputerNameA(computer, &computerSize)) {
    Trace("Failed to get computer name: %lu\n", GetLastError());
    goto done;
  }

  if (domainName_[0] == '\\' && domainName_[1] == '\\') {
    serverName_ = CopyWide(wideDomain);
  } else if (lstrcmpiA(domainName_, computer) != 0) {
    // The controller's name arrives in a buffer the API allocates; it is copied, then released
    // with NetApiBufferFree, not delete[].
    status = NetGetDCName(NULL, wideDomain, &buffer);
    if (status == NERR_Success) {
      serverName_ = CopyWide(reinterpret_cast<WCHAR *>(buffer));
      ZAssert(NetApiBufferFree(buffer) == NERR_Success, "ZUSER", __LINE__);
      buffer = NULL;
    } else if (status == NERR_DCNotFound) {
      // No controller: the domain is taken as a computer's name.
      size_t n = WideLength(wideDomain);
      // Two backslashes, the name and the zero: SRV has 3 units and needs 6.
      serverName_ = new (std::nothrow) WCHAR[n + 3];
      if (serverName_) {
        serverName_[0] = serverName_[1] = '\\';
        memcpy(serverName_ + 2, wideDomain, (n + 1) * sizeof(WCHAR));
      }
    } else {
      Trace("Failed to get primary domain controller: %lu\n", status);
      goto done;
    }
  } else {
    serverName_ = new (std::nothrow) WCHAR[1];
    if (serverName_) serverName_[0] = 0;
  }
  // Null here means an allocation failed; the local computer's empty string is not null and
  // passes.
  if (!serverName_) goto done;

  userNameAsked_ = CopyWide(wideAccount);
  if (!userNameAsked_) goto done;
  status = NetUserGetInfo(serverName_, userNameAsked_, 3, &buffer);
  if (status != NERR_Success) {
    Trace("Failed to get user information: %lu\n", status);
    goto done;
  }
  {
    // The record's strings point into the API's buffer, so they are copied before it is freed
    // below.
    USER_INFO_3 *info = reinterpret_cast<USER_INFO_3 *>(buffer);
    userName_ = Narrow(info->usri3_name);
    fullName_ = Narrow(info->usri3_full_name);
    comment_ = Narrow(info->usri3_comment);
    homeDirectory_ = Narrow(info->usri3_home_dir);
    homeDirectoryDrive_ = Narrow(info->usri3_home_dir_drive);
    profilePath_ = Narrow(info->usri3_profile);
    scriptPath_ = Narrow(info->usri3_script_path);
  }
  ZAssert(NetApiBufferFree(buffer) == NERR_Success, "ZUSER", __LINE__);

// Success falls through to here as well. delete[] accepts null, so it does not matter which
// allocation failed.
done:
  delete[] wideAccount;
  delete[] wideDomain;
  delete[] work;
}

ZUser::~ZUser() {
  delete[] userName_;
  delete[] domainName_;
  delete[] fullName_;
  delete[] comment_;
  delete[] homeDirectory_;
  delete[] homeDirectoryDrive_;
  delete[] profilePath_;
  delete[] scriptPath_;
  delete[] serverName_;
  delete[] userNameAsked_;
}

const char *ZUser::HomeDirectory() const { return homeDirectory_ ? homeDirectory_ : ""; }
