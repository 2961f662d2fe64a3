// The console's client against the real agent on a temporary install: every
// request family the console sends that the agent serves is built, sent on its
// channel, answered and parsed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/agent_process.h"
#include "common/host_settings.h"
#include "console/client/agent_transport.h"
#include "console/client/job_table.h"
#include "console/client/reply_parsers.h"
#include "console/client/request_builders.h"
#include "platform/text.h"
#include "product_version.h"

namespace zlv::console {
namespace {

using testing_support::AgentProcess;

// Emulated time at 60 times real time, as the agent's own process tests run it.
constexpr const char* kTimeScale = "60";

// Gives each test a freshly started agent on its own install, so changes made by one test are not
// seen by the next. Requests go through Plain or Exchange down to Send, which addresses the port
// found in SetUp.
class ConsoleAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing agent program is reported here by itself, before it can look like a failed start.
    ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
    ASSERT_TRUE(agent_.Start({"ZELVANEDEBUG"}, kTimeScale)) << agent_.Log();
    // The console finds the port as it always does: in the install's
    // hconfig.xml, where the agent's start left it.
    address_.port = ReadRequestPort(agent_.install().string(), RequestPortElement::kSecondChild).value_or(0);
    // An unreadable port has become 0 by now and fails this comparison, so no test goes on to send
    // to a wrong address.
    ASSERT_EQ(address_.port, agent_.port());
    std::u16string request;
    ASSERT_TRUE(BuildOperationRequest(request, u"GetSystemstatus"));
    // The agent may not answer yet just after its start, so the same request is repeated until one
    // exchange succeeds. The tests can then send without retrying.
    ASSERT_TRUE(AgentProcess::Eventually([&] { return Send(channels::SendGetSystemStatus, request).ok(); }))
        << agent_.Log();
  }

  // Makes no checks of its own, so it can be used for polling, where failures are expected at
  // first, and for requests that were altered after they were built.
  ExchangeResult Send(const AgentChannel& channel, const std::u16string& request) {
    return SendAgentRequest(channel, request, address_);
  }

  // Builds with `build`, sends on `channel` and gives the reply; fails the test when any step fails.
  template <class Build>
  std::u16string Exchange(const AgentChannel& channel, Build build) {
    // The checks are EXPECT because gtest's fatal assertions need a function that returns void.
    // After a failed step the function therefore carries on, and the caller gets whatever reply
    // there is; its own parse check then fails as well.
    std::u16string request;
    EXPECT_TRUE(build(request)) << channel.member;
    const ExchangeResult result = Send(channel, request);
    EXPECT_TRUE(result.ok()) << channel.member << " " << static_cast<int>(result.status);
    return result.reply;
  }
  // Covers operations that take no parameter. The lambda holds the operation by reference, which
  // is fine because Exchange calls it before returning.
  std::u16string Plain(const AgentChannel& channel, std::u16string_view operation) {
    return Exchange(channel, [&](std::u16string& out) { return BuildOperationRequest(out, operation); });
  }
  // Text that does not parse gives a marker instead of an empty string, so a failed comparison
  // shows whether the agent refused or the reply was unreadable. The status is copied out before
  // the parsed response goes away.
  static std::u16string StatusOf(const std::u16string& reply) {
    const auto response = ParseResponse(reply);
    return response ? std::u16string(response->status()) : u"(not parsed)";
  }

  AgentProcess agent_;
  AgentAddress address_;
};

