/*
 * Turns console state into plain records of what to show. DecideMainLook settles the connection
 * first and calls DecidePowerState only when connected and given a battery table, so otherwise the
 * power look keeps its all-hidden defaults.
 */
#include "console/windows/main_window_look.h"

#include "platform/text.h"

namespace zlv::console {
namespace {

// Gives an empty view for a row the table lacks, so a short table runs through the rules as blank
// text. The view points into the table's string and must not outlive it.
std::u16string_view Value(const BatteryInfoTable& battery, std::size_t row) {
  return row < battery.rows.size() ? std::u16string_view(battery.rows[row].value) : std::u16string_view();
}

}  // namespace

PowerStateLook DecidePowerState(const BatteryInfoTable& battery) {
  using platform::EqualsNoCase;
  const std::u16string_view mode = Value(battery, kPowerModeRow);
  const std::u16string_view life = Value(battery, kBatteryLifeRow);
  const std::u16string_view present = Value(battery, kBatteriesPresentRow);
  const std::u16string_view charge = Value(battery, kChargeStatusRow);
  if (EqualsNoCase(present, u"NO") || EqualsNoCase(mode, u"On AC")) return {.wallSocket = true};
  if (EqualsNoCase(charge, kNoBatteryText)) return {};
  if (life.find(u'%') != std::u16string_view::npos) return {.gauge = true, .percentage = true, .scale = true};
  if (charge.empty() || EqualsNoCase(charge, u"Charging") || EqualsNoCase(charge, kUnknownChargeText) ||
      EqualsNoCase(life, u"NA"))
    return {};
  // Unlike the plain {} above, whose percentage is false and hides the text, nullopt leaves the
  // percentage as it was.
  return {.gauge = true, .percentage = std::nullopt};
}

MainLook DecideMainLook(const MainLookInputs& inputs) {
  MainLook look;
  if (!inputs.connected) {
    look.hostLine = std::u16string(inputs.detailsLoaded ? kInitializingText : kNotInitializedText);
    return look;
  }
  look.hostLine = std::u16string(kHostLinePrefix) + std::u16string(inputs.hostName);
  if (inputs.battery != nullptr) look.power = DecidePowerState(*inputs.battery);
  look.changeEnabled = true;
  look.paused = !inputs.resumed;
  return look;
}

}  // namespace zlv::console
