/*
 * Checks the identity part of the agent's state: the machine id, the product texts, the pause end,
 * the saved totals and the sealed proxy password. A typical test puts values into the registry
 * through the fixture's product key, calls LoadAgentState and reads the result back through the
 * zlv accessors. That state outlives a single load, so the fixture resets it around each test, and
 * ResetAgentIdentity stands for a restart within one. The fault switches make a chosen number of
 * calls fail, so their counts have to match the attempts the code makes.
 */
#include "agent/base/agent_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "common/install_path.h"
#include "common/xmlutils.h"
#include "platform/registry.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

using namespace platform;
using testing_support::CapturingLog;
using testing_support::FakeClock;
using testing_support::MakeTime;
using testing_support::TestMachine;

// kGoldenId is the hash of exactly these three values in this order, so a change to one of them
// needs a new digest.
const zlv::AgentIdFields kFields{.processorId = "BFEBFBFF000906EA",
                                 .diskSerial = "WD-WX31A1234567",
                                 .macAddress = "00-1A-2B-3C-4D-5E"};
// SHA-1 of "BFEBFBFF000906EA|WD-WX31A1234567|00-1A-2B-3C-4D-5E".
constexpr std::string_view kGoldenId = "bc0b609fb3ef0ef9102439a725eeb74dd92143db";

// A pause end as "var15" gives it: day of week and milliseconds 0.
platform::LocalTime PauseTime(int year, int month, int day, int hour, int minute, int second) {
  // The text of a pause end has no weekday. Clearing it here keeps whole-struct comparisons from
  // depending on what MakeTime puts there.
  platform::LocalTime t = MakeTime(year, month, day, hour, minute, second);
  t.dayOfWeek = 0;
  return t;
}

class AgentIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    zlv::SetAgentClock(&clock_);
    zlv::ResetAgentState();
  }
  void TearDown() override {
    // The agent was given only a pointer to clock_, which dies with the fixture, so the pointer is
    // taken back here while the clock still exists.
    zlv::SetAgentClock(nullptr);
    zlv::ResetAgentState();
  }

  // Creates the key if it is missing, so a test also calls this just to have the key exist before
  // the agent opens it. A failure is reported but the key is returned all the same, since a
  // function that returns a value cannot use ASSERT.
  RegKey ProductKey() {
    RegKey key;
    EXPECT_EQ(RegCreateKey(Hive::kLocalMachine, zlv::kProductKey, RegAccess::kAll, key), kErrorSuccess);
    return key;
  }
  // The status is dropped, so a missing value reads as an empty text.
  std::string ReadA(std::string_view name) {
    std::string text;
    RegQueryStringA(ProductKey(), name, text, 1024);
    return text;
  }

  TestMachine machine_;
  FakeClock clock_{MakeTime(2026, 3, 2, 8, 30, 15)};
  CapturingLog log_;
};

TEST_F(AgentIdentity, agent_id_is_the_sha1_of_the_machine_fields) {
  EXPECT_EQ(zlv::AgentIdInput(kFields), "BFEBFBFF000906EA|WD-WX31A1234567|00-1A-2B-3C-4D-5E");
  EXPECT_EQ(zlv::MakeAgentId(kFields), kGoldenId);
  // An address written with colons must give the same id as one with dashes, or one machine could
  // get two ids.
  zlv::AgentIdFields colons = kFields;
  colons.macAddress = "00:1A:2B:3C:4D:5E";
  EXPECT_EQ(zlv::MakeAgentId(colons), kGoldenId);
  EXPECT_EQ(zlv::MakeAgentId({}), "");  // no machine fields: no id all machines would share
  // One hash call fails. The id is then empty, not a partial or default one.
  CryptoFaultSwitches().sha1 = 1;
  EXPECT_EQ(zlv::MakeAgentId(kFields), "");
}

TEST_F(AgentIdentity, first_start_makes_and_stores_the_id_later_starts_keep_it) {
  ProductKey();
  zlv::SetAgentIdFields(kFields);
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::ProductKeys().ZelvaneAgentID.view(), kGoldenId);
  EXPECT_EQ(ReadA("ZelvaneAgentID"), kGoldenId);
  // Each load with an open key also records the running process's id under ZLVID.
  std::uint32_t pid = 0;
  EXPECT_EQ(RegQueryDword(ProductKey(), "ZLVID", pid), kErrorSuccess);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));

  // A restart on changed hardware keeps the stored id.
  zlv::ResetAgentIdentity();
  // With these fields a newly made id would differ from kGoldenId, so the checks below fail if the
  // load makes one again.
  zlv::SetAgentIdFields({.processorId = "other", .diskSerial = "other", .macAddress = "other"});
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::ProductKeys().ZelvaneAgentID.view(), kGoldenId);
  EXPECT_EQ(ReadA("ZelvaneAgentID"), kGoldenId);
  EXPECT_EQ(log_.size(), 0u);
}

