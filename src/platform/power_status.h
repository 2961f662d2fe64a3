// The machine's power source and battery, in the layout of the platform's
// power status record (SYSTEM_POWER_STATUS): whether it runs on mains, the
// battery's charge as flags and percent, and the time left on battery.
//
// On Linux the facts come from the power supplies under
// <sys root>/class/power_supply: mains and USB adapters ("online") and system
// batteries ("capacity", "status", energy or charge and their rates).
// Batteries of devices (a mouse, "scope" Device) do not count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// Constants

// ACLineStatus.
inline constexpr std::uint8_t kAcOffline = 0;
inline constexpr std::uint8_t kAcOnline = 1;
inline constexpr std::uint8_t kAcUnknown = 255;

// BatteryFlag bits, and the two values that stand alone.
inline constexpr std::uint8_t kBatteryHigh = 1;       // more than 66 percent
inline constexpr std::uint8_t kBatteryLow = 2;        // less than 33 percent
inline constexpr std::uint8_t kBatteryCritical = 4;   // less than 5 percent
inline constexpr std::uint8_t kBatteryCharging = 8;
inline constexpr std::uint8_t kNoSystemBattery = 128;
inline constexpr std::uint8_t kBatteryUnknown = 255;

// BatteryLifePercent when unknown.
inline constexpr std::uint8_t kPercentUnknown = 255;
// BatteryLifeTime and BatteryFullLifeTime when unknown (on mains, or no rate).
inline constexpr std::uint32_t kLifeTimeUnknown = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Records

struct SystemPowerStatus {
  std::uint8_t ACLineStatus = 0;
  std::uint8_t BatteryFlag = 0;
  std::uint8_t BatteryLifePercent = 0;
  std::uint8_t SystemStatusFlag = 0;  // battery saver; never set here
  std::uint32_t BatteryLifeTime = 0;      // seconds
  std::uint32_t BatteryFullLifeTime = 0;  // seconds
};

// One entry of the power supply class: its folder name and the attribute
// files it has, each file's text trimmed ("type" -> "Battery").
struct PowerSupplyEntry {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// ---------------------------------------------------------------------------
// Functions

// The status the supplies give (pure):
// - no system battery: BatteryFlag 128, percent 255, times unknown, and on
//   mains unless an adapter says it is offline;
// - batteries: percent from their energy (or charge) now and full, else from
//   "capacity"; flags high/low/critical by that percent, charging when one
//   charges; on mains when an adapter is online, or, without adapters, when no
//   battery discharges; the time left from energy (or charge) over the rate
//   while on battery, unknown otherwise.
SystemPowerStatus PowerStatusFromSupplies(const std::vector<PowerSupplyEntry>& supplies);

// The entries of <sysRoot>/class/power_supply; none when the folder cannot
// be listed (no power supply class at all: the status cannot be read).
std::optional<std::vector<PowerSupplyEntry>> ReadPowerSupplies(const std::filesystem::path& sysRoot);

// The root the power status is read under: "/sys" unless a test set another.
std::filesystem::path PowerSupplySysRoot();
void SetPowerSupplySysRoot(const std::filesystem::path& sysRoot);

// The machine's power status now; none when it cannot be read.
std::optional<SystemPowerStatus> GetSystemPowerStatus();

// ---------------------------------------------------------------------------
// Watching the supplies

// Tells when the machine's power supplies may have changed (mains plugged in
// or pulled, a battery starting or ending a charge), so that a program reads
// the power status again at once instead of at its next poll. Two sources
// wake it: the kernel's device events of the power supply class (a netlink
// socket of kernel uevents), and a change of a file under
// <sys root>/class/power_supply (the folder a test builds in place of sysfs,
// whose files give no such notice of their own).
class PowerSupplyWatch {
 public:
  // Watches the supplies under `sysRoot` (PowerSupplySysRoot() normally).
  explicit PowerSupplyWatch(const std::filesystem::path& sysRoot);
  ~PowerSupplyWatch();
  PowerSupplyWatch(const PowerSupplyWatch&) = delete;
  PowerSupplyWatch& operator=(const PowerSupplyWatch&) = delete;

  // False when neither source could be set up: Wait would never wake.
  bool watching() const { return uevents_ >= 0 || files_ >= 0; }
  // Waits until the supplies may have changed (true), or until `stopFd`
  // becomes readable or nothing can be watched (false). Several changes
  // close together wake it once.
  bool Wait(int stopFd);

 private:
  int uevents_ = -1;  // kernel device events; -1 when unavailable
  int files_ = -1;    // inotify on the power supply folder and its entries
};

}  // namespace platform
