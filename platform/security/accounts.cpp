// Accounts: Linux users and groups from NSS as NT SIDs, both ways, and the
// account lookups by name and by SID.
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "ntlayer/kernel.h"
#include "security/sec.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace ntl::sec {

namespace {

// RIDs of the machine domain: users at 1000 + uid, groups in their own range.
// Ids at or above the limit have no RID there; they live in the Unix user and
// group domains (S-1-22-1-uid, S-1-22-2-gid), so every id has a SID of its own.
constexpr uint32_t kUserRidBase = 1000;
// Group g has RID 0x40000000 + g, so gid 100 becomes 0x40000064. The highest user RID is 1000 +
// 0x3FFFFBFF = 0x3FFFFFE7, just below this base, so the RID alone tells a user from a group.
constexpr uint32_t kGroupRidBase = 0x40000000u;
// Raising this past 0x3FFFFC18 would let user RIDs run into the group range, and one SID could
// then stand for both a user and a group.
constexpr uint32_t kIdLimit = 0x3FFFFC00u;
constexpr uint8_t kUnixAuthority = 22;
constexpr uint32_t kUnixUsers = 1;
constexpr uint32_t kUnixGroups = 2;

// The SID is held as a function to call, so the table stores no SID bytes. Both lookups walk the
// table before they ask NSS, so an entry here wins over a local account of the same name.
struct WellKnown {
  Bytes (*sid)();
  const char *name;
  const char *domain;
  SID_NAME_USE use;
};
const WellKnown kWellKnown[] = {
    {world_sid, "Everyone", "", SidTypeWellKnownGroup},
    {system_sid, "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {admins_sid, "Administrators", "BUILTIN", SidTypeAlias},
};

Bytes builtin_sid() { return make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID}); }

bool same_text(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower has undefined behaviour for the negative
  // values that a plain char can hold in non-ASCII names.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs a reentrant NSS call with a buffer that grows until it fits.
template <class Rec, class Call>
bool nss_get(Rec &rec, std::vector<char> &buf, Call call) {
  // The strings in rec point into buf, so the caller must keep buf alive, and not resize it, for
  // as long as it reads rec.
  buf.resize(1024);
  for (;;) {
    Rec *result = nullptr;
    int err = call(&rec, buf.data(), buf.size(), &result);
    // The buffer doubles from 1024 bytes up to 1 MiB. If the record does not fit even then, ERANGE
    // falls through to the return and counts as a failure.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // NSS reports a missing entry as err 0 with a null result. Callers get false for that and for
    // a real error alike, and cannot tell the two apart.
    return err == 0 && result != nullptr;
  }
}

// Null GECOS, home or shell fields become empty strings; the name is taken to be non-null.
std::optional<PasswdEntry> from_passwd(const passwd &pw) {
  return PasswdEntry{pw.pw_name, pw.pw_gecos ? pw.pw_gecos : "", pw.pw_dir ? pw.pw_dir : "",
                     pw.pw_shell ? pw.pw_shell : "", pw.pw_uid, pw.pw_gid};
}

std::optional<std::pair<std::string, gid_t>> group_by_name(const std::string &name) {
  group gr;
  std::vector<char> buf;
  if (!nss_get(gr, buf, [&](group *r, char *b, size_t n, group **out) {
        return getgrnam_r(name.c_str(), r, b, n, out);
      }))
    return std::nullopt;
  return std::make_pair(std::string(gr.gr_name), gr.gr_gid);
}

std::optional<std::string> group_by_gid(gid_t gid) {
  group gr;
  std::vector<char> buf;
  if (!nss_get(gr, buf, [&](group *r, char *b, size_t n, group **out) { return getgrgid_r(gid, r, b, n, out); }))
    return std::nullopt;
  return std::string(gr.gr_name);
}

// The exact spelling goes first, then the lower-case one, since NT names ignore case and Unix
// names do not. "Staff" can thus find "staff", but "staff" does not find "Staff". A name already
// in lower case is not looked up twice.
std::optional<std::pair<std::string, gid_t>> group_by_nt_name(const std::string &name) {
  auto g = group_by_name(name);
  if (!g && lower(name) != name) g = group_by_name(lower(name));
  return g;
}

// The three domain sub-authorities from the machine id, so that SIDs stay the
// same across restarts and differ between machines.
std::vector<uint32_t> machine_subs() {
  // The values stay zero when the file is missing or its first word is shorter than 24 characters.
  std::vector<uint32_t> subs = {0, 0, 0};
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in >> id && id.size() >= 24) {
    for (int i = 0; i < 3; ++i) {
      try {
        // Each value takes eight hex digits: an id starting 0123456789abcdef gives 0x01234567,
        // then 0x89abcdef. std::stoul throws when a piece does not start with a number, and that
        // piece alone becomes 0.
        subs[i] = static_cast<uint32_t>(std::stoul(id.substr(8 * i, 8), nullptr, 16));
      } catch (...) {
        subs[i] = 0;
      }
    }
  }
  return subs;
}