TEST_F(AgentIdentity, reads_each_product_value_with_its_own_width_twice) {
  const RegKey key = ProductKey();
  RegSetStringA(key, "InstallDate", std::string(19, '1'));      // fits 20 with the terminator
  RegSetStringA(key, "CustomerID", std::string(20, '2'));       // does not fit 20
  RegSetStringA(key, "ProductVersion", "5.2.1");
  RegSetStringA(key, "Orderno", "ORD-77");
  RegSetStringA(key, "ProductEdition", "Enterprise");
  RegSetStringA(key, "ProductName", "Zelvane");
  RegSetStringA(key, "EmailID", "it@example.com");
  RegSetStringA(key, "ZelvaneAgentID", "stored-id");
  // Each value gets two read attempts. One failure is therefore hidden by the second attempt,
  // while two use up both and leave the text empty.
  RegistryFaultSwitches().FailRead("ProductName", 1);  // the second attempt reads it
  RegistryFaultSwitches().FailRead("Orderno", 2);      // both attempts fail
  zlv::LoadAgentState();
  const zlv::ProductKeyValues values = zlv::ProductKeys();
  EXPECT_EQ(values.InstallDate.view(), std::string(19, '1'));
  // A text that is too long is dropped whole, not cut: 20 characters and the terminator need 21
  // places.
  EXPECT_EQ(values.CustomerID.view(), "");
  EXPECT_EQ(values.ProductVersion.view(), "5.2.1");
  EXPECT_EQ(values.Orderno.view(), "");
  EXPECT_EQ(values.ProductEdition.view(), "Enterprise");
  EXPECT_EQ(values.ProductName.view(), "Zelvane");
  EXPECT_EQ(values.EmailID.view(), "it@example.com");
  EXPECT_EQ(values.ZelvaneAgentID.view(), "stored-id");

  // A later load whose key does not open leaves every text empty.
  RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, zlv::kProductKey, 1);
  // The id and name read by the load before must not linger as if they were current.
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::ProductKeys().ZelvaneAgentID.view(), "");
  EXPECT_EQ(zlv::ProductKeys().ProductName.view(), "");
}

TEST_F(AgentIdentity, a_product_key_that_does_not_open_keeps_the_totals_and_the_pause) {
  // A previous run saved totals; a pause was pending.
  const zlv::PersistedTotals saved{.CurrentDay = {2, 3, 2026},
                                   .LastClosedDay = {1, 3, 2026},
                                   .LifetimeSaved = 12.345f,
                                   .LifetimeConsumed = 678.9f};
  zlv::SetPersistedTotals(saved);
  zlv::SavePersistedTotals();
  // Zeroes the totals in memory, so the saved ones can come back only if the load reads them from
  // storage. The pause below is set in memory alone and has to outlast the load.
  zlv::SetPersistedTotals({});
  zlv::PauseState pause;
  pause.PauseEnd = MakeTime(2026, 3, 2, 11, 0, 0);
  pause.PauseHours = u"3";
  zlv::SetPause(pause);

  RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, zlv::kProductKey, RegistryFaults::kAlways,
                                   kErrorFileNotFound);
  zlv::SetAgentIdFields(kFields);
  zlv::LoadAgentState();
  // Code 2 is kErrorFileNotFound, the error given to the fault above.
  EXPECT_TRUE(log_.Has("ErrorN0:R05\tCode:2"));
  EXPECT_EQ(zlv::ProductKeys().ZelvaneAgentID.view(), "");
  EXPECT_EQ(zlv::CurrentPersistedTotals(), saved);
  EXPECT_EQ(zlv::CurrentPause().PauseEnd, pause.PauseEnd);
  EXPECT_EQ(zlv::CurrentPause().PauseHours.view(), u"3");
  RegistryFaultSwitches().Clear();
  // Nothing was written while the key was closed: neither an id, although there were fields to
  // make one from, nor the process id.
  EXPECT_EQ(ReadA("ZelvaneAgentID"), "");
  std::uint32_t pid = 0;
  EXPECT_EQ(RegQueryDword(ProductKey(), "ZLVID", pid), kErrorFileNotFound);
}

