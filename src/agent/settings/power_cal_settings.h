// The power model's figures: the display and computer power in each state,
// with the identity of the machine they were made for. One record, two files
// of one format under conf\PowerCalculations:
//
//   AutoPowerCalSet.xml    the figures derived from the machine
//   ManualPowerCalSet.xml  the figures a user entered at a console
//
// root `PowerCalSettings`, thirteen children by position:
//
//    0 ManualSetFlag   5 CPUMaxPower       10 Processor_Type
//    1 MonitorType     6 CPUIdlePower      11 System_Manufacturer
//    2 MonitorSize     7 CPUStandbyPower   12 System_Model
//    3 MonitorONPower  8 CPUOffPower
//    4 MonitorOFFPower 9 System_Type
//
// Positions 2-8 are numbers written with two decimals ("17.00"); positions
// 9-12 are taken only into fields that are still empty, so a console cannot
// change the identity the agent found. The same children are the `details`
// of ApplyPowerConsumptionData and of the power consumption replies.
//
// Which file is in force is CoreState::PowerCalcFlag (0 automatic, other
// manual), kept in ActiveScheme.xml.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/machine/system_info.h"
#include "common/live_record.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// ---------------------------------------------------------------------------
// Constants

inline constexpr std::string_view kAutoPowerCalFile = "conf\\PowerCalculations\\AutoPowerCalSet.xml";
inline constexpr std::string_view kManualPowerCalFile = "conf\\PowerCalculations\\ManualPowerCalSet.xml";

// The processor name is read into the field's 100 UTF-16 units: 200 bytes.
inline constexpr std::size_t kProcessorNameBytes = 200;

// ---------------------------------------------------------------------------
// Records

// Widths count UTF-16 units with the terminator. Powers are watts, the
// monitor size inches.
struct PowerCalSettings {
  platform::WideField<5> ManualSetFlag;     // "Yes" a user's figures, "No" automatic ones
  platform::WideField<50> MonitorType;      // "CRT", "LCD" or "LED"
  platform::WideField<100> Processor_Type;  // the processor's name as the registry gives it
  platform::WideField<256> System_Manufacturer;
  platform::WideField<256> System_Model;
  // "Inbuilt" (a machine with a system battery), "Branded" (without one, its
  // processor family known) or "Others" (family unknown).
  platform::WideField<256> System_Type;
  float MonitorSize = 0;
  float MonitorONPower = 0;
  float MonitorOFFPower = 0;
  float CPUMaxPower = 0;
  float CPUIdlePower = 0;
  float CPUStandbyPower = 0;
  float CPUOffPower = 0;

  friend bool operator==(const PowerCalSettings&, const PowerCalSettings&) = default;
};

// Fills the processor figures (and the system type, and on a machine with a
// battery the monitor figures) from the machine: the power model's
// GettingPowerConsumptionDetails, or a fake in tests.
using PowerFigureModel = std::function<void(PowerCalSettings& record, int hasBattery)>;

// ---------------------------------------------------------------------------
// Pure functions

// True when `flag` chooses the manual figures: "YES" in any case. One rule
// for the file a record is stored in and for PowerCalcFlag, so a record is
// always stored where the next start reads it.
bool ManualFiguresChosen(std::u16string_view flag);
// The figures in force are a user's: the record's ManualSetFlag says so.
bool HoldsManualFigures(const PowerCalSettings& record);
// All four computer figures differ from 0.
bool CpuFiguresComplete(const PowerCalSettings& record);

// A figure of the file or a request: the leading decimal number of the text
// (white space skipped, an optional sign, digits with an optional decimal
// point and exponent); 0 when the text starts with no such number or the
// number is beyond the range of a float.
float ReadPowerFigure(std::u16string_view text);

// ---------------------------------------------------------------------------
// Reader and writer

// Mode 1 reads the `details` of `requestText`; any other mode reads
// AutoPowerCalSet.xml (`manualFlag` 0) or ManualPowerCalSet.xml (other).
// Leaves the success reply, or the failure "Query Message Mismatch" when the
// text or file does not parse ("failed to load PowerCalXml"); no reply after
// a failed DOM step or an exception ("#36\tCode:catch"). The record keeps
// what was not read.
ReadOutcome XmlPowerParse(std::u16string_view requestText, std::u16string& reply, PowerCalSettings& record,
                          std::int32_t manualFlag, int mode, const ConsoleRequest& request);

// Mode 0 saves the record to ManualPowerCalSet.xml when ManualFiguresChosen
// holds for its ManualSetFlag, else to AutoPowerCalSet.xml; any other mode
// writes the data reply into `output`. True when a file was saved or a reply
// made ("#44\tCode:catch" on an exception).
bool CreatePowerconsumtionXml(const PowerCalSettings& record, std::u16string& output, int mode,
                              const ConsoleRequest& request);

// ---------------------------------------------------------------------------
// The live record

// The agent's figures: filled at start-up, changed by ApplyPowerConsumptionData;
// the sampling and the day analysis read them.
LiveRecord<PowerCalSettings>& LivePowerCalSettings();

// The start-up step that loads the figures in force and brings them in line
// with the machine (MachineDetails must be filled):
// - the file of PowerCalcFlag is read into a cleared record;
// - a user's figures (PowerCalcFlag not 0) stay as entered, whatever machine
//   they name; nothing is written;
// - the same machine (a processor name, and the identity's Manufacturer and
//   Model, without regard to case) with all four computer figures set:
//   nothing is written;
// - otherwise, another machine takes the processor name from the registry
//   (tried twice; kept when both fail) and the identity's manufacturer and
//   model; then `model` fills the figures and the automatic file is written
//   with ManualSetFlag "No" (the manual file only when there is none yet,
//   with "Yes").
void RefreshPowerCalSettings(bool hasBattery, const PowerFigureModel& model);

}  // namespace zlv