// Reads from an untouched install, so exact values are expected where the defaults fix them, and
// only the form or presence of a value where the machine decides.
TEST_F(ConsoleAgent, information_requests_are_answered_and_parsed) {
  const auto status = ParseResponse(Plain(channels::SendGetSystemStatus, u"GetSystemstatus"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status(), u"Success");
  EXPECT_EQ(status->third(), u"Up");

  // System details are asked for twice, first plainly and then with the Refresh parameter; both
  // replies must satisfy the same parser and checks.
  for (const bool refresh : {false, true}) {
    const std::u16string reply = refresh ? Exchange(channels::SendGetSystemDetails,
                                                    [](std::u16string& out) {
                                                      return BuildOperationRequestWithParam(
                                                          out, u"GetSystemDetails", u"Refresh", "operation", "type");
                                                    })
                                         : Plain(channels::SendGetSystemDetails, u"GetSystemDetails");
    const auto details = ParseSystemDetails(reply);
    ASSERT_TRUE(details) << refresh;
    EXPECT_FALSE(details->hostName.empty()) << refresh;
    EXPECT_FALSE(details->cpu.empty()) << refresh;
    EXPECT_TRUE(platform::EqualsNoCase(details->monitorState, u"On")) << platform::Utf16ToUtf8(details->monitorState);
  }

  const auto battery = ParseBatteryInfo(Plain(channels::SendGetBatteryInfo, u"GetBatteryInfo"));
  ASSERT_TRUE(battery);
  // The row count is asserted before any row is indexed, since a shorter table would make the next
  // line read past its end.
  ASSERT_EQ(battery->rows.size(), 7u);
  EXPECT_EQ(battery->rows[0].name, u"PowerMode");

  const auto schemes = ParsePowerSchemes(Plain(channels::SendGetPowerSchemes, u"GetPowerSchemes"));
  ASSERT_TRUE(schemes);
  // The whole list is compared, so a missing scheme, an extra one or a different order fails.
  EXPECT_EQ(schemes->names, (std::vector<std::u16string>{u"Balanced", u"MaxPowerSaver", u"Minimum", u"Baseline"}));

  const auto current =
      ParseCurrentPowerSettings(Plain(channels::SendGetCurrentPowerSettings, u"GetCurrentpowersettings"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->scheme.slots[0], u"Balanced");
  EXPECT_EQ(current->CurrentPolicyName, u"(None)");

  // Minimum is not the current scheme, which was Balanced just above, so the answer has to come
  // from the name in the request.
  const auto queried = ParseQueriedScheme(Exchange(
      channels::SendQueryPowerScheme, [](std::u16string& out) { return BuildQuerySchemeRequest(out, u"Minimum"); }));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->slots[0], u"Minimum");

  const auto host = ParseHostSettings(Plain(channels::SendGetCurrentHostSettings, u"GetCurrenthostsettings"));
  ASSERT_TRUE(host);
  // Slot 1 carries the request port as decimal text, and must match the port that this very
  // exchange used.
  EXPECT_EQ(host->slots[1], platform::Utf8ToUtf16(std::to_string(agent_.port())));

  const auto proxy = ParseProxySettings(Plain(channels::SendGetCurrentProxySettings, u"GetCurrentProxySettings"));
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->slots[0].empty());  // UseProxy

  const auto snooze = ParseSnoozeSettings(Plain(channels::SendGetSnoozeSettings, u"GetSnoozeSettings"));
  ASSERT_TRUE(snooze);
  EXPECT_FALSE(snooze->slots[4].empty());  // SnoozeTimeout

  const auto devices = ParseDeviceSettings(Plain(channels::SendGetCurrentDeviceSettings, u"GetCurrentDeviceSettings"));
  ASSERT_TRUE(devices);
  // Which of the three words applies may depend on the machine, so the test accepts each of them
  // and rejects anything else, including an empty entry.
  for (const std::u16string* entry :
       {&devices->UsbStorage, &devices->CDDVDRom, &devices->WebCam, &devices->BlueTooth, &devices->WIFI,
        &devices->RegistryEdit, &devices->FireWall, &devices->BiosSettingsPassword, &devices->WLAN})
    EXPECT_TRUE(*entry == u"YES" || *entry == u"NO" || *entry == u"NA") << platform::Utf16ToUtf8(*entry);

  // Only the status matters here; the job table's contents are compared in the test of scheduled
  // jobs.
  EXPECT_EQ(StatusOf(Plain(channels::SendGetCurrentSchedulerSettings, u"GetCurrentSchedulerSettings")), u"Success");

  const auto savings = ParseSavingsTillDate(Plain(channels::SendGetSavingsTillDate, u"GetZelvaneSavingsTillDate"));
  ASSERT_TRUE(savings);
  EXPECT_EQ(savings->count, 5u);

  // Three operations share one channel and one parser, so their replies must have the same layout.
  for (const char16_t* operation :
       {u"GetCurrentPowerConsumptionData", u"GetManualPowerConsumptionData", u"GetAutoPowerConsumptionData"}) {
    const auto power = ParsePowerConsumptionData(Plain(channels::SendGetPowerConsumptionData, operation));
    ASSERT_TRUE(power);
    EXPECT_FALSE(power->slots[0].empty()) << platform::Utf16ToUtf8(operation);  // ManualSetFlag
  }

  // Today's events, by the date of the agent's own events file.
  std::string today;
  // The events file may appear only some time after the start, so the test waits for it before it
  // lists the folder.
  ASSERT_TRUE(AgentProcess::Eventually([&] { return !agent_.EventsFile().empty(); }));
  for (const auto& entry : std::filesystem::directory_iterator(agent_.install() / "dat")) {
    const std::string name = entry.path().filename().string();
    // The prefix has nine characters, so the eight after it are the date: a name that begins
    // ZLVEvents20310601 gives 20310601. A name that is too short gives fewer characters and fails
    // the length check below.
    if (name.starts_with("ZLVEvents")) today = name.substr(9, 8);
  }
  ASSERT_EQ(today.size(), 8u);
  EXPECT_EQ(StatusOf(Exchange(channels::SendGetEvents,
                              [&](std::u16string& out) {
                                return BuildOperationRequestWithParam(
                                    out, u"GetZLVEvents", platform::Utf8ToUtf16(today), "operation", "fordate");
                              })),
            u"Success");
}

