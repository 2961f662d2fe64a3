// What the agent knows about itself and keeps across restarts: the texts of
// the product registry key (the agent id among them), the end of a console
// pause ("var15"), the persisted totals, and the protection of the proxy
// password ("var12").
//
// The records are process-wide and guarded by one mutex: readers take a
// snapshot, writers replace a record whole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The store of the persisted totals under the install folder, replaced whole.
inline constexpr std::string_view kPersistedTotalsFile = "conf\\PersistedTotals.xml";
// The longest "var12" read back: a sealed password of the whole field (511
// UTF-16 units).
inline constexpr std::size_t kMaxStoredCredentialBytes = 511 * 2 + platform::kSealOverhead;

// ---------------------------------------------------------------------------
// Records

// The texts held from the product key; widths include the terminator. A
// value that cannot be read leaves its text empty.
struct ProductKeyValues {
  platform::NarrowField<20> InstallDate;
  platform::NarrowField<100> ZelvaneAgentID;
  platform::NarrowField<50> ProductVersion;
  platform::NarrowField<50> Orderno;
  platform::NarrowField<20> CustomerID;
  platform::NarrowField<50> ProductEdition;
  platform::NarrowField<50> ProductName;
  platform::NarrowField<256> EmailID;
};

// A calendar day as the totals keep it; all 0 when not set.
struct DayDate {
  std::int32_t day = 0;
  std::int32_t month = 0;
  std::int32_t year = 0;
  bool IsSet() const { return day != 0 && month != 0 && year != 0; }
  friend bool operator==(const DayDate&, const DayDate&) = default;
};

// Kept across restarts; all 0 on a first start. The energy accounting updates
// it when it closes a day (SetPersistedTotals, then SavePersistedTotals).
struct PersistedTotals {
  DayDate CurrentDay;
  DayDate LastClosedDay;
  float LifetimeSaved = 0;     // kWh
  float LifetimeConsumed = 0;  // kWh
  friend bool operator==(const PersistedTotals&, const PersistedTotals&) = default;
};

// The console pause: when it ends and its length as the pause request gave
// it ("1" to "5" hours). No pause pending: PauseEnd is the time of the load.
struct PauseState {
  platform::LocalTime PauseEnd;
  platform::WideField<10> PauseHours;
};

// The machine identity fields the agent id is made from (MachineDetails:
// processor id, disk serial number, network adapter MAC address).
struct AgentIdFields {
  std::string processorId;
  std::string diskSerial;
  std::string macAddress;  // "00-1A-2B-3C-4D-5E"; ":" separators are taken as "-"
};

// ---------------------------------------------------------------------------
// Pure functions

// The text hashed into the agent id: "<processor id>|<disk serial>|<MAC>".
std::string AgentIdInput(const AgentIdFields& fields);
// 40 lower-case hexadecimal digits of SHA-1 over AgentIdInput; empty when
// the fields are all empty (an id every machine would share) or hashing fails.
std::string MakeAgentId(const AgentIdFields& fields);

// The stored form of a pause in "var15": "YYYY/MM/DD  hh:mm:ss <hours>".
std::string FormatPauseValue(const platform::LocalTime& end, std::u16string_view hours);
// Reads a "var15" text as the scan "%04d/%02d/%02d %02d:%02d:%02d %s" does
// (any run of blanks matches a blank): each field that matches replaces its
// own in `pause` (the hours cut to 9 characters), the others keep theirs.
// Returns the number of fields matched (7 for a whole value).
int ParsePauseValue(std::string_view text, PauseState& pause);

// ---------------------------------------------------------------------------
// The held state

ProductKeyValues ProductKeys();
PersistedTotals CurrentPersistedTotals();
void SetPersistedTotals(const PersistedTotals& totals);
PauseState CurrentPause();
// The pause request and the pause expiry record a new pause or its end here.
void SetPause(const PauseState& pause);
// Given by the start-up once the machine details are known; LoadAgentState
// makes the agent id from them.
void SetAgentIdFields(const AgentIdFields& fields);
// Back to the state of a fresh process (tests).
void ResetAgentIdentity();

// ---------------------------------------------------------------------------
// Load and save

// Reads the product key into ProductKeyValues and the pause, makes and
// stores the agent id when missing, writes "ZLVID", and loads the persisted
// totals from their store. A key that cannot be opened logs
// "ErrorN0:R05\tCode:%d" and leaves the texts empty and the pause as it was;
// the totals are loaded all the same. "R01\tCode:%s" on an exception.
void LoadAgentState();
// Writes the persisted totals to their store, replacing it whole. A store
// that cannot be written keeps its previous content (debug line).
void SavePersistedTotals();

// ---------------------------------------------------------------------------
// Hash and password protection

// SHA-1 of `data` into `digest`. On failure `digest` is left as it was and
// false returned; "#EN118\tCode:%s" on an exception.
bool Hashthedata(std::span<const std::uint8_t> data, std::array<std::uint8_t, platform::kSha1Size>& digest);

// Keeps the proxy password in "var12" as the user chose. Call it after every
// successful ApplyProxySettings and when the start-up moves a password out of
// the file, with the record's Password and SavePassword:
// - SavePassword "YES" (any case) and a password: "var12" holds it sealed
//   under the machine's secret protection (UTF-16 units, no terminator);
// - SavePassword "YES" and no password: "var12" stays as it is;
// - any other SavePassword: "var12" is emptied, no password is kept.
// Failures change nothing and are not reported.
void EncryptCredString(std::u16string_view Password, std::u16string_view SavePassword);
// Opens a sealed "var12" and puts the password, whole, into `Password`.
// False on any failure; `Password` then keeps what it held.
bool DecryptCredString(platform::WideField<512>& Password, std::span<const std::uint8_t> cipher);
// The start-up's restore: reads "var12" (tried twice) and decrypts it into
// `Password` with DecryptCredString. False, and `Password` unchanged, when
// there is nothing to restore.
bool RestoreCredString(platform::WideField<512>& Password);

}  // namespace zlv
