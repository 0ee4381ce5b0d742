/*
 * Checks how a server's user is classified from the raw bytes of its SID, and the steps around
 * that: measuring and formatting a SID, finding the owner in a security descriptor, and
 * remembering verdicts per process. Sid builds SID bytes from text without calling the code under
 * test, so a layout mistake there cannot hide itself here. Descriptor wraps those bytes in a
 * descriptor, and Verdict fills a record for the store. The tests share no changing state and can
 * run in any order.
 */
#include "transport/server_trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a SID written as "S-1-AUTHORITY-SUB-SUB...", laid out by
// hand: revision, count, 6 authority bytes (most significant first), the
// sub-authorities little-endian.
Bytes Sid(const std::string& text) {
  // The text must be numbers joined by single dashes, with at least a revision and an authority:
  // numbers[0] and numbers[1] are read unchecked, and the loop advances only past what strtoull
  // accepts.
  std::vector<unsigned long long> numbers;
  const char* p = text.c_str() + 2;  // past "S-"
  while (*p != '\0') {
    char* end = nullptr;
    // Base 0 lets an authority be written in hex, as "0x100000000"; it also means that a leading
    // zero would be read as octal.
    numbers.push_back(strtoull(p, &end, 0));
    p = *end == '-' ? end + 1 : end;
  }
  // The count leaves out revision and authority. "S-1-5-18" gives three numbers, so count 1 and 8
  // + 4 = 12 bytes: 01 01, 00 00 00 00 00 05, 12 00 00 00.
  Bytes sid = {static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers.size() - 2)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(numbers[1] >> shift));
  for (size_t i = 2; i < numbers.size(); ++i) {
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(numbers[i] >> shift));
  }
  return sid;
}

const char kHost[] = "S-1-5-21-111-222-333-1000";

struct TrustCase {
  // Becomes the test's name through the lambda below, so it must be unique and hold only letters,
  // digits or underscores.
  const char* name;
  // SID text if it begins with "S-", otherwise the raw bytes to pass. Raw bytes containing zeros
  // need an explicit length, or the string would end at the first one.
  std::string server;
  // Whether the SID is given as an object's owner rather than a process's user; the administrators
  // group is accepted only as an owner.
  bool asOwner;
  bool hostKnown;
  ServerUser expected;
};

class ServerTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ServerTrustTest, ClassifiesTheServersUser) {
  const TrustCase& c = GetParam();
  const Bytes host = Sid(kHost);
  const Bytes server = c.server.compare(0, 2, "S-") == 0 ? Sid(c.server) : Bytes(c.server.begin(), c.server.end());
  // An unknown host user is passed as a null pointer with length 0.
  const ServerUser user = ClassifyServerUser(c.hostKnown ? host.data() : nullptr, c.hostKnown ? host.size() : 0,
                                             server.data(), server.size(), c.asOwner);
  EXPECT_EQ(user, c.expected) << ServerUserName(user);
  // Every class but kOther and kUnknown counts as trusted, kAdministrators included.
  EXPECT_EQ(IsTrustedServerUser(user), c.expected != ServerUser::kOther && c.expected != ServerUser::kUnknown);
}

