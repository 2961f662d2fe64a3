// The console's requests: one small document each, built from plain records
// that the windows fill, into an output text that goes to one channel.
//
// Every builder clears its output first and returns whether it built the
// request; on failure the output stays empty, so an earlier request can never
// go out again, and the transport sends nothing for an empty request.
// Records are written by position (the agent reads them so): a record with a
// child missing is never built.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/client/reply_parsers.h"

namespace zlv::console {

// ---------------------------------------------------------------------------
// Capacities of the output texts, in UTF-16 units with the NUL.

inline constexpr std::size_t kGenericRequestUnits = 512;
inline constexpr std::size_t kActionRequestUnits = 1'024;
inline constexpr std::size_t kPauseRequestUnits = 250;
inline constexpr std::size_t kSchemeRequestUnits = 2'048;
inline constexpr std::size_t kSettingsRequestUnits = 2'048;  // snooze, proxy, host, power consumption
inline constexpr std::size_t kDeviceRequestUnits = 1'500;
inline constexpr std::size_t kPolicyRequestUnits = 150'000;

// How many characters of a name field the windows give.
inline constexpr std::size_t kNameFieldChars = 99;
// The rows of a policy request; the policy window holds at most 50 rules.
inline constexpr std::size_t kMaxPolicyRows = 100;

// ---------------------------------------------------------------------------
// Records

// A check box or radio button: checked gives "Yes", cleared "No", a box that
// reports neither state an empty element.
enum class Check { kCleared, kChecked, kIndeterminate };

// The scheme window's three pages. List texts are the selected entries ("After
// 5 Mins", "Never"); a list without selection is none.
struct SchemeForm {
  std::u16string PowerScheme;  // save: the selected scheme; create: the new name
  std::u16string CPUSpeed;     // "Adaptive", "Minimum" or "Maximum"
  Check Screensaver = Check::kCleared;
  std::u16string LockScreentime;
  int WorkingBrightness = 0;  // track bar position 0 to 8
  int IdleBrightness = 0;
  // A stored level off the track bar's scale that the user left alone: sent
  // as it stands instead of the level of the bar's position, so an untouched
  // save keeps it.
  std::optional<std::u16string> KeptWorkingBrightness;
  std::optional<std::u16string> KeptIdleBrightness;
  std::optional<std::u16string> Dimtime;
  std::u16string Monitortime;
  std::u16string StandBytime;
  std::u16string Hibernatetime;
  std::optional<std::u16string> HardDiskTimeOut;
  std::optional<std::u16string> Logofftime;
  std::u16string Shutdowntime;
  bool ShutdownSelected = false;  // radio button "Shutdown:"
  Check DownloadsFlag = Check::kCleared;
  Check PPasswordprotected = Check::kCleared;
  std::u16string Appsensorname;  // the policy of the scheme
  Check RunScriptBeforePowerOff = Check::kCleared;
  std::u16string IdleCPULoad;  // "0" to "99"
  Check IdleCPULoadFlag = Check::kCleared;
  Check TrackingPrinterFlag = Check::kCleared;
};

// One rule of the Application Sensor Policy window, its eleven cells.
struct PolicyRule {
  std::u16string Application_Name, Rule_Status, Dim_Monitor, TO_Monitor, Lock_Screen, TO_Harddisk, Logoff, Standby,
      Hibernate, Shutdown, Description;
};
struct PolicyForm {
  std::u16string PolicyName;
  std::vector<PolicyRule> rules;
};

struct SnoozeForm {
  Check idleAlert = Check::kCleared;       // "Enable notification alert for Power OFFs done upon idle :"
  Check schedulerAlert = Check::kCleared;  // "Enable snooze alert for Scheduled Power OFFs :"
  std::u16string idleTimeout;              // "1 Min" ... "5 Mins"
  std::u16string schedulerTimeout;         // "5 Mins" ... "30 Mins"
  std::u16string snoozeTimeout;            // "10 Mins" ... "1 Hour"
};

struct ProxyForm {
  Check UseProxy = Check::kCleared;
  std::u16string ProxyServer;
  std::u16string ProxyPort;
  Check UseAuthentication = Check::kCleared;
  std::u16string UserName;
  std::u16string Password;      // the password field
  bool passwordEdited = false;  // the user typed into the password field since the settings were shown
  Check SavePassword = Check::kCleared;
};

struct PowerConsumptionForm {
  bool manualEntry = false;  // radio button "Manual Entry"
  std::u16string MonitorType, MonitorSize;
  std::u16string MonitorONPower, MonitorOFFPower, CPUMaxPower, CPUIdlePower, CPUStandbyPower, CPUOffPower;
};

// ---------------------------------------------------------------------------
// Value rules the windows share

// Minutes of a list entry: "After 1 Min" 1, "After N Mins" N, "After 1 Hr" 60,
// "After N Hrs" 60 N; "Never", "Disabled" and any other text 0.
std::u16string MinutesOfEntry(std::u16string_view entry);
// A brightness track bar position 0 to 8: "0", "15", ... "105", "128"; empty
// for any other position.
std::u16string BrightnessOfPosition(int position);
std::u16string YesNo(Check check);

// ---------------------------------------------------------------------------
// Builders

bool BuildOperationRequest(std::u16string& out, std::u16string_view operation);
bool BuildOperationRequestWithParam(std::u16string& out, std::u16string_view operation, std::u16string_view value,
                                    std::string_view operationElement, std::string_view parameterElement);
// ApplyPowerScheme with `scheme`.
bool BuildApplySchemeRequest(std::u16string& out, std::u16string_view scheme);
// QueryPolicy with `PolicyName` (at most 99 characters).
bool BuildQueryPolicyRequest(std::u16string& out, std::u16string_view policyName);
bool BuildQuerySchemeRequest(std::u16string& out, std::u16string_view scheme);
// Pause with `duration`, the hours "1" to "5".
bool BuildPauseRequest(std::u16string& out, std::u16string_view hours);
// Kind 1 ApplyPowerSettings, 2 CreateScheme; any other kind builds nothing.
bool BuildSchemeRequest(std::u16string& out, const SchemeForm& form, int kind);
// Kind 1 SetPolicySettings, 2 CreatePolicy.
bool BuildPolicyRequest(std::u16string& out, const PolicyForm& form, int kind);
bool BuildSnoozeRequest(std::u16string& out, const SnoozeForm& form);
// The password goes out only when the user typed it, whether it is to be
// saved or not; otherwise `Password` is empty and the agent keeps the one it
// holds.
bool BuildProxyRequest(std::u16string& out, const ProxyForm& form);
// The two ports typed; every other child the last reply's value, unchanged.
bool BuildHostSettingsRequest(std::u16string& out, std::u16string_view tcpPort, std::u16string_view udpPort,
                              const HostSettingsTable& last);
bool BuildPowerConsumptionRequest(std::u16string& out, const PowerConsumptionForm& form,
                                  const PowerConsumptionTable& last);
bool BuildDeviceSettingsRequest(std::u16string& out, const DeviceSettingsTable& devices);

}  // namespace zlv::console
