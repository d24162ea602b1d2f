// Network management: user information from NSS for the local computer; no
// domain is configured, so there is no domain controller.
#include "kernel/handles.h"
#include "ntlayer/netapi.h"
#include "security/sec.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace ntl;
using namespace ntl::sec;
using WString = std::basic_string<WCHAR>;

// Blocks handed out by the calls, so that NetApiBufferFree refuses others.
struct Buffers {
  // Guards live. It is held for the insert in net_alloc and the erase in NetApiBufferFree, but not
  // while calloc or free runs.
  std::mutex lock;
  std::set<void *> live;
};
// Made on first use and not destroyed at exit, so a block freed late, say from another static's
// destructor, still finds a working mutex and set.
Buffers &buffers() {
  static Buffers *b = new Buffers;
  return *b;
}

// Gives zeroed memory and records its address. A buffer for a caller must come from here, since
// NetApiBufferFree refuses an address that is not in the set. Null means calloc failed and nothing
// was recorded.
void *net_alloc(size_t n) {
  void *p = std::calloc(1, n);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(buffers().lock);
  buffers().live.insert(p);
  return p;
}

// A wide name to narrow text; false when a unit is outside the narrow range.
bool narrow(LPCWSTR w, std::string &out) {
  // A null w gives empty text and true, so a caller that needs a name must test for empty itself.
  // On false, out holds the part converted so far.
  out.clear();
  for (; w && *w; ++w) {
    if (*w > 0xFF || out.size() > 1024) return false;
    out.push_back(static_cast<char>(*w));
  }
  return true;
}

// Linux text is UTF-8; bytes that are not become the unit of the same value.
WString wide(const std::string &s) {
  WString out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow. For E2 82 AC, extra is 2 and cp starts as 2, then
    // becomes 0x82 and 0x20AC. ASCII and stray continuation bytes have extra 0 and leave through
    // the !ok branch, which copies them as they are.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
    bool ok = extra > 0;
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (n & 0x3Fu);
    }
    if (!ok) {
      out.push_back(c);
      // Only the lead byte is consumed, so the bytes after a broken sequence are decoded afresh.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Above the 16-bit range a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<WCHAR>(cp));
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// /home/bob is C:\home\bob to the system.
std::string windows_path(const std::string &p) {
  if (p.empty() || p[0] != '/') return p;
  std::string out = "C:";
  for (char c : p) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// The local computer: no name, an empty one, or "\\" and its own name.
bool local_server(LPCWSTR server) {
  std::string s;
  if (!server || !*server) return true;
  // A name without the two leading backslashes is not taken as local, even when it is this
  // computer's.
  if (!narrow(server, s) || s.rfind("\\\\", 0) != 0) return false;
  return strcasecmp(s.c_str() + 2, computer_name().c_str()) == 0;
}

}  // namespace

extern "C" {

NET_API_STATUS NET_API_FUNCTION NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE *bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 3) return ERROR_INVALID_LEVEL;
  if (!local_server(servername)) return ERROR_BAD_NETPATH;
  std::string name;
  if (!username || !narrow(username, name) || name.empty()) return NERR_UserNotFound;
  auto pw = passwd_by_nt_name(name);
  if (!pw) return NERR_UserNotFound;

  // The full name is the gecos text up to the first comma: "Bob Ray,Room 4" gives "Bob Ray".
  // Without a comma, find gives npos and substr keeps it all.
  std::string full = pw->gecos.substr(0, pw->gecos.find(','));
  // The order here fixes the indexes into strings below: name, home, full name, logon server,
  // empty.
  const WString texts[] = {wide(pw->name), wide(windows_path(pw->home)), wide(full),
                           wide("\\\\" + computer_name()), WString()};
  // The structure and its texts share one block, each text with its terminator, so a single
  // NetApiBufferFree releases everything.
  size_t size = sizeof(USER_INFO_3);
  for (const WString &t : texts) size += (t.size() + 1) * sizeof(WCHAR);
  auto *block = static_cast<uint8_t *>(net_alloc(size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto *at = reinterpret_cast<WCHAR *>(block + sizeof(USER_INFO_3));
  LPWSTR strings[5];
  for (int i = 0; i < 5; ++i) {
    strings[i] = at;
    std::memcpy(at, texts[i].c_str(), (texts[i].size() + 1) * sizeof(WCHAR));
    at += texts[i].size() + 1;
  }
  LPWSTR empty = strings[4];
  Bytes sid = sid_for_uid(pw->uid);
  DWORD rid;
  // The last four bytes of a SID are its last sub-authority, which for an account is its RID;
  // memcpy copes with any alignment.
  std::memcpy(&rid, sid.data() + sid.size() - 4, 4);

  auto *info = reinterpret_cast<USER_INFO_3 *>(block);
  info->usri3_name = strings[0];
  info->usri3_password = nullptr;  // never given out, as on NT
  info->usri3_priv = pw->uid == 0 ? USER_PRIV_ADMIN : USER_PRIV_USER;
  info->usri3_home_dir = strings[1];
  info->usri3_comment = empty;
  info->usri3_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  info->usri3_script_path = empty;
  info->usri3_full_name = strings[2];
  info->usri3_usr_comment = empty;
  info->usri3_parms = empty;
  info->usri3_workstations = empty;
  info->usri3_acct_expires = TIMEQ_FOREVER;
  info->usri3_max_storage = USER_MAXSTORAGE_UNLIMITED;
  info->usri3_units_per_week = UNITS_PER_WEEK;
  info->usri3_logon_server = strings[3];
  info->usri3_user_id = rid;
  info->usri3_primary_group_id = DOMAIN_GROUP_RID_USERS;
  info->usri3_profile = empty;
  info->usri3_home_dir_drive = empty;
  *bufptr = block;
  return NERR_Success;
}

// The domain argument is ignored. A server that is not local is reported first; for the local one
// the answer is that no controller exists.
NET_API_STATUS NET_API_FUNCTION NetGetDCName(LPCWSTR servername, LPCWSTR, LPBYTE *bufptr) {
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (!local_server(servername)) return ERROR_BAD_NETPATH;
  return NERR_DCNotFound;
}

NET_API_STATUS NET_API_FUNCTION NetApiBufferFree(LPVOID Buffer) {
  if (!Buffer) return NERR_Success;
  {
    std::lock_guard<std::mutex> g(buffers().lock);
    // Erase both tests and claims the block under the lock: of two threads freeing the same
    // pointer, one gets ERROR_INVALID_PARAMETER. It must come before free, or calloc could hand
    // the address out again and this erase would drop the new block's entry.
    if (!buffers().live.erase(Buffer)) return ERROR_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return NERR_Success;
}

}  // extern "C"
