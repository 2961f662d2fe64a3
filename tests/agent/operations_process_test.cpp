// Every operation of the request table, asked of the agent binary on a staged
// install with valid parameters, gets the answer its rules give on a machine
// where nobody is logged on (no session program), without update service or
// Uninstall key.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "common/install_path.h"
#include "platform/machine.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

using testing_support::AgentProcess;
using testing_support::Exchange;
using testing_support::ReadReply;
using testing_support::RequestXml;

constexpr const char* kTimeScale = "60";

// The record of a shipped settings file as a request's `details`, with
// `from` replaced by `to` when given.
std::string DetailsOf(const std::filesystem::path& file, const std::string& from = {}, const std::string& to = {}) {
  std::string text = testing_support::ReadFileBytes(file);
  if (const auto declaration = text.find("?>"); declaration != std::string::npos) text.erase(0, declaration + 2);
  const auto open = text.find('<');
  const auto openEnd = text.find('>', open);
  const auto close = text.rfind("</");
  std::string inner = text.substr(openEnd + 1, close - openEnd - 1);
  if (!from.empty()) inner.replace(inner.find(from), from.size(), to);
  return "<details>" + inner + "</details>";
}

TEST(AgentOperations, every_operation_of_the_table_is_answered_as_its_rules_say) {
  ASSERT_TRUE(std::filesystem::exists(testing_support::kAgent));
  AgentProcess agent;
  ASSERT_TRUE(platform::WriteActiveConsoleSession({.sessionId = platform::kNoConsoleSession}, agent.machine()));
  const auto conf = agent.install() / "conf";
  // Debug mode: the agent runs without the service that would watch it.
  // The product key the installer makes: the location is stored under it.
  platform::SetMachineFolder(agent.machine());
  {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, zlv::kProductKey, platform::RegAccess::kAll, key),
              platform::kErrorSuccess);
  }
  platform::SetMachineFolder({});
  ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"}, kTimeScale)) << agent.Log();
  ASSERT_TRUE(AgentProcess::Eventually([&] { return Exchange(agent.port(), RequestXml("GetSystemstatus", "")).has_value(); }))
      << agent.Log();

  const std::string fail = "Failure";
  const std::string kOfficePolicy =
      "<details><PolicyName>Office</PolicyName><AppNo_1><a>editor.exe</a><b>Enabled</b><c>NO</c></AppNo_1></details>";
  struct Case {
    const char* operation;
    std::string body;
    std::string status;
    std::string reason;  // for a failure
  };
  // In the table's index order, except that the power actions come last.
  const std::vector<Case> cases = {
      {"GetSystemDetails", "<type>Refresh</type>", "Success", ""},
      {"GetCurrentpowersettings", "", "Success", ""},
      {"GetPowerSchemes", "", "Success", ""},
      {"QueryPowerScheme", "<scheme>Balanced</scheme>", "Success", ""},
      {"GetBatteryInfo", "", "Success", ""},
      {"GetCurrentApplicationControl", "", "Success", ""},
      {"GetPolicies", "", "Success", ""},
      {"GetSystemstatus", "", "Success", ""},
      {"GetCurrenthostsettings", "", "Success", ""},
      // A day the agent has no events file of.
      {"GetZLVEvents", "<fordate>01012020</fordate>", fail, "File Not Available"},
      {"PauseStatus", "", "Success", ""},
      {"GetCurrentProxySettings", "", "Success", ""},
      {"ApplyProxySettings", DetailsOf(conf / "ProxyConfig.xml"), "Success", ""},
      {"GetInstalledApplications", "<type>Refresh</type>", "Success", ""},
      {"ApplyPowerConsumptionData", DetailsOf(conf / "PowerCalculations" / "ManualPowerCalSet.xml"), "Success", ""},
      {"GetAutoPowerConsumptionData", "", "Success", ""},
      {"GetManualPowerConsumptionData", "", "Success", ""},
      {"GetCurrentPowerConsumptionData", "", "Success", ""},
      {"GetDiscoveryinfo", "", "Success", ""},
      {"GetZelvaneSavingsTillDate", "", "Success", ""},
      {"GetCurrentDeviceSettings", "", "Success", ""},
      {"ConnectedPrinters", "", "Success", ""},
      {"GetPatchDetails", "", "Success", ""},
      {"QueryPolicy", "<policy>(None)</policy>", "Success", ""},
      {"GetCurrentSchedulerSettings", "", "Success", ""},
      {"GetNodeIDInfo", "", "Success", ""},
      {"GetPerfmonSettings", "", "Success", ""},
      {"GetSnoozeSettings", "", "Success", ""},
      {"FetchAgentLogs", "", "Success", ""},
      {"CreateScheme", DetailsOf(conf / "schemes" / "Baseline.xml", "Baseline", "Evening"), "Success", ""},
      {"ApplyPowerScheme", "<scheme>Evening</scheme>", "Success", ""},
      {"ApplyPowerSettings", DetailsOf(conf / "schemes" / "Balanced.xml"), "Success", ""},
      {"ApplyHostSettings", DetailsOf(conf / "hconfig.xml"), "Success", ""},
      {"Pause", "<duration>1</duration>", "Success", ""},
      {"Resume", "", "Success", ""},
      {"DeleteScheme", "<scheme>Evening</scheme>", "Success", ""},
      {"CreatePolicy", kOfficePolicy, "Success", ""},
      {"SetPolicySettings", kOfficePolicy, "Success", ""},
      {"DeletePolicy", "<policy>Office</policy>", "Success", ""},
      // No update service is configured on the staged machine: nothing can be asked.
      {"CheckForUpdates", "", fail, "Please check your network connection and try again."},
      {"ApplyDeviceSettings", DetailsOf(conf / "DeviceControl.xml"), "Success", ""},
      {"ApplySchedulerSettings", DetailsOf(conf / "Scheduler.xml"), "Success", ""},
      {"UpdateLocation", "<details><Location>Hall 2</Location></details>", "Success", ""},
      {"ApplyPerfMonSettings", DetailsOf(conf / "PerfmonConfig.xml"), "Success", ""},
      {"ApplySnoozeSettings", DetailsOf(conf / "SnoozeSettings.xml"), "Success", ""},
      {"WakeUPNodes",
       "<details><Multi_Broad_Cast>127.0.0.1</Multi_Broad_Cast><UDPPortNumber>9</UDPPortNumber><StatusUpdate>No"
       "</StatusUpdate><WakeAddress><Mac_IP>127.0.0.1|00-1A-2B-3C-4D-5E</Mac_IP></WakeAddress></details>",
       "Success", ""},
      // No session program: nobody to lock the screen for or to log off.
      {"LockScreen", "<monitoroff>No</monitoroff>", fail, "LockScreen Failed"},
      {"Logoff", "<monitoroff>No</monitoroff>", fail, "No Active User"},
      // Nobody refuses: the actions go ahead on the emulated machine.
      {"Standby", "", "Success", ""},
      {"Hibernate", "", "Success", ""},
      // A shutdown or restart may end the emulated machine's programs, this
      // agent among them: the restart is asked of an agent of its own.
      {"Shutdown", "", "Success", ""},
      {"ReStart", "", "Success", ""},
  };
  ASSERT_EQ(cases.size(), 52u);
  std::set<std::string> names;
  for (const Case& c : cases) names.insert(c.operation);
  EXPECT_EQ(names.size(), 52u);
  AgentProcess second;
  for (const Case& c : cases) {
    std::uint16_t port = agent.port();
    if (&c == &cases.back()) {
      ASSERT_TRUE(second.Start({"ZELVANEDEBUG"}, kTimeScale)) << second.Log();
      ASSERT_TRUE(AgentProcess::Eventually(
          [&] { return Exchange(second.port(), RequestXml("GetSystemstatus", "")).has_value(); }))
          << second.Log();
      port = second.port();
    }
    const auto reply = Exchange(port, RequestXml(c.operation, c.body));
    EXPECT_TRUE(reply) << c.operation;
    if (!reply) continue;
    const auto view = ReadReply(*reply);
    EXPECT_EQ(view.status, c.status) << c.operation << " " << view.reason;
    if (c.status != "Success") {
      EXPECT_EQ(view.reason, c.reason) << c.operation;
    }
    EXPECT_NE(view.reason, "Query Message Mismatch") << c.operation;
  }
}

}  // namespace
