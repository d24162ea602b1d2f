// SIDs, access lists and security descriptors in NT's binary formats.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "secutil.h"

namespace {

using namespace sectest;

TEST(SidCalls, BuildCopyCompareAndRead) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  // The count of 2 says that only 32 and 544 belong to the SID; the zeros after them fill unused
  // parameters.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins));
  EXPECT_TRUE(IsValidSid(admins));
  // 8 fixed bytes and two sub-authorities of 4 bytes each make 16.
  EXPECT_EQ(GetLengthSid(admins), 16u);
  EXPECT_EQ(*GetSidSubAuthorityCount(admins), 2);
  EXPECT_EQ(*GetSidSubAuthority(admins, 1), 544u);
  // The authority is six bytes with the highest first, so the value 5 sits in the last one.
  EXPECT_EQ(GetSidIdentifierAuthority(admins)->Value[5], 5);
  EXPECT_EQ(Text(admins), "S-1-5-32-544");

  Bytes copy(16);
  // One byte less than the SID needs; the next copy shows that exactly 16 is enough.
  EXPECT_FALSE(CopySid(15, copy.data(), admins));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(CopySid(16, copy.data(), admins));
  EXPECT_NE(static_cast<void *>(copy.data()), admins);
  EXPECT_TRUE(EqualSid(copy.data(), admins));
  Bytes users = MakeSid(5, {32, 545});
  EXPECT_FALSE(EqualSid(users.data(), admins));
  // The failed CopySid above left an error behind, so 0 here means that EqualSid resets it. This
  // is how a caller tells a difference from a failure.
  EXPECT_EQ(GetLastError(), 0u);  // unequal, not failed
  EXPECT_EQ(FreeSid(admins), nullptr);

  Bytes bad = MakeSid(5, {18});
  // Byte 1 of a SID is its count of sub-authorities, and the highest allowed is 15.
  bad[1] = 16;  // more sub-authorities than a SID may have
  EXPECT_FALSE(IsValidSid(bad.data()));
  EXPECT_FALSE(IsValidSid(nullptr));
}

// An access list in a buffer of its own, empty after construction. The list is a view of the
// bytes, so a pointer from list() must not be kept across a change of the vector's size.
struct Acl {
  Bytes bytes;
  explicit Acl(DWORD size) : bytes(size) { EXPECT_TRUE(InitializeAcl(list(), size, ACL_REVISION)); }
  ACL *list() { return reinterpret_cast<ACL *>(bytes.data()); }
  // Reads the counters through the API, which also checks the list: a damaged one fails the
  // expectation and gives zeros.
  ACL_SIZE_INFORMATION size() {
    ACL_SIZE_INFORMATION info{};
    EXPECT_TRUE(GetAclInformation(list(), &info, sizeof info, AclSizeInformation));
    return info;
  }
};

