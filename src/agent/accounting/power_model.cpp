/*
 * Turns a processor's name into watt figures and, later, a load and clock reading into watts drawn
 * and saved. The battery flag picks one of two constant tables, the name picks a row, and the
 * row's scaled values go into a PowerCalSettings record. MeasurePowerNow combines such a record
 * with fresh readings, so a sample is only as good as the figures filled in beforehand. The
 * readings come through one shared set of hooks, which is accessed without a lock.
 */
#include "agent/accounting/power_model.h"

#include <array>
#include <limits>

#include "agent/base/agent_frame.h"
#include "agent/machine/wmi_queries.h"
#include "common/wmi_query.h"
#include "common/xmlutils.h"
#include "platform/machine.h"

namespace zlv {
namespace {

// Watts of the whole computer per processor family: maximum, idle, stand-by, off.
constexpr std::array<ProcessorFamily, 19> kDesktopFamilies{{
    {u"Athlon 64 Dual-Core", 135.09f, 44.32f, 2.98f, 1.76f},
    {u"Athlon 64", 120.29f, 40.08f, 2.83f, 1.78f},
    {u"Athlon", 106.43f, 36.56f, 2.74f, 1.47f},
    {u"Atom", 75.32f, 28.3f, 1.9f, 1.1f},
    {u"Celeron", 150.27f, 48.29f, 3.27f, 1.99f},
    {u"Core Solo", 96.4f, 34.2f, 1.75f, 1.2f},
    {u"Core 2 Duo mobile", 114.29f, 38.48f, 3.34f, 1.65f},
    {u"Core 2 Duo", 100.8f, 47.87f, 3.08f, 1.81f},
    {u"Core 2 Quad", 189.15f, 60.11f, 2.74f, 1.51f},
    {u"Pentium Dual", 100.8f, 34.04f, 3.09f, 2.11f},
    {u"Phenom X3", 241.4f, 74.66f, 4.02f, 1.66f},
    {u"Phenom X4", 194.42f, 62.09f, 2.23f, 1.21f},
    {u"Turion 64 X2 Dual-Core", 94.59f, 32.02f, 3.13f, 2.15f},
    {u"Pentium D", 100.8f, 34.04f, 2.44f, 2.11f},
    {u"Pentium 4", 127.04f, 41.88f, 2.87f, 1.87f},
    {u"Athlon XP", 106.43f, 36.56f, 2.74f, 1.47f},
    {u"Pentium", 127.04f, 41.88f, 2.87f, 1.87f},
    {u"Core i7", 110.0f, 35.0f, 3.0f, 2.01f},
    {u"Others", 209.0f, 44.33f, 1.78f, 0.75f},
}};

// The first match wins, so a longer name must stand before a name it contains: "Core 2 Duo mobile"
// before "Core 2 Duo", "Pentium D" before "Pentium". The fallback row must stay last.
constexpr std::array<ProcessorFamily, 9> kPortableFamilies{{
    {u"Atom", 26.83f, 8.58f, 0.92f, 0.66f},
    {u"Core 2 Duo mobile", 25.91f, 8.08f, 1.2f, 0.68f},
    {u"Core 2 Duo", 40.02f, 13.08f, 1.37f, 0.84f},
    {u"Pentium D", 38.2f, 12.43f, 1.29f, 0.83f},
    {u"Pentium", 28.33f, 9.55f, 0.77f, 0.48f},
    {u"Celeron", 39.2f, 13.23f, 1.29f, 0.7f},
    {u"Core Solo", 31.16f, 10.33f, 1.0f, 0.6f},
    {u"Core i7", 30.0f, 9.5f, 1.0f, 0.5f},
    {u"Others", 40.0f, 12.6f, 1.18f, 0.8f},
}};

// The mark becomes a blank because the table names need one: "Core(TM)2 Duo" has to contain "Core
// 2 Duo", and plain removal would give "Core2 Duo".
std::u16string ReplaceFirst(std::u16string_view text, std::u16string_view mark) {
  const std::size_t at = text.find(mark);
  if (at == std::u16string_view::npos) return std::u16string(text);
  std::u16string result(text.substr(0, at));
  result += u' ';
  result += text.substr(at + mark.size());
  return result;
}

int DefaultProcessorLoad() {
  platform::WideField<256> text;
  GettingWMIObjectDetails(kProcessorLoadQuery, u"PercentProcessorTime", text);
  return platform::ParseInt32(text.view());
}

}  // namespace

PowerModelHooks& ThePowerModelHooks() {
  static PowerModelHooks hooks;
  return hooks;
}

// Assigning a fresh record empties all the hooks, which brings the defaults back.
void ResetPowerModelHooks() { ThePowerModelHooks() = PowerModelHooks{}; }

std::span<const ProcessorFamily> DesktopFamilies() { return kDesktopFamilies; }
std::span<const ProcessorFamily> PortableFamilies() { return kPortableFamilies; }

std::u16string NormaliseProcessorName(std::u16string_view name) {
  return ReplaceFirst(ReplaceFirst(name, u"(R)"), u"(TM)");
}

// The reference points into a constant table, so it stays valid, and its address tells which row
// was chosen.
const ProcessorFamily& FindProcessorFamily(std::u16string_view processorName, bool portable) {
  const std::span<const ProcessorFamily> table = portable ? PortableFamilies() : DesktopFamilies();
  const std::u16string name = NormaliseProcessorName(processorName);
  // Stops before the last row, so "Others" is never searched for as text.
  for (std::size_t i = 0; i + 1 < table.size(); ++i)
    if (name.find(table[i].name) != std::u16string::npos) return table[i];
  return table.back();
}

// Example: monitor 20 W, idle 30 W, maximum 80 W, load 50 %, clock 1500 of 3000 MHz. The base is
// 50 and the range 50, so 50 + 50 x 0.5 x 0.5 = 62.5 W is drawn; at full clock it would be 75 W,
// so 12.5 W is saved.
PowerSample PowerAtMoment(const PowerCalSettings& figures, int loadPercent, int currentMhz, int maximumMhz) {
  // No maximum clock: the share of the clock is no number, and neither is
  // the sample; the sampling cycle then books nothing.
  if (maximumMhz <= 0) {
    // One such sample makes the mean of its pair not a number, so BookSamplePair drops the other
    // sample too; at shutdown IsCountableSample skips it alone.
    constexpr float kNoNumber = std::numeric_limits<float>::quiet_NaN();
    return {kNoNumber, kNoNumber};
  }
  // The divisor is a double because whole-number division would turn every load below 100 % into
  // 0.
  const double loadShare = loadPercent / 100.0;
  const double clockShare = static_cast<double>(currentMhz) / maximumMhz;
  const double base = static_cast<double>(figures.MonitorONPower) + figures.CPUIdlePower;
  const double range = static_cast<double>(figures.CPUMaxPower) - figures.CPUIdlePower;
  const auto consumed = static_cast<float>(base + range * loadShare * clockShare);
  const auto full = static_cast<float>(base + range * loadShare);
  return {consumed, full - consumed};
}

// Example: a desktop "Core i7" row of 110 W and 35 W gives a maximum of 77 W and an idle power of
// 28 W.
void GettingPowerConsumptionDetails(PowerCalSettings& record, int hasBattery) {
  const bool portable = hasBattery != 0;
  const ProcessorFamily& family = FindProcessorFamily(record.Processor_Type.view(), portable);
  record.CPUMaxPower = static_cast<float>(family.max * kMaxPowerShare);
  record.CPUIdlePower = static_cast<float>(family.idle * kIdlePowerShare);
  record.CPUStandbyPower = family.standby;
  record.CPUOffPower = family.off;
  if (portable) {
    record.MonitorONPower = 0;
    record.MonitorOFFPower = 0;
    record.System_Type = u"Inbuilt";
  } else {
    // Compares addresses, not names; this works only while FindProcessorFamily returns a reference
    // into the same table and not a copy.
    const bool matched = &family != &DesktopFamilies().back();
    record.System_Type = matched ? u"Branded" : u"Others";
  }
}

int ReadProcessorLoad() {
  const auto& hook = ThePowerModelHooks().ProcessorLoad;
  return hook ? hook() : DefaultProcessorLoad();
}

bool SystemBatteryPresent() {
  const auto& hook = ThePowerModelHooks().SystemBatteryPresent;
  return hook ? hook() : platform::ReadOsIdentity().power.SystemBatteriesPresent != 0;
}

bool PowerDebugMode() { return TheFrameState().DebugFlag == 1; }

// Can take seconds while the clock is read, so call it without holding the counters' lock.
PowerSample MeasurePowerNow(const PowerCalSettings& figures) {
  const int load = ReadProcessorLoad();
  // Must start at 0: a reader that fails leaves the values alone, and a maximum of 0 is what makes
  // PowerAtMoment return no number.
  int maximumMhz = 0;
  int currentMhz = 0;
  if (const auto& hook = ThePowerModelHooks().ClockSpeed) {
    hook(maximumMhz, currentMhz);
  } else {
    GettingClockSpeed(maximumMhz, currentMhz);
  }
  // The current clock goes first here, while the clock readers above take the maximum first.
  const PowerSample sample = PowerAtMoment(figures, load, currentMhz, maximumMhz);
  if (PowerDebugMode())
    DebugPrint("Current freq : %d\t Max freq : %d\tProcessor load : %d\t Power consumed : %f\t Power Saved : %f\t \n",
               currentMhz, maximumMhz, load, static_cast<double>(sample.consumed), static_cast<double>(sample.saved));
  return sample;
}

// Calls the overload that takes the fitting function as a second argument, so this is no
// recursion.
void RefreshPowerCalSettings(bool hasBattery) { RefreshPowerCalSettings(hasBattery, GettingPowerConsumptionDetails); }

}  // namespace zlv
