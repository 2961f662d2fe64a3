/*
 * Tests hashing, GUID text and the sealing of secrets under a key kept in the machine's folder.
 * The hashes are held against published digests. The sealing tests each run on a machine folder of
 * their own, where the first ProtectSecret call makes the key and later calls, even from another
 * process, use it again. Fault switches are counters shared by the whole test process: setting one
 * to 1 makes the next call of that kind fail, and what is left over has to be cleared.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_env.h"
#include "support/test_child.h"

namespace {

using namespace platform;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::TestMachine;
using testing_support::WriteFileBytes;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Sha1, gives_the_standard_digests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& [input, hex] : cases) {
    const auto digest = Sha1(Bytes(input));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(HexLower(*digest), hex) << input;
  }
  // The count is used up by the first call, so the same input hashes normally on the second.
  CryptoFaultSwitches().sha1 = 1;
  EXPECT_FALSE(Sha1(Bytes("abc")).has_value());
  EXPECT_TRUE(Sha1(Bytes("abc")).has_value());
}

// The standard digests, whatever the pieces the bytes come in; a stream gives
// its digest once.
TEST(Sha256Stream, gives_the_standard_digests_for_any_split_into_pieces) {
  const std::string million(1000000, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, hex] : cases) {
    // SHA-256 works on blocks of 64 bytes. Pieces of 7 do not divide a block, so they straddle its
    // edges, while pieces of 65,536 hold many blocks at once. Empty input never enters the Update
    // loop, so Final must also work on an unused stream.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      // A million one-byte updates would add time but little coverage, as the short inputs already
      // go in byte by byte.
      if (piece == 1 && input.size() > 1000) continue;
      Sha256Stream stream;
      for (std::size_t at = 0; at < input.size(); at += piece)
        ASSERT_TRUE(stream.Update(std::string_view(input).substr(at, piece)));
      const auto digest = stream.Final();
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(HexLower(*digest), hex) << input.size() << " bytes in pieces of " << piece;
      EXPECT_FALSE(stream.Final().has_value());
      EXPECT_FALSE(stream.Update("more"));
    }
  }
}

class SecretProtection : public ::testing::Test {
 protected:
  // A switch that a failed test left set would otherwise make a call in a later test fail.
  void TearDown() override { CryptoFaultSwitches().Clear(); }
  TestMachine machine_;
};

TEST(Guid, is_braced_upper_case_version_4_text_and_new_each_time) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto guid = platform::NewGuidText();
    ASSERT_TRUE(guid);
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    ASSERT_EQ(guid->size(), 38u) << *guid;
    // The fixed 4 is the version digit; the digit in the class 89AB carries the variant bits.
    EXPECT_TRUE(std::regex_match(*guid, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")))
        << *guid;
    seen.insert(*guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(SecretProtection, round_trips_any_bytes) {
  const std::vector<std::vector<std::uint8_t>> secrets = {
      {},
      {0, 0, 0, 0},                                   // zero bytes survive
      {'p', 0, 'w', 0, 0, 0, 'd', 0},                 // UTF-16 text with a zero unit
      std::vector<std::uint8_t>(1022, 0xA5),          // 511 UTF-16 units: the longest password field
  };
  for (const auto& secret : secrets) {
    const auto sealed = ProtectSecret(secret);
    ASSERT_TRUE(sealed.has_value());
    // The overhead is the same for every length, so even an empty secret gives a blob of
    // kSealOverhead bytes that opens again.
    EXPECT_EQ(sealed->size(), secret.size() + kSealOverhead);
    const auto opened = UnprotectSecret(*sealed);
    ASSERT_TRUE(opened.has_value()) << secret.size();
    EXPECT_EQ(*opened, secret);
  }
}

TEST_F(SecretProtection, makes_a_private_machine_key_once) {
  const auto first = ProtectSecret(Bytes("one"));
  ASSERT_TRUE(first.has_value());
  struct stat folder {}, file {};
  ASSERT_EQ(::stat((machine_.machine() / "secrets").c_str(), &folder), 0);
  ASSERT_EQ(::stat((machine_.machine() / "secrets/machine.key").c_str(), &file), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may enter the
  // folder or read the key.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(file.st_size, 32);
  const std::string key = ReadFileBytes(machine_.machine() / "secrets/machine.key");

  const auto second = ProtectSecret(Bytes("one"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);  // a fresh nonce each time
  EXPECT_EQ(ReadFileBytes(machine_.machine() / "secrets/machine.key"), key);
  // The first blob still opens after the second was sealed, so each blob carries what is needed to
  // open it besides the key.
  EXPECT_EQ(UnprotectSecret(*first), Bytes("one"));
}

TEST_F(SecretProtection, opens_what_another_process_of_the_machine_sealed) {
  const std::filesystem::path blob = machine_.root() / "blob";
  // Taken before the fork, since getpid() in the child would give the child's own id.
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Nothing has been sealed before the fork, so the child makes the key and the parent must find
  // it on disk. A failed assertion in the child would not reach the parent, so the result travels
  // through the blob and the exit status. _exit leaves without running the destructors and exit
  // handlers of the copied test process.
  if (child == 0) {
    testing_support::EndWithTest(test);
    const auto sealed = ProtectSecret(Bytes("from the service"));
    if (sealed) WriteFileBytes(blob, std::string(sealed->begin(), sealed->end()));
    ::_exit(sealed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(UnprotectSecret(Bytes(ReadFileBytes(blob))), Bytes("from the service"));
}

TEST_F(SecretProtection, refuses_what_was_changed_cut_or_sealed_elsewhere) {
  const auto sealed = ProtectSecret(Bytes("secret"));
  ASSERT_TRUE(sealed.has_value());
  std::vector<std::uint8_t> flipped = *sealed;
  // One changed bit leaves the length as it was, so the refusal has to come from checking the
  // content.
  flipped.back() ^= 1;
  std::vector<std::uint8_t> header = *sealed;
  header[2] = 2;
  const std::vector<std::uint8_t> cut(sealed->begin(), sealed->end() - 1);
  const std::vector<std::uint8_t> tooShort(sealed->begin(), sealed->begin() + 10);
  for (const auto& bad : {flipped, header, cut, tooShort, Bytes("plain")}) EXPECT_FALSE(UnprotectSecret(bad));

  // Another machine has another key.
  TestMachine other;
  // Sealing here gives the second machine a key of its own, so the refusal below comes from a
  // different key and not from a missing one.
  ASSERT_TRUE(ProtectSecret(Bytes("x")).has_value());
  EXPECT_FALSE(UnprotectSecret(*sealed).has_value());
}

// A new key in place of the damaged one would let sealing go on, but nothing sealed under the old
// key could be opened any more. The call fails instead and leaves the file's bytes alone.
TEST_F(SecretProtection, a_damaged_key_is_never_replaced) {
  WriteFileBytes(machine_.machine() / "secrets/machine.key", "short");
  EXPECT_FALSE(ProtectSecret(Bytes("x")).has_value());
  EXPECT_EQ(ReadFileBytes(machine_.machine() / "secrets/machine.key"), "short");
}

TEST_F(SecretProtection, fault_switches_fail_the_next_calls) {
  const auto sealed = ProtectSecret(Bytes("x"));
  ASSERT_TRUE(sealed.has_value());
  // Set only after the good blob was sealed, as that call would have used up the count. The two
  // counters are separate: the failed ProtectSecret does not spend the one for UnprotectSecret.
  CryptoFaultSwitches().protect = 1;
  CryptoFaultSwitches().unprotect = 1;
  EXPECT_FALSE(ProtectSecret(Bytes("x")).has_value());
  EXPECT_FALSE(UnprotectSecret(*sealed).has_value());
  EXPECT_TRUE(ProtectSecret(Bytes("x")).has_value());
  EXPECT_TRUE(UnprotectSecret(*sealed).has_value());
}

}  // namespace
