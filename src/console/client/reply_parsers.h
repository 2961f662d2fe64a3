// The console's reading of the agent's replies: each parser loads a reply and
// copies the texts of its elements, by position, into a plain record that the
// windows show. Element names of a record are not checked; the order the
// agent writes is the contract. Texts are cut to their slots, counts to their
// tables.
//
// A parser gives none when the reply is not a document (or lacks what the
// parser needs); the caller then keeps the record it has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zlv::console {

// ---------------------------------------------------------------------------
// Records

// The children of `response` of a status reply: MessageId, status, then the
// reason or status value, then the fourth child.
template <std::size_t Slots>
struct ResponseSlots {
  std::array<std::u16string, Slots> slots;
  std::u16string_view status() const { return slots[1]; }
  std::u16string_view third() const { return slots[2]; }
};
using ResponseTable = ResponseSlots<4>;      // slots of 500 units
using PauseStatusTable = ResponseSlots<4>;   // slots of 300; slot 2 "Resumed" or the hours
using UpdateStatusTable = ResponseSlots<3>;  // slots of 350

// Scheme or policy names.
struct NameTable {
  std::vector<std::u16string> names;  // at most 100, each at most 99 characters
};

// The Powersettings children in their order; slot 0 the scheme's name.
struct SchemeSettingsTable {
  std::array<std::u16string, 25> slots;  // slots of 100
};
inline constexpr std::size_t kAppsensornameSlot = 16;
struct CurrentPowerSettings {
  SchemeSettingsTable scheme;
  std::u16string CurrentPolicyName;  // the scheme's policy (slot 16)
};

struct PolicyRuleTable {
  std::u16string policyName;                         // at most 109 characters
  std::vector<std::array<std::u16string, 12>> rows;  // at most 100, slots of 262
};

struct SnoozeSettingsTable {
  std::array<std::u16string, 7> slots;  // slots of 100; 0 to 4 the five snooze settings
};

struct ProxySettingsTable {
  std::u16string server;                 // ProxyServer, at most 1,199 characters
  std::array<std::u16string, 10> slots;  // UseProxy, ProxyPort, UseAuthentication, UserName, Password, SavePassword
};

struct HostSettingsTable {
  std::array<std::u16string, 14> slots;  // by child position, slots of 50; 3, 5, 7 and 9 stay empty
  std::u16string MonitoringIP;           // child 3, 255 characters
  std::u16string RemoteManager1;         // child 5
  std::u16string RemoteManager2;         // child 7
  std::u16string ConsoleHost;            // child 9, 2,047 characters
};

struct SavingsTillDateTable {
  std::array<std::u16string, 5> slots;  // TillDate, PowerSaved, PowerInPercentage, Co2, ActualPower; of 60
  std::size_t count = 0;                // the reply's children, at most 5
};

struct PatchListTable {
  std::vector<std::u16string> entries;  // LastUpdate, then Patch_1 ...; at most 15, of 100
};

struct PowerConsumptionTable {
  std::array<std::u16string, 12> slots;  // children 0 to 9, slots of 32
  struct Row {
    std::u16string name, value;  // of 256
  };
  std::vector<Row> rows;      // children from 10 on, at most 4
  std::u16string systemType;  // copy of slot 9
  // Processor_Type, System_Manufacturer, System_Model by their rows; empty when absent.
  std::u16string RowValue(std::size_t row) const { return row < rows.size() ? rows[row].value : std::u16string(); }
};

// What the battery gauge of the main window and the bar of the Battery
// Information window show after a battery reply.
struct BatteryDisplay {
  struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
  };
  // False when the machine runs on AC (the gauge is hidden); none leaves it as it is.
  std::optional<bool> visible;
  // Set when batteries are present: the bar's colour, its position 0 to 100
  // and the percentage text; none leaves bars and text as they are.
  struct Bar {
    Colour colour;
    int position = 0;
    std::u16string text;
  };
  std::optional<Bar> bar;
};

