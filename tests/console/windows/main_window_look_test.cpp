// The main window's look: the power-state rules (first match decides) and the
// connected and disconnected looks.

#include <gtest/gtest.h>

#include "console/windows/main_window_look.h"

namespace zlv::console {
namespace {

// Builds a table of seven rows in a fixed order: mode, life, remaining time, two button rows,
// batteries present, charge. Each row carries the same label, so the rules under test can tell the
// rows apart by position alone; the order must not change.
BatteryInfoTable Battery(std::u16string mode, std::u16string life, std::u16string present, std::u16string charge) {
  BatteryInfoTable table;
  const std::u16string values[] = {mode, life, u"1:00:00", u"YES", u"YES", present, charge};
  for (const std::u16string& value : values) table.rows.push_back({u"row", value});
  return table;
}

TEST(MainWindowLook, the_first_power_state_rule_that_matches_decides) {
  struct Case {
    const char* name;
    BatteryInfoTable battery;
    PowerStateLook look;
  };
  const PowerStateLook wallSocket{.wallSocket = true};
  const PowerStateLook nothing{};
  const PowerStateLook gauge{.gauge = true, .percentage = true, .scale = true};
  // An unset percentage is a third outcome beside true and false. Life "45" without a percent sign
  // still asks for the gauge but decides nothing about the percentage, and comparing optionals
  // tells unset from false.
  const PowerStateLook gaugeKeepsPercentage{.gauge = true, .percentage = std::nullopt};
  // Several rows match more than one rule, which pins the order. "NO" batteries with "50 %" must
  // give the wall socket and not the gauge; "NO SYSTEM BATTERY" with "50 %" must give nothing;
  // "Charging" with "80 %" must give the gauge, while "charging" without a percent gives nothing.
  const Case cases[] = {
      {"no batteries", Battery(u"On DC", u"50 %", u"NO", u"High"), wallSocket},
      {"on mains, any case", Battery(u"on ac", u"50 %", u"YES", u"Charging"), wallSocket},
      {"no system battery", Battery(u"On DC", u"50 %", u"YES", u"NO SYSTEM BATTERY"), nothing},
      {"a life in percent", Battery(u"On DC", u"19 %", u"YES", u"Low"), gauge},
      {"charging with a percent still shows the gauge", Battery(u"On DC", u"80 %", u"YES", u"Charging"), gauge},
      {"no charge status", Battery(u"On DC", u"", u"YES", u""), nothing},
      {"charging without a percent", Battery(u"On DC", u"", u"YES", u"charging"), nothing},
      {"unknown status", Battery(u"On DC", u"", u"YES", std::u16string(kUnknownChargeText)), nothing},
      {"life NA", Battery(u"On DC", u"na", u"YES", u"High"), nothing},
      {"anything else", Battery(u"On DC", u"45", u"YES", u"High"), gaugeKeepsPercentage},
      {"an empty reply", BatteryInfoTable{}, nothing},
  };
  for (const Case& c : cases) EXPECT_EQ(DecidePowerState(c.battery), c.look) << c.name;
}

TEST(MainWindowLook, connected_and_disconnected_looks) {
  // One 45 percent battery serves all cases, so a missing gauge can come from the connection state
  // alone. The cases keep its address, so it has to outlive them.
  const BatteryInfoTable battery = Battery(u"On DC", u"45 %", u"YES", u"High");
  struct Case {
    const char* name;
    MainLookInputs inputs;
    std::u16string hostLine;
    bool gauge;
    bool changeEnabled;
    bool paused;
  };
  const Case cases[] = {
      {"connected", {.connected = true, .detailsLoaded = true, .hostName = u"desk7", .battery = &battery},
       u"Hostname :  desk7", true, true, false},
      {"connected and paused",
       {.connected = true, .detailsLoaded = true, .resumed = false, .hostName = u"desk7", .battery = &battery},
       u"Hostname :  desk7", true, true, true},
      {"loading", {.connected = false, .detailsLoaded = true, .hostName = u"desk7", .battery = &battery},
       u"Initializing, please wait ..", false, false, false},
      {"not initialised, a pause not shown",
       {.connected = false, .detailsLoaded = false, .resumed = false, .battery = &battery}, u"Not initialized.", false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MainLook look = DecideMainLook(c.inputs);
    EXPECT_EQ(look.hostLine, c.hostLine);
    EXPECT_EQ(look.power.gauge, c.gauge);
    EXPECT_EQ(look.changeEnabled, c.changeEnabled);
    EXPECT_EQ(look.paused, c.paused);
    // A disconnected look must say false outright; an unset percentage would fail this comparison.
    if (!c.inputs.connected) {
      EXPECT_EQ(look.power.percentage, std::optional<bool>(false));
    }
  }
}

}  // namespace
}  // namespace zlv::console
