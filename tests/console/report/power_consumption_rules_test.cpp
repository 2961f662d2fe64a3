/*
 * Checks the rules behind the power consumption page: what may be typed, what the page shows for a
 * received record, and whether its figures may be saved. FillPowerConsumptionPage turns a record
 * into a view, with the record's flag and system type deciding where the monitor figures come
 * from. SelectMonitorType and SelectMonitorSize then change that view in place.
 * CheckPowerConsumptionSave reads a view and returns its own fields, notices and focus, so the
 * tests look at the result and not at the view.
 */
#include "console/report/power_consumption_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace zlv::console {
namespace {

// Builds a received record. The slots go by position: flag, type, size, monitor on and off, then
// the processor's maximum, idle, standby and off figures, and the system type, which is also set
// as a member of its own. The four processor figures are fixed, so tests vary the monitor part
// alone.
PowerConsumptionTable Record(const char16_t* flag, const char16_t* type, const char16_t* size, const char16_t* on,
                             const char16_t* off, const char16_t* systemType) {
  PowerConsumptionTable t;
  t.slots = {flag, type, size, on, off, u"95.00", u"60.00", u"3.12", u"1.00", systemType};
  t.systemType = systemType;
  t.rows = {{u"Processor_Type", u"Core"}, {u"System_Manufacturer", u"Maker"}, {u"System_Model", u"Model"}};
  return t;
}

// 0 accepts the text, 1 refuses a single wrong character, 3 a longer text with something wrong in
// it, and 2 a number with too many digits: 123 passes, 1234 does not. Only ASCII digits count, so
// the full-width one is refused. Empty text passes here, since a field may be blank while it is
// edited; saving is what refuses it.
TEST(DecimalInput, takes_digits_and_at_most_one_point) {
  struct Case {
    const char16_t* text;
    int result;
  };
  for (const Case& c : {Case{u"", 0}, Case{u"7", 0}, Case{u".", 0}, Case{u"123", 0}, Case{u"999.99", 0},
                        Case{u"1234.", 0}, Case{u"0.00", 0}, Case{u"a", 1}, Case{u" ", 1}, Case{u"-", 1},
                        Case{u",", 1}, Case{u"\uFF11", 1}, Case{u"1a", 3}, Case{u"1.2.", 3}, Case{u"1,5", 3},
                        Case{u"1 5", 3}, Case{u"-1", 3}, Case{u"1234", 2}, Case{u"123456", 2}}) {
    // A char16_t text cannot be streamed into the message, so a failure shows its length instead.
    EXPECT_EQ(CheckDecimalInput(c.text), c.result) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).size();
  }
  EXPECT_EQ(DecimalInputNotice(1)->text, kInvalidDecimalText);
  EXPECT_EQ(DecimalInputNotice(3)->caption, u"Invalid Input");
  EXPECT_EQ(DecimalInputNotice(2)->text, kTooHighText);
  EXPECT_FALSE(DecimalInputNotice(0));
}

// Types match whatever their case, as `led` shows. An unknown type gives an empty list, and a size
// that belongs to another type gives no defaults.
TEST(MonitorDefaults, each_type_lists_its_own_sizes_in_table_order) {
  EXPECT_EQ(MonitorSizesOf(u"CRT"), (std::vector<std::u16string>{u"15.00", u"17.00", u"19.00", u"21.00", u"22.00"}));
  EXPECT_EQ(MonitorSizesOf(u"LCD").size(), 16u);
  EXPECT_EQ(MonitorSizesOf(u"led").size(), 8u);
  EXPECT_TRUE(MonitorSizesOf(u"OLED").empty());
  EXPECT_EQ(MonitorDefaultsOf(u"LED", u"24.00")->on, u"18.9");
  EXPECT_FALSE(MonitorDefaultsOf(u"CRT", u"24.00"));
}

TEST(PowerConsumptionPage, manual_figures_never_set_show_a_typical_lcd) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"Yes", u"CRT", u"19.00", u"0.00", u"0.00", u"others"), view);
  EXPECT_TRUE(view.manualEntry);
  EXPECT_EQ(view.type, u"LCD");
  EXPECT_EQ(view.size, u"17.00");
  EXPECT_EQ(view.fields[kMonitorOnField], u"21.23");
  EXPECT_EQ(view.fields[kMonitorOffField], u"0.49");
  EXPECT_FLOAT_EQ(view.watts.MonOn, 21.23f);
  EXPECT_FLOAT_EQ(view.watts.MonOff, 0.49f);
  EXPECT_TRUE(view.monitorShown);
}

