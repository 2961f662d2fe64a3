// Every channel holds the largest reply the agent can write for its
// operations: the agent's own reply writers, given records whose every text
// field is full of characters that XML escapes ("&" becomes five units) and
// whose numbers are as wide as they get.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

#include "agent/base/status_replies.h"
#include "agent/machine/system_info.h"
#include "agent/requests/battery_reply.h"
#include "agent/requests/patch_details_reply.h"
#include "agent/requests/savings_replies.h"
#include "agent/requests/system_details_reply.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/name_lists.h"
#include "agent/settings/policy_files.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/scheduler_file.h"
#include "agent/settings/scheme_files.h"
#include "agent/settings/snooze_settings.h"
#include "common/host_settings.h"
#include "common/proxy_settings.h"
#include "common/reply_envelope.h"
#include "console/client/agent_transport.h"
#include "console/client/console_xml.h"
#include "support/test_env.h"

namespace zlv::console {
namespace {

// Writes "&" over every UTF-16 unit of a record, so that every wide text field
// is full (a field without NUL reads whole); numbers and counts are set after.
template <class Record>
void FillWithAmpersands(Record& record) {
  // The fill overwrites the object's bytes directly, which is defined only for trivially copyable
  // types. A record that owns std::string members would have its internals destroyed, so such a
  // record has to be filled field by field, as NetworkInfo is below.
  static_assert(std::is_trivially_copyable_v<Record>);
  const char16_t amp = u'&';
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  // Steps in whole units, so an odd last byte stays untouched: a 5-byte record is written at
  // offsets 0 and 2. A 32-bit number ends up as 0x00260026, or 2490406, which is why counts must
  // be set again before a writer loops over them.
  for (std::size_t i = 0; i + 1 < sizeof(Record); i += 2) std::memcpy(bytes + i, &amp, 2);
}

// The request as the console sends it: a GUID MessageId, no agent id.
ConsoleRequest ConsoleMade() {
  // One such request is shared by every reply below, so all of them are measured with an id of the
  // length that the console really sends.
  ConsoleRequest request;
  request.MessageId = NewMessageId();
  return request;
}

// Ties one written reply to the channel that has to hold it. The operation only labels a failure
// message, and a channel may appear in several entries, each checked on its own.
struct Largest {
  const char* operation;
  const AgentChannel* channel;
  std::u16string reply;
};

// Gives the replies to measure. Most writers share one string, which is cleared before each call;
// push_back copies it, so the clearing does not touch entries already stored.
std::vector<Largest> LargestReplies() {
  const ConsoleRequest request = ConsoleMade();
  std::vector<Largest> all;
  std::u16string reply;

  NameList names;
  FillWithAmpersands(names);
  // The count goes to its maximum after the fill, so the writer goes through every slot and not
  // through a count made of ampersands. The same record then serves both schemes and policies.
  names.NameCount = static_cast<std::int32_t>(kNameSlots);
  all.push_back({"GetPowerSchemes", &channels::SendGetPowerSchemes, NameListReply(names, kSchemeNames, request)});
  all.push_back({"GetPolicies", &channels::SendGetPolicies, NameListReply(names, kPolicyNames, request)});

  Powersettings scheme;
  FillWithAmpersands(scheme);
  // INT_MIN is the widest 32-bit value in decimal: -2147483648 takes 11 characters, one more than
  // INT_MAX.
  for (std::int32_t* n :
       {&scheme.Wbrightvalue, &scheme.Ibrightvalue, &scheme.Shutdownevntflag, &scheme.PowerCalcflag, &scheme.Dimtime,
        &scheme.IdleCPULoad, &scheme.Monitortime, &scheme.Hibernatetime, &scheme.StandBytime, &scheme.HardDiskTimeOut,
        &scheme.LockScreentime, &scheme.Logofftime, &scheme.Shutdowntime})
    *n = INT_MIN;
  reply.clear();
  CreatePowerSchemeXml(scheme, 1, reply, request);
  // One text is measured against two channels, since both operations return a scheme; each channel
  // must have room for it by itself.
  all.push_back({"GetCurrentpowersettings", &channels::SendGetCurrentPowerSettings, reply});
  all.push_back({"QueryPowerScheme", &channels::SendQueryPowerScheme, reply});

  auto policy = std::make_unique<Appctrlsettings>();
  // The record is passed, not its pointer. A unique_ptr is not trivially copyable, so a forgotten
  // star fails to compile.
  FillWithAmpersands(*policy);
  policy->AppCount = static_cast<std::int32_t>(kMaxApps);
  reply.clear();
  CreateAppsettings(*policy, 1, reply, request);
  all.push_back({"QueryPolicy", &channels::SendQueryPolicy, reply});

  auto jobs = std::make_unique<SchedulerSettings>();
  FillWithAmpersands(*jobs);
  // The counts are nested: the number of jobs, then for each job its programs and its frequency
  // entries. All must be at their maximum, or the writer would skip slots and the reply would come
  // out shorter than the worst case.
  jobs->JobCount = static_cast<std::int32_t>(kMaxJobs);
  jobs->RunTaskCount.fill(static_cast<std::int32_t>(kMaxJobPrograms));
  jobs->FrequencyCount.fill(static_cast<std::int32_t>(kFrequencyEntries));
  reply.clear();
  CreateSchedulerSettings(*jobs, 1, reply, request);
  all.push_back({"GetCurrentSchedulerSettings", &channels::SendGetCurrentSchedulerSettings, reply});

  SnoozePwrSettings snooze;
  FillWithAmpersands(snooze);
  snooze.SnoozeNotifiTimeoutForIdlePwrAction = snooze.SnoozeNotifiTimeoutForSchedulerPwrAction = snooze.SnoozeTimeout =
      INT_MIN;
  reply.clear();
  CreatePwrSnoozeSettXml(snooze, 1, reply, request);
  all.push_back({"GetSnoozeSettings", &channels::SendGetSnoozeSettings, reply});

  Hostsettings host;
  FillWithAmpersands(host);
  reply.clear();
  CreateHostsettXml(host, 1, reply, request);
  all.push_back({"GetCurrenthostsettings", &channels::SendGetCurrentHostSettings, reply});

  ProxySettings proxy;
  FillWithAmpersands(proxy);
  reply.clear();
  CreateProxyXml(reply, proxy, 1, request);
  all.push_back({"GetCurrentProxySettings", &channels::SendGetCurrentProxySettings, reply});

  DeviceControlSettings devices;
  FillWithAmpersands(devices);
  // Without this the field would keep the ampersand pattern as its count.
  devices.StatusCount = 0;
  reply.clear();
  CreateDeviceSettings(devices, 1, reply, request);
  all.push_back({"GetCurrentDeviceSettings", &channels::SendGetCurrentDeviceSettings, reply});

  PowerCalSettings power;
  FillWithAmpersands(power);
  // In fixed notation -FLT_MAX takes a sign and 39 digits before the decimal point, far more than
  // a realistic wattage.
  for (float* f : {&power.MonitorSize, &power.MonitorONPower, &power.MonitorOFFPower, &power.CPUMaxPower,
                   &power.CPUIdlePower, &power.CPUStandbyPower, &power.CPUOffPower})
    *f = -FLT_MAX;
  reply.clear();
  CreatePowerconsumtionXml(power, reply, 1, request);
  all.push_back({"GetCurrentPowerConsumptionData", &channels::SendGetPowerConsumptionData, reply});

  PatchFileTable patches;
  FillWithAmpersands(patches);
  patches.FileCount = static_cast<std::int32_t>(kPatchFileSlots);
  reply.clear();
  // The separate text argument is as full as the table: 255 ampersands grow to 1,275 units once
  // escaped.
  UpdatePatchdetailsDatainformation(reply, patches, std::u16string(255, u'&'), request);
  all.push_back({"GetPatchDetails", &channels::SendGetPatchDetails, reply});

  SavingsTillDate savings;
  FillWithAmpersands(savings);
  savings.Saved = savings.Co2 = savings.Percent = savings.Consumed = savings.Spare = -FLT_MAX;
  reply.clear();
  ZelvanePowerSaveInformation(savings, reply, request);
  all.push_back({"GetZelvaneSavingsTillDate", &channels::SendGetSavingsTillDate, reply});

  platform::SystemPowerStatus status;
  // The byte fields reach three digits with 255, the lifetimes ten digits with 4294967295.
  status.ACLineStatus = status.BatteryFlag = status.BatteryLifePercent = UCHAR_MAX;
  status.BatteryLifeTime = status.BatteryFullLifeTime = UINT_MAX;
  // Battery information is written once with a status and once without, because the two payloads
  // may differ in length. A reply that cannot be made becomes empty text here, which the test then
  // rejects.
  for (const auto& s :
       {std::optional<platform::SystemPowerStatus>(status), std::optional<platform::SystemPowerStatus>()})
    all.push_back({"GetBatteryInfo", &channels::SendGetBatteryInfo,
                   DataReply(request, BatteryPayload(s, platform::SystemPowerCapabilities{})).value_or(u"")});

  auto os = std::make_unique<OSInfo>();
  FillWithAmpersands(*os);
  // These are unsigned, so the widest value is the maximum: ten digits for 32 bits, and twenty for
  // the 64-bit memory sizes below.
  os->BuildNo = os->MajorVersion = UINT_MAX;
  auto cpu = std::make_unique<CPUInfo>();
  FillWithAmpersands(*cpu);
  cpu->VolumeSerial = cpu->No_of_Processors = cpu->Memory_Used = UINT_MAX;
  cpu->Total_RAM = cpu->Available_FreeMemory = UINT64_MAX;
  PowerCapabilities capabilities;
  FillWithAmpersands(capabilities);
  capabilities.Processor_MinThrottle = capabilities.Processor_MaxThrottle = UCHAR_MAX;
  auto network = std::make_unique<NetworkInfo>();
  // The adapter texts are string objects and cannot be overwritten as bytes, so each slot is given
  // strings of a chosen length. Narrow and wide fields both occur, hence the two kinds of literal.
  for (std::size_t a = 0; a < kAdapterSlots; ++a) {
    network->Adapter_Name[a] = std::string(255, '&');
    network->Adapter_Description[a] = std::string(255, '&');
    network->DHCP[a] = std::u16string(4, u'&');
    network->WINS[a] = std::u16string(4, u'&');
    network->IP_Address[a] = std::string(24, '&');
    network->Subnet_Mask[a] = std::string(24, '&');
    network->Gateway[a] = std::string(24, '&');
    network->MAC_Address[a].fill(INT_MIN);
  }
  network->AdapterCount = static_cast<std::int32_t>(kAdapterSlots);
  auto disks = std::make_unique<DiskInfo>();
  FillWithAmpersands(*disks);
  // Logical and physical disks are counted separately, and both lists must be full.
  disks->LogicalDiskCount = disks->PhysicalDiskCount = static_cast<std::int32_t>(kDiskSlots);
  SystemStateTexts states;
  FillWithAmpersands(states);
  reply.clear();
  XmlSYSWriter(*os, capabilities, *cpu, *network, reply, states, request, *disks);
  all.push_back({"GetSystemDetails", &channels::SendGetSystemDetails, reply});

  // Status replies: the plain success, the status and pause-state replies,
  // and a failure whose reason is as long as a reason field holds (255 units).
  for (const int mode : {0, 1}) {
    std::u16string text;
    CreateSuccessXml(text, mode, request);
    all.push_back({"GetSystemstatus", &channels::SendGetSystemStatus, text});
  }
  // With mode 2 the string goes in holding the pause state and is stored as the reply after the
  // call; modes 0 and 1 above start from empty text.
  std::u16string pause = u"Resumed";
  CreateSuccessXml(pause, 2, request);
  all.push_back({"PauseStatus", &channels::SendPauseStatus, pause});
  const std::u16string failure = FailureReply(std::u16string(255, u'&'), request);
  // Any operation may be answered with a failure.
  for (const AgentChannel* channel : AllChannels()) all.push_back({"status reply", channel, failure});
  // Because the failure was added for every channel, even a channel without an entry of its own
  // above is checked against at least one reply.
  return all;
}

TEST(ChannelCapacity, every_channel_holds_the_agents_largest_reply_of_its_operations) {
  testing_support::TestMachine machine;
  for (const Largest& largest : LargestReplies()) {
    // An empty reply means that a writer gave nothing. It would pass the size check below without
    // proving anything, so the test stops here.
    ASSERT_FALSE(largest.reply.empty()) << largest.operation;
    // The text and its NUL.
    EXPECT_LE(largest.reply.size() + 1, largest.channel->replyUnits)
        << largest.operation << " on " << largest.channel->member << ": " << largest.reply.size() + 1 << " units";
  }
}

TEST(ChannelCapacity, no_channel_takes_less_than_the_console_always_allowed) {
  // The reply capacities as they stood: the smaller of the receive size and the reply buffer.
  const std::pair<const AgentChannel*, std::size_t> floors[] = {
      {&channels::SendGetSystemStatus, 500},
      {&channels::SendGetSystemDetails, 142'000},
      {&channels::SendGetBatteryInfo, 1'500},
      {&channels::SendGetCurrentHostSettings, 2'048},
      {&channels::SendGetPowerConsumptionData, 2'048},
      {&channels::SendGetPolicies, 2'000},
      {&channels::SendGetCurrentProxySettings, 2'048},
      {&channels::SendGetPowerSchemes, 2'000},
      {&channels::SendGetCurrentPowerSettings, 2'048},
      {&channels::SendGetSnoozeSettings, 2'048},
      {&channels::SendGetCurrentDeviceSettings, 1'500},
      {&channels::SendGetCurrentSchedulerSettings, 45'000},
      {&channels::SendGetPatchDetails, 350},
      {&channels::SendGetSavingsTillDate, 612},
      {&channels::SendCheckForUpdates, 350},
      {&channels::SendGetEvents, 100'000},
      {&channels::SendQueryPolicy, 150'000},
      {&channels::SendQueryPowerScheme, 2'048},
      {&channels::SendPauseStatus, 350},
      {&channels::SendPowerAction, 1'536},
      {&channels::SendApplyHostSettings, 1'536},
      {&channels::SendApplyDeviceSettings, 1'500},
  };
  // The figures are lower bounds, so a channel may grow freely but not shrink below its entry. A
  // channel can still need more than its floor, which the test above decides from real replies.
  for (const auto& [channel, floor] : floors) EXPECT_GE(channel->replyUnits, floor) << channel->member;
  // Channels that are missing from the table still have to hold 350 units.
  for (const AgentChannel* channel : AllChannels()) EXPECT_GE(channel->replyUnits, 350u) << channel->member;
}

}  // namespace
}  // namespace zlv::console
