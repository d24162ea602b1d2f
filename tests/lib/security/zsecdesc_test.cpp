// ZAcl and ZSecurityDescriptor: copies with room, entries added and removed,
// the descriptor cases, and the read-change-write sequence on this process.
#include "ZSECDESC.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds a SID in its binary form: revision, number of sub-authorities, six bytes of authority
// with the highest first, then 4 bytes for each sub-authority. A small authority therefore fills
// only byte 7, and the vector leaves bytes 2 to 6 zero. Sid(5, {32, 544}) gives 8 + 2 * 4 = 16
// bytes, S-1-5-32-544.
Bytes Sid(BYTE authority, const std::vector<DWORD> &subs) {
  Bytes b(8 + 4 * subs.size());
  b[0] = 1;
  b[1] = static_cast<BYTE>(subs.size());
  b[7] = authority;
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&b[8 + 4 * i], &subs[i], 4);
  return b;
}

// The lengths matter for the room calculations below: this SID has 12 bytes, kAdmins 16, kAlice
// and kBob 28 each. An entry adds 8, which makes 20, 24 and 36.
const Bytes kSystem = Sid(5, {18});
const Bytes kAdmins = Sid(5, {32, 544});
const Bytes kAlice = Sid(5, {21, 11, 22, 33, 1001});
// Differs from kAlice in the last sub-authority alone, so a comparison that stopped early would
// confuse the two.
const Bytes kBob = Sid(5, {21, 11, 22, 33, 1002});

// An entry as a plain value with its own copy of the SID, so whole lists can be compared with ==.
// The flags in the entry's header are not kept and so not compared.
struct Ace {
  BYTE type;
  Bytes sid;
  DWORD mask;
  bool operator==(const Ace &o) const { return type == o.type && sid == o.sid && mask == o.mask; }
};

// An access list of exactly these entries (and `spare` free bytes).
Bytes List(const std::vector<Ace> &aces, DWORD spare = 0) {
  DWORD size = sizeof(ACL) + spare;
  // The 8 bytes are the entry's header and its mask. sizeof(ACCESS_ALLOWED_ACE) would count the
  // first 4 bytes of the SID twice.
  for (const Ace &a : aces) size += 8 + static_cast<DWORD>(a.sid.size());
  Bytes b(size);
  PACL acl = reinterpret_cast<PACL>(b.data());
  InitializeAcl(acl, size, ACL_REVISION);
  for (const Ace &a : aces) {
    // A copy, because the calls below take a pointer to non-const data.
    Bytes sid = a.sid;
    if (a.type == ACCESS_ALLOWED_ACE_TYPE)
      AddAccessAllowedAce(acl, ACL_REVISION, a.mask, sid.data());
    else
      AddAccessDeniedAce(acl, ACL_REVISION, a.mask, sid.data());
  }
  return b;
}

// Reads a list back into values that no longer depend on its buffer; a null list gives an empty
// vector.
std::vector<Ace> Aces(PACL acl) {
  std::vector<Ace> out;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    LPVOID p;
    GetAce(acl, i, &p);
    // Serves denied entries too, since both kinds lay out header, mask and SID alike. SidStart is
    // the first part of the SID itself, not a pointer to it.
    ACCESS_ALLOWED_ACE *ace = static_cast<ACCESS_ALLOWED_ACE *>(p);
    BYTE *sid = reinterpret_cast<BYTE *>(&ace->SidStart);
    out.push_back({ace->Header.AceType, Bytes(sid, sid + GetLengthSid(sid)), ace->Mask});
  }
  return out;
}

// Counts the header and the entries, not the free bytes behind them.
DWORD InUse(PACL acl) {
  ACL_SIZE_INFORMATION info;
  GetAclInformation(acl, &info, sizeof info, AclSizeInformation);
  return info.AclBytesInUse;
}

// A view without a copy: the pointer holds only while the vector lives and keeps its buffer.
PACL P(Bytes &b) { return reinterpret_cast<PACL>(b.data()); }

