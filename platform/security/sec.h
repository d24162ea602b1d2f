// Accounts and security inside the layer: SIDs as owned bytes, the mapping
// between Linux ids and SIDs, identities, descriptors and the access check.
#pragma once

#include "ntlayer/base.h"
#include "ntlayer/security.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ntl::sec {

using Bytes = std::vector<uint8_t>;

// A SID in its binary form.
Bytes make_sid(uint8_t authority, const std::vector<uint32_t> &subs);
// True when p holds a well-formed SID of at most `room` bytes.
bool sid_ok(const void *p, size_t room = SECURITY_MAX_SID_SIZE);
size_t sid_size(const void *p);
bool sid_equal(const void *a, const void *b);
Bytes sid_copy(const void *p);
std::string sid_text(const void *p);

Bytes world_sid();
Bytes system_sid();
Bytes admins_sid();
// The machine's account domain S-1-5-21-a-b-c (a-b-c from /etc/machine-id).
Bytes domain_sid();

// NT SERVICE\<name>: S-1-5-80 and the SHA-1 of the upper-cased name in
// UTF-16LE, as NT computes it.
Bytes service_sid(const std::string &name);
bool is_service_sid(const void *sid);

// uid 0 is LocalSystem; other ids live in the machine domain, groups in a
// range of their own, and ids beyond those ranges in the Unix user and group
// domains (S-1-22-1-uid, S-1-22-2-gid): the mapping goes both ways and no two
// ids share a SID. The one id that cannot be mapped, (uid_t)-1, which no
// process can hold, gets the null SID S-1-0-0 that names no account; a logon
// of an account with it is refused.
inline constexpr uint32_t kUnmappableId = 0xFFFFFFFFu;
bool id_mappable(uint32_t id);
Bytes sid_for_uid(uid_t uid);
Bytes sid_for_gid(gid_t gid);
std::optional<uid_t> uid_for_sid(const void *sid);
std::optional<gid_t> gid_for_sid(const void *sid);

// The local computer's name as GetComputerNameA gives it.
std::string computer_name();

// An account found by name: bare, DOMAIN\name or .\name, letters in any case.
struct Account {
  Bytes sid;
  std::string name;    // as the account database spells it
  std::string domain;  // referenced domain
  SID_NAME_USE use = SidTypeUser;
  std::optional<uid_t> uid;  // for user accounts
};
std::optional<Account> find_account(const std::string &name);
std::optional<Account> find_sid(const void *sid);

// NSS records read with the reentrant calls.
struct PasswdEntry {
  std::string name, gecos, home, shell;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PasswdEntry> passwd_by_name(const std::string &name);
std::optional<PasswdEntry> passwd_by_uid(uid_t uid);
// Exact name first, then the name in lower case (NT names ignore case).
std::optional<PasswdEntry> passwd_by_nt_name(const std::string &name);

// The SIDs a set of Linux credentials stands for, in token order: user,
// primary group, supplementary groups, Everyone, and Administrators for root.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<Bytes> sids;
  bool has(const void *sid) const;
};
Identity identity_of(uid_t uid, gid_t gid, const std::vector<gid_t> &groups);
Identity own_identity();

// A descriptor's parts held as owned bytes (the form objects keep).
struct Descriptor {
  std::optional<Bytes> owner, group;
  bool owner_defaulted = false, group_defaulted = false;
  bool dacl_present = false, dacl_defaulted = false;
  std::optional<Bytes> dacl;  // none with dacl_present: a null DACL
  bool sacl_present = false, sacl_defaulted = false;
  std::optional<Bytes> sacl;
};
// Reads an absolute or self-relative descriptor; false when it is not valid.
bool read_descriptor(const void *sd, Descriptor &out);
// The self-relative form of the parts named by `info`.
Bytes self_relative(const Descriptor &d, SECURITY_INFORMATION info);

bool acl_ok(const ACL *acl);
// Calls fn with each entry of a list that acl_ok accepted, in order, until
// fn gives false.
void each_ace(const Bytes &list, const std::function<bool(const ACE_HEADER &, const uint8_t *ace)> &fn);

// NT's access check of a process object: entries in order, a denied entry
// ends the check for the rights it names that are not yet granted.
// Returns ERROR_SUCCESS with the granted rights, or ERROR_ACCESS_DENIED.
DWORD access_check(const Descriptor &d, const Identity &who, DWORD desired, DWORD &granted);

// The security descriptor of this process's own process object.
Descriptor process_descriptor();
void set_process_descriptor(const Descriptor &d);
// Builds the default now (owner: this process's account; DACL: LocalSystem
// and the owner, all access) unless a descriptor was already made.
void init_process_descriptor();

}  // namespace ntl::sec