// The RID of a SID in the machine domain, if it is one.
std::optional<uint32_t> domain_rid(const void *sid) {
  static const Bytes dom = domain_sid();
  if (!sid_ok(sid)) return std::nullopt;
  auto *b = static_cast<const uint8_t *>(sid);
  // A member SID is the domain SID with one more sub-authority, so its count must be one higher
  // while the authority and all the domain's sub-authorities match. The domain SID itself fails
  // this test, having no RID.
  if (b[1] != dom[1] + 1 || std::memcmp(b + 2, dom.data() + 2, 6) != 0 ||
      std::memcmp(b + 8, dom.data() + 8, dom.size() - 8) != 0)
    return std::nullopt;
  uint32_t rid;
  // The RID sits right behind the domain's bytes. It is copied out with memcpy because the
  // caller's pointer need not be aligned for a uint32_t.
  std::memcpy(&rid, b + dom.size(), 4);
  return rid;
}

// Uid 0 is presented as SYSTEM whatever its passwd name is, so looking up "root" by name returns
// the name SYSTEM in NT AUTHORITY. Other users belong to the domain named after the computer.
Account local_user(const PasswdEntry &pw) {
  if (pw.uid == 0) return Account{system_sid(), "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup, uid_t{0}};
  return Account{sid_for_uid(pw.uid), pw.name, computer_name(), SidTypeUser, pw.uid};
}

}  // namespace

// Builds S-1-5-21-a-b-c once per process, with a, b and c from machine_subs(). A machine id
// changed later has no effect until the process restarts.
Bytes domain_sid() {
  static const Bytes sid = [] {
    std::vector<uint32_t> subs = {SECURITY_NT_NON_UNIQUE};
    for (uint32_t v : machine_subs()) subs.push_back(v);
    return make_sid(5, subs);
  }();
  return sid;
}

bool id_mappable(uint32_t id) { return id != kUnmappableId; }

namespace {

// The caller adds the user or group base first; this only appends the finished RID. domain_rid()
// is the reverse and relies on the same layout.
Bytes domain_member(uint32_t rid) {
  Bytes sid = domain_sid();
  // Byte 1 is the sub-authority count, which has to grow together with the four bytes added below:
  // 4 becomes 5, and 24 bytes become 28.
  sid[1]++;
  sid.resize(sid.size() + 4);
  std::memcpy(&sid[sid.size() - 4], &rid, 4);
  return sid;
}

// The null SID, which names no account and is given to none.
Bytes null_sid() { return make_sid(0, {0}); }

// The id of a SID S-1-22-kind-id, if it is one and the id is out of the
// machine domain's range (an id in range has its domain SID only).
std::optional<uint32_t> unix_id(const void *sid, uint32_t kind) {
  if (!sid_ok(sid)) return std::nullopt;
  auto *b = static_cast<const uint8_t *>(sid);
  // The static is built with the kind of the first call, which does no harm: only its first 8
  // bytes are compared (revision, count and authority), and the kind is checked separately below.
  static const Bytes prefix = make_sid(kUnixAuthority, {kind, 0});
  if (b[1] != 2 || std::memcmp(b, prefix.data(), 8) != 0) return std::nullopt;
  uint32_t k, id;
  std::memcpy(&k, b + 8, 4);
  std::memcpy(&id, b + 12, 4);
  // Refusing ids below the limit keeps the mapping one to one. S-1-22-1-1000 is no alias for uid
  // 1000, whose only SID is the one in the machine domain.
  if (k != kind || id < kIdLimit || !id_mappable(id)) return std::nullopt;
  return id;
}

}  // namespace

