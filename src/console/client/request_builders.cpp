/*
 * Turns the plain records filled by the console's windows into the agent's request texts. Each
 * builder empties the output, starts a RequestDocument under an operation name, adds its values
 * and hands the document to Emit, which writes the finished text or leaves the output empty. Short
 * requests carry one parameter at most. Settings requests first call BeginDetails and then add
 * children in a fixed order, with missing choices sent as empty or default values so that later
 * children keep their places. No state outlives a call; values the user can't edit come from the
 * last reply's tables, which the caller passes in.
 */
#include "console/client/request_builders.h"

#include "console/client/console_xml.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

// How many characters the windows' fields give.
constexpr std::size_t kAppNameChars = 261;
constexpr std::size_t kRuleStatusChars = 19;
constexpr std::size_t kRuleActionChars = 9;
// Wider than the 9 characters of the other rule actions; only TO_Harddisk uses it.
constexpr std::size_t kHardDiskRuleChars = 23;
constexpr std::size_t kDescriptionChars = 261;
// The four proxy texts add up to at most 1,023 + 9 + 255 + 255 = 1,542 characters. With the
// element markup they share the 2,048 units of kSettingsRequestUnits, so raise these limits only
// with that capacity in mind.
constexpr std::size_t kProxyServerChars = 1'023;
constexpr std::size_t kProxyPortChars = 9;
constexpr std::size_t kProxyUserChars = 255;
constexpr std::size_t kProxyPasswordChars = 255;
constexpr std::size_t kHostPortChars = 19;
constexpr std::size_t kWattChars = 9;
constexpr std::size_t kMonitorListChars = 31;

// Finishes `doc` into `out` (cleared already); false leaves `out` empty.
bool Emit(std::u16string& out, RequestDocument& doc, std::size_t capacityUnits) {
  // Finish gets the capacity of this kind of request. When it gives no text, `out` isn't touched
  // and so stays as empty as the builder made it.
  auto text = doc.Finish(capacityUnits);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// A digit run followed by exactly `unit` after one blank.
std::optional<int> CountBefore(std::u16string_view text, std::u16string_view unit) {
  // At most six digits are read, so the value stays within 999,999 and even its product with 60
  // fits an int. A seventh digit stands where the blank must be and gives none.
  std::size_t i = 0;
  int value = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i < 6) value = value * 10 + (text[i++] - u'0');
  if (i == 0 || i >= text.size() || text[i] != u' ') return std::nullopt;
  // The rest must equal the unit to its last character. "15 Mins" stops at i = 2, compares "Mins"
  // from index 3 and gives 15; "15 Mins " with a trailing blank gives none.
  if (text.substr(i + 1) != unit) return std::nullopt;
  return value;
}

// A snooze list's minutes: the entry of `choices` that equals the text, else the default.
std::u16string Choice(std::u16string_view text,
                      std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> choices,
                      std::u16string_view fallback) {
  // The comparison is exact, including case and blanks, so an entry reworded in a window falls
  // back to the default unless it is changed here too.
  for (const auto& [entry, minutes] : choices)
    if (entry == text) return std::u16string(minutes);
  return std::u16string(fallback);
}

}  // namespace

std::u16string YesNo(Check check) {
  switch (check) {
    case Check::kChecked:
      return u"Yes";
    case Check::kCleared:
      return u"No";
    default:
      return {};
  }
}

// Strips "After " and reads the rest as a count and a unit. The singular entries are compared
// whole because CountBefore is asked only for "Mins" and "Hrs". "After 2 Hrs" leaves "2 Hrs",
// which gives 60 * 2 = "120".
std::u16string MinutesOfEntry(std::u16string_view entry) {
  constexpr std::u16string_view kAfter = u"After ";
  if (!entry.starts_with(kAfter)) return u"0";
  const std::u16string_view rest = entry.substr(kAfter.size());
  if (rest == u"1 Min") return u"1";
  if (rest == u"1 Hr") return u"60";
  if (const auto n = CountBefore(rest, u"Mins")) return platform::Utf8ToUtf16(std::to_string(*n));
  if (const auto n = CountBefore(rest, u"Hrs")) return platform::Utf8ToUtf16(std::to_string(60 * *n));
  return u"0";
}

