/*
 * Turns the agent's XML replies into the tables that the console's windows show. Each parser loads
 * the reply, selects the children of one element, and copies their texts into slots or rows, cut
 * to fixed widths. Children are mostly placed by position rather than by element name, so the
 * order in which the agent writes them is part of the contract. A reply that does not load gives
 * no table, while a document with missing children generally gives a table whose remaining fields
 * keep their defaults. The parsers share no state and may be called in any order.
 */
#include "console/client/reply_parsers.h"

#include <algorithm>
#include <memory>

#include "common/xmlutils.h"
#include "console/client/console_xml.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// Slot widths in UTF-16 units with the NUL, as the windows hold them.
constexpr std::size_t kResponseSlot = 500;
constexpr std::size_t kPauseSlot = 300;
constexpr std::size_t kUpdateSlot = 350;
constexpr std::size_t kNameSlot = 100;
constexpr std::size_t kMaxNames = 100;
constexpr std::size_t kSchemeSlot = 100;
constexpr std::size_t kCurrentPolicyName = 256;
constexpr std::size_t kPolicyName = 110;
constexpr std::size_t kMaxPolicyRows = 100;
constexpr std::size_t kRuleSlot = 262;
constexpr std::size_t kSnoozeSlot = 100;
constexpr std::size_t kProxyServer = 1'200;
constexpr std::size_t kProxySlot = 300;
constexpr std::size_t kHostSlot = 50;
constexpr std::size_t kHostAddress = 256;
constexpr std::size_t kConsoleHost = 2'048;
constexpr std::size_t kSavingsSlot = 60;
constexpr std::size_t kPatchSlot = 100;
constexpr std::size_t kMaxPatches = 15;
constexpr std::size_t kPowerSlot = 32;
constexpr std::size_t kPowerSlots = 10;  // children 0 to 9 go into slots
constexpr std::size_t kMaxPowerRows = 4;
constexpr std::size_t kPowerRowText = 256;
constexpr std::size_t kBatterySlot = 100;
constexpr std::size_t kMaxBatteryRows = 10;
constexpr std::size_t kDeviceSwitch = 6;
constexpr std::size_t kDeviceSwitches = 8;
constexpr std::size_t kBiosPassword = 50;
constexpr std::size_t kDetailName = 50;
constexpr std::size_t kDetailValue = 120;
constexpr std::size_t kHostName = 257;

// The text a slot of `units` (with its NUL) keeps of a node.
std::u16string SlotText(XmlNode node, std::size_t units) { return Cut(NodeText16(node), units - 1); }
std::u16string SlotName(XmlNode node, std::size_t units) { return Cut(platform::Utf8ToUtf16(node.name()), units - 1); }

// The loop stops at the shorter of the two lengths: surplus children are dropped and slots without
// a child stay empty. A document with no matching element therefore gives a table of empty slots,
// which callers can tell from the missing table of a reply that did not load.
template <std::size_t Slots>
std::optional<ResponseSlots<Slots>> ParseResponseSlots(std::u16string_view reply, std::size_t slotUnits) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  ResponseSlots<Slots> table;
  const auto nodes = Selected(*doc, "//response[0]/*");
  for (std::size_t i = 0; i < nodes.size() && i < Slots; ++i) table.slots[i] = SlotText(nodes[i], slotUnits);
  return table;
}

// Shared by the scheme and policy lists. Names keep the reply's order, and those after the first
// 100 are dropped.
std::optional<NameTable> ParseNames(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  NameTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  for (std::size_t i = 0; i < nodes.size() && i < kMaxNames; ++i) table.names.push_back(SlotText(nodes[i], kNameSlot));
  return table;
}

// Slots past the last node are left as they were, so callers pass a freshly made array to get
// empty texts there.
template <std::size_t Slots>
void FillSlots(std::array<std::u16string, Slots>& slots, const std::vector<XmlNode>& nodes, std::size_t units) {
  for (std::size_t i = 0; i < nodes.size() && i < Slots; ++i) slots[i] = SlotText(nodes[i], units);
}

std::vector<SystemDetailsTables::Row> Rows(const std::vector<XmlNode>& nodes, std::size_t maxRows) {
  std::vector<SystemDetailsTables::Row> rows;
  for (std::size_t i = 0; i < nodes.size() && rows.size() < maxRows; ++i)
    rows.push_back({SlotName(nodes[i], kDetailName), SlotText(nodes[i], kDetailValue)});
  return rows;
}

