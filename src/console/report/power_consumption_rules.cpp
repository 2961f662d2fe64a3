/*
 * Holds the rules behind a page of monitor and CPU watts: what it shows, what picking a monitor
 * changes, and what must hold before its values are saved. FillPowerConsumptionPage turns a record
 * into a view, SelectMonitorType and SelectMonitorSize alter that view from the table of typical
 * monitors, and CheckPowerConsumptionSave judges a copy of its fields. FormOf packs the view's
 * selections and fields into a form. Monitor and CPU watts are held as text for the fields and as
 * numbers parsed by WattsOf; the save check reads the text.
 */
#include "console/report/power_consumption_rules.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/text.h"

namespace zlv::console {
namespace {

// What the window shows for manual figures whose monitor watts were never set.
constexpr std::u16string_view kUnsetOnWatts = u"0.00";
// These four repeat the LCD 17.00 row of the table below, so a change to that row has to be made
// here too. The type must also stay one the table knows, since a size list is looked up by it.
constexpr std::u16string_view kFallbackType = u"LCD";
constexpr std::u16string_view kFallbackSize = u"17.00";
constexpr std::u16string_view kFallbackOn = u"21.23";
constexpr std::u16string_view kFallbackOff = u"0.49";
constexpr std::u16string_view kNoSize = u"--";
constexpr std::u16string_view kZeroWatts = u"0.00";
// The slots of a power consumption record.
constexpr std::size_t kManualSetFlagSlot = 0, kMonitorTypeSlot = 1, kMonitorSizeSlot = 2, kMonitorOnSlot = 3,
                      kMonitorOffSlot = 4, kCpuMaxSlot = 5;

constexpr std::u16string_view kOnBlankText =
    u"Monitor\u2019s Power Consumption when it is ON cannot be blank.\nPlease enter a valid value for 'Powered ON' field.";
constexpr std::u16string_view kOnZeroText =
    u"Monitor\u2019s Power Consumption when it is ON cannot be zero.\nPlease enter a valid value for 'Powered ON' field.";
constexpr std::u16string_view kOffBlankText =
    u"Monitor\u2019s Power Consumption when it is OFF cannot be blank.\nPlease enter a valid value for 'Powered OFF' "
    u"field.";
constexpr std::u16string_view kSetToZeroText =
    u"Monitor Power Consumption value set to zero.\nFor accurate power savings report, enter the correct Power "
    u"Consumption data.";
constexpr std::u16string_view kOffAboveOnText =
    u"Monitor Power Consumption value entered in 'Powered ON' field needs to be greater than the one in 'Powered "
    u"OFF' field.";
constexpr std::u16string_view kCpuBlankText = u"CPU Power Consumption values cannot be empty. Please enter a valid value.";
constexpr std::u16string_view kCpuOrderHint =
    u"\nHint: CPU Power Consumption values entered in 'Maximum', 'Idle', 'Standby', and 'Powered OFF' input fields "
    u"need to be in decreasing order. E.g., 100.00, 60.00, 3.12, 1.00";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Matters when figures are not entered by hand: the page then hides the monitor's figures, and the
// save check skips them.
bool MonitorWithinComputer(std::u16string_view systemType) {
  return platform::EqualsNoCase(systemType, u"Inbuilt") || platform::EqualsNoCase(systemType, u"Branded");
}

// The list item that equals `text` without regard to case; none when absent.
std::optional<std::u16string> ItemOf(const std::vector<std::u16string>& items, std::u16string_view text) {
  // Gives the list's own spelling, so a sent "lcd" selects the item "LCD".
  for (const auto& item : items)
    if (platform::EqualsNoCase(item, text)) return item;
  return std::nullopt;
}

std::vector<std::u16string> AllTypes() { return {kMonitorTypes.begin(), kMonitorTypes.end()}; }

// Writes text and number together, so the field shown and the parsed value cannot drift apart.
void SetMonitorWatts(PowerConsumptionView& view, std::u16string_view on, std::u16string_view off) {
  view.fields[kMonitorOnField] = std::u16string(on);
  view.fields[kMonitorOffField] = std::u16string(off);
  view.watts.MonOn = WattsOf(on);
  view.watts.MonOff = WattsOf(off);
}

}  // namespace

// The order of the rows matters: size lists keep it, and picking a type selects its first row, so
// LED starts at 15.60 with 14.00 and 0.41 watts. The table is built on the first call and shared
// by later ones.
const std::vector<MonitorDefaults>& MonitorDefaultsTable() {
  static const std::vector<MonitorDefaults> table = {
      {u"CRT", u"15.00", u"65.20", u"4.20"},  {u"CRT", u"17.00", u"67.80", u"3.80"},
      {u"CRT", u"19.00", u"87.80", u"1.76"},  {u"CRT", u"21.00", u"113.20", u"2.50"},
      {u"CRT", u"22.00", u"141.00", u"3.50"}, {u"LCD", u"14.00", u"8.40", u"0.73"},
      {u"LCD", u"15.00", u"18.98", u"0.43"},  {u"LCD", u"15.60", u"14.10", u"0.45"},
      {u"LCD", u"16.00", u"18.90", u"0.73"},  {u"LCD", u"17.00", u"21.23", u"0.49"},
      {u"LCD", u"18.50", u"16.50", u"0.45"},  {u"LCD", u"19.00", u"21.90", u"0.74"},
      {u"LCD", u"20.00", u"23.43", u"0.23"},  {u"LCD", u"21.50", u"29.28", u"0.42"},
      {u"LCD", u"22.00", u"28.77", u"0.63"},  {u"LCD", u"23.00", u"32.47", u"0.59"},
      {u"LCD", u"23.60", u"32.63", u"0.48"},  {u"LCD", u"24.00", u"36.57", u"0.51"},
      {u"LCD", u"25.00", u"33.53", u"0.72"},  {u"LCD", u"26.00", u"30.90", u"0.72"},
      {u"LCD", u"27.00", u"36.91", u"0.51"},  {u"LED", u"15.60", u"14.00", u"0.41"},
      {u"LED", u"18.50", u"15.10", u"0.32"},  {u"LED", u"20.00", u"20.60", u"0.31"},
      {u"LED", u"21.50", u"22.40", u"0.29"},  {u"LED", u"22.00", u"21.20", u"0.65"},
      {u"LED", u"23.00", u"29.33", u"0.58"},  {u"LED", u"23.60", u"23.30", u"0.65"},
      {u"LED", u"24.00", u"18.9", u"0.09"},
  };
  return table;
}

// An unknown type gives an empty list, which callers test to keep or replace their selection.
std::vector<std::u16string> MonitorSizesOf(std::u16string_view type) {
  std::vector<std::u16string> sizes;
  for (const auto& row : MonitorDefaultsTable())
    if (platform::EqualsNoCase(row.type, type)) sizes.emplace_back(row.size);
  return sizes;
}

// The type ignores case, but the size must match as text: "17.00" is found, "17" is not.
std::optional<MonitorDefaults> MonitorDefaultsOf(std::u16string_view type, std::u16string_view size) {
  for (const auto& row : MonitorDefaultsTable())
    if (platform::EqualsNoCase(row.type, type) && row.size == size) return row;
  return std::nullopt;
}

// 0 accepts the text, 1 is a wrong single character, 2 is more than three characters without a
// point, and 3 is a wrong character in longer text or a second point. So "123" gives 0, "1234"
// gives 2 and "1.2.3" gives 3. Empty text gives 0; blank fields are left to the save check.
int CheckDecimalInput(std::u16string_view text) {
  // Only digits and one point make a decimal value: anything else (letters,
  // signs, commas, spaces, any other character) is refused.
  const auto valid = [](char16_t c) { return IsDigit(c) || c == u'.'; };
  if (text.size() == 1 && !valid(text[0])) return 1;
  if (text.size() > 1 && !std::all_of(text.begin(), text.end(), valid)) return 3;
  const auto points = std::count(text.begin(), text.end(), u'.');
  // Comes after the character test, so "12a4" gives 3 and is not reported as too high.
  if (text.size() > 3 && points == 0) return 2;
  if (points > 1) return 3;
  return 0;
}

std::optional<Notice> DecimalInputNotice(int result) {
  if (result == 1 || result == 3) return Notice{std::u16string(kInvalidDecimalText), std::u16string(kInvalidInputCaption)};
  if (result == 2) return Notice{std::u16string(kTooHighText), std::u16string(kInvalidInputCaption)};
  return std::nullopt;
}

// Reads the number at the start of the text and ignores what follows: " 21.23 W" gives 21.23. Text
// without a number, or with one outside the range of float, gives 0, so a caller that must tell
// blank from zero has to test for empty text itself.
float WattsOf(std::u16string_view text) {
  std::string ascii;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  // Stops at the first character outside ASCII, so narrowing to char loses nothing.
  for (; i < text.size() && text[i] < 0x80; ++i) ascii.push_back(static_cast<char>(text[i]));
  float value = 0;
  const char* begin = ascii.data();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
  if (!ascii.empty() && ascii[0] == '+') ++begin;
  const auto [end, error] = std::from_chars(begin, ascii.data() + ascii.size(), value);
  return error == std::errc() ? value : 0.0f;
}

// A flag that is neither "Yes" nor "No" leaves the monitor's part of the view as it was, apart
// from the cleared note. System type, CPU figures and rows are set in every case. Slots 0 to 8
// must exist.
void FillPowerConsumptionPage(const PowerConsumptionTable& table, PowerConsumptionView& view) {
  const auto& slot = table.slots;
  const std::u16string_view flag = slot[kManualSetFlagSlot];
  view.systemType = table.systemType;
  view.inbuiltNote = false;
  if (platform::EqualsNoCase(flag, u"Yes")) {
    view.manualEntry = true;
    view.typeItems = AllTypes();
    view.sizeItems = MonitorSizesOf(slot[kMonitorTypeSlot]);
    // Only the exact text "0.00" counts as unset. The size list made from the sent type is then
    // replaced together with the type, so that list and selection agree.
    if (slot[kMonitorOnSlot] == kUnsetOnWatts) {
      view.type = kFallbackType;
      view.sizeItems = MonitorSizesOf(kFallbackType);
      view.size = kFallbackSize;
      SetMonitorWatts(view, kFallbackOn, kFallbackOff);
    } else {
      // A type or size missing from its list leaves that selection empty here, while the watts
      // still show what was sent.
      view.type = ItemOf(view.typeItems, slot[kMonitorTypeSlot]).value_or(std::u16string());
      view.size = ItemOf(view.sizeItems, slot[kMonitorSizeSlot]).value_or(std::u16string());
      SetMonitorWatts(view, slot[kMonitorOnSlot], slot[kMonitorOffSlot]);
    }
    view.monitorShown = true;
  } else if (platform::EqualsNoCase(flag, u"No")) {
    view.manualEntry = false;
    if (MonitorWithinComputer(table.systemType)) {
      view.typeItems = {slot[kMonitorTypeSlot]};
      view.type = slot[kMonitorTypeSlot];
      view.sizeItems = {std::u16string(kNoSize)};
      view.size = kNoSize;
      SetMonitorWatts(view, kZeroWatts, kZeroWatts);
      view.monitorShown = false;
      view.inbuiltNote = true;
    } else {
      view.typeItems = AllTypes();
      view.sizeItems = MonitorSizesOf(slot[kMonitorTypeSlot]);
      // A type and size of the table show its typical figures; any other
      // pair shows what the agent sent.
      if (const auto row = MonitorDefaultsOf(slot[kMonitorTypeSlot], slot[kMonitorSizeSlot]))
        SetMonitorWatts(view, row->on, row->off);
      else
        SetMonitorWatts(view, slot[kMonitorOnSlot], slot[kMonitorOffSlot]);
      // The watts were picked from the sent pair above, so an unknown type falls back to LCD here
      // without changing them.
      view.type = ItemOf(view.typeItems, slot[kMonitorTypeSlot]).value_or(std::u16string(kFallbackType));
      // The list is empty when the table lacks the sent type; it then follows the type just
      // chosen.
      if (view.sizeItems.empty()) view.sizeItems = MonitorSizesOf(view.type);
      view.size = ItemOf(view.sizeItems, slot[kMonitorSizeSlot]).value_or(std::u16string(kFallbackSize));
      view.monitorShown = true;
    }
  }
  // Slots 5 to 8 go to four neighbouring fields in the order maximum, idle, standby, off, so both
  // numberings must keep that order.
  for (std::size_t i = 0; i < 4; ++i) view.fields[kCpuMaxField + i] = slot[kCpuMaxSlot + i];
  view.watts.CpuMax = WattsOf(slot[kCpuMaxSlot]);
  view.watts.CpuIdle = WattsOf(slot[kCpuMaxSlot + 1]);
  view.watts.CpuStby = WattsOf(slot[kCpuMaxSlot + 2]);
  view.watts.CpuOff = WattsOf(slot[kCpuMaxSlot + 3]);
  view.rows = table.rows;
  if (view.rows.size() > 3) view.rows.resize(3);
}

void SelectMonitorType(std::u16string_view type, PowerConsumptionView& view) {
  view.type = type;
  view.sizeItems = MonitorSizesOf(type);
  // A type the table lacks empties the size list but keeps the old size and watts.
  if (view.sizeItems.empty()) return;
  view.size = view.sizeItems.front();
  if (const auto row = MonitorDefaultsOf(type, view.size)) SetMonitorWatts(view, row->on, row->off);
}

void SelectMonitorSize(std::u16string_view size, PowerConsumptionView& view) {
  const auto row = MonitorDefaultsOf(view.type, size);
  // A size not listed for the current type changes nothing, so size and watts stay a pair.
  if (!row) return;
  view.size = size;
  SetMonitorWatts(view, row->on, row->off);
}

// Checks the monitor first, then the CPU, and stops at the first refusal; only the last step sets
// `proceed`. Corrections go into the result's own copy of the fields, and the view stays as it
// was.
SaveCheck CheckPowerConsumptionSave(const PowerConsumptionView& view) {
  SaveCheck check;
  check.fields = view.fields;
  auto& f = check.fields;
  // Returns a copy of `check` as it stands, so a notice added earlier comes before the refusal's
  // own. `empty` clears the refused field; refusals about the order of values leave the typed text
  // in place.
  const auto refuse = [&](WattsField field, std::u16string_view text, std::u16string_view caption, bool empty) {
    if (empty) f[field].clear();
    check.focus = field;
    check.notices.push_back({std::u16string(text), std::u16string(caption)});
    return check;
  };

  const bool monitorChecked = view.manualEntry || !MonitorWithinComputer(view.systemType);
  if (monitorChecked) {
    if (f[kMonitorOnField].empty()) return refuse(kMonitorOnField, kOnBlankText, u"Blank Input ", true);
    // Compares text, so "0" passes here and meets the warning below instead.
    if (view.manualEntry && f[kMonitorOnField] == kZeroWatts)
      return refuse(kMonitorOnField, kOnZeroText, u"Power consumption cannot be zero ", true);
    if (f[kMonitorOffField].empty()) return refuse(kMonitorOffField, kOffBlankText, u"Blank Input ", true);
    if (view.manualEntry) {
      if (WattsOf(f[kMonitorOffField]) == 0) f[kMonitorOffField] = kZeroWatts;
      // This notice warns without refusing: "0" in both fields becomes "0.00" and the check goes
      // on. With "0.49" for off, the comparison below then refuses.
      if (WattsOf(f[kMonitorOnField]) == 0) {
        f[kMonitorOnField] = kZeroWatts;
        check.focus = kMonitorOnField;
        check.notices.push_back({std::u16string(kSetToZeroText), u"Power consumption set to zero "});
      }
    }
    if (WattsOf(f[kMonitorOffField]) > WattsOf(f[kMonitorOnField]))
      return refuse(kMonitorOnField, kOffAboveOnText, u"Invalid input ", false);
  }
  // Relies on the CPU fields being the last ones before kWattsFields. The first blank one ends the
  // check.
  for (std::size_t i = kCpuMaxField; i < kWattsFields; ++i) {
    if (!f[i].empty()) continue;
    std::u16string text(kCpuBlankText);
    if (i == kCpuMaxField) text += u'\n';
    return refuse(static_cast<WattsField>(i), text, u"Blank Input", true);
  }
  // Runs even when the monitor was not checked; a blank field then parses as 0 and becomes "0.00".
  for (std::size_t i = kMonitorOnField; i <= kMonitorOffField; ++i)
    if (WattsOf(f[i]) == 0) f[i] = kZeroWatts;

  // Comparing neighbours is enough to prove the whole order. 100, 60, 3.12 and 1 pass; a maximum
  // of 50 with an idle of 60 is refused, with the focus on the maximum.
  const float max = WattsOf(f[kCpuMaxField]), idle = WattsOf(f[kCpuIdleField]),
              standby = WattsOf(f[kCpuStandbyField]), off = WattsOf(f[kCpuOffField]);
  if (idle > max)
    return refuse(kCpuMaxField,
                  std::u16string(u"Power consumption value for CPU MAX cannot be less than that of CPU IDLE.") +
                      std::u16string(kCpuOrderHint),
                  u"Invalid input ", false);
  if (standby > idle)
    return refuse(kCpuIdleField,
                  std::u16string(u"Power consumption value for CPU IDLE cannot be less than that of CPU STANDBY.") +
                      std::u16string(kCpuOrderHint),
                  u"Invalid Input", false);
  if (off > standby)
    return refuse(kCpuStandbyField,
                  std::u16string(u"Power consumption value for CPU STANDBY cannot be less than that of CPU OFF.") +
                      std::u16string(kCpuOrderHint),
                  u"Invalid input ", false);
  check.proceed = true;
  return check;
}

// Reads the view's fields, not those of a SaveCheck, so the "0.00" texts set by the check reach
// the form only if they were copied into the view first.
PowerConsumptionForm FormOf(const PowerConsumptionView& view) {
  PowerConsumptionForm form;
  form.manualEntry = view.manualEntry;
  form.MonitorType = view.type;
  form.MonitorSize = view.size;
  form.MonitorONPower = view.fields[kMonitorOnField];
  form.MonitorOFFPower = view.fields[kMonitorOffField];
  form.CPUMaxPower = view.fields[kCpuMaxField];
  form.CPUIdlePower = view.fields[kCpuIdleField];
  form.CPUStandbyPower = view.fields[kCpuStandbyField];
  form.CPUOffPower = view.fields[kCpuOffField];
  return form;
}

}  // namespace zlv::console