std::u16string BrightnessOfPosition(int position) {
  // Steps of 15 up to position 7 ("105"), then 128 rather than 120, so the level can't be computed
  // as 15 times the position. The range check below must match the nine entries.
  static constexpr std::u16string_view kLevels[] = {u"0", u"15", u"30", u"45", u"60", u"75", u"90", u"105", u"128"};
  if (position < 0 || position > 8) return {};
  return std::u16string(kLevels[position]);
}

bool BuildOperationRequest(std::u16string& out, std::u16string_view operation) {
  out.clear();
  RequestDocument doc(operation);
  return Emit(out, doc, kGenericRequestUnits);
}

// For operations whose element names differ: the caller names both the operation's element and the
// parameter's. The value is not cut here. As in the other builders, the views passed in must not
// point into `out`, which is cleared before they are read.
bool BuildOperationRequestWithParam(std::u16string& out, std::u16string_view operation, std::u16string_view value,
                                    std::string_view operationElement, std::string_view parameterElement) {
  out.clear();
  RequestDocument doc(operation, std::nullopt, operationElement);
  doc.AddParameter(parameterElement, value);
  return Emit(out, doc, kGenericRequestUnits);
}

bool BuildApplySchemeRequest(std::u16string& out, std::u16string_view scheme) {
  out.clear();
  RequestDocument doc(u"ApplyPowerScheme");
  doc.AddParameter("scheme", scheme);
  return Emit(out, doc, kActionRequestUnits);
}

bool BuildQueryPolicyRequest(std::u16string& out, std::u16string_view policyName) {
  out.clear();
  RequestDocument doc(u"QueryPolicy");
  // The same 99-character cut as in BuildPolicyRequest, so a long policy name is asked for in the
  // form in which it was sent.
  doc.AddParameter("PolicyName", Cut(policyName, kNameFieldChars));
  return Emit(out, doc, kActionRequestUnits);
}

bool BuildQuerySchemeRequest(std::u16string& out, std::u16string_view scheme) {
  out.clear();
  RequestDocument doc(u"QueryPowerScheme");
  doc.AddParameter("scheme", scheme);
  return Emit(out, doc, kActionRequestUnits);
}

// The hours go out as given; keeping them within "1" to "5" is the caller's part.
bool BuildPauseRequest(std::u16string& out, std::u16string_view hours) {
  out.clear();
  RequestDocument doc(u"Pause");
  doc.AddParameter("duration", hours);
  return Emit(out, doc, kPauseRequestUnits);
}