// A section of items (adapters, disks): each item's children as rows, then a
// separator row of one blank each.
std::vector<SystemDetailsTables::Row> ItemRows(const XmlDoc& doc, std::string_view section, std::string_view item,
                                               std::size_t maxRows) {
  std::vector<SystemDetailsTables::Row> rows;
  // The section's children are only counted here. Each item is then looked up by its own element
  // name and position, 0 to items - 1, so the count and the lookup agree only while the section's
  // children all bear the name given in item.
  const std::size_t items = Selected(doc, "//" + std::string(section) + "[0]/*").size();
  for (std::size_t a = 0; a < items && rows.size() < maxRows; ++a) {
    const auto nodes = Selected(doc, "//" + std::string(item) + "[" + std::to_string(a) + "]/*");
    for (const XmlNode node : nodes) {
      if (rows.size() == maxRows) return rows;
      rows.push_back({SlotName(node, kDetailName), SlotText(node, kDetailValue)});
    }
    // The separator counts towards maxRows too. Items of three children take four rows each, so 25
    // of them fill a limit of 100; a limit reached within an item ends the list there, without a
    // separator.
    if (rows.size() == maxRows) return rows;
    rows.push_back({u" ", u" "});
  }
  return rows;
}

// "YES" true, "NO" false, anything else none.
std::optional<bool> YesNoFlag(std::u16string_view text) {
  if (platform::EqualsNoCase(text, u"YES")) return true;
  if (platform::EqualsNoCase(text, u"NO")) return false;
  return std::nullopt;
}

}  // namespace

std::optional<ResponseTable> ParseResponse(std::u16string_view reply) {
  return ParseResponseSlots<4>(reply, kResponseSlot);
}
std::optional<PauseStatusTable> ParsePauseStatus(std::u16string_view reply) {
  return ParseResponseSlots<4>(reply, kPauseSlot);
}
std::optional<UpdateStatusTable> ParseUpdateReply(std::u16string_view reply) {
  return ParseResponseSlots<3>(reply, kUpdateSlot);
}

std::optional<NameTable> ParsePowerSchemes(std::u16string_view reply) { return ParseNames(reply); }
std::optional<NameTable> ParsePolicies(std::u16string_view reply) { return ParseNames(reply); }

std::optional<SchemeSettingsTable> ParseQueriedScheme(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  SchemeSettingsTable table;
  FillSlots(table.slots, Selected(*doc, "//details[0]/*"), kSchemeSlot);
  return table;
}

// The current settings arrive in the same layout as a queried scheme, so that parser does the work
// and the policy name is then copied out of its slot. The slot itself keeps its text.
std::optional<CurrentPowerSettings> ParseCurrentPowerSettings(std::u16string_view reply) {
  auto scheme = ParseQueriedScheme(reply);
  if (!scheme) return std::nullopt;
  CurrentPowerSettings settings{*scheme, {}};
  settings.CurrentPolicyName = Cut(settings.scheme.slots[kAppsensornameSlot], kCurrentPolicyName - 1);
  return settings;
}

std::optional<PolicyRuleTable> ParsePolicyDetails(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  PolicyRuleTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  if (nodes.empty()) return table;  // no record: no name and no rows
  table.policyName = SlotText(nodes[0], kPolicyName);
  // The first child is the policy's name and the others are rules, hence the subtraction; the
  // empty check above keeps it from wrapping around. Four children give a name and three rows.
  const std::size_t rows = std::min(nodes.size() - 1, kMaxPolicyRows);
  table.rows.resize(rows);
  for (std::size_t n = 1; n <= rows; ++n) {
    // Rules are found by their numbered element name, counted from 1, while table rows count from
    // 0: AppNo_1 fills row 0. A number the reply lacks leaves its row with empty cells, so later
    // rules do not move up.
    const auto cells = Selected(*doc, "//AppNo_" + std::to_string(n) + "/*");
    FillSlots(table.rows[n - 1], cells, kRuleSlot);
  }
  return table;
}

