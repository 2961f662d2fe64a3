// The rules of the Power Consumption Settings window without the window: the
// typical monitor figures by type and size, the test of a watts field, what
// the window shows for a received record, and the checks of a save.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/client/reply_parsers.h"
#include "console/client/request_builders.h"
#include "console/report/savings_figures.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

// A watts field holds at most this many characters.
inline constexpr std::size_t kWattsFieldChars = 6;
inline constexpr std::array<std::u16string_view, 3> kMonitorTypes = {u"CRT", u"LCD", u"LED"};

inline constexpr std::u16string_view kInvalidDecimalText =
    u"Please enter valid decimal values only\n\n Hint : Please keep the value in 0.00 to 999.99 range.";
inline constexpr std::u16string_view kTooHighText =
    u"Value entered is too high.\n\n Hint : Please keep the value in 0.00 to 999.99 range.";
inline constexpr std::u16string_view kInvalidInputCaption = u"Invalid Input";
inline constexpr std::u16string_view kInbuiltNoteText = u"Monitor Power Consumption included in CPU Power Values .";
inline constexpr std::u16string_view kUnableToSetText = u"Unable to Set";
inline constexpr std::u16string_view kUnableToSetCaption = u"Error";

// ---------------------------------------------------------------------------
// Records

struct MonitorDefaults {
  std::u16string_view type, size, on, off;
};

// The six watts fields in their order on the window.
enum WattsField : std::size_t {
  kMonitorOnField = 0,
  kMonitorOffField,
  kCpuMaxField,
  kCpuIdleField,
  kCpuStandbyField,
  kCpuOffField,
  kWattsFields,
};

// What the window shows: the fields by position, the lists and what is shown.
struct PowerConsumptionView {
  bool manualEntry = false;   // "Manual Entry" checked, else "Auto Generate"
  std::vector<std::u16string> typeItems;
  std::vector<std::u16string> sizeItems;
  std::u16string type, size;  // the selected items
  std::array<std::u16string, kWattsFields> fields;
  bool monitorShown = true;   // the monitor group, its lists and edits
  bool inbuiltNote = false;   // the note that the monitor is within the computer's figures
  std::vector<PowerConsumptionTable::Row> rows;  // the description/value list
  std::u16string systemType;
  ConsumptionWatts watts;     // the figures the report computes with
};

// A message box: text and caption.
struct Notice {
  std::u16string text, caption;
};

// What a press of "Save" comes to before anything is sent.
struct SaveCheck {
  std::vector<Notice> notices;                          // shown in order
  std::array<std::u16string, kWattsFields> fields;      // the fields as they stand after the checks
  std::optional<WattsField> focus;                      // the field given the focus
  bool proceed = false;                                 // the request goes out
};

// ---------------------------------------------------------------------------
// Functions

// The table of typical monitor watts, in its order.
const std::vector<MonitorDefaults>& MonitorDefaultsTable();
// The sizes of a monitor type, in table order (compared without regard to case); empty for an unknown type.
std::vector<std::u16string> MonitorSizesOf(std::u16string_view type);
// The row of a type and size; none when the pair is not in the table.
std::optional<MonitorDefaults> MonitorDefaultsOf(std::u16string_view type, std::u16string_view size);

// The test of a watts field: 0 valid; 1 a single character that is neither a
// digit nor a point; 3 another character than digits and points, or more than
// one point; 2 more than three characters without a point (too high).
int CheckDecimalInput(std::u16string_view text);
// The message of a test result other than 0.
std::optional<Notice> DecimalInputNotice(int result);

// The decimal value of a watts text; 0 when it holds none.
float WattsOf(std::u16string_view text);

// `view` after a received record: the monitor part by the record's flag and
// system type (any other flag leaves it as it was), the CPU part always.
void FillPowerConsumptionPage(const PowerConsumptionTable& table, PowerConsumptionView& view);
// A new selection in the type list: its sizes, its first size and first row's watts.
void SelectMonitorType(std::u16string_view type, PowerConsumptionView& view);
// A new selection in the size list: that row's watts; a pair not in the table changes nothing.
void SelectMonitorSize(std::u16string_view size, PowerConsumptionView& view);

// The checks of "Save", in their order; the first failure ends them.
SaveCheck CheckPowerConsumptionSave(const PowerConsumptionView& view);

// The record the save sends.
PowerConsumptionForm FormOf(const PowerConsumptionView& view);

}  // namespace zlv::console