// Uid 1000 gives the machine domain's RID 2000, and uid 0x3FFFFC00 is the first to get an S-1-22-1
// SID. uid_for_sid() must be changed along with these cases, or the round trip breaks.
Bytes sid_for_uid(uid_t uid) {
  if (uid == 0) return system_sid();
  if (!id_mappable(uid)) return null_sid();
  if (uid < kIdLimit) return domain_member(kUserRidBase + uid);
  return make_sid(kUnixAuthority, {kUnixUsers, uid});
}

// Unlike uid 0, gid 0 has no special SID: it takes RID 0x40000000 in the machine domain.
Bytes sid_for_gid(gid_t gid) {
  if (!id_mappable(gid)) return null_sid();
  if (gid < kIdLimit) return domain_member(kGroupRidBase + gid);
  return make_sid(kUnixAuthority, {kUnixGroups, gid});
}

std::optional<uid_t> uid_for_sid(const void *sid) {
  if (sid_equal(sid, system_sid().data())) return uid_t{0};
  if (auto id = unix_id(sid, kUnixUsers)) return static_cast<uid_t>(*id);
  auto rid = domain_rid(sid);
  // RID 1000 would be uid 0, which is known only as SYSTEM, so it is refused. Testing the lower
  // bound first also keeps the subtraction from wrapping around for small RIDs.
  if (!rid || *rid <= kUserRidBase || *rid - kUserRidBase >= kIdLimit) return std::nullopt;
  return static_cast<uid_t>(*rid - kUserRidBase);
}

std::optional<gid_t> gid_for_sid(const void *sid) {
  if (auto id = unix_id(sid, kUnixGroups)) return static_cast<gid_t>(*id);
  auto rid = domain_rid(sid);
  // The base itself is accepted here, since it stands for gid 0.
  if (!rid || *rid < kGroupRidBase || *rid - kGroupRidBase >= kIdLimit) return std::nullopt;
  return static_cast<gid_t>(*rid - kGroupRidBase);
}

std::string computer_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  // The last error is saved and put back, so that a lookup which needs the computer name does not
  // disturb the value its caller sees.
  DWORD saved = last_error();
  std::string result = GetComputerNameA(name, &size) ? std::string(name, size) : std::string("LOCALHOST");
  set_last_error(saved);
  return result;
}

std::optional<PasswdEntry> passwd_by_name(const std::string &name) {
  passwd pw;
  std::vector<char> buf;
  // The empty name is refused before NSS is asked.
  if (name.empty() || !nss_get(pw, buf, [&](passwd *r, char *b, size_t n, passwd **out) {
        return getpwnam_r(name.c_str(), r, b, n, out);
      }))
    return std::nullopt;
  return from_passwd(pw);
}

std::optional<PasswdEntry> passwd_by_uid(uid_t uid) {
  passwd pw;
  std::vector<char> buf;
  if (!nss_get(pw, buf, [&](passwd *r, char *b, size_t n, passwd **out) { return getpwuid_r(uid, r, b, n, out); }))
    return std::nullopt;
  return from_passwd(pw);
}

std::optional<PasswdEntry> passwd_by_nt_name(const std::string &name) {
  auto pw = passwd_by_name(name);
  if (!pw && lower(name) != name) pw = passwd_by_name(lower(name));
  return pw;
}