TEST(ZAclCopy, KeepsTheEntriesInOrderWithRoomOfTheBytesInUse) {
  std::vector<Ace> aces = {{ACCESS_ALLOWED_ACE_TYPE, kSystem, 0x1F0FFF}, {ACCESS_ALLOWED_ACE_TYPE, kAlice, 0x40}};
  Bytes source = List(aces);
  ZAcl copy(P(source));
  ASSERT_NE(copy.List(), nullptr);
  EXPECT_NE(copy.List(), P(source));
  EXPECT_EQ(copy.Count(), 2u);
  // In numbers, 8 for the header, 20 for kSystem and 36 for kAlice are 64 bytes in use, so the
  // copy has 128.
  EXPECT_EQ(copy.Size(), 2 * InUse(P(source)));
  EXPECT_EQ(Aces(copy.List()), aces);
}

TEST(ZAclCopy, OnlyAllowedAndDeniedEntriesCanBeCopied) {
  // The spare bytes are exactly one audit entry: 8 plus a SID of 12 bytes with a single
  // sub-authority.
  Bytes source = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}}, 8 + 12);
  Bytes world = Sid(1, {0});
  ASSERT_TRUE(AddAuditAccessAce(P(source), ACL_REVISION, 1, world.data(), TRUE, TRUE));
  ZAcl copy(P(source));
  // One entry of another kind refuses the whole copy; it is not silently left out.
  EXPECT_EQ(copy.List(), nullptr);
  EXPECT_EQ(copy.Count(), 0u);
  Bytes alice = kAlice;
  EXPECT_FALSE(copy.AddAllowed(alice.data(), 1));
  EXPECT_EQ(ZAcl(nullptr).List(), nullptr);
}

TEST(ZAclEntries, AddedAfterADeniedEntryWhichStillComesFirst) {
  Bytes source = List({{ACCESS_DENIED_ACE_TYPE, kAlice, 0x40}});
  ZAcl acl(P(source));
  Bytes alice = kAlice;
  // The source uses 44 bytes, so the copy has 44 free, enough for this entry of 36.
  ASSERT_TRUE(acl.AddAllowed(alice.data(), 0x40));
  EXPECT_EQ(acl.Count(), 2u);
  std::vector<Ace> expected = {{ACCESS_DENIED_ACE_TYPE, kAlice, 0x40}, {ACCESS_ALLOWED_ACE_TYPE, kAlice, 0x40}};
  EXPECT_EQ(Aces(acl.List()), expected);
}

TEST(ZAclEntries, AddTwiceRemoveOnceLeavesTheSecond) {
  // 88 bytes in use: room for two entries of a domain account.
  Bytes source = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1},
                       {ACCESS_ALLOWED_ACE_TYPE, kBob, 0x40},
                       {ACCESS_ALLOWED_ACE_TYPE, kAdmins, 1}});
  ZAcl acl(P(source));
  Bytes alice = kAlice;
  ASSERT_TRUE(acl.AddAllowed(alice.data(), 0x40));
  ASSERT_TRUE(acl.AddAllowed(alice.data(), 0x40));
  ASSERT_EQ(acl.Count(), 5u);
  // Two equal entries match here, and a single call takes just one of them.
  ASSERT_TRUE(acl.RemoveAllowed(alice.data(), 0x40));
  EXPECT_EQ(acl.Count(), 4u);
  std::vector<Ace> expected = {{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1},
                               {ACCESS_ALLOWED_ACE_TYPE, kBob, 0x40},
                               {ACCESS_ALLOWED_ACE_TYPE, kAdmins, 1},
                               {ACCESS_ALLOWED_ACE_TYPE, kAlice, 0x40}};
  EXPECT_EQ(Aces(acl.List()), expected);
  // The freed room takes a new entry again.
  ASSERT_TRUE(acl.AddAllowed(alice.data(), 0x40));
  // Two entries for kAlice are in the list again, so two removals succeed and the third finds
  // nothing.
  ASSERT_TRUE(acl.RemoveAllowed(alice.data(), 0x40));
  ASSERT_TRUE(acl.RemoveAllowed(alice.data(), 0x40));
  EXPECT_FALSE(acl.RemoveAllowed(alice.data(), 0x40));
}