// The flag is read whatever its case. Received text is shown as it came, so 70.5 is not padded to
// two decimals.
TEST(PowerConsumptionPage, manual_figures_show_what_was_received) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"yes", u"CRT", u"19.00", u"70.5", u"2.1", u"others"), view);
  EXPECT_EQ(view.type, u"CRT");
  EXPECT_EQ(view.size, u"19.00");
  EXPECT_EQ(view.fields[kMonitorOnField], u"70.5");
  EXPECT_FLOAT_EQ(view.watts.MonOn, 70.5f);
  EXPECT_EQ(view.fields[kCpuStandbyField], u"3.12");
  EXPECT_FLOAT_EQ(view.watts.CpuStby, 3.12f);
  EXPECT_EQ(view.rows.size(), 3u);
}

// The received 50.00 and 5.00 are passed over for the table's row of that type and size.
TEST(PowerConsumptionPage, automatic_figures_of_a_separate_monitor_come_from_the_table) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"No", u"LED", u"24.00", u"50.00", u"5.00", u"others"), view);
  EXPECT_FALSE(view.manualEntry);
  EXPECT_EQ(view.fields[kMonitorOnField], u"18.9");
  EXPECT_EQ(view.fields[kMonitorOffField], u"0.09");
  EXPECT_FLOAT_EQ(view.watts.MonOn, 18.9f);
  EXPECT_EQ(view.typeItems.size(), 3u);
  EXPECT_FALSE(view.inbuiltNote);
}

TEST(PowerConsumptionPage, automatic_figures_of_a_monitor_within_the_computer_hide_it) {
  for (const char16_t* systemType : {u"Inbuilt", u"Branded"}) {
    PowerConsumptionView view;
    FillPowerConsumptionPage(Record(u"No", u"LCD", u"15.60", u"14.10", u"0.45", systemType), view);
    EXPECT_EQ(view.typeItems, (std::vector<std::u16string>{u"LCD"}));
    EXPECT_EQ(view.sizeItems, (std::vector<std::u16string>{u"--"}));
    EXPECT_EQ(view.fields[kMonitorOnField], u"0.00");
    EXPECT_EQ(view.watts.MonOn, 0.0f);
    EXPECT_FALSE(view.monitorShown);
    EXPECT_TRUE(view.inbuiltNote);
  }
}

TEST(PowerConsumptionPage, automatic_figures_of_an_unknown_monitor_select_a_typical_one) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"No", u"OLED", u"32.00", u"40.00", u"1.00", u"others"), view);
  EXPECT_EQ(view.type, u"LCD");
  EXPECT_EQ(view.size, u"17.00");
  EXPECT_EQ(view.fields[kMonitorOnField], u"40.00");
  EXPECT_FLOAT_EQ(view.watts.MonOff, 1.0f);
}

// The same view is filled twice. With an empty flag the second fill leaves the monitor part alone,
// so what the first one set remains; a caller that reuses a view keeps its old monitor.
TEST(PowerConsumptionPage, another_flag_leaves_the_monitor_part) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"Yes", u"CRT", u"19.00", u"70.5", u"2.1", u"others"), view);
  FillPowerConsumptionPage(Record(u"", u"LED", u"24.00", u"1.00", u"1.00", u"others"), view);
  EXPECT_EQ(view.type, u"CRT");
  EXPECT_EQ(view.fields[kMonitorOnField], u"70.5");
}

// Choosing a type also replaces the size and both figures, as a size of the old type may not exist
// in the new one. A size the current type lacks is ignored and changes nothing.
TEST(PowerConsumptionPage, a_new_type_takes_its_first_size_and_a_new_size_its_row) {
  PowerConsumptionView view;
  FillPowerConsumptionPage(Record(u"Yes", u"LCD", u"17.00", u"21.23", u"0.49", u"others"), view);
  SelectMonitorType(u"CRT", view);
  EXPECT_EQ(view.size, u"15.00");
  EXPECT_EQ(view.fields[kMonitorOnField], u"65.20");
  EXPECT_EQ(view.fields[kMonitorOffField], u"4.20");
  SelectMonitorSize(u"21.00", view);
  EXPECT_EQ(view.fields[kMonitorOnField], u"113.20");
  SelectMonitorSize(u"15.60", view);  // not a CRT size
  EXPECT_EQ(view.size, u"21.00");
  EXPECT_EQ(view.fields[kMonitorOnField], u"113.20");
}

// A view as it stands after typing, made without FillPowerConsumptionPage. Fields run monitor on,
// monitor off, then processor maximum, idle, standby and off.
PowerConsumptionView Editing(bool manual, std::array<std::u16string, kWattsFields> fields,
                             const char16_t* systemType = u"others") {
  PowerConsumptionView view;
  view.manualEntry = manual;
  view.systemType = systemType;
  view.fields = std::move(fields);
  return view;
}

// A notice does not by itself mean refusal: here one is given and `proceed` is still true. The
// single digit 0 is accepted and written out as 0.00, whereas 0.00 typed in full is refused in the
// test below.
TEST(PowerConsumptionSave, a_zero_typed_as_one_digit_is_saved_after_a_warning) {
  const SaveCheck check = CheckPowerConsumptionSave(Editing(true, {u"0", u"0", u"95", u"60", u"3", u"1"}));
  EXPECT_TRUE(check.proceed);
  ASSERT_EQ(check.notices.size(), 1u);
  EXPECT_EQ(check.notices[0].caption, u"Power consumption set to zero ");
  EXPECT_EQ(check.fields[kMonitorOnField], u"0.00");
  EXPECT_EQ(check.fields[kMonitorOffField], u"0.00");
}