// The file list of the About box: each program of the install's bin with the
// version it carries, the product's version.
TEST_F(ConsoleAgent, the_file_list_names_each_program_with_the_product_version) {
  // Without an overwrite option copy_file throws if the target exists, so this relies on the fresh
  // install not having these two programs yet.
  for (const char* program : {"ZelvaneAgentSe.exe", "Zelvane Console"})
    std::filesystem::copy_file(std::filesystem::path(ZLV_BINARY_DIR) / "bin" / program,
                               agent_.install() / "bin" / program);
  const auto patches = ParsePatchDetails(Plain(channels::SendGetPatchDetails, u"GetPatchDetails"));
  ASSERT_TRUE(patches);
  const std::string version = std::to_string(zlv::kProductVersionMajor) + "." +
                              std::to_string(zlv::kProductVersionMinor) + "." +
                              std::to_string(zlv::kProductVersionBuild) + "." +
                              std::to_string(zlv::kProductVersionRevision);
  std::vector<std::string> entries;
  for (const std::u16string& entry : patches->entries) entries.push_back(platform::Utf16ToUtf8(entry));
  // The entry is searched for, not expected at a position, because other programs may be listed
  // too. The texts were converted to UTF-8 so that a failure prints them readably.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "ZelvaneAgentSe.exe : " + version), entries.end())
      << ::testing::PrintToString(entries);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Zelvane Console : " + version), entries.end())
      << ::testing::PrintToString(entries);
}