// The rows of the battery reply, by their place: PowerMode, BatteryLife,
// BatteryRemainingLifeTime, StandByButton, HibernateButton,
// SystemBatteriesPresent, ChargeStatus.
inline constexpr std::size_t kPowerModeRow = 0;
inline constexpr std::size_t kBatteryLifeRow = 1;
inline constexpr std::size_t kStandByButtonRow = 3;
inline constexpr std::size_t kHibernateButtonRow = 4;
inline constexpr std::size_t kBatteriesPresentRow = 5;
inline constexpr std::size_t kChargeStatusRow = 6;
// The ChargeStatus of a machine without a system battery.
inline constexpr std::u16string_view kNoBatteryText = u"No System battery";

struct BatteryInfoTable {
  struct Row {
    std::u16string name, value;  // of 100
  };
  std::vector<Row> rows;  // at most 10
  // Standby and hibernate available: set by "YES", cleared by "NO", none for any other text.
  std::optional<bool> standbyAvailable;
  std::optional<bool> hibernateAvailable;
  BatteryDisplay display;
};

// Device switches, each "YES", "NO" or "NA".
struct DeviceSettingsTable {
  std::u16string UsbStorage, CDDVDRom, WebCam, BlueTooth, WIFI, RegistryEdit, FireWall, BiosSettingsPassword;  // of 6
  std::u16string BiosPassWord;                                                                                 // of 50
  std::u16string WLAN;                                                                                         // of 6
};

struct SystemDetailsTables {
  struct Row {
    std::u16string name, value;  // of 50 and 120
  };
  std::vector<Row> cpu, os, power;          // at most 20 rows each
  std::vector<Row> network, physicalDisks;  // at most 100 rows each
  std::vector<Row> logicalDisks;            // at most 500 rows
  std::u16string hostName;                  // OS row 4, Computer_DNS_Name
  std::u16string monitorState;              // OS row 8, MonitorState
};

// ---------------------------------------------------------------------------
// Parsers

std::optional<ResponseTable> ParseResponse(std::u16string_view reply);
std::optional<PauseStatusTable> ParsePauseStatus(std::u16string_view reply);
std::optional<UpdateStatusTable> ParseUpdateReply(std::u16string_view reply);
std::optional<NameTable> ParsePowerSchemes(std::u16string_view reply);
std::optional<NameTable> ParsePolicies(std::u16string_view reply);
std::optional<CurrentPowerSettings> ParseCurrentPowerSettings(std::u16string_view reply);
std::optional<SchemeSettingsTable> ParseQueriedScheme(std::u16string_view reply);
std::optional<PolicyRuleTable> ParsePolicyDetails(std::u16string_view reply);
std::optional<SnoozeSettingsTable> ParseSnoozeSettings(std::u16string_view reply);
std::optional<ProxySettingsTable> ParseProxySettings(std::u16string_view reply);
std::optional<HostSettingsTable> ParseHostSettings(std::u16string_view reply);
std::optional<SavingsTillDateTable> ParseSavingsTillDate(std::u16string_view reply);
// More than 15 children: an empty list (the reply is not read).
std::optional<PatchListTable> ParsePatchDetails(std::u16string_view reply);

// The table a reply leaves: the parsed one, or an empty one when the reply
// does not parse (a reply that is not XML, or an empty reply of a failed
// exchange, empties the table it would have filled).
template <class Table>
Table ParsedOrEmpty(std::optional<Table> parsed) {
  return parsed ? std::move(*parsed) : Table{};
}
std::optional<PowerConsumptionTable> ParsePowerConsumptionData(std::u16string_view reply);
std::optional<BatteryInfoTable> ParseBatteryInfo(std::u16string_view reply);
// True when the reply's ChargeStatus is kNoBatteryText (case ignored); false
// when the reply has no such row.
bool IsNoBattery(const BatteryInfoTable& battery);
// None unless the record has at least 2 children (BiosPassWord and WLAN are
// the last two); the first 8 fill the switches.
std::optional<DeviceSettingsTable> ParseDeviceSettings(std::u16string_view reply);
std::optional<SystemDetailsTables> ParseSystemDetails(std::u16string_view reply);

// The display of a battery level n (0 to 100) with its text.
BatteryDisplay::Bar BatteryBar(int percent, std::u16string_view text);

}  // namespace zlv::console
