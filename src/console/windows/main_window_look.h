// What the main window shows for a state of the console: the host line, the
// power state (battery gauge and percentage, or the wall socket), the paused
// mark with "Resume", and which of its buttons are enabled. Pure decisions:
// the window updates its view from them on every change of state, and its
// painting only draws what they say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/client/reply_parsers.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::u16string_view kHostLinePrefix = u"Hostname :  ";
inline constexpr std::u16string_view kInitializingText = u"Initializing, please wait ..";
inline constexpr std::u16string_view kNotInitializedText = u"Not initialized.";
inline constexpr std::u16string_view kUnknownChargeText =
    u"Unknown status\u2014unable to read the battery flag information";

// ---------------------------------------------------------------------------
// Records

// The power state shown, decided from the last battery reply.
struct PowerStateLook {
  bool gauge = false;
  // Shown or hidden; none keeps the state the percentage had.
  std::optional<bool> percentage = false;
  bool wallSocket = false;  // the mains picture and its label
  bool scale = false;       // the 0 to 100 scale behind the gauge and its label
  friend bool operator==(const PowerStateLook&, const PowerStateLook&) = default;
};

struct MainLookInputs {
  bool connected = false;
  bool detailsLoaded = false;
  bool resumed = true;
  std::u16string_view hostName;
  const BatteryInfoTable* battery = nullptr;  // none: nothing known yet
};

struct MainLook {
  std::u16string hostLine;
  PowerStateLook power;
  bool changeEnabled = false;  // "Change" and "Set"
  bool paused = false;         // the paused mark and "Resume" shown
};

// ---------------------------------------------------------------------------
// Decisions

// The first rule that matches decides (texts compared without regard to case):
// no batteries or "On AC": the wall socket; "No System battery": nothing; a
// battery life with "%": the gauge, its scale and the percentage (charging
// too); no charge status, "Charging", the unknown status or a life of "NA":
// nothing; anything else: the gauge, the percentage as it was.
PowerStateLook DecidePowerState(const BatteryInfoTable& battery);

// Connected: the host name, the power state, "Change" enabled, the paused
// mark while the agent is paused. Not connected: the loading or
// uninitialised text, no power state, "Change" disabled, no paused mark.
MainLook DecideMainLook(const MainLookInputs& inputs);

}  // namespace zlv::console
