// The snooze notices and the wake-up targets.
//
// SnoozePwrSettings: whether the user gets a countdown notice before an idle
// hibernate, stand-by or shutdown and before a scheduled power-off, how many
// minutes ahead, and how long a scheduled power-off may be snoozed. File
// conf\SnoozeSettings.xml, root `SnoozePwrSettings`, five children by
// position (the record's own order):
//
//   0 SnoozeForIdlePwrAction  1 SnoozeForSchedulerPwrAction
//   2 SnoozeNotifiTimeoutForIdlePwrAction  3 SnoozeNotifiTimeoutForSchedulerPwrAction
//   4 SnoozeTimeout
//
// The same five are the `details` of ApplySnoozeSettings and of the
// GetSnoozeSettings reply. Numbers are written "%d" and read as the leading
// decimal integer (0 when the text starts with none).
//
// WakeUPCtrlsettings: the wake-on-LAN targets of one WakeUPNodes request,
// never stored. Its `details`: Multi_Broad_Cast, UDPPortNumber, StatusUpdate,
// then WakeAddress with one child per target ("<IPv4>|<MAC>").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/live_record.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// The targets one request can carry; more are refused.
inline constexpr std::size_t kMaxWakeTargets = 1000;

struct SnoozePwrSettings {
  platform::WideField<5> SnoozeForIdlePwrAction;       // "Yes" (any case): notice before idle power actions
  platform::WideField<5> SnoozeForSchedulerPwrAction;  // "Yes" (any case): notice before scheduled power-offs
  std::int32_t SnoozeNotifiTimeoutForIdlePwrAction = 0;       // minutes
  std::int32_t SnoozeNotifiTimeoutForSchedulerPwrAction = 0;  // minutes
  std::int32_t SnoozeTimeout = 0;                             // minutes
};

struct WakeUPCtrlsettings {
  platform::WideField<25> Multi_Broad_Cast;  // also sent there when longer than five characters
  platform::WideField<10> UDPPortNumber;
  platform::WideField<5> StatusUpdate;       // kept; nothing acts on it
  std::int32_t WakeAddressCount = 0;         // 0 to kMaxWakeTargets
  std::array<platform::WideField<50>, kMaxWakeTargets> WakeAddress;
};

extern const SettingsFileLayout kSnoozeSettingsFile;

// Mode 1 reads the `details` of `requestText`; any other mode reads
// conf\SnoozeSettings.xml. The two switches are replaced as they are read;
// the three numbers are stored together only after a complete read, a
// missing child giving 0. Leaves the success reply, or "Query Message
// Mismatch" ("failed to load SnoozeXml") when the text or file does not parse;
// none after a failed step or an exception ("#35\tCode:catch").
ReadOutcome XMLPwrSnoozeParseSettings(std::u16string_view requestText, std::u16string& reply,
                                      SnoozePwrSettings& record, int mode, const ConsoleRequest& request);

// The file's save condition: both switches hold at least two characters.
bool SnoozeSettingsComplete(const SnoozePwrSettings& record);

// Mode 0 saves conf\SnoozeSettings.xml when SnoozeSettingsComplete holds
// (else the file keeps its content); any other mode writes the data reply
// into `output`, whatever the switches hold. True when a file was saved or a
// reply made.
bool CreatePwrSnoozeSettXml(const SnoozePwrSettings& record, int mode, std::u16string& output,
                            const ConsoleRequest& request);

// Reads the targets request into a cleared `record`: the children of
// `details` but the last (the target list) by position, then the children of
// every WakeAddress. Leaves the success reply, or "Query Message Mismatch"
// when the text does not parse, has no `details` list or carries more than
// kMaxWakeTargets targets (then no target is taken); none after a failed step
// or an exception ("#35\tCode:catch").
ReadOutcome XMLWakeUPMonitorParse(std::u16string_view requestText, std::u16string& reply,
                                  WakeUPCtrlsettings& record, int mode, const ConsoleRequest& request);

// ---------------------------------------------------------------------------
// The live settings and the requests

// The idle policy and the scheduler read a copy each time they decide on a notice.
LiveRecord<SnoozePwrSettings>& LiveSnoozeSettings();

// The power control's wake-on-LAN sender: runs once over its own copy of the
// targets, on a thread of its own. Returns 0, or the system error when the
// thread could not be started. Empty: nothing is sent.
struct WakeUpHooks {
  std::function<int(std::shared_ptr<const WakeUPCtrlsettings>)> StartWakeOnLanSender;
};
WakeUpHooks& TheWakeUpHooks();

// Clears the live snooze settings and the hooks (tests, restarts).
void ResetSnoozeSettings();

// Reads conf\SnoozeSettings.xml over the live settings, so that they again
// equal the file (they keep their values where it cannot be read).
void ReadSnoozeSettingsBack();

// Start-up: clears the live settings and reads conf\SnoozeSettings.xml.
void LoadSnoozeSettings();

}  // namespace zlv
