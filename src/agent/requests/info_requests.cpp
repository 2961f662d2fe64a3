/*
 * Builds the replies about the machine's state, its details and its energy savings. System details
 * pass through global records: PrepareSystemDetails brings them up to date and adds users, boot
 * time and address, and only then may the writer read them. Savings go one way, from
 * GatherSavingsInputs through DiscoverySavings or TillDateSavings to ReplyFigures and a reply
 * writer. The two calculations touch no global state, but differ in their rounding and in when the
 * lifetime totals are added.
 */
#include "agent/requests/info_requests.h"

#include "agent/accounting/day_analysis.h"
#include "agent/accounting/day_close.h"
#include "agent/accounting/energy_counters.h"
#include "agent/base/agent_events.h"
#include "agent/base/agent_frame.h"
#include "agent/base/agent_identity.h"
#include "agent/base/core_state.h"
#include "agent/base/power_state.h"
#include "agent/machine/machine_identity.h"
#include "agent/machine/wmi_queries.h"
#include "agent/requests/savings_replies.h"
#include "agent/requests/system_details_reply.h"
#include "agent/settings/settings_records.h"
#include "common/log.h"
#include "common/machine_sources.h"
#include "platform/session.h"
#include "platform/text.h"

namespace zlv {
namespace {

// The address a machine has not got: "0.0.0.0", and texts too short to be one.
bool UsableAddress(std::string_view address) { return address != "0.0.0.0" && address.size() > 5; }

// A figure as it reads back after printing with `format` ("%.02f", "%.03f").
double Rounded(const char* format, double value) {
  // Percentages and CO2 are worked out from the figure as printed: with "%.02f", 1.236 becomes
  // 1.24 and 0.004 becomes 0.
  return platform::ParseDouble(platform::FormatC(format, value));
}

// The records' empty CPU and OS fields from the machine's identity.
void FillFromMachineDetails(CPUInfo& cpu, OSInfo& os) {
  const MachineDetails& machine = TheMachineDetails();
  if (cpu.System_Manufacturer.empty()) cpu.System_Manufacturer = machine.Manufacturer.view();
  if (cpu.System_Model.empty()) cpu.System_Model = machine.Model.view();
  if (cpu.System_SerialNo.empty()) cpu.System_SerialNo = machine.BiosSerial.view();
  if (os.OS.empty()) os.OS = machine.OsCaption.view();
}

// Copied once per request, so that the monitor text and the system text are made from the same
// flags.
std::array<std::int32_t, kIdleActions> ArmedFlags() {
  std::array<std::int32_t, kIdleActions> armed{};
  const PowerControlState& power = ThePowerControlState();
  for (std::size_t i = 0; i < kIdleActions; ++i) armed[i] = power.IdleActionArmed[i].load();
  return armed;
}

// The users of the machine's sessions: the console session's, when one is attached.
std::vector<std::u16string> SessionUserNames() {
  std::vector<std::u16string> names;
  const platform::ConsoleUser console = platform::ConsoleSessionUser();
  if (!console.name.empty()) names.push_back(platform::Utf8ToUtf16(console.name));
  return names;
}

// The machine's address for the reply; looked up again from the host name
// when the identity holds none, which then becomes the agent's own address.
std::u16string MachineAddress() {
  const std::string_view known = TheMachineDetails().IpAddress.view();
  if (UsableAddress(known)) return platform::Utf8ToUtf16(known);
  std::string name, address;
  // When either lookup fails the address is empty, and neither the current host nor LastLocalIP is
  // changed.
  if (SystemFacts().HostName(name) != 0 || SystemFacts().ResolveHost(name, address) != 0) return {};
  HostIdentity host;
  host.HostName = name;
  host.HostIP = address;
  SetCurrentHost(host);
  TheFrameState().LastLocalIP.Set(platform::NarrowField<50>(address));
  return platform::Utf8ToUtf16(address);
}

// The savings reset of both replies: a day with nothing saved and less
// consumed than that counts as nothing.
SavingsFigures TodayFigures(const SavingsInputs& inputs) {
  SavingsFigures f = inputs.today;
  // All three tests must hold: saved 0 with actual -0.2 is cleared, while saved -0.3 with actual
  // -0.1 stays as it is. The second figure is kept in both cases, and AddLifetime still adds it.
  if (f.saved <= 0 && f.actual <= 0 && f.actual < f.saved) {
    f.saved = 0;
    f.co2 = 0;
    f.percent = 0;
    f.actual = 0;
  }
  return f;
}

// Negative lifetime totals count as unusable, and both calculations then return today's figures
// alone.
bool TotalsUsable(const SavingsInputs& inputs) { return inputs.lifetimeSaved >= 0 && inputs.lifetimeConsumed >= 0; }

// Today's figures over the lifetime: actual and saved with the day's counters.
void AddLifetime(const SavingsInputs& inputs, SavingsFigures& f) {
  // This must come first, because it needs today's saved before the next line overwrites it. With
  // daySaved 3, second 1, dayConsumed 10, today's saved 2 and lifetime totals of 100 saved and 400
  // consumed, actual is 3 + 1 + 10 - 2 + 400 = 412 and saved is 100 + 2 + 3 = 105. The incoming
  // actual plays no part.
  f.actual = inputs.daySaved + f.second + inputs.dayConsumed - f.saved + inputs.lifetimeConsumed;
  f.saved = inputs.lifetimeSaved + f.saved + inputs.daySaved;
}

// The figures as the two reply writers take them.
SavingsTillDate ReplyFigures(const SavingsFigures& f) {
  SavingsTillDate figures;
  figures.Saved = static_cast<float>(f.saved);
  figures.Co2 = static_cast<float>(f.co2);
  figures.Percent = static_cast<float>(f.percent);
  figures.Consumed = static_cast<float>(f.actual);
  figures.Spare = static_cast<float>(f.second);
  return figures;
}

// S * 100 / (S + A); 0 when there is nothing to take a share of.
double Percentage(double s, double a) { return s != 0 && s + a > 0 ? s * 100 / (s + a) : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Status replies

std::u16string HandleGetSystemstatus(OperationCall& call) {
  std::u16string reply;
  CreateSuccessXml(reply, 1, call.request);
  return reply;
}

std::u16string HandleGetNodeIDInfo(OperationCall& call) {
  // Set before the writer runs, since the writer gets the id only through the request.
  call.request.AgentID = platform::Utf8ToUtf16(ProductKeys().ZelvaneAgentID.view());
  std::u16string reply;
  CreateSuccessXml(reply, 0, call.request);
  return reply;
}

// ---------------------------------------------------------------------------
// System details

std::u16string MonitorStateText(std::span<const std::int32_t> armed) {
  return armed[kIdleMonitorOff] == 0 ? u"Off" : u"On";
}

std::u16string SystemStateText(std::span<const std::int32_t> armed, std::u16string_view idleSince) {
  // A flag of 0 means the action has fired. The span is indexed without a check, so it must reach
  // the highest of these indexes.
  const bool fired = armed[kIdleDim] == 0 || armed[kIdleMonitorOff] == 0 || armed[kIdleStandby] == 0 ||
                     armed[kIdleShutdown] == 0 || armed[kIdleHibernate] == 0;
  if (!fired) return u"Active";
  return idleSince.size() > 1 ? std::u16string(idleSince) : u"NA";
}

std::u16string LoggedOnUsersText(std::span<const std::u16string> sessionUsers, std::u16string_view currentUser) {
  std::u16string text;
  for (const std::u16string& name : sessionUsers) {
    // Names of one character are skipped as well as empty ones. Two users give "user1 user2 " with
    // the closing blank, while the fallback name gets none.
    if (name.size() <= 1) continue;
    text += name;
    text.push_back(u' ');
  }
  if (!text.empty()) return text;
  return currentUser.empty() ? u"NULL" : std::u16string(currentUser);
}

void GatherSystemInformation(PowerCapabilities& capabilities, NetworkInfo& network) {
  SystemDetailsRecords& records = TheSystemDetails();
  // Emptied first because FillFromMachineDetails writes only into empty fields: an old value left
  // here would survive a reader that finds nothing.
  records.os = OSInfo{};
  records.cpu = CPUInfo{};
  records.printers = PrinterNameTable{};
  records.disks = DiskInfo{};
  getsysteminfo(records.os, capabilities, records.cpu, network);
  wmiobiects(records.cpu, records.os, records.printers, records.disks);
  records.disks.SerialNumber[0] = TheMachineDetails().DiskSerial.view();
  FillFromMachineDetails(records.cpu, records.os);
  // Marked last, so that a gathering cut short by an exception does not count as a fresh one.
  records.gathered.Mark();
}

void GatherSystemInformation() {
  auto capabilities = std::make_unique<PowerCapabilities>();
  auto network = std::make_unique<NetworkInfo>();
  GatherSystemInformation(*capabilities, *network);
}

std::u16string HandleGetSystemDetails(OperationCall& call) {
  const auto inputs = PrepareSystemDetails(call.request.Parameter.view());
  SystemStateTexts states;
  states.MonitorState = inputs->monitorState;
  states.SystemState = inputs->systemState;
  SystemDetailsRecords& records = TheSystemDetails();
  std::u16string reply;
  XmlSYSWriter(records.os, inputs->capabilities, records.cpu, inputs->network, reply, states, call.request,
               records.disks);
  return reply;
}

std::unique_ptr<SystemDetailsInputs> PrepareSystemDetails(std::u16string_view type) {
  auto inputs = std::make_unique<SystemDetailsInputs>();
  const auto armed = ArmedFlags();
  inputs->monitorState = MonitorStateText(armed);
  inputs->systemState = SystemStateText(armed, TheCoreState().IdleSince.Get().view());

  SystemDetailsRecords& records = TheSystemDetails();
  // A Refresh 3 seconds after the last gathering takes the second branch, one after 6 seconds
  // gathers anew. The second branch hands only the OS and CPU records to the reader and leaves
  // printers and disks as last gathered.
  if (platform::EqualsNoCase(type, u"Refresh") && !records.gathered.Within(kSystemDetailsReuse)) {
    GatherSystemInformation(inputs->capabilities, inputs->network);
  } else {
    getsysteminfo(records.os, inputs->capabilities, records.cpu, inputs->network);
    FillFromMachineDetails(records.cpu, records.os);
  }

  const std::vector<std::u16string> users = SessionUserNames();
  // The users, boot time and address are set after both branches, because a gathering replaces the
  // whole OS record and would wipe them.
  records.os.LoginUsers = LoggedOnUsersText(users, CurrentUserName());
  const BootTimeRecord boot = TheCoreState().BootTime.Get();
  records.os.UpSince = platform::FormatC16("%04d-%02d-%02d %02d:%02d:%02d", boot.year, boot.month, boot.day,
                                           boot.hour, boot.minute, boot.second);
  records.os.IPAddress = MachineAddress();
  return inputs;
}

// ---------------------------------------------------------------------------
// Savings

SavingsFigures DiscoverySavings(const SavingsInputs& inputs) {
  SavingsFigures f = TodayFigures(inputs);
  if (!TotalsUsable(inputs)) return f;
  AddLifetime(inputs, f);
  const double s = Rounded("%.02f", f.saved);
  const double a = Rounded("%.02f", f.actual);
  // With the figures worked through in AddLifetime, 105 saved and 412 consumed give 10500 / 517,
  // about 20.3 percent, and 73500 g of CO2. Only these two results use the rounded values.
  f.percent = Percentage(s, a);
  f.co2 = s * kCo2GramsPerKwh;
  return f;
}

SavingsFigures TillDateSavings(const SavingsInputs& inputs) {
  SavingsFigures f = TodayFigures(inputs);
  if (!TotalsUsable(inputs)) return f;
  // Without energy counted as consumed for the day, the lifetime totals stay out. The actual
  // figure, which arrives as BaselineKWh, then loses the saved part: 5 and 2 leave 3, so the share
  // is 40 percent and the CO2 1400 g.
  if (inputs.dayConsumed > 0) {
    AddLifetime(inputs, f);
  } else {
    f.actual = f.actual - f.saved;
  }
  const double s = Rounded("%.03f", f.saved);
  const double a = Rounded("%.03f", f.actual);
  // The test is on the three-decimal figures: a saving of 0.0004 kWh rounds to 0 and gives no
  // percentage.
  if (s > 0 && a > 0) {
    f.percent = Percentage(s, a);
  } else {
    f.percent = 0;
    f.saved = 0;
  }
  if (a < 0) f.actual = 0;
  f.co2 = s * kCo2GramsPerKwh;
  return f;
}

std::u16string TillDateText(const platform::LocalTime& now) {
  return platform::FormatC16("%04d-%02d-%02d", now.year, now.month, now.day);
}

SavingsInputs GatherSavingsInputs() {
  // Has to stay ahead of the three readings below, which would otherwise be taken with a finished
  // day still open.
  GettingEstimatedPowerInformation(0);
  const DaySavings today = TodaysSaving();
  const DayEnergy day = TodaysProcessorEnergy();
  const PersistedTotals totals = CurrentPersistedTotals();
  SavingsInputs inputs;
  inputs.today = {.saved = today.SavedKWh,
                  .co2 = today.Co2Grams,
                  .percent = today.SavedPercent,
                  .actual = today.BaselineKWh,
                  .second = today.OffBaselineKWh};
  inputs.dayConsumed = day.consumed;
  inputs.daySaved = day.saved;
  inputs.lifetimeSaved = totals.LifetimeSaved;
  inputs.lifetimeConsumed = totals.LifetimeConsumed;
  return inputs;
}

std::u16string HandleGetDiscoveryinfo(OperationCall& call) {
  const SavingsFigures f = DiscoverySavings(GatherSavingsInputs());
  std::u16string reply;
  DiscoveryInformation(reply, TheMachineDetails(), call.request, ReplyFigures(f));
  return reply;
}

std::u16string HandleGetZelvaneSavingsTillDate(OperationCall& call) {
  const SavingsFigures f = TillDateSavings(GatherSavingsInputs());
  SavingsTillDate figures = ReplyFigures(f);
  figures.TillDate = TillDateText(AgentClock().Now());
  std::u16string reply;
  ZelvanePowerSaveInformation(figures, reply, call.request);
  return reply;
}

}  // namespace zlv