TEST(ZAclEntries, RemovalNeedsTheSameMaskAndAnAllowedEntry) {
  Bytes source = List({{ACCESS_DENIED_ACE_TYPE, kAlice, 0x40}, {ACCESS_ALLOWED_ACE_TYPE, kAlice, 0x41}});
  ZAcl acl(P(source));
  Bytes alice = kAlice;
  // Takes all Size() bytes, including the free ones behind the entries, so that a refused removal
  // must leave the whole buffer untouched.
  Bytes before(reinterpret_cast<BYTE *>(acl.List()), reinterpret_cast<BYTE *>(acl.List()) + acl.Size());
  // The denied entry has the right mask but the wrong type; the allowed one has 0x41, which
  // contains 0x40 but is not equal to it.
  EXPECT_FALSE(acl.RemoveAllowed(alice.data(), 0x40));
  EXPECT_EQ(acl.Count(), 2u);
  EXPECT_EQ(Bytes(reinterpret_cast<BYTE *>(acl.List()), reinterpret_cast<BYTE *>(acl.List()) + acl.Size()), before);
}

TEST(ZAclEntries, AFullListRefusesAndStaysAsItWas) {
  // 52 bytes in use leave 52 free: one entry for a domain account, not two.
  Bytes source = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}, {ACCESS_ALLOWED_ACE_TYPE, kAdmins, 1}});
  ASSERT_EQ(InUse(P(source)), 52u);
  ZAcl acl(P(source));
  Bytes alice = kAlice, bob = kBob;
  EXPECT_TRUE(acl.AddAllowed(alice.data(), 0x40));
  // The first entry took 36 of the 52 free bytes; the remaining 16 cannot hold another 36.
  EXPECT_FALSE(acl.AddAllowed(bob.data(), 0x40));
  EXPECT_EQ(acl.Count(), 3u);
  EXPECT_EQ(Aces(acl.List()).back().sid, kAlice);

  // An empty list has no room at all.
  Bytes empty = List({});
  // The header alone is 8 bytes in use, doubled to 16, so the 8 free bytes are too few for an
  // entry of 36.
  ZAcl none(P(empty));
  ASSERT_NE(none.List(), nullptr);
  EXPECT_FALSE(none.AddAllowed(alice.data(), 0x40));
  EXPECT_EQ(none.Count(), 0u);
}

// A self-relative descriptor with owner and group and the given DACL state.
Bytes Descriptor(bool daclPresent, Bytes *dacl) {
  SECURITY_DESCRIPTOR abs;
  InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION);
  // The absolute descriptor stores pointers to these buffers, so they must live until the second
  // MakeSelfRelativeSD has copied them.
  Bytes owner = kAlice, group = kBob;
  SetSecurityDescriptorOwner(&abs, owner.data(), FALSE);
  SetSecurityDescriptorGroup(&abs, group.data(), FALSE);
  // Present with a null list is a state of its own: it grants everybody full access, whereas an
  // absent DACL says nothing about one.
  SetSecurityDescriptorDacl(&abs, daclPresent, dacl ? P(*dacl) : nullptr, FALSE);
  DWORD size = 0;
  // Meant to fail: without a buffer the call reports the size needed.
  MakeSelfRelativeSD(&abs, nullptr, &size);
  Bytes rel(size);
  MakeSelfRelativeSD(&abs, rel.data(), &size);
  return rel;
}

