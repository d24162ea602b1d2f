// Access tokens: a snapshot of the process's effective credentials as SIDs.
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "ntlayer/kernel.h"
#include "security/sec.h"

#include <cstring>

namespace {

using namespace ntl;
using namespace ntl::sec;

// Holds the identity and the access asked for at opening. Neither changes afterwards, so readers
// need no lock for them.
class Token : public Object {
 public:
  Token(Identity id, DWORD access) : id_(std::move(id)), access_(access) {}
  Kind kind() const override { return Kind::Other; }
  const Identity &identity() const { return id_; }
  DWORD access() const { return access_; }

 private:
  Identity id_;
  DWORD access_;
};

// Lays out a structure of `head` bytes followed by the SIDs it points to.
struct Block {
  Bytes bytes;
  std::vector<size_t> sid_offsets;
};

// Offsets are relative to the block, and the head stays zero for the caller to fill. With a head
// of 16 and SIDs of 28 and 12 bytes, the offsets are 16 and 44 and the total is 56.
Block layout(size_t head, const std::vector<const Bytes *> &sids) {
  Block b;
  // The SIDs start on a multiple of 8 and each takes a multiple of 4, which keeps their
  // sub-authorities aligned for direct reading.
  size_t at = (head + 7) & ~size_t{7};
  for (const Bytes *s : sids) {
    b.sid_offsets.push_back(at);
    at += (s->size() + 3) & ~size_t{3};
  }
  b.bytes.assign(at, 0);
  for (size_t i = 0; i < sids.size(); ++i) std::memcpy(&b.bytes[b.sid_offsets[i]], sids[i]->data(), sids[i]->size());
  return b;
}

}  // namespace

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  NT_INJECT("OpenProcessToken");
  if (!TokenHandle) return fail(ERROR_INVALID_PARAMETER);
  if (ProcessHandle != GetCurrentProcess()) {
    // Tokens of other processes are not available in the layer.
    if (handle_get(ProcessHandle)) return fail(ERROR_ACCESS_DENIED);
    return fail(ERROR_INVALID_HANDLE);
  }
  // Generic rights are turned into token rights here, because GetTokenInformation tests for the
  // TOKEN_QUERY bit alone.
  if (DesiredAccess & GENERIC_ALL) DesiredAccess |= TOKEN_ALL_ACCESS;
  if (DesiredAccess & GENERIC_READ) DesiredAccess |= TOKEN_READ;
  // The identity is taken at this moment; a later change of the process's credentials does not
  // show in this token.
  HANDLE h = handle_insert(std::make_shared<Token>(own_identity(), DesiredAccess), false);
  if (!h) return fail(ERROR_NOT_ENOUGH_MEMORY);
  *TokenHandle = h;
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  NT_INJECT("GetTokenInformation");
  auto token = handle_get_as<Token>(TokenHandle);
  if (!token) return fail(ERROR_INVALID_HANDLE);
  if (!(token->access() & TOKEN_QUERY)) return fail(ERROR_ACCESS_DENIED);
  if (!ReturnLength) return fail(ERROR_INVALID_PARAMETER);
  const Identity &id = token->identity();
  // Relies on the order of Identity::sids: the user first, the primary group second, then the
  // other groups.
  const Bytes &user = id.sids[0];
  const Bytes &primary = id.sids[1];

  Block b;
  switch (TokenInformationClass) {
    case TokenUser:
      b = layout(sizeof(TOKEN_USER), {&user});
      break;
    case TokenOwner:
      b = layout(sizeof(TOKEN_OWNER), {&user});
      break;
    case TokenPrimaryGroup:
      b = layout(sizeof(TOKEN_PRIMARY_GROUP), {&primary});
      break;
    case TokenGroups: {
      std::vector<const Bytes *> groups;
      // Starts at 1 to leave out the user; the primary group is listed among the groups.
      for (size_t i = 1; i < id.sids.size(); ++i) groups.push_back(&id.sids[i]);
      // TOKEN_GROUPS declares one array element, so room for at least one is kept even with no
      // groups. On a 64-bit build three groups need 8 + 3 * 16 = 56 bytes.
      size_t head = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * std::max<size_t>(groups.size(), 1);
      b = layout(head, groups);
      break;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  *ReturnLength = static_cast<DWORD>(b.bytes.size());
  // The needed size is already stored, so a caller can ask with a null buffer, allocate that much
  // and call again.
  if (!TokenInformation || TokenInformationLength < b.bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);

  auto *out = static_cast<uint8_t *>(TokenInformation);
  // The bytes are copied first and the pointers set afterwards, since they must be addresses
  // inside the caller's buffer. Moving that buffer later leaves them pointing at the old place.
  std::memcpy(out, b.bytes.data(), b.bytes.size());
  const DWORD group_attrs = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  switch (TokenInformationClass) {
    case TokenUser: {
      auto *tu = reinterpret_cast<TOKEN_USER *>(out);
      tu->User.Sid = out + b.sid_offsets[0];
      tu->User.Attributes = 0;
      break;
    }
    case TokenOwner:
      reinterpret_cast<TOKEN_OWNER *>(out)->Owner = out + b.sid_offsets[0];
      break;
    case TokenPrimaryGroup:
      reinterpret_cast<TOKEN_PRIMARY_GROUP *>(out)->PrimaryGroup = out + b.sid_offsets[0];
      break;
    // Only TokenGroups arrives here, as the first switch refused the classes it does not know. A
    // class added there needs its own case here too.
    default: {
      auto *tg = reinterpret_cast<TOKEN_GROUPS *>(out);
      tg->GroupCount = static_cast<DWORD>(b.sid_offsets.size());
      for (size_t i = 0; i < b.sid_offsets.size(); ++i) {
        tg->Groups[i].Sid = out + b.sid_offsets[i];
        tg->Groups[i].Attributes = group_attrs;
      }
      break;
    }
  }
  return TRUE;
}

}  // extern "C"