TEST(AclCalls, EntriesFillTheListInOrderUntilItIsFull) {
  Bytes world = MakeSid(1, {0});            // 12 bytes: entries of 20
  Bytes user = MakeSid(5, {21, 1, 2, 3, 1001});  // 28 bytes: entries of 36
  // Room for the 8-byte header and exactly the two entries. An entry is 4 bytes of header, 4 of
  // mask and the SID: 8 + 12 = 20 and 8 + 28 = 36.
  Acl acl(8 + 20 + 36);
  EXPECT_EQ(acl.size().AclBytesInUse, 8u);
  EXPECT_EQ(acl.size().AclBytesFree, 56u);
  ASSERT_TRUE(AddAccessDeniedAce(acl.list(), ACL_REVISION, PROCESS_DUP_HANDLE, world.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl.list(), ACL_REVISION, PROCESS_ALL_ACCESS, user.data()));
  ACL_SIZE_INFORMATION info = acl.size();
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesInUse, 64u);
  EXPECT_EQ(info.AclBytesFree, 0u);

  // Full: the list stays as it was.
  Bytes before = acl.bytes;
  // The smaller SID is used on purpose: no bytes are free, so not even a 20-byte entry fits.
  EXPECT_FALSE(AddAccessAllowedAce(acl.list(), ACL_REVISION, 1, world.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
  EXPECT_EQ(acl.bytes, before);

  auto entries = Entries(acl.list());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(entries[0].sid, world);
  EXPECT_EQ(entries[1].type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(entries[1].mask, static_cast<DWORD>(PROCESS_ALL_ACCESS));

  LPVOID ace;
  // Indexes start at 0, so with two entries 2 is the first one out of range.
  EXPECT_FALSE(GetAce(acl.list(), 2, &ace));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(DeleteAce(acl.list(), 2));
}

TEST(AclCalls, AddAceInsertsAtAnIndexAndDeleteAceClosesTheGap) {
  // The three SIDs differ only in their last number and are equally long, so the checks below can
  // tell the order of the entries by SID.
  Bytes a = MakeSid(5, {21, 1, 2, 3, 1001}), b = MakeSid(5, {21, 1, 2, 3, 1002}), c = MakeSid(5, {21, 1, 2, 3, 1003});
  Bytes source = MakeAcl({{ACCESS_ALLOWED_ACE_TYPE, b, 2}});
  LPVOID entryB;
  // The entry is not copied: entryB points into source, which must stay alive and unchanged while
  // it is used.
  ASSERT_TRUE(GetAce(reinterpret_cast<ACL *>(source.data()), 0, &entryB));

  // The four entries added below need 8 + 4 * 36 = 152 bytes. A fifth would still fit into 200, so
  // the later refusal of the damaged entry is not for lack of space.
  Acl acl(200);
  ASSERT_TRUE(AddAccessAllowedAce(acl.list(), ACL_REVISION, 1, a.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl.list(), ACL_REVISION, 3, c.data()));
  // Index 1 puts the entry between the two already there, so the last one has to move up by 36
  // bytes.
  ASSERT_TRUE(AddAce(acl.list(), ACL_REVISION, 1, entryB, 36));
  auto e = Entries(acl.list());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].sid, a);
  EXPECT_EQ(e[1].sid, b);
  EXPECT_EQ(e[2].sid, c);

  // An index past the end appends; a damaged entry is refused.
  ASSERT_TRUE(AddAce(acl.list(), ACL_REVISION, MAXDWORD, entryB, 36));
  EXPECT_EQ(Entries(acl.list()).back().sid, b);
  Bytes damaged(static_cast<uint8_t *>(entryB), static_cast<uint8_t *>(entryB) + 36);
  // The entry now claims 40 bytes while the call is told that only 36 are given.
  reinterpret_cast<ACE_HEADER *>(damaged.data())->AceSize = 40;
  EXPECT_FALSE(AddAce(acl.list(), ACL_REVISION, 0, damaged.data(), 36));
  EXPECT_EQ(Entries(acl.list()).size(), 4u);

  // The list was a, b, c, b; removing index 1 leaves a, c, b without a hole, which the byte count
  // below confirms.
  ASSERT_TRUE(DeleteAce(acl.list(), 1));
  e = Entries(acl.list());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].sid, a);
  EXPECT_EQ(e[1].sid, c);
  EXPECT_EQ(e[2].sid, b);
  EXPECT_EQ(acl.size().AclBytesInUse, 8u + 3 * 36);
}