bool BuildSchemeRequest(std::u16string& out, const SchemeForm& form, int kind) {
  out.clear();
  // The kind is checked after the clearing, so a rejected kind also leaves no earlier request in
  // `out`.
  if (kind != 1 && kind != 2) return false;
  RequestDocument doc(kind == 1 ? u"ApplyPowerSettings" : u"CreateScheme");
  doc.BeginDetails();
  // Keeps "no selection" apart from "Never": none gives an empty element, while "Never" gives "0".
  const auto minutesOrEmpty = [](const std::optional<std::u16string>& entry) {
    return entry ? MinutesOfEntry(*entry) : std::u16string();
  };
  // Only a new name is cut to the field's length; the name of a selected scheme goes out whole.
  doc.AddDetail("PowerScheme", kind == 2 ? Cut(form.PowerScheme, kNameFieldChars) : form.PowerScheme);
  doc.AddDetail("CPUSpeed", form.CPUSpeed);
  doc.AddDetail("Screensaver", YesNo(form.Screensaver));
  doc.AddDetail("LockScreentime", MinutesOfEntry(form.LockScreentime));
  // A kept level wins over the bar. With "50" kept and the bar at position 3, "50" goes out, not
  // "45". The idle level below follows the same rule.
  doc.AddDetail("Wbrightvalue", form.KeptWorkingBrightness ? *form.KeptWorkingBrightness
                                                            : BrightnessOfPosition(form.WorkingBrightness));
  doc.AddDetail("Ibrightvalue",
                form.KeptIdleBrightness ? *form.KeptIdleBrightness : BrightnessOfPosition(form.IdleBrightness));
  // The dim list without a selection gives 0; hard disk and log-off stay empty.
  doc.AddDetail("Dimtime", form.Dimtime ? MinutesOfEntry(*form.Dimtime) : u"0");
  doc.AddDetail("Monitortime", MinutesOfEntry(form.Monitortime));
  doc.AddDetail("StandBytime", MinutesOfEntry(form.StandBytime));
  doc.AddDetail("Hibernatetime", MinutesOfEntry(form.Hibernatetime));
  doc.AddDetail("HardDiskTimeOut", minutesOrEmpty(form.HardDiskTimeOut));
  doc.AddDetail("Logofftime", minutesOrEmpty(form.Logofftime));
  // Sent whatever the radio button says; the choice itself travels in Shutdownflag.
  doc.AddDetail("Shutdowntime", MinutesOfEntry(form.Shutdowntime));
  doc.AddDetail("Shutdownflag", form.ShutdownSelected ? u"Yes" : u"No");
  doc.AddDetail("DownloadsFlag", YesNo(form.DownloadsFlag));
  doc.AddDetail("PPasswordprotected", YesNo(form.PPasswordprotected));
  doc.AddDetail("Appsensorname", form.Appsensorname);
  doc.AddDetail("RunScriptBeforePowerOff", YesNo(form.RunScriptBeforePowerOff));
  doc.AddDetail("IdleCPULoad", form.IdleCPULoad);
  doc.AddDetail("IdleCPULoadFlag", YesNo(form.IdleCPULoadFlag));
  doc.AddDetail("TrackingPrinterFlag", YesNo(form.TrackingPrinterFlag));
  return Emit(out, doc, kSchemeRequestUnits);
}

bool BuildPolicyRequest(std::u16string& out, const PolicyForm& form, int kind) {
  out.clear();
  if (kind != 1 && kind != 2) return false;
  RequestDocument doc(kind == 1 ? u"SetPolicySettings" : u"CreatePolicy");
  doc.BeginDetails();
  doc.AddDetail("PolicyName", Cut(form.PolicyName, kNameFieldChars));
  // Rules past the hundredth are left out and the builder still succeeds. A full row holds at most
  // 261 + 19 + 7 * 9 + 23 + 261 = 627 characters, so 100 rows come to 62,700 before markup,
  // against a capacity of 150,000 units.
  for (std::size_t i = 0; i < form.rules.size() && i < kMaxPolicyRows; ++i) {
    const PolicyRule& r = form.rules[i];
    // Rows count from 1: the first rule becomes AppNo_1.
    const std::string name = "AppNo_" + std::to_string(i + 1);
    doc.AddEntry(name, {{"Application_Name", Cut(r.Application_Name, kAppNameChars)},
                        {"Rule_Status", Cut(r.Rule_Status, kRuleStatusChars)},
                        {"Dim_Monitor", Cut(r.Dim_Monitor, kRuleActionChars)},
                        {"TO_Monitor", Cut(r.TO_Monitor, kRuleActionChars)},
                        {"Lock_Screen", Cut(r.Lock_Screen, kRuleActionChars)},
                        {"TO_Harddisk", Cut(r.TO_Harddisk, kHardDiskRuleChars)},
                        {"Logoff", Cut(r.Logoff, kRuleActionChars)},
                        {"Standby", Cut(r.Standby, kRuleActionChars)},
                        {"Hibernate", Cut(r.Hibernate, kRuleActionChars)},
                        {"Shutdown", Cut(r.Shutdown, kRuleActionChars)},
                        {"Description", Cut(r.Description, kDescriptionChars)}});
  }
  return Emit(out, doc, kPolicyRequestUnits);
}