// Names are tried in a fixed order: the computer and BUILTIN domains, services, the well-known
// table, local users, then local groups. The first match wins, so a group that shares its name
// with a user is not reachable by name.
std::optional<Account> find_account(const std::string &full) {
  if (full.empty() || full.size() > 1024) return std::nullopt;
  std::optional<std::string> domain;
  std::string name = full;
  if (auto bs = full.find('\\'); bs != std::string::npos) {
    domain = full.substr(0, bs);
    name = full.substr(bs + 1);
    // At most one backslash is allowed, so "A\B\C" names nothing.
    if (name.find('\\') != std::string::npos) return std::nullopt;
  }
  const std::string computer = computer_name();

  // A domain alone.
  if (domain && name.empty()) name = *domain, domain.reset();
  if (!domain) {
    if (same_text(name, computer)) return Account{domain_sid(), computer, computer, SidTypeDomain, {}};
    if (same_text(name, "BUILTIN")) return Account{builtin_sid(), "BUILTIN", "BUILTIN", SidTypeDomain, {}};
  }

  // A service's own SID, computed from its name.
  if (domain && same_text(*domain, "NT SERVICE")) {
    if (name.empty() || name.size() > 256) return std::nullopt;
    return Account{service_sid(name), name, "NT SERVICE", SidTypeWellKnownGroup, {}};
  }

  for (const WellKnown &w : kWellKnown) {
    // A given domain must match the table's own: "BUILTIN\Administrators" matches and
    // ".\Administrators" does not, which leaves the latter to the local users and groups. Everyone
    // has an empty domain, so "\Everyone" matches too.
    if (same_text(name, w.name) && (!domain || same_text(*domain, w.domain)))
      return Account{w.sid(), w.name, w.domain, w.use, {}};
  }

  bool local = !domain || *domain == "." || same_text(*domain, computer);
  if (!local) return std::nullopt;
  // An account whose id has no SID is not one the layer can name.
  if (auto pw = passwd_by_nt_name(name)) return id_mappable(pw->uid) ? std::optional(local_user(*pw)) : std::nullopt;
  if (auto gr = group_by_nt_name(name)) {
    if (!id_mappable(gr->second)) return std::nullopt;
    return Account{sid_for_gid(gr->second), gr->first, computer, SidTypeGroup, {}};
  }
  return std::nullopt;
}

// Service SIDs are not resolved back to names, because they are computed from the name and no list
// of services is consulted here.
std::optional<Account> find_sid(const void *sid) {
  if (!sid_ok(sid)) return std::nullopt;
  for (const WellKnown &w : kWellKnown)
    if (sid_equal(sid, w.sid().data())) return Account{w.sid(), w.name, w.domain, w.use, {}};
  const std::string computer = computer_name();
  if (sid_equal(sid, builtin_sid().data())) return Account{builtin_sid(), "BUILTIN", "BUILTIN", SidTypeDomain, {}};
  if (sid_equal(sid, domain_sid().data())) return Account{domain_sid(), computer, computer, SidTypeDomain, {}};
  if (auto uid = uid_for_sid(sid)) {
    if (auto pw = passwd_by_uid(*uid)) return local_user(*pw);
    // User and group SIDs lie in separate ranges, so a user SID without a passwd entry cannot be a
    // group and the search stops.
    return std::nullopt;
  }
  if (auto gid = gid_for_sid(sid)) {
    if (auto name = group_by_gid(*gid)) return Account{sid_for_gid(*gid), *name, computer, SidTypeGroup, {}};
  }
  return std::nullopt;
}

bool Identity::has(const void *sid) const {
  return std::any_of(sids.begin(), sids.end(), [&](const Bytes &s) { return sid_equal(s.data(), sid); });
}

// The SID list holds no duplicates, so a primary group repeated in the supplementary list is added
// once. Everyone is added for every identity, Administrators for uid 0 only.
Identity identity_of(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  Identity id;
  id.uid = uid;
  id.gid = gid;
  auto add = [&](Bytes sid) {
    if (!id.has(sid.data())) id.sids.push_back(std::move(sid));
  };
  add(sid_for_uid(uid));
  add(sid_for_gid(gid));
  for (gid_t g : groups)
    if (id_mappable(g)) add(sid_for_gid(g));
  add(world_sid());
  if (uid == 0) add(admins_sid());
  return id;
}