// Each change is followed by a query on another channel, so a Success that changed nothing is
// caught; the two deletions are judged by their status alone.
TEST_F(ConsoleAgent, scheme_and_policy_changes_are_answered_and_take_effect) {
  // A scheme created from the console's record, changed, applied and deleted.
  SchemeForm form;
  form.PowerScheme = u"Console test";
  form.CPUSpeed = u"Minimum";
  form.LockScreentime = u"Never";
  form.WorkingBrightness = 8;
  form.IdleBrightness = 2;
  form.Dimtime = u"After 5 Mins";
  form.Monitortime = u"After 10 Mins";
  form.StandBytime = u"After 1 Hr";
  form.Hibernatetime = u"Never";
  form.HardDiskTimeOut = u"After 20 Mins";
  form.Logofftime = u"Never";
  form.Shutdowntime = u"Never";
  form.Appsensorname = u"(None)";
  form.IdleCPULoad = u"10";
  // The last argument tells the two uses apart: 2 goes with the new scheme here, 1 with the change
  // to the existing scheme below. The policy requests further down follow the same pattern.
  EXPECT_EQ(StatusOf(Exchange(channels::SendCreateScheme,
                              [&](std::u16string& out) { return BuildSchemeRequest(out, form, 2); })),
            u"Success");
  const auto schemes = ParsePowerSchemes(Plain(channels::SendGetPowerSchemes, u"GetPowerSchemes"));
  ASSERT_TRUE(schemes);
  EXPECT_NE(std::find(schemes->names.begin(), schemes->names.end(), u"Console test"), schemes->names.end());

  // Only the CPU speed differs in the second request. Slot 1 then shows that the change arrived,
  // and slot 7 that a field left alone kept its value.
  form.CPUSpeed = u"Maximum";
  EXPECT_EQ(StatusOf(Exchange(channels::SendApplyPowerSettings,
                              [&](std::u16string& out) { return BuildSchemeRequest(out, form, 1); })),
            u"Success");
  const auto queried = ParseQueriedScheme(Exchange(channels::SendQueryPowerScheme, [](std::u16string& out) {
    return BuildQuerySchemeRequest(out, u"Console test");
  }));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->slots[1], u"Maximum");
  EXPECT_EQ(queried->slots[7], u"10");  // Monitortime, "After 10 Mins"

  // Neither the default scheme nor the one just edited is called Minimum, so reading it back as
  // current proves that the switch happened.
  EXPECT_EQ(StatusOf(Exchange(channels::SendApplyPowerScheme,
                              [](std::u16string& out) { return BuildApplySchemeRequest(out, u"Minimum"); })),
            u"Success");
  const auto current =
      ParseCurrentPowerSettings(Plain(channels::SendGetCurrentPowerSettings, u"GetCurrentpowersettings"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->scheme.slots[0], u"Minimum");

  EXPECT_EQ(StatusOf(Exchange(channels::SendDeleteRequest,
                              [](std::u16string& out) {
                                return BuildOperationRequestWithParam(out, u"DeleteScheme", u"Console test",
                                                                      "operation", "scheme");
                              })),
            u"Success");

  // A policy of two rules, changed and deleted.
  PolicyForm policy;
  policy.PolicyName = u"Console policy";
  // The two rules differ only in the application, which makes it clear below which of them
  // remained.
  for (const char16_t* app : {u"editor.exe", u"player.exe"}) {
    PolicyRule rule;
    rule.Application_Name = app;
    rule.Rule_Status = u"Enabled";
    rule.Dim_Monitor = u"Yes";
    rule.TO_Monitor = u"No";
    rule.Lock_Screen = u"No";
    rule.TO_Harddisk = u"No";
    rule.Logoff = u"No";
    rule.Standby = u"No";
    rule.Hibernate = u"No";
    rule.Shutdown = u"No";
    rule.Description = u"kept awake";
    policy.rules.push_back(rule);
  }
  EXPECT_EQ(StatusOf(Exchange(channels::SendPolicySettings,
                              [&](std::u16string& out) { return BuildPolicyRequest(out, policy, 2); })),
            u"Success");
  const auto policies = ParsePolicies(Plain(channels::SendGetPolicies, u"GetPolicies"));
  ASSERT_TRUE(policies);
  EXPECT_NE(std::find(policies->names.begin(), policies->names.end(), u"Console policy"), policies->names.end());

  // The change sends the complete policy with player.exe left out. Finding exactly one row
  // afterwards shows that the agent replaced the rules and did not merge them.
  policy.rules.pop_back();
  EXPECT_EQ(StatusOf(Exchange(channels::SendPolicySettings,
                              [&](std::u16string& out) { return BuildPolicyRequest(out, policy, 1); })),
            u"Success");
  const auto rules = ParsePolicyDetails(Exchange(
      channels::SendQueryPolicy, [](std::u16string& out) { return BuildQueryPolicyRequest(out, u"Console policy"); }));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->policyName, u"Console policy");
  ASSERT_EQ(rules->rows.size(), 1u);
  EXPECT_EQ(rules->rows[0][0], u"editor.exe");
  // Columns follow the order in which the rule's fields were set above, counted from 0: the
  // application is column 0 and the description column 10.
  EXPECT_EQ(rules->rows[0][10], u"kept awake");

  // Schemes and policies are deleted on the same channel; the operation name and the parameter's
  // name tell them apart.
  EXPECT_EQ(StatusOf(Exchange(channels::SendDeleteRequest,
                              [](std::u16string& out) {
                                return BuildOperationRequestWithParam(out, u"DeletePolicy", u"Console policy",
                                                                      "operation", "policy");
                              })),
            u"Success");
}