TEST_F(AgentIdentity, pause_value_parses_as_the_scan_format_does) {
  // matched counts as scanf does: six date and time numbers and the hours make 7. Fields after the
  // first mismatch keep what they held before the call.
  struct Case {
    std::string text;
    int matched;
    platform::LocalTime end;
    std::u16string hours;
  };
  // Ones instead of zeros show that an unmatched part is kept and not cleared: "2026/03/02"
  // matches 3 fields and leaves the time at 01:01:01.
  const platform::LocalTime before = PauseTime(2000, 1, 1, 1, 1, 1);
  const std::vector<Case> cases = {
      {.text = "2026/03/02  11:30:05 3", .matched = 7, .end = PauseTime(2026, 3, 2, 11, 30, 5), .hours = u"3"},
      {.text = "2026/03/02 11:30:05 3", .matched = 7, .end = PauseTime(2026, 3, 2, 11, 30, 5), .hours = u"3"},
      {.text = "2026/12/31  23:59:59   5 ", .matched = 7, .end = PauseTime(2026, 12, 31, 23, 59, 59), .hours = u"5"},
      {.text = "2026/03/02  11:30:05 1234567890ab", .matched = 7, .end = PauseTime(2026, 3, 2, 11, 30, 5),
       .hours = u"123456789"},  // the hours field holds 9 characters
      {.text = "2026/03/02  11:30:05", .matched = 6, .end = PauseTime(2026, 3, 2, 11, 30, 5), .hours = u"old"},
      {.text = "2026/03/02", .matched = 3, .end = PauseTime(2026, 3, 2, 1, 1, 1), .hours = u"old"},
      {.text = "garbage", .matched = 0, .end = before, .hours = u"old"},
  };
  for (const auto& c : cases) {
    zlv::PauseState pause;
    pause.PauseEnd = before;
    pause.PauseHours = u"old";
    EXPECT_EQ(zlv::ParsePauseValue(c.text, pause), c.matched) << c.text;
    EXPECT_EQ(pause.PauseEnd, c.end) << c.text;
    EXPECT_EQ(pause.PauseHours.view(), c.hours) << c.text;
  }
  // The writer pads each number (9:5:7 becomes 09:05:07) and puts two blanks before the time, the
  // form of the first case above.
  const std::string stored = zlv::FormatPauseValue(PauseTime(2026, 3, 2, 9, 5, 7), u"2");
  EXPECT_EQ(stored, "2026/03/02  09:05:07 2");
}

TEST_F(AgentIdentity, load_takes_the_pause_from_var15_or_ends_it_now) {
  const RegKey key = ProductKey();
  // 11:30:15 is the fixture's 08:30:15 plus the 3 hours named at the end.
  RegSetStringA(key, "var15", "2026/03/02  11:30:15 3");
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPause().PauseEnd, PauseTime(2026, 3, 2, 11, 30, 15));
  EXPECT_EQ(zlv::CurrentPause().PauseHours.view(), u"3");

  // An empty value must not leave the earlier 11:30:15 in force. The end becomes the current time,
  // so no pause remains.
  RegSetStringA(key, "var15", "");
  zlv::LoadAgentState();
  const platform::LocalTime now = clock_.Now();
  EXPECT_EQ(zlv::CurrentPause().PauseEnd, now);
}

TEST_F(AgentIdentity, persisted_totals_survive_a_restart_exactly) {
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals(), zlv::PersistedTotals{});  // first start: zeros
  // These floats test the precision of the stored form: with six significant digits 123456.789f
  // would come back as 123457.
  const zlv::PersistedTotals totals{.CurrentDay = {31, 12, 2025},
                                    .LastClosedDay = {30, 12, 2025},
                                    .LifetimeSaved = 0.1f,
                                    .LifetimeConsumed = 123456.789f};
  zlv::SetPersistedTotals(totals);
  zlv::SavePersistedTotals();
  zlv::ResetAgentIdentity();
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals(), totals);

  // A save that fails leaves the stored totals as they were.
  zlv::XmlFaultSwitches().save = 1;
  zlv::SetPersistedTotals({});
  zlv::SavePersistedTotals();
  // Memory holds zeros by now, so getting the totals back proves that the failed save did not
  // damage what was stored.
  zlv::LoadAgentState();
  EXPECT_EQ(zlv::CurrentPersistedTotals(), totals);
}

