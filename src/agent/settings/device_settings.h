// Device control settings: which devices and features the agent keeps
// disabled. File conf\DeviceControl.xml, root `DeviceControlSettings`, ten
// children read by position (an order that differs from the record's):
//
//   0 FireWall  1 UsbStorage  2 CDDVDRom  3 BlueTooth  4 WIFI  5 WebCam
//   6 RegistryEdit  7 BiosSettingsPassword  8 BiosPassWord  9 WLAN
//
// The same ten are the `details` of ApplyDeviceSettings and of the
// GetCurrentDeviceSettings reply. Switches are "YES" (kept disabled), "NO"
// (enabled) or "NA" (not on this machine), compared without regard to case.
// `BiosPassWord` is kept in memory only: it is written empty everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/live_record.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// The place of `BiosPassWord` among the ten children: a reader takes the
// BIOS password from whatever element stands there.
inline constexpr std::size_t kBiosPasswordPosition = 8;

// What one run of the device control can list.
inline constexpr std::size_t kDeviceStatusEntries = 10;

// Widths count UTF-16 units with the terminator.
struct DeviceControlSettings {
  platform::WideField<5> UsbStorage;
  platform::WideField<5> FireWall;
  platform::WideField<5> CDDVDRom;
  platform::WideField<5> WIFI;
  platform::WideField<5> WebCam;
  platform::WideField<5> BlueTooth;
  platform::WideField<5> WLAN;          // wake-on-LAN of the machine's adapter
  platform::WideField<5> RegistryEdit;  // registry editing in the user's session
  platform::WideField<5> BiosSettingsPassword;  // kept and reported, not acted on
  platform::WideField<256> BiosPassWord;        // never stored or sent back
  // What the last run of the device control changed ("FirewallDisabled"),
  // in order; the device control alone writes these three.
  std::array<platform::WideField<50>, kDeviceStatusEntries> StatusList;
  std::int32_t StatusCount = 0;
  std::int32_t OsBits = 0;  // 32 or 64
};

extern const SettingsFileLayout kDeviceSettingsFile;

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\DeviceControl.xml. Each child replaces its field whole (cut at the
// field's width); an eleventh child is ignored. Leaves the success reply, or
// "Query Message Mismatch" ("failed to load DeviceXml") when the text or file
// does not parse; none after a failed step or an exception ("#37\tCode:catch").
ReadOutcome XmlDeviceParse(std::u16string_view requestText, std::u16string& reply, DeviceControlSettings& record,
                           int mode, const ConsoleRequest& request);

// Mode 0 saves conf\DeviceControl.xml, any other mode writes the data reply
// into `output`. True when a file was saved or a reply made.
bool CreateDeviceSettings(const DeviceControlSettings& record, int mode, std::u16string& output,
                          const ConsoleRequest& request);

// ---------------------------------------------------------------------------
// The live settings and the change handed to the device control

// The settings the device control last applied and the new ones, as it
// compares them.
struct DeviceSettingsChange {
  DeviceControlSettings Previous;
  DeviceControlSettings Current;
};

class DeviceSettingsStore {
 public:
  // The live settings as they stand.
  std::unique_ptr<DeviceControlSettings> Current() const { return current_.Copy(); }
  // The settings the device control last applied (those read at start-up
  // until it takes a change).
  std::unique_ptr<DeviceControlSettings> Previous() const { return applied_.Copy(); }
  // Sets the live settings' switches (the ten of the file) from `settings`
  // without a change to act on (the marks of the detection of absent
  // devices, a read-back after a refused request). In one Update: the status
  // list, its count and OsBits stay the live record's, so that a status the
  // session link appends meanwhile is kept.
  void ReplaceCurrent(const DeviceControlSettings& settings);
  // Start-up: the settings read are both the live ones and those in force.
  void Load(const DeviceControlSettings& settings);
  // A change for the device control: the switches of `fresh`, set as
  // ReplaceCurrent sets them. It is compared with what the device control last applied, never with a copy taken when a request came in,
  // so that two requests before one run cannot hide a switch.
  void ApplyChange(const DeviceControlSettings& fresh);
  // For the event dispatch thread at kDeviceSettingsChanged: the settings last
  // applied and the live ones, which from now on count as applied; no
  // change waits any more.
  std::unique_ptr<DeviceSettingsChange> TakeChange();
  bool ChangePending() const;
  void Clear();
  // Appends `status` to the live settings' StatusList in one step (the
  // session link's registry-editing answers); nothing when the list is full.
  void AppendStatus(std::u16string_view status);

 private:
  mutable std::mutex changeMutex_;  // orders ApplyChange against TakeChange
  LiveRecord<DeviceControlSettings> current_;
  LiveRecord<DeviceControlSettings> applied_;
  bool pending_ = false;
};

DeviceSettingsStore& TheDeviceSettings();

// The power control's part of GetCurrentDeviceSettings: marks absent devices
// "NA" (and present ones that were "NA" "NO") in the record. Empty: nothing
// is marked. Installed at start-up, before the request thread runs.
struct DeviceSettingsHooks {
  std::function<void(DeviceControlSettings&)> DetectAbsentDevices;
  // The device control's work at kDeviceSettingsChanged (the event dispatch thread
  // calls it): takes the waiting change and switches what differs. Empty:
  // nothing is switched.
  std::function<void()> RunDeviceControl;
};
DeviceSettingsHooks& TheDeviceSettingsHooks();

// Clears both records, the waiting change and the hooks (tests, restarts).
void ResetDeviceSettings();

// Reads conf\DeviceControl.xml over `record` and makes it the live settings
// (no device is switched).
void ReadDeviceSettingsBack(std::unique_ptr<DeviceControlSettings> record);

// Start-up: clears the live settings and reads conf\DeviceControl.xml; no
// device is switched.
void LoadDeviceSettings();

}  // namespace zlv