TEST_F(ConsoleAgent, host_settings_go_back_unchanged_but_for_the_ports) {
  const auto before = ParseHostSettings(Plain(channels::SendGetCurrentHostSettings, u"GetCurrenthostsettings"));
  ASSERT_TRUE(before);
  // A port no one uses, should the agent ever bind it.
  const std::u16string udpPort = platform::Utf8ToUtf16(std::to_string(testing_support::FreeLoopbackPort(SOCK_DGRAM)));
  // The request port goes back as it was read, so the fixture's address stays valid for the query
  // that follows. Only the UDP port is new.
  const std::u16string reply = Exchange(channels::SendApplyHostSettings, [&](std::u16string& out) {
    return BuildHostSettingsRequest(out, before->slots[1], udpPort, *before);
  });
  ASSERT_EQ(StatusOf(reply), u"Success") << platform::Utf16ToUtf8(reply);
  const auto after = ParseHostSettings(Plain(channels::SendGetCurrentHostSettings, u"GetCurrenthostsettings"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->slots[2], udpPort);
  // The expected table is the earlier one with a single slot replaced, so any other setting lost
  // or altered on the way fails the comparison. The hosts and managers are held outside the slots
  // and need checks of their own.
  HostSettingsTable expected = *before;
  expected.slots[2] = udpPort;
  EXPECT_EQ(after->slots, expected.slots);
  EXPECT_EQ(after->ConsoleHost, before->ConsoleHost);
  EXPECT_EQ(after->MonitoringIP, before->MonitoringIP);
  EXPECT_EQ(after->RemoteManager1, before->RemoteManager1);
  EXPECT_EQ(after->RemoteManager2, before->RemoteManager2);
}

// The job table goes to the agent whole and comes back as it went; a table
// the agent refuses is answered with a failure that the console reads.
TEST_F(ConsoleAgent, scheduled_jobs_are_replaced_whole_and_read_back) {
  // The three jobs cover the weekly, monthly and single-date kinds, with a wake-up, a program and
  // a power action spread among them.
  JobTable table;
  JobRecord weekly;
  weekly.JobName = u"Evenings";
  // The ampersand has to be escaped in the request and restored from the reply, or the job will
  // not compare equal.
  weekly.JobDescription = u"Mon & Fri";
  weekly.JobEnabled = true;
  weekly.StartTimeText = u"19:30:00";
  weekly.WeeklyKind = true;
  // The description names the days meant: Monday at index 1 and Friday at 5, so the week counts
  // from Sunday at 0.
  weekly.Weekdays[1] = weekly.Weekdays[5] = true;
  weekly.WakeUp = true;
  ASSERT_TRUE(AppendJob(table, weekly));
  JobRecord monthly;
  monthly.JobName = u"Backup";
  monthly.StartTimeText = u"02:15:00";
  monthly.MonthlyKind = true;
  monthly.Months[2] = true;
  monthly.MonthStartDay = u"05";
  monthly.MonthEndDay = u"20";
  // The figure 120 is given both as text and as a number, and both must come back, since jobs are
  // compared whole.
  monthly.Actions[0] = JobAction{u"/full", u"C:\\Tools\\backup.bat", true, u"120", 120, u"18:00:00"};
  monthly.ActionCount = 1;
  ASSERT_TRUE(AppendJob(table, monthly));
  JobRecord once;
  once.JobName = u"Far off";
  once.StartTimeText = u"07:00:00";
  once.OnDateKind = true;
  once.DateText = u"2031-06-01";
  once.PowerOffFlag = true;
  once.PowerOffType = u"Standby";
  once.IdleForMinutes = 10;
  ASSERT_TRUE(AppendJob(table, once));

  const std::u16string applied =
      Exchange(channels::SendApplySchedulerSettings, [&](std::u16string& out) { return BuildSchedulerRequest(out, table); });
  ASSERT_TRUE(IsSuccessReply(applied)) << platform::Utf16ToUtf8(applied);
  const JobTable back = ParseSchedulerSettings(Plain(channels::SendGetCurrentSchedulerSettings, u"GetCurrentSchedulerSettings"));
  // The count is asserted first, because the loop below trusts it. The loop also requires the jobs
  // to come back in the order they were appended.
  ASSERT_EQ(back.count, 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back.jobs[i], table.jobs[i]) << i;

  // Eight programs in a job: refused whole, the jobs stay as they were.
  std::u16string request;
  JobTable full;
  JobRecord crowded = monthly;
  // All seven entries are written, including the one copied from the monthly job, so the builder
  // produces a complete and ordinary request with programs p0 to p6.
  for (int k = 0; k < 7; ++k)
    crowded.Actions[k] = JobAction{u"", u"C:\\p" + platform::Utf8ToUtf16(std::to_string(k)) + u".exe", false, u"", 0, u""};
  crowded.ActionCount = 7;
  ASSERT_TRUE(AppendJob(full, crowded));
  ASSERT_TRUE(BuildSchedulerRequest(request, full));
  // The eighth program is added to the finished text, just before the closing tag, so it becomes
  // the last entry of the job's list. The position is asserted first because inserting at npos
  // would throw.
  const std::size_t end = request.find(u"</RunTask_1>");
  ASSERT_NE(end, std::u16string::npos);
  request.insert(end, u"<APP_18><Path>C:\\p7.exe</Path><Parameters/><RDelay/><REndTime/></APP_18>");
  const ExchangeResult refused = Send(channels::SendApplySchedulerSettings, request);
  // A refusal is still a delivered reply, so the exchange itself must succeed while the status
  // inside says otherwise.
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(IsSuccessReply(refused.reply)) << platform::Utf16ToUtf8(refused.reply);
  EXPECT_EQ(ParseSchedulerSettings(Plain(channels::SendGetCurrentSchedulerSettings, u"GetCurrentSchedulerSettings")).count,
            3u);

  // An empty table removes every job.
  JobTable none;
  ASSERT_TRUE(IsSuccessReply(Exchange(channels::SendApplySchedulerSettings,
                                      [&](std::u16string& out) { return BuildSchedulerRequest(out, none); })));
  // The parser returns a plain table, so an unusable reply has no separate signal here; Plain
  // still reports a failed exchange by itself.
  EXPECT_EQ(ParseSchedulerSettings(Plain(channels::SendGetCurrentSchedulerSettings, u"GetCurrentSchedulerSettings")).count,
            0u);
}

}  // namespace
}  // namespace zlv::console
