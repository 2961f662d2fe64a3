/*
 * Reads and writes the device switches and tracks which of them still have to be carried out. The
 * store holds two records: the live settings, and those last handed to the device control. A
 * request changes only the live record and raises the pending flag; TakeChange then returns both
 * records for comparison and makes the live one the new baseline. Load must run before the first
 * change, since it is what gives the comparison its starting point.
 */
#include "agent/settings/device_settings.h"

#include "agent/base/agent_events.h"
#include "agent/base/status_replies.h"

namespace zlv {
namespace {

// File order, which differs from the record's memory order.
constexpr std::array<FieldRule<DeviceControlSettings>, 10> kDeviceRules{
    TextField<&DeviceControlSettings::FireWall>("FireWall"),
    TextField<&DeviceControlSettings::UsbStorage>("UsbStorage"),
    TextField<&DeviceControlSettings::CDDVDRom>("CDDVDRom"),
    TextField<&DeviceControlSettings::BlueTooth>("BlueTooth"),
    TextField<&DeviceControlSettings::WIFI>("WIFI"),
    TextField<&DeviceControlSettings::WebCam>("WebCam"),
    TextField<&DeviceControlSettings::RegistryEdit>("RegistryEdit"),
    TextField<&DeviceControlSettings::BiosSettingsPassword>("BiosSettingsPassword"),
    // Taken from a request or file, never written out.
    FieldRule<DeviceControlSettings>{"BiosPassWord",
                                     [](DeviceControlSettings& r, std::u16string_view t) { r.BiosPassWord = t; },
                                     [](const DeviceControlSettings&) { return std::u16string(); }},
    TextField<&DeviceControlSettings::WLAN>("WLAN"),
};
// A rule added or moved ahead of the password stops the build here. One new element after
// FireWall, for example, would shift BiosPassWord from index 8 to 9, while readers of the raw
// children would still take the password from 8.
static_assert(std::string_view(kDeviceRules[kBiosPasswordPosition].element) == "BiosPassWord");

}  // namespace

const SettingsFileLayout kDeviceSettingsFile{
    .relativePath = "conf\\DeviceControl.xml",
    .root = "DeviceControlSettings",
    .loadMessage = "failed to load DeviceXml",
    .readerCatch = "#37\tCode:%s",
};

ReadOutcome XmlDeviceParse(std::u16string_view requestText, std::u16string& reply, DeviceControlSettings& record,
                           int mode, const ConsoleRequest& request) {
  TraceScope trace("XmlDeviceParse");
  return ReadSettings<DeviceControlSettings>(kDeviceSettingsFile, kDeviceRules, requestText, reply, record, mode,
                                             request);
}

bool CreateDeviceSettings(const DeviceControlSettings& record, int mode, std::u16string& output,
                          const ConsoleRequest& request) {
  TraceScope trace("CreateDeviceSettings");
  return WriteSettings<DeviceControlSettings>(kDeviceSettingsFile, kDeviceRules, record, mode, output, request);
}

// ---------------------------------------------------------------------------
// The store

void DeviceSettingsStore::Load(const DeviceControlSettings& settings) {
  // Both records and the flag change under one lock, so a TakeChange cannot see the new live
  // settings beside the old baseline and report differences that nobody asked for.
  std::lock_guard lock(changeMutex_);
  current_.Replace(settings);
  applied_.Replace(settings);
  pending_ = false;
}

namespace {

// The switches of `from` over those of `to`; the device control's own members stay.
void CopySwitches(const DeviceControlSettings& from, DeviceControlSettings& to) {
  // StatusList, StatusCount and OsBits are left out on purpose. A switch added to
  // DeviceControlSettings must be added here too, or its new value never reaches the live record.
  to.UsbStorage = from.UsbStorage;
  to.FireWall = from.FireWall;
  to.CDDVDRom = from.CDDVDRom;
  to.WIFI = from.WIFI;
  to.WebCam = from.WebCam;
  to.BlueTooth = from.BlueTooth;
  to.WLAN = from.WLAN;
  to.RegistryEdit = from.RegistryEdit;
  to.BiosSettingsPassword = from.BiosSettingsPassword;
  to.BiosPassWord = from.BiosPassWord;
}

}  // namespace

void DeviceSettingsStore::ReplaceCurrent(const DeviceControlSettings& settings) {
  // Takes no changeMutex_, because ApplyChange calls this while holding it and a std::mutex cannot
  // be locked twice by one thread. The baseline and the pending flag stay as they are.
  current_.Update([&settings](DeviceControlSettings& live) { CopySwitches(settings, live); });
}

void DeviceSettingsStore::ApplyChange(const DeviceControlSettings& fresh) {
  std::lock_guard lock(changeMutex_);
  ReplaceCurrent(fresh);
  pending_ = true;
}

std::unique_ptr<DeviceSettingsChange> DeviceSettingsStore::TakeChange() {
  std::lock_guard lock(changeMutex_);
  auto change = std::make_unique<DeviceSettingsChange>();
  // If one request sets WIFI from "NO" to "YES" and a second does the same for CDDVDRom before
  // this runs, Previous still has "NO" for both and Current "YES" for both, so a single run sees
  // the two differences.
  change->Previous = *applied_.Copy();
  change->Current = *current_.Copy();
  // The baseline is set from the copy just handed out, not from a second look at current_.
  // ReplaceCurrent does not wait for changeMutex_, so a second look could hold a switch that the
  // returned change lacks.
  applied_.Replace(change->Current);
  pending_ = false;
  return change;
}

bool DeviceSettingsStore::ChangePending() const {
  std::lock_guard lock(changeMutex_);
  return pending_;
}

void DeviceSettingsStore::AppendStatus(std::u16string_view status) {
  current_.Update([&](DeviceControlSettings& settings) {
    // The bounds test sits inside the Update, so the slot tested is the slot written. With
    // StatusCount 9 the text goes into the last slot and the count becomes 10; the next status is
    // dropped.
    if (settings.StatusCount < 0 || static_cast<std::size_t>(settings.StatusCount) >= kDeviceStatusEntries) return;
    settings.StatusList[static_cast<std::size_t>(settings.StatusCount)] = status;
    ++settings.StatusCount;
  });
}

void DeviceSettingsStore::Clear() {
  std::lock_guard lock(changeMutex_);
  current_.Clear();
  applied_.Clear();
  pending_ = false;
}

DeviceSettingsStore& TheDeviceSettings() {
  static DeviceSettingsStore store;
  return store;
}

DeviceSettingsHooks& TheDeviceSettingsHooks() {
  static DeviceSettingsHooks hooks;
  return hooks;
}

void ResetDeviceSettings() {
  TheDeviceSettings().Clear();
  TheDeviceSettingsHooks() = DeviceSettingsHooks{};
}

void ReadDeviceSettingsBack(std::unique_ptr<DeviceControlSettings> record) {
  std::u16string unused;
  // The outcome is not looked at. Fields that the file does not supply keep what the caller's
  // record held, so its contents matter when the file is missing or short.
  XmlDeviceParse(u"", unused, *record, kModeFile, ConsoleRequest{});
  TheDeviceSettings().ReplaceCurrent(*record);
}

void LoadDeviceSettings() {
  auto record = std::make_unique<DeviceControlSettings>();
  std::u16string unused;
  XmlDeviceParse(u"", unused, *record, kModeFile, ConsoleRequest{});
  // Unlike the read-back above, this also resets the baseline, so the settings found at start-up
  // do not count as a change.
  TheDeviceSettings().Load(*record);
}

}  // namespace zlv