std::optional<SnoozeSettingsTable> ParseSnoozeSettings(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  SnoozeSettingsTable table;
  FillSlots(table.slots, Selected(*doc, "//details[0]/*"), kSnoozeSlot);
  return table;
}

std::optional<ProxySettingsTable> ParseProxySettings(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  ProxySettingsTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  std::size_t slot = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The second child has its own wider field and takes no slot, so the later ones close the gap:
    // child 0 goes to slot 0, child 2 to slot 1 and child 3 to slot 2.
    if (i == 1) {
      table.server = SlotText(nodes[i], kProxyServer);
    } else if (slot < table.slots.size()) {
      table.slots[slot++] = SlotText(nodes[i], kProxySlot);
    }
  }
  return table;
}

std::optional<HostSettingsTable> ParseHostSettings(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  HostSettingsTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  for (std::size_t i = 0; i < nodes.size() && i < table.slots.size(); ++i) {
    // Unlike the proxy settings, a slot's index here equals the child's position. The four
    // children with fields of their own leave slots 3, 5, 7 and 9 empty, and the others are not
    // shifted.
    switch (i) {
      case 3:
        table.MonitoringIP = SlotText(nodes[i], kHostAddress);
        break;
      case 5:
        table.RemoteManager1 = SlotText(nodes[i], kHostAddress);
        break;
      case 7:
        table.RemoteManager2 = SlotText(nodes[i], kHostAddress);
        break;
      case 9:
        table.ConsoleHost = SlotText(nodes[i], kConsoleHost);
        break;
      default:
        table.slots[i] = SlotText(nodes[i], kHostSlot);
        break;
    }
  }
  return table;
}

std::optional<SavingsTillDateTable> ParseSavingsTillDate(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  SavingsTillDateTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  // The count tells how many slots were really sent, which an empty text alone could not show; it
  // is bounded by the array.
  table.count = std::min(nodes.size(), table.slots.size());
  FillSlots(table.slots, nodes, kSavingsSlot);
  return table;
}

std::optional<PatchListTable> ParsePatchDetails(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  PatchListTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  // Too long a list gives an empty table, not its first 15 entries.
  if (nodes.size() > kMaxPatches) return table;
  for (const XmlNode node : nodes) table.entries.push_back(SlotText(node, kPatchSlot));
  return table;
}

std::optional<PowerConsumptionTable> ParsePowerConsumptionData(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  PowerConsumptionTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i < kPowerSlots) {
      table.slots[i] = SlotText(nodes[i], kPowerSlot);
    } else if (table.rows.size() < kMaxPowerRows) {
      table.rows.push_back({SlotName(nodes[i], kPowerRowText), SlotText(nodes[i], kPowerRowText)});
    }
  }
  // The last fixed slot is also offered under its own name; it is empty when fewer than ten
  // children came.
  table.systemType = table.slots[kPowerSlots - 1];
  return table;
}

BatteryDisplay::Bar BatteryBar(int percent, std::u16string_view text) {
  BatteryDisplay::Bar bar;
  bar.position = std::clamp(percent, 0, 100);
  bar.text = std::u16string(text);
  // The tests run from the highest band down, so each needs only its lower bound: 65 fails the
  // first and takes the second colour. Values outside 0 to 100 fall into the end bands, matching
  // the clamped position.
  if (percent >= 80) {
    bar.colour = {64, 128, 0};
  } else if (percent >= 60) {
    bar.colour = {128, 196, 16};
  } else if (percent >= 40) {
    bar.colour = {236, 218, 0};
  } else if (percent >= 20) {
    bar.colour = {255, 128, 0};
  } else {
    bar.colour = {237, 28, 36};
  }
  return bar;
}