// Each malformed case breaks one rule. RevisionTwo is the SYSTEM SID but for its first byte;
// SixteenSubAuthorities has all 8 + 16 * 4 = 72 bytes, so only its count is too high; CutShort
// announces two sub-authorities, 16 bytes, and brings 12.
INSTANTIATE_TEST_SUITE_P(
    Users, ServerTrustTest,
    ::testing::Values(
        TrustCase{"OwnUser", kHost, false, true, ServerUser::kOwn},
        TrustCase{"OwnUserAsOwner", kHost, true, true, ServerUser::kOwn},
        TrustCase{"System", "S-1-5-18", false, true, ServerUser::kSystem},
        TrustCase{"LocalService", "S-1-5-19", false, true, ServerUser::kLocalService},
        TrustCase{"NetworkService", "S-1-5-20", false, true, ServerUser::kNetworkService},
        TrustCase{"ServiceSid", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false,
                  true, ServerUser::kService},
        // Refused: another user of the same machine, of the same domain,
        // one that only begins like the host's or like a system user.
        TrustCase{"AnotherUser", "S-1-5-21-111-222-333-1001", false, true, ServerUser::kOther},
        TrustCase{"HostsSidAndMore", "S-1-5-21-111-222-333-1000-1", false, true, ServerUser::kOther},
        TrustCase{"SystemAndMore", "S-1-5-18-1", false, true, ServerUser::kOther},
        TrustCase{"SystemOfAnotherAuthority", "S-1-16-18", false, true, ServerUser::kOther},
        TrustCase{"AllServicesGroup", "S-1-5-80-0", false, true, ServerUser::kOther},
        TrustCase{"GuestsOfAnotherDomain", "S-1-5-21-9-9-9-501", true, true, ServerUser::kOther},
        // Administrators own what SYSTEM and elevated administrators create;
        // a process never runs as that group.
        TrustCase{"AdministratorsAsOwner", "S-1-5-32-544", true, true, ServerUser::kAdministrators},
        TrustCase{"AdministratorsAsUser", "S-1-5-32-544", false, true, ServerUser::kOther},
        TrustCase{"UsersGroupAsOwner", "S-1-5-32-545", true, true, ServerUser::kOther},
        // The host's own user unknown: the system's users still count,
        // anyone else cannot be told apart from the host.
        TrustCase{"SystemHostUnknown", "S-1-5-18", false, false, ServerUser::kSystem},
        TrustCase{"UserHostUnknown", "S-1-5-21-111-222-333-1000", false, false, ServerUser::kUnknown},
        // No SID at all.
        TrustCase{"Empty", "", false, true, ServerUser::kUnknown},
        TrustCase{"RevisionTwo", std::string("\x02\x01\0\0\0\0\0\x05\x12\0\0\0", 12), false, true,
                  ServerUser::kUnknown},
        TrustCase{"SixteenSubAuthorities", std::string("\x01\x10\0\0\0\0\0\x05", 8) + std::string(64, '\0'),
                  false, true, ServerUser::kUnknown},
        TrustCase{"CutShort", std::string("\x01\x02\0\0\0\0\0\x05\x12\0\0\0", 12), false, true,
                  ServerUser::kUnknown}),
    [](const ::testing::TestParamInfo<TrustCase>& p) { return std::string(p.param.name); });

TEST(ServerTrust, TheHostsOwnSidIsComparedWhole) {
  // Bytes after the SID are not the SID's: a longer buffer still matches.
  Bytes host = Sid(kHost);
  const Bytes server = Sid(kHost);
  host.push_back(0x77);
  EXPECT_EQ(ClassifyServerUser(host.data(), host.size(), server.data(), server.size(), false), ServerUser::kOwn);
  // Five sub-authorities make 8 + 5 * 4 = 28 bytes; the buffer has 29, and the length comes from
  // the count inside the SID.
  EXPECT_EQ(SidLength(host.data(), host.size()), server.size());
}

TEST(SidText, FormatsAsTheSystemWritesIt) {
  // The authority is decimal up to 4294967295 and hex from 0x100000000 on, so the cases sit on
  // both sides of that edge. "S-1-0" has no sub-authorities.
  const struct {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"S-1-5-18", Sid("S-1-5-18")},
      {"S-1-5-21-0-0-0-1000", Sid("S-1-5-21-0-0-0-1000")},
      {"S-1-0", Sid("S-1-0")},
      {"S-1-4294967295-4294967295", Sid("S-1-4294967295-4294967295")},
      {"S-1-0x100000000-7", Sid("S-1-0x100000000-7")},
      {"S-1-0xFFFFFFFFFFFF-1", Sid("S-1-0xFFFFFFFFFFFF-1")},
  };
  for (const auto& c : cases) {
    char text[kSidTextSize];
    EXPECT_EQ(FormatSid(c.bytes.data(), c.bytes.size(), text), c.text.size()) << c.text;
    EXPECT_EQ(std::string(text), c.text);
  }
  // The longest SID fits.
  std::string longest = "S-1-0xFFFFFFFFFFFF";
  // Fifteen sub-authorities are the maximum: 8 + 15 * 4 = 68 bytes, and 18 + 15 * 11 = 183
  // characters before the terminator.
  for (int i = 0; i < 15; ++i) longest += "-4294967295";
  const Bytes sid = Sid(longest);
  ASSERT_EQ(sid.size(), kSidSizeMax);
  char text[kSidTextSize];
  EXPECT_EQ(FormatSid(sid.data(), sid.size(), text), longest.size());
  EXPECT_EQ(std::string(text), longest);
  // No SID: nothing.
  EXPECT_EQ(FormatSid(sid.data(), sid.size() - 1, text), 0u);
  // The buffer still held the longest SID's text, so an empty string shows that a refusal clears
  // it.
  EXPECT_STREQ(text, "");
}