TEST(PowerConsumptionSave, refuses_with_the_first_failing_check) {
  struct Case {
    const char* name;
    PowerConsumptionView view;
    const char16_t* caption;
    WattsField focus;
    bool emptied;
    const char16_t* textStart;
  };
  // Captions are compared whole, including the trailing space that some have and others lack. Each
  // case breaks one rule and keeps the other figures in order, so the notice can come from that
  // rule alone.
  const Case cases[] = {
      {"blank_on", Editing(true, {u"", u"1", u"95", u"60", u"3", u"1"}), u"Blank Input ", kMonitorOnField, true,
       u"Monitor\u2019s Power Consumption when it is ON cannot be blank."},
      {"zero_on", Editing(true, {u"0.00", u"1", u"95", u"60", u"3", u"1"}), u"Power consumption cannot be zero ",
       kMonitorOnField, true, u"Monitor\u2019s Power Consumption when it is ON cannot be zero."},
      {"blank_off", Editing(true, {u"20", u"", u"95", u"60", u"3", u"1"}), u"Blank Input ", kMonitorOffField, true,
       u"Monitor\u2019s Power Consumption when it is OFF cannot be blank."},
      {"off_above_on", Editing(true, {u"2", u"3", u"95", u"60", u"3", u"1"}), u"Invalid input ", kMonitorOnField,
       false, u"Monitor Power Consumption value entered in 'Powered ON'"},
      {"automatic_separate_monitor_blank_on", Editing(false, {u"", u"1", u"95", u"60", u"3", u"1"}), u"Blank Input ",
       kMonitorOnField, true, u"Monitor\u2019s Power Consumption when it is ON cannot be blank."},
      {"blank_maximum", Editing(true, {u"20", u"1", u"", u"60", u"3", u"1"}), u"Blank Input", kCpuMaxField, true,
       u"CPU Power Consumption values cannot be empty. Please enter a valid value.\n"},
      {"blank_standby", Editing(true, {u"20", u"1", u"95", u"60", u"", u"1"}), u"Blank Input", kCpuStandbyField, true,
       u"CPU Power Consumption values cannot be empty. Please enter a valid value."},
      {"maximum_below_idle", Editing(true, {u"20", u"1", u"60", u"100", u"3", u"1"}), u"Invalid input ",
       kCpuMaxField, false, u"Power consumption value for CPU MAX cannot be less than that of CPU IDLE.\nHint:"},
      {"idle_below_standby", Editing(true, {u"20", u"1", u"100", u"3", u"4", u"1"}), u"Invalid Input",
       kCpuIdleField, false, u"Power consumption value for CPU IDLE cannot be less than that of CPU STANDBY."},
      {"standby_below_off", Editing(true, {u"20", u"1", u"100", u"60", u"1", u"2"}), u"Invalid input ",
       kCpuStandbyField, false, u"Power consumption value for CPU STANDBY cannot be less than that of CPU OFF."},
  };
  for (const Case& c : cases) {
    const SaveCheck check = CheckPowerConsumptionSave(c.view);
    EXPECT_FALSE(check.proceed) << c.name;
    ASSERT_EQ(check.notices.size(), 1u) << c.name;
    EXPECT_EQ(check.notices[0].caption, c.caption) << c.name;
    EXPECT_TRUE(check.notices[0].text.starts_with(c.textStart)) << c.name;
    // A blank or zero figure leaves its field empty for new input, while two figures in the wrong
    // order keep what was typed. The focus goes to the one that should be higher: with 2 on and 3
    // off, to the on field.
    EXPECT_EQ(check.focus, c.focus) << c.name;
    EXPECT_EQ(check.fields[c.focus].empty(), c.emptied) << c.name;
  }
}

// The order checks refuse only a figure strictly below the next, so equal ones pass. For a monitor
// within the computer the blank fields are saved as 0.00 instead of being refused.
TEST(PowerConsumptionSave, equal_figures_pass_and_a_monitor_within_the_computer_is_not_checked) {
  EXPECT_TRUE(CheckPowerConsumptionSave(Editing(true, {u"20", u"20", u"100", u"100", u"100", u"100"})).proceed);
  const SaveCheck inbuilt = CheckPowerConsumptionSave(Editing(false, {u"", u"", u"95", u"60", u"3", u"1"}, u"Inbuilt"));
  EXPECT_TRUE(inbuilt.proceed);
  EXPECT_EQ(inbuilt.fields[kMonitorOnField], u"0.00");
}

}  // namespace
}  // namespace zlv::console