TEST(ZSecurityDescriptorCopy, DaclAbsentOrPresentAndNull) {
  Bytes none = Descriptor(false, nullptr);
  ZSecurityDescriptor absent(none.data());
  EXPECT_TRUE(absent.IsValid());
  EXPECT_EQ(absent.Dacl(), nullptr);
  EXPECT_FALSE(absent.DaclPresent());

  Bytes nullDacl = Descriptor(true, nullptr);
  ZSecurityDescriptor null(nullDacl.data());
  EXPECT_TRUE(null.IsValid());
  EXPECT_EQ(null.Dacl(), nullptr);
  EXPECT_TRUE(null.DaclPresent());
  BOOL present = FALSE, defaulted = FALSE;
  // A value no real list has, so the null found below must have been written by the call.
  PACL list = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(null.Descriptor(), &present, &list, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(list, nullptr);
}

TEST(ZSecurityDescriptorCopy, AnAuditEntryInTheDaclMakesItInvalid) {
  Bytes dacl = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}}, 8 + 12);
  Bytes world = Sid(1, {0});
  AddAuditAccessAce(P(dacl), ACL_REVISION, 1, world.data(), TRUE, FALSE);
  Bytes sd = Descriptor(true, &dacl);
  ZSecurityDescriptor copy(sd.data());
  EXPECT_FALSE(copy.IsValid());
}

TEST(ZSecurityDescriptorCopy, OwnerGroupAndDaclAreOwnCopies) {
  Bytes dacl = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}});
  Bytes sd = Descriptor(true, &dacl);
  PSID sourceOwner, sourceGroup;
  BOOL d;
  // In a self-relative descriptor these pointers lead into sd itself, which is why differing
  // addresses below prove separate copies.
  GetSecurityDescriptorOwner(sd.data(), &sourceOwner, &d);
  GetSecurityDescriptorGroup(sd.data(), &sourceGroup, &d);
  auto *copy = new ZSecurityDescriptor(sd.data());
  ASSERT_TRUE(copy->IsValid());
  PSID owner, group;
  ASSERT_TRUE(GetSecurityDescriptorOwner(copy->Descriptor(), &owner, &d));
  ASSERT_TRUE(GetSecurityDescriptorGroup(copy->Descriptor(), &group, &d));
  EXPECT_NE(owner, sourceOwner);
  EXPECT_NE(group, sourceGroup);
  EXPECT_TRUE(EqualSid(owner, sourceOwner));
  EXPECT_TRUE(EqualSid(group, sourceGroup));
  // The source buffer may go once the copy exists.
  std::fill(sd.begin(), sd.end(), 0xEE);
  // Overwritten first and then released, so a copy that still pointed into the source would no
  // longer match.
  sd.clear();
  sd.shrink_to_fit();
  // Compared with the constants, because sourceOwner and sourceGroup point into the released
  // buffer by now.
  EXPECT_TRUE(EqualSid(owner, const_cast<BYTE *>(kAlice.data())));
  EXPECT_TRUE(EqualSid(group, const_cast<BYTE *>(kBob.data())));
  std::vector<Ace> expected = {{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}};
  EXPECT_EQ(Aces(copy->Dacl()), expected);
  EXPECT_TRUE(IsValidSecurityDescriptor(copy->Descriptor()));
  delete copy;
}