// A self-relative descriptor: the 20-byte header, then the owner at `at`.
Bytes Descriptor(uint16_t control, uint32_t at, const Bytes& owner) {
  Bytes d = {1, 0, static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8)};
  for (int shift = 0; shift < 32; shift += 8) d.push_back(static_cast<uint8_t>(at >> shift));
  d.resize(20, 0);
  // Offset 0 means no owner, and the owner bytes are then left out. Any other offset must be at
  // least 20, or the resize would cut into the header.
  if (at != 0) {
    d.resize(at, 0);
    d.insert(d.end(), owner.begin(), owner.end());
  }
  return d;
}

TEST(DescriptorOwner, FindsTheOwnerOfASelfRelativeDescriptorOnly) {
  const Bytes owner = Sid("S-1-5-21-4-5-6-1001");
  const uint8_t* found = nullptr;
  Bytes d = Descriptor(0x8000, 20, owner);
  // Stops the test on a wrong length, since the next line reads that many bytes through the
  // returned pointer.
  ASSERT_EQ(DescriptorOwner(d.data(), d.size(), &found), owner.size());
  EXPECT_EQ(Bytes(found, found + owner.size()), owner);
  d = Descriptor(0x8004, 24, owner);  // a DACL present, the owner further on
  EXPECT_EQ(DescriptorOwner(d.data(), d.size(), &found), owner.size());

  // The cut and altered cases copy d as last assigned, with its owner at 24: 24 + 28 = 52 bytes,
  // so dropping one leaves the owner a byte short. "Owner past the end" is 200 bytes long with its
  // owner offset at exactly 200.
  const struct {
    const char* name;
    Bytes descriptor;
  } none[] = {
      {"no owner", Descriptor(0x8000, 0, owner)},
      {"absolute, not self-relative", Descriptor(0x0000, 20, owner)},
      {"owner past the end", Descriptor(0x8000, 200, {})},
      {"owner cut short", Bytes(d.begin(), d.end() - 1)},
      {"header cut short", Bytes(d.begin(), d.begin() + 19)},
      {"revision 2", [&] { Bytes b = d; b[0] = 2; return b; }()},
  };
  for (const auto& c : none) {
    // A non-null marker, never dereferenced, so that the null expected below can only have been
    // written by the call.
    found = reinterpret_cast<const uint8_t*>(1);
    EXPECT_EQ(DescriptorOwner(c.descriptor.data(), c.descriptor.size(), &found), 0u) << c.name;
    EXPECT_EQ(found, nullptr) << c.name;
  }
}

ServerVerdict Verdict(uint32_t pid, uint64_t created, ServerUser user) {
  ServerVerdict v = {};
  v.pid = pid;
  v.created = created;
  v.user = user;
  return v;
}

TEST(ServerVerdicts, AProcessIsKnownByItsIdAndCreationTime) {
  ServerVerdicts verdicts = {};
  EXPECT_EQ(FindServerVerdict(verdicts, 100, 5), nullptr);
  KeepServerVerdict(&verdicts, Verdict(100, 5, ServerUser::kOther));
  ASSERT_NE(FindServerVerdict(verdicts, 100, 5), nullptr);
  EXPECT_EQ(FindServerVerdict(verdicts, 100, 5)->user, ServerUser::kOther);
  // The id again, of a process started later: another process.
  EXPECT_EQ(FindServerVerdict(verdicts, 100, 6), nullptr);
  EXPECT_EQ(FindServerVerdict(verdicts, 101, 5), nullptr);
  // The same process again is kept once, with its first verdict.
  KeepServerVerdict(&verdicts, Verdict(100, 5, ServerUser::kOwn));
  EXPECT_EQ(verdicts.count, 1u);
  EXPECT_EQ(FindServerVerdict(verdicts, 100, 5)->user, ServerUser::kOther);
}

TEST(ServerVerdicts, KeepsABoundedNumberAndDisplacesTheOldest) {
  ServerVerdicts verdicts = {};
  // Three more than fit: the last three insertions push out pids 1, 2 and 3, and pid 4 is the
  // oldest one left.
  for (uint32_t pid = 1; pid <= kServerVerdictsKept + 3; ++pid) {
    KeepServerVerdict(&verdicts, Verdict(pid, pid * 10, ServerUser::kOwn));
  }
  EXPECT_EQ(verdicts.count, kServerVerdictsKept);
  for (uint32_t pid = 1; pid <= kServerVerdictsKept + 3; ++pid) {
    EXPECT_EQ(FindServerVerdict(verdicts, pid, pid * 10) != nullptr, pid > 3) << pid;
  }
}

}  // namespace