Identity own_identity() {
  std::vector<gid_t> groups(64);
  int n;
  // getgroups fails with EINVAL when the array is too small, so 100 groups take a second round
  // with 128 places. Other errors end the loop and leave no supplementary groups.
  while ((n = getgroups(static_cast<int>(groups.size()), groups.data())) < 0 && errno == EINVAL)
    groups.resize(groups.size() * 2);
  groups.resize(n < 0 ? 0 : static_cast<size_t>(n));
  // The effective ids are used, so the identity follows a process that has switched its effective
  // user.
  return identity_of(geteuid(), getegid(), groups);
}

}  // namespace ntl::sec

using namespace ntl;
using namespace ntl::sec;

namespace {

// Only the local computer answers lookups: no name, an empty one, or its own.
bool local_system(LPCSTR system) {
  if (!system || !*system) return true;
  std::string s = system;
  // NT callers may write the computer as "\\HOST"; the two leading backslashes are dropped before
  // comparing.
  if (s.rfind("\\\\", 0) == 0) s = s.substr(2);
  return strcasecmp(s.c_str(), computer_name().c_str()) == 0;
}

// Copies a string into a caller's buffer; the size out-parameter follows NT:
// the length without the zero on success, the size needed when too small.
bool fits(DWORD *cch, const std::string &s) { return *cch >= s.size() + 1; }

}  // namespace

extern "C" {

BOOL WINAPI LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                               PSID_NAME_USE peUse) {
  NT_INJECT("LookupAccountNameA");
  if (!lpAccountName || !cbSid || !cchReferencedDomainName) return fail(ERROR_INVALID_PARAMETER);
  if (!local_system(lpSystemName)) return fail(RPC_S_SERVER_UNAVAILABLE);
  auto acct = find_account(lpAccountName);
  if (!acct) return fail(ERROR_NONE_MAPPED);
  bool sid_fits = Sid && *cbSid >= acct->sid.size();
  bool dom_fits = ReferencedDomainName && fits(cchReferencedDomainName, acct->domain);
  // Both sizes are reported even if only one buffer is short, and neither buffer is touched. A
  // caller can therefore ask with null buffers and zero sizes first. Everyone's empty domain still
  // needs room for 1 character.
  if (!sid_fits || !dom_fits) {
    *cbSid = static_cast<DWORD>(acct->sid.size());
    *cchReferencedDomainName = static_cast<DWORD>(acct->domain.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(Sid, acct->sid.data(), acct->sid.size());
  *cbSid = static_cast<DWORD>(acct->sid.size());
  std::memcpy(ReferencedDomainName, acct->domain.c_str(), acct->domain.size() + 1);
  *cchReferencedDomainName = static_cast<DWORD>(acct->domain.size());
  if (peUse) *peUse = acct->use;
  return TRUE;
}

BOOL WINAPI LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName,
                              LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  NT_INJECT("LookupAccountSidA");
  if (!cchName || !cchReferencedDomainName) return fail(ERROR_INVALID_PARAMETER);
  // The SID is checked before anything reads it, so a malformed one gives ERROR_INVALID_SID and
  // not ERROR_NONE_MAPPED.
  if (!sid_ok(Sid)) return fail(ERROR_INVALID_SID);
  if (!local_system(lpSystemName)) return fail(RPC_S_SERVER_UNAVAILABLE);
  auto acct = find_sid(Sid);
  if (!acct) return fail(ERROR_NONE_MAPPED);
  bool name_fits = Name && fits(cchName, acct->name);
  bool dom_fits = ReferencedDomainName && fits(cchReferencedDomainName, acct->domain);
  // As in LookupAccountNameA, the sizes come back with the zero counted here, but without it on
  // success: a name of 4 characters reports 5, then 4.
  if (!name_fits || !dom_fits) {
    *cchName = static_cast<DWORD>(acct->name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(acct->domain.size() + 1);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(Name, acct->name.c_str(), acct->name.size() + 1);
  *cchName = static_cast<DWORD>(acct->name.size());
  std::memcpy(ReferencedDomainName, acct->domain.c_str(), acct->domain.size() + 1);
  *cchReferencedDomainName = static_cast<DWORD>(acct->domain.size());
  if (peUse) *peUse = acct->use;
  return TRUE;
}

}  // extern "C"