bool BuildSnoozeRequest(std::u16string& out, const SnoozeForm& form) {
  out.clear();
  RequestDocument doc(u"ApplySnoozeSettings");
  doc.BeginDetails();
  doc.AddDetail("SnoozeForIdlePwrAction", YesNo(form.idleAlert));
  doc.AddDetail("SnoozeForSchedulerPwrAction", YesNo(form.schedulerAlert));
  // A list is read only under its box; a box in neither state leaves its values empty.
  const auto under = [](Check box, std::u16string checked, std::u16string_view cleared) {
    // The list's choice is worked out before this call and dropped unless the box is checked. With
    // the scheduler box cleared, a selected "30 Mins" still goes out as the default "10".
    if (box == Check::kChecked) return checked;
    if (box == Check::kCleared) return std::u16string(cleared);
    return std::u16string();
  };
  doc.AddDetail(
      "SnoozeNotifiTimeoutForIdlePwrAction",
      under(
          form.idleAlert,
          Choice(form.idleTimeout,
                 {{u"1 Min", u"1"}, {u"2 Mins", u"2"}, {u"3 Mins", u"3"}, {u"4 Mins", u"4"}, {u"5 Mins", u"5"}}, u"5"),
          u"5"));
  doc.AddDetail(
      "SnoozeNotifiTimeoutForSchedulerPwrAction",
      under(form.schedulerAlert,
            Choice(
                form.schedulerTimeout,
                {{u"5 Mins", u"5"}, {u"10 Mins", u"10"}, {u"15 Mins", u"15"}, {u"20 Mins", u"20"}, {u"30 Mins", u"30"}},
                u"10"),
            u"10"));
  // Depends on the scheduler's box, not the idle one, like the timeout before it. "1 Hour" is the
  // one entry whose number isn't its minutes: it gives "60".
  doc.AddDetail(
      "SnoozeTimeout",
      under(
          form.schedulerAlert,
          Choice(
              form.snoozeTimeout,
              {{u"10 Mins", u"10"}, {u"20 Mins", u"20"}, {u"30 Mins", u"30"}, {u"45 Mins", u"45"}, {u"1 Hour", u"60"}},
              u"20"),
          u"20"));
  return Emit(out, doc, kSettingsRequestUnits);
}

bool BuildProxyRequest(std::u16string& out, const ProxyForm& form) {
  out.clear();
  RequestDocument doc(u"ApplyProxySettings");
  doc.BeginDetails();
  // A box in neither state counts as no proxy for the later fields, but its own element goes out
  // empty rather than "No".
  const bool useProxy = form.UseProxy == Check::kChecked;
  // Without the proxy every later field goes out empty.
  doc.AddDetail("UseProxy", useProxy ? u"Yes" : YesNo(form.UseProxy));
  doc.AddDetail("ProxyServer", useProxy ? Cut(form.ProxyServer, kProxyServerChars) : u"");
  doc.AddDetail("ProxyPort", useProxy ? Cut(form.ProxyPort, kProxyPortChars) : u"");
  doc.AddDetail("UseAuthentication", useProxy ? YesNo(form.UseAuthentication) : u"");
  doc.AddDetail("UserName", useProxy ? Cut(form.UserName, kProxyUserChars) : u"");
  // Only a password the user typed travels, saved or not (unsaved, the agent
  // keeps it for its session); an empty one leaves the agent's own in place.
  // The element is always there: the agent reads by position.
  const bool typed = useProxy && form.passwordEdited;
  doc.AddDetail("Password", typed ? Cut(form.Password, kProxyPasswordChars) : u"");
  doc.AddDetail("SavePassword", useProxy ? YesNo(form.SavePassword) : u"");
  return Emit(out, doc, kSettingsRequestUnits);
}