TEST(AclCalls, DamagedListsAreRefused) {
  Bytes world = MakeSid(1, {0});
  struct Case {
    const char *what;
    void (*damage)(Bytes &);
  };
  // Each function breaks one field. The entry starts at offset 8, after the list header, and its
  // SID 8 bytes later, so b[8 + 8 + 1] is the SID's count of sub-authorities: 5 would need 28
  // bytes where the entry holds 12.
  const Case cases[] = {
      {"entry larger than the list", [](Bytes &b) { reinterpret_cast<ACE_HEADER *>(&b[8])->AceSize = 64; }},
      {"entry size zero", [](Bytes &b) { reinterpret_cast<ACE_HEADER *>(&b[8])->AceSize = 0; }},
      {"more entries than bytes", [](Bytes &b) { reinterpret_cast<ACL *>(b.data())->AceCount = 9; }},
      {"unknown revision", [](Bytes &b) { reinterpret_cast<ACL *>(b.data())->AclRevision = 9; }},
      {"SID beyond its entry", [](Bytes &b) { b[8 + 8 + 1] = 5; }},
  };
  for (const Case &c : cases) {
    // A new list is built for each case, so one kind of damage cannot hide another.
    Bytes acl = MakeAcl({{ACCESS_ALLOWED_ACE_TYPE, world, 1}});
    c.damage(acl);
    auto *list = reinterpret_cast<ACL *>(acl.data());
    EXPECT_FALSE(IsValidAcl(list)) << c.what;
    ACL_SIZE_INFORMATION info;
    EXPECT_FALSE(GetAclInformation(list, &info, sizeof info, AclSizeInformation)) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL)) << c.what;
    EXPECT_FALSE(AddAccessAllowedAce(list, ACL_REVISION, 1, world.data())) << c.what;
  }
  // The header alone takes 8 bytes, so 7 cannot hold even an empty list.
  Bytes small(7);
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<ACL *>(small.data()), 7, ACL_REVISION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(DescriptorCalls, AbsoluteAndSelfRelativeFormsCarryTheSameParts) {
  Bytes owner = MakeSid(5, {21, 1, 2, 3, 1001});
  Bytes group = MakeSid(5, {21, 1, 2, 3, 513});
  Bytes dacl = MakeAcl({{ACCESS_ALLOWED_ACE_TYPE, owner, PROCESS_DUP_HANDLE}});
  SECURITY_DESCRIPTOR abs;
  ASSERT_TRUE(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&abs, owner.data(), FALSE));
  // The group is marked as defaulted and the owner is not, so a conversion that lost or swapped
  // these flags would show below.
  ASSERT_TRUE(SetSecurityDescriptorGroup(&abs, group.data(), TRUE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&abs, TRUE, reinterpret_cast<ACL *>(dacl.data()), FALSE));

  DWORD size = 0;
  EXPECT_FALSE(MakeSelfRelativeSD(&abs, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The self-relative form holds everything in one block: a header of 20 bytes, two SIDs of 28 and
  // the list.
  EXPECT_EQ(size, 20u + 28 + 28 + dacl.size());
  Bytes rel(size);
  ASSERT_TRUE(MakeSelfRelativeSD(&abs, rel.data(), &size));
  EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), size);

  // The same checks run on both forms. The absolute one points to the owner, group and list above,
  // while the other carries its own copies.
  for (void *sd : {static_cast<void *>(&abs), static_cast<void *>(rel.data())}) {
    PSID o, g;
    BOOL od, gd, present, dd;
    PACL list = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &o, &od));
    ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &g, &gd));
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &list, &dd));
    EXPECT_EQ(Text(o), Text(owner.data()));
    EXPECT_FALSE(od);
    EXPECT_EQ(Text(g), Text(group.data()));
    EXPECT_TRUE(gd);
    EXPECT_TRUE(present);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(list), reinterpret_cast<uint8_t *>(list) + list->AclSize), dacl);
  }
  // The self-relative form is read-only to the Set calls.
  EXPECT_FALSE(SetSecurityDescriptorOwner(rel.data(), nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  // The source must be in absolute form; one that is already self-relative is refused with an
  // error of its own.
  EXPECT_FALSE(MakeSelfRelativeSD(rel.data(), rel.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DESCRIPTOR_FORMAT));
}

TEST(DescriptorCalls, AbsentListsLeaveTheOutParametersAlone) {
  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The 7, and the 0x10 below, are values that the call would not produce, so finding them again
  // afterwards proves that nothing was written. Only the present flag is set when there is no
  // list.
  BOOL present = TRUE, defaulted = 7;
  PACL list = reinterpret_cast<PACL>(0x10);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &list, &defaulted));
  EXPECT_FALSE(present);
  EXPECT_EQ(list, reinterpret_cast<PACL>(0x10));
  EXPECT_EQ(defaulted, 7);

  // Present and null: present with no list.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  // The pointer must now be overwritten with null. In Windows a present null DACL grants everyone
  // full access while an empty list grants none, so callers have to look at the flag and the
  // pointer together.
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &list, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
}

}  // namespace