TEST(ZSecurityDescriptorCopy, SetDaclCopiesTheCallersList) {
  Bytes dacl = List({{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1}, {ACCESS_ALLOWED_ACE_TYPE, kBob, 1}});
  Bytes sd = Descriptor(true, &dacl);
  ZSecurityDescriptor copy(sd.data());
  {
    ZAcl mine(copy.Dacl());
    Bytes alice = kAlice, bob = kBob;
    ASSERT_TRUE(mine.AddAllowed(alice.data(), 0x40));
    ASSERT_TRUE(copy.SetDacl(mine.List(), true, false));
    // Changes the caller's list after it was handed over; kAlice must still appear in the
    // descriptor's list below.
    mine.RemoveAllowed(alice.data(), 0x40);
  }  // the caller's list is gone
  std::vector<Ace> expected = {{ACCESS_ALLOWED_ACE_TYPE, kSystem, 1},
                               {ACCESS_ALLOWED_ACE_TYPE, kBob, 1},
                               {ACCESS_ALLOWED_ACE_TYPE, kAlice, 0x40}};
  EXPECT_EQ(Aces(copy.Dacl()), expected);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_TRUE(IsValidSecurityDescriptor(copy.Descriptor()));

  // A list that cannot be copied: not valid, and no list left behind.
  Bytes audit = List({}, 8 + 12);
  Bytes world = Sid(1, {0});
  AddAuditAccessAce(P(audit), ACL_REVISION, 1, world.data(), TRUE, FALSE);
  // The earlier list is lost when this fails, so a caller must check the result before it writes
  // the descriptor anywhere.
  EXPECT_FALSE(copy.SetDacl(P(audit), true, false));
  EXPECT_FALSE(copy.IsValid());
  EXPECT_EQ(copy.Dacl(), nullptr);
}

#ifndef _WIN32  // needs the layer's test accounts and the broker's client
// Runs a client under the given account that tries to open this test process for duplicating
// handles, and returns what it printed. Errors are appended, so an unexpected message breaks the
// comparison with the plain result.
std::string Open(uid_t uid) {
  char access[16];
  snprintf(access, sizeof access, "0x%x", PROCESS_DUP_HANDLE);
  auto r = testsupport::RunProgram(
      {testsupport::TestDir() + "/broker_client", "open", std::to_string(getpid()), access}, "", uid);
  return r.out + r.err;
}

// Adds or removes an entry on this process's DACL with the classes, in the
// order of steps a daemon takes; true when written back.
bool ChangeOwnDacl(PSID sid, bool add) {
  BYTE buffer[4096];
  DWORD needed = 0;
  // A descriptor larger than the buffer makes the call fail, and the function returns false before
  // it has changed anything.
  if (!GetKernelObjectSecurity(GetCurrentProcess(), 7, buffer, sizeof buffer, &needed)) return false;
  ZSecurityDescriptor sd(buffer);
  ZAcl acl(sd.Dacl());
  bool changed = add ? acl.AddAllowed(sid, PROCESS_DUP_HANDLE) : acl.RemoveAllowed(sid, PROCESS_DUP_HANDLE);
  // Each failed step leaves before the write below, so the process keeps its old DACL. SetDacl
  // copies the list, so acl stays the owner of its own.
  if (!changed || !sd.SetDacl(acl.List(), true, false) || !sd.IsValid()) return false;
  return SetKernelObjectSecurity(GetCurrentProcess(), 7, sd.Descriptor()) != FALSE;
}

TEST(ZSecurityDescriptorSequence, GrantsAndWithdrawsAnAccountsRightOnThisProcess) {
  testsupport::Account a = testsupport::EnsureTestAccount("tvtestsec1", "Sec-pass-1");
  Bytes sid(SECURITY_MAX_SID_SIZE);
  // Holds the room on entry and the SID's length afterwards. The vector keeps its full size, which
  // does no harm because a SID carries its own length.
  DWORD size = static_cast<DWORD>(sid.size());
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, a.name.c_str(), sid.data(), &size, domain, &domainSize, &use));

  // The refusal before the grant shows that the success after it comes from the added entry.
  EXPECT_EQ(Open(a.uid), "open=5");
  ASSERT_TRUE(ChangeOwnDacl(sid.data(), true));
  EXPECT_EQ(Open(a.uid), "open=0");
  ASSERT_TRUE(ChangeOwnDacl(sid.data(), false));
  EXPECT_EQ(Open(a.uid), "open=5");
  // The entry was added once and has been withdrawn, so RemoveAllowed fails and nothing is
  // written.
  EXPECT_FALSE(ChangeOwnDacl(sid.data(), false)) << "no entry left to remove";
  EXPECT_EQ(Open(0), "open=0");
}
#endif

}  // namespace