TEST_F(AgentIdentity, hash_failure_leaves_the_digest) {
  std::array<std::uint8_t, kSha1Size> digest{};
  // A marker to show whether a failing call touches the output. The real digest of "abc" begins
  // with a9, so the two cannot be confused.
  digest[0] = 0x77;
  CryptoFaultSwitches().sha1 = 1;
  const std::uint8_t data[] = {'a', 'b', 'c'};
  EXPECT_FALSE(zlv::Hashthedata(data, digest));
  EXPECT_EQ(digest[0], 0x77);
  EXPECT_TRUE(zlv::Hashthedata(data, digest));
  EXPECT_EQ(HexLower(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

class ProxyPassword : public AgentIdentity {
 protected:
  // Returns an empty vector when var12 is missing, which the tests take as "nothing stored".
  std::vector<std::uint8_t> Var12() {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    RegQueryValue(ProductKey(), "var12", type, data);
    return data;
  }
  // Starts from an empty field and drops the result, so a failed restore shows as an empty string.
  std::u16string Restored() {
    WideField<512> password;
    zlv::RestoreCredString(password);
    return password.str();
  }
};

TEST_F(ProxyPassword, saved_password_comes_back_after_a_restart) {
  ProductKey();
  // Besides plain ASCII: text outside it, and 511 units, which leave one of the field's 512 for
  // the terminator.
  const std::vector<std::u16string> passwords = {u"s3cret!!", u"\u00e9t\u00e9 \u4e2d\u6587", std::u16string(511, u'p')};
  for (const auto& password : passwords) {
    zlv::EncryptCredString(password, u"yes");
    const auto stored = Var12();
    // Two bytes for each UTF-16 unit and a fixed overhead: the 8 units of the first password take
    // 16 bytes plus kSealOverhead.
    EXPECT_EQ(stored.size(), password.size() * 2 + kSealOverhead);
    // The clear text stands nowhere in the stored value.
    const std::string asBytes(stored.begin(), stored.end());
    // The six bytes are "s3c" in UTF-16LE, the last zero being the literal's own terminator. The
    // literal is split because "\03" would be read as one octal escape, and the length is given
    // because the zeros would otherwise end the search text.
    EXPECT_EQ(asBytes.find("s\0""3\0c", 0, 6), std::string::npos);
    EXPECT_EQ(Restored(), password);
  }
}

TEST_F(ProxyPassword, save_choice_decides_what_var12_keeps) {
  ProductKey();
  zlv::EncryptCredString(u"first", u"YES");
  const auto first = Var12();
  ASSERT_FALSE(first.empty());
  zlv::EncryptCredString(u"", u"YES");  // no password given: the stored one stays
  EXPECT_EQ(Var12(), first);
  zlv::EncryptCredString(u"second", u"No");  // not to be kept: nothing stays stored
  EXPECT_TRUE(Var12().empty());
  // With nothing stored, the restore returns false and leaves the caller's field as it was.
  WideField<512> password(u"untouched");
  EXPECT_FALSE(zlv::RestoreCredString(password));
  EXPECT_EQ(password.view(), u"untouched");
}

TEST_F(ProxyPassword, failures_change_nothing) {
  ProductKey();
  zlv::EncryptCredString(u"kept", u"YES");
  const auto stored = Var12();
  // Sealing fails before anything is written, so the old password is still there.
  CryptoFaultSwitches().protect = 1;
  zlv::EncryptCredString(u"new one", u"YES");
  EXPECT_EQ(Var12(), stored);

  // "NO" would remove var12, but the key does not open. The single fault is spent on that call, so
  // Var12 can open the key again.
  RegistryFaultSwitches().FailOpen(Hive::kLocalMachine, zlv::kProductKey, 1);
  zlv::EncryptCredString(u"new one", u"NO");
  EXPECT_EQ(Var12(), stored);

  WideField<512> password(u"before");
  std::vector<std::uint8_t> damaged = stored;
  // One flipped bit is enough for the value to be refused, and the caller's field is not changed.
  // The undamaged copy then opens, so the bit alone was the cause.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_FALSE(zlv::DecryptCredString(password, damaged));
  EXPECT_EQ(password.view(), u"before");
  EXPECT_TRUE(zlv::DecryptCredString(password, stored));
  EXPECT_EQ(password.view(), u"kept");

  // The first read of var12 fails, the second gives it.
  RegistryFaultSwitches().FailRead("var12", 1);
  EXPECT_EQ(Restored(), u"kept");
}

}  // namespace
