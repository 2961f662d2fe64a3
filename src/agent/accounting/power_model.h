// The power model: the computer's power figures chosen from a table of
// processor families, and the power drawn and saved at one moment from the
// processor's load and clock speed.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/settings/power_cal_settings.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

// The processor figures of a family are given for the whole computer; the
// model takes 70 % of the maximum and 80 % of the idle power.
inline constexpr double kMaxPowerShare = 0.7;
inline constexpr double kIdlePowerShare = 0.8;

// The processor-load query, answered from /proc/stat on Linux.
inline constexpr std::u16string_view kProcessorLoadQuery =
    u"Select * from Win32_PerfFormattedData_PerfOS_Processor Where Name = '_Total'";

// ---------------------------------------------------------------------------
// Records

// One row of a family table: the name searched for in the processor's name
// and the computer's power in watts.
struct ProcessorFamily {
  std::u16string_view name;
  float max;
  float idle;
  float standby;
  float off;
};

// The power at one moment, in watts: drawn, and saved by running below the
// maximum clock. Not a number when the clock speed could not be read.
struct PowerSample {
  float consumed = 0;
  float saved = 0;
};

// Where the power model reads the machine. Each empty hook takes the default
// given; tests install fakes. Change them only while no agent thread runs.
struct PowerModelHooks {
  // Processor load in percent; 0 when it cannot be read. Default: the
  // processor-load query of the management interface.
  std::function<int()> ProcessorLoad;
  // Maximum and current clock in MHz; each left as it was when not read.
  // Default: GettingClockSpeed.
  std::function<void(int& maximumMhz, int& currentMhz)> ClockSpeed;
  // True when the machine reports a system battery. Default: the power
  // capabilities of the emulated machine.
  std::function<bool()> SystemBatteryPresent;
};

PowerModelHooks& ThePowerModelHooks();
void ResetPowerModelHooks();

// ---------------------------------------------------------------------------
// Pure functions

// The families of machines without a system battery (desktop) and with one
// (portable), in the order they are tried; the last row, "Others", is taken
// when no name matches.
std::span<const ProcessorFamily> DesktopFamilies();
std::span<const ProcessorFamily> PortableFamilies();

// The processor's name with its first "(R)", then its first "(TM)", each
// replaced by one blank: "Intel(R) Core(TM)2 Duo" -> "Intel  Core 2 Duo".
std::u16string NormaliseProcessorName(std::u16string_view name);
// The first row whose name occurs in the normalised name (case-sensitive);
// the table's last row when none does.
const ProcessorFamily& FindProcessorFamily(std::u16string_view processorName, bool portable);

// The power at one moment from the load (percent) and the clock speeds (MHz):
// drawn = (monitor on + idle) + (max - idle) x load x current/maximum;
// saved = the same at the maximum clock minus drawn.
PowerSample PowerAtMoment(const PowerCalSettings& figures, int loadPercent, int currentMhz, int maximumMhz);

// ---------------------------------------------------------------------------
// Routines

// Sets the four computer figures from the family of Processor_Type: maximum x
// 0.7, idle x 0.8, stand-by and off as they are. With a battery (`hasBattery`
// not 0) also both monitor figures to 0 and System_Type "Inbuilt"; without,
// System_Type "Branded" when a family matched, "Others" when none did, and
// the monitor figures stay. Nothing else of the record changes.
void GettingPowerConsumptionDetails(PowerCalSettings& record, int hasBattery);

// Reads the load and the clock speeds through the hooks and computes the
// power now (the load and speeds that cannot be read count 0).
PowerSample MeasurePowerNow(const PowerCalSettings& figures);

// The hooks' answers, defaults included.
int ReadProcessorLoad();
bool SystemBatteryPresent();
// True in debug mode (the frame's DebugFlag): each sample is printed on
// standard output.
bool PowerDebugMode();

// RefreshPowerCalSettings (power_cal_settings.h) with this model's own
// family tables: the start-up step that fits the power figures to the machine.
void RefreshPowerCalSettings(bool hasBattery);

}  // namespace zlv