std::optional<BatteryInfoTable> ParseBatteryInfo(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  BatteryInfoTable table;
  const auto nodes = Selected(*doc, "//details[0]/*");
  for (std::size_t i = 0; i < nodes.size() && i < kMaxBatteryRows; ++i)
    table.rows.push_back({SlotName(nodes[i], kBatterySlot), SlotText(nodes[i], kBatterySlot)});
  // Reads a row that may be missing as an empty text, so the tests below need no bounds checks of
  // their own. The views point into table.rows, which must not change while they are in use.
  const auto value = [&](std::size_t i) -> std::u16string_view {
    return i < table.rows.size() ? std::u16string_view(table.rows[i].value) : std::u16string_view();
  };
  if (platform::EqualsNoCase(value(kPowerModeRow), u"On AC")) table.display.visible = false;
  table.standbyAvailable = YesNoFlag(value(kStandByButtonRow));
  table.hibernateAvailable = YesNoFlag(value(kHibernateButtonRow));
  if (platform::EqualsNoCase(value(kBatteriesPresentRow), u"YES")) {
    // BatteryLife is written "%d %"; no leading digits give 0.
    int percent = 0;
    for (const char16_t c : value(kBatteryLifeRow)) {
      if (c < u'0' || c > u'9') break;
      // The cap keeps a long run of digits from overflowing the int, and is still far enough above
      // 100 to show as a full bar. "57 %" goes 5, 57 and stops at the blank.
      percent = std::min(percent * 10 + (c - u'0'), 1000);
    }
    table.display.bar = BatteryBar(percent, value(kBatteryLifeRow));
  }
  return table;
}

bool IsNoBattery(const BatteryInfoTable& battery) {
  // The size test must come first, since a short reply has no such row to read.
  return battery.rows.size() > kChargeStatusRow &&
         platform::EqualsNoCase(battery.rows[kChargeStatusRow].value, kNoBatteryText);
}

std::optional<DeviceSettingsTable> ParseDeviceSettings(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  const auto nodes = Selected(*doc, "//details[0]/*");
  // BiosPassWord and WLAN are the last two children; without them the record
  // cannot be placed.
  if (nodes.size() < 2) return std::nullopt;
  std::array<std::u16string, kDeviceSwitches> working;
  // The last two children are left out of the switches, and the size check above keeps the
  // subtraction from wrapping around. With ten children, 0 to 7 are switches, 8 is the password
  // and 9 is WLAN. With six, only 0 to 3 are switches and the other four fields stay empty.
  const std::size_t switches = std::min(nodes.size() - 2, kDeviceSwitches);
  for (std::size_t i = 0; i < switches; ++i) working[i] = SlotText(nodes[i], kDeviceSwitch);
  DeviceSettingsTable table;
  table.BiosPassWord = SlotText(nodes[nodes.size() - 2], kBiosPassword);
  table.WLAN = SlotText(nodes[nodes.size() - 1], kDeviceSwitch);
  // The agent writes FireWall, UsbStorage, CDDVDRom, BlueTooth, WIFI, WebCam,
  // RegistryEdit, BiosSettingsPassword.
  table.FireWall = working[0];
  table.UsbStorage = working[1];
  table.CDDVDRom = working[2];
  table.BlueTooth = working[3];
  table.WIFI = working[4];
  table.WebCam = working[5];
  table.RegistryEdit = working[6];
  table.BiosSettingsPassword = working[7];
  return table;
}

std::optional<SystemDetailsTables> ParseSystemDetails(std::u16string_view reply) {
  const auto doc = LoadReply(reply);
  if (!doc) return std::nullopt;
  // Row limits by section; in the item sections the separator rows use them up as well.
  constexpr std::size_t kSmallSection = 20;
  constexpr std::size_t kItemSection = 100;
  constexpr std::size_t kLogicalSection = 500;
  SystemDetailsTables tables;
  tables.cpu = Rows(Selected(*doc, "//CPUInfo[0]/*"), kSmallSection);
  tables.os = Rows(Selected(*doc, "//OSInfo[0]/*"), kSmallSection);
  tables.power = Rows(Selected(*doc, "//PowerCapabilities[0]/*"), kSmallSection);
  tables.network = ItemRows(*doc, "NetworkInfo", "Adapter", kItemSection);
  tables.physicalDisks = ItemRows(*doc, "PhysicalDiskInfo", "PhysicalDisk", kItemSection);
  tables.logicalDisks = ItemRows(*doc, "LogicalDiskInfo", "LogicalDisk", kLogicalSection);
  // Computer_DNS_Name and MonitorState stand fifth and ninth in OSInfo.
  if (tables.os.size() > 4) tables.hostName = Cut(tables.os[4].value, kHostName - 1);
  // The row is found by position alone, so a shorter section leaves the state empty, and a row
  // added before it in the reply would put another value here.
  if (tables.os.size() > 8) tables.monitorState = tables.os[8].value;
  return tables;
}

}  // namespace zlv::console