// `last` has to hold a parsed reply: its texts are sent back as they are, so an empty table would
// send empty values for everything but the ports.
bool BuildHostSettingsRequest(std::u16string& out, std::u16string_view tcpPort, std::u16string_view udpPort,
                              const HostSettingsTable& last) {
  out.clear();
  RequestDocument doc(u"ApplyHostSettings");
  doc.BeginDetails();
  doc.AddDetail("Localhost", last.slots[0]);
  doc.AddDetail("TCPPort", Cut(tcpPort, kHostPortChars));
  doc.AddDetail("UDPPort", Cut(udpPort, kHostPortChars));
  // Children 3, 5, 7 and 9 of the reply come from their own members, because their places in
  // `slots` stay empty. Reading slots[3] here would send an empty address.
  doc.AddDetail("MonitoringIP", last.MonitoringIP);
  doc.AddDetail("MonitoringTCPPort", last.slots[4]);
  doc.AddDetail("RemoteManager1", last.RemoteManager1);
  doc.AddDetail("RemoteManager1Enable", last.slots[6]);
  doc.AddDetail("RemoteManager2", last.RemoteManager2);
  doc.AddDetail("RemoteManager2Enable", last.slots[8]);
  // The agent's ConsoleHost and ConsoleHostEnable, named MonitoringURL and
  // MonitoringURLEnable here; the agent reads them by position.
  doc.AddDetail("MonitoringURL", last.ConsoleHost);
  doc.AddDetail("MonitoringURLEnable", last.slots[10]);
  doc.AddDetail("MonitoringIPEnable", last.slots[11]);
  return Emit(out, doc, kSettingsRequestUnits);
}

bool BuildPowerConsumptionRequest(std::u16string& out, const PowerConsumptionForm& form,
                                  const PowerConsumptionTable& last) {
  out.clear();
  RequestDocument doc(u"ApplyPowerConsumptionData");
  doc.BeginDetails();
  doc.AddDetail("ManualSetFlag", form.manualEntry ? u"Yes" : u"No");
  doc.AddDetail("MonitorType", Cut(form.MonitorType, kMonitorListChars));
  doc.AddDetail("MonitorSize", Cut(form.MonitorSize, kMonitorListChars));
  doc.AddDetail("MonitorONPower", Cut(form.MonitorONPower, kWattChars));
  doc.AddDetail("MonitorOFFPower", Cut(form.MonitorOFFPower, kWattChars));
  doc.AddDetail("CPUMaxPower", Cut(form.CPUMaxPower, kWattChars));
  doc.AddDetail("CPUIdlePower", Cut(form.CPUIdlePower, kWattChars));
  doc.AddDetail("CPUStandbyPower", Cut(form.CPUStandbyPower, kWattChars));
  doc.AddDetail("CPUOffPower", Cut(form.CPUOffPower, kWattChars));
  doc.AddDetail("System_Type", last.systemType);
  // RowValue gives an empty text for a row the reply lacked, so these elements are written even
  // then and the record keeps its 13 children.
  doc.AddDetail("Processor_Type", last.RowValue(0));
  doc.AddDetail("System_Manufacturer", last.RowValue(1));
  doc.AddDetail("System_Model", last.RowValue(2));
  return Emit(out, doc, kSettingsRequestUnits);
}

bool BuildDeviceSettingsRequest(std::u16string& out, const DeviceSettingsTable& devices) {
  out.clear();
  RequestDocument doc(u"ApplyDeviceSettings");
  doc.BeginDetails();
  // The order of these ten calls is the order of the record and differs from that of the struct's
  // members, which starts with UsbStorage. Values pass through uncut and unchecked.
  doc.AddDetail("FireWall", devices.FireWall);
  doc.AddDetail("UsbStorage", devices.UsbStorage);
  doc.AddDetail("CDDVDRom", devices.CDDVDRom);
  doc.AddDetail("BlueTooth", devices.BlueTooth);
  doc.AddDetail("WIFI", devices.WIFI);
  doc.AddDetail("WebCam", devices.WebCam);
  doc.AddDetail("RegistryEdit", devices.RegistryEdit);
  doc.AddDetail("BiosSettingsPassword", devices.BiosSettingsPassword);
  doc.AddDetail("BiosPassWord", devices.BiosPassWord);
  doc.AddDetail("WLAN", devices.WLAN);
  return Emit(out, doc, kDeviceRequestUnits);
}

}  // namespace zlv::console
