// Power schemes: the record of one scheme and its file
// "conf\schemes\<name>.xml", root `Powersettings`, 21 children by position:
//
//    0 PowerScheme      7 Monitortime       14 DownloadsFlag
//    1 CPUSpeed         8 StandBytime       15 PPasswordprotected
//    2 Screensaver      9 Hibernatetime     16 Appsensorname
//    3 LockScreentime  10 HardDiskTimeOut   17 RunScriptBeforePowerOff
//    4 Wbrightvalue    11 Logofftime        18 IdleCPULoad
//    5 Ibrightvalue    12 Shutdowntime      19 IdleCPULoadFlag
//    6 Dimtime         13 Shutdownflag      20 TrackingPrinterFlag
//
// Positions 3-12 and 18 are numbers ("%d"; read with strtol semantics), the
// rest texts. The same children are the `details` of ApplyPowerSettings and
// CreateScheme and of the scheme replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/name_validator.h"
#include "common/reply_envelope.h"
#include "common/settings_file.h"
#include "platform/text.h"

namespace zlv {

// One power scheme. Times are whole minutes of user idleness, 0 = never.
// Yes/no texts are compared without regard to case.
struct Powersettings {
  platform::WideField<50> PowerScheme;  // also the name of the scheme's file
  platform::WideField<16> CPUSpeed;     // "Adaptive", "Minimum", "Maximum"
  platform::WideField<5> PPasswordprotected;
  platform::WideField<5> Screensaver;
  platform::WideField<5> DownloadsFlag;
  platform::WideField<5> RunScriptBeforePowerOff;
  platform::WideField<50> Appsensorname;  // the scheme's policy; "none" is the empty one
  platform::WideField<5> Shutdownflag;
  platform::WideField<5> IdleCPULoadFlag;
  platform::WideField<5> TrackingPrinterFlag;
  // Not part of a scheme: the active-scheme file's last local address.
  platform::WideField<50> LocalIP;
  std::int32_t Wbrightvalue = 0;
  std::int32_t Ibrightvalue = 0;
  // Not part of a scheme: the active-scheme file's two flags.
  std::int32_t Shutdownevntflag = 0;
  std::int32_t PowerCalcflag = 0;
  std::int32_t Dimtime = 0;
  std::int32_t IdleCPULoad = 0;  // percent
  std::int32_t Monitortime = 0;
  std::int32_t Hibernatetime = 0;
  std::int32_t StandBytime = 0;
  std::int32_t HardDiskTimeOut = 0;
  std::int32_t LockScreentime = 0;  // counted from the monitor-off time
  std::int32_t Logofftime = 0;
  std::int32_t Shutdowntime = 0;
};

// The file of a scheme, or none when the name is refused by the name check.
std::optional<std::filesystem::path> SchemeFilePath(std::u16string_view name, NameUse use);

// Mode 1 reads the `details` of `requestText`; any other mode reads the file
// of scheme `name`. Text fields are taken as they come; the eleven numbers are
// stored only after a complete read, so a number without its child becomes 0
// while a text without its child keeps its value. Leaves the success reply,
// or the failure "Query Message Mismatch" when the document does not parse
// (a missing file or a refused name included) or has no node list; no reply
// after a failed DOM step or an exception ("#35\tCode:catch").
ReadOutcome xmlparsesettings(std::u16string_view requestText, std::u16string& reply, Powersettings& record, int mode,
                             std::u16string_view name, const ConsoleRequest& request);

// The save condition of a scheme file: a name of at least 1 character and a
// CPUSpeed of at least 2.
bool SchemeComplete(const Powersettings& record);

// Mode 0 saves the file named by PowerScheme when SchemeComplete holds and the
// name is accepted (otherwise nothing is written); any other mode writes the
// data reply into `output`. True when a file was saved or a reply made.
bool CreatePowerSchemeXml(const Powersettings& record, int mode, std::u16string& output,
                          const ConsoleRequest& request);

}  // namespace zlv
