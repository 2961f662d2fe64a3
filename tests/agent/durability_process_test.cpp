// The agent killed without warning in the middle of a burst of settings
// changes, twenty times over: whatever moment the kill hits, every settings
// file still parses, and after the restart the lists name only files that
// exist, no temporary file of a save is left, and the persisted totals never
// went down.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "agent/agent_process.h"
#include "agent/settings_files.h"
#include "common/xmlutils.h"
#include "platform/text.h"
#include "support/loopback.h"
#include "support/replies.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::Exchange;
using testing_support::Listed;
using testing_support::PolicyDetails;
using testing_support::RequestXml;
using testing_support::SchemeDetails;
using testing_support::TempFiles;
using testing_support::Unparsed;

constexpr int kRounds = 20;

// The changes of one round, over and over until the stop.
void Burst(std::uint16_t port, int round, const std::atomic<bool>& stop) {
  for (int i = 0; !stop; ++i) {
    const std::string scheme = "R" + std::to_string(round) + "S" + std::to_string(i);
    const std::string policy = "R" + std::to_string(round) + "P" + std::to_string(i);
    Exchange(port, RequestXml("CreateScheme", SchemeDetails(scheme)));
    Exchange(port, RequestXml("CreatePolicy", PolicyDetails(policy, 1)));
    Exchange(port, RequestXml("SetPolicySettings", PolicyDetails(policy, 3)));
    Exchange(port, RequestXml("ApplyPowerSettings", SchemeDetails("Balanced")));
    Exchange(port, RequestXml("DeleteScheme", "<scheme>" + scheme + "</scheme>"));
    Exchange(port, RequestXml("DeletePolicy", "<policy>" + policy + "</policy>"));
  }
}

std::pair<double, double> Totals(const fs::path& install) {
  zlv::XmlDoc doc;
  if (!zlv::LoadXmlFile(doc, install / "conf" / "PersistedTotals.xml").parsed()) return {0, 0};
  const zlv::XmlNode root = doc.document_element();
  return {platform::ParseDouble(std::string_view(root.child_value("LifetimeSaved"))),
          platform::ParseDouble(std::string_view(root.child_value("LifetimeConsumed")))};
}

TEST(AgentDurability, killed_at_random_moments_of_a_burst_of_changes_it_loses_nothing_it_saved) {
  ASSERT_TRUE(fs::exists(testing_support::kAgent));
  AgentProcess agent;
  const fs::path conf = agent.install() / "conf";
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> killAfterMs(5, 120);
  // Totals of earlier days, which every restart must keep.
  testing_support::WriteFileBytes(conf / "PersistedTotals.xml",
                                  "<?xml version='1.0'?>\n<PersistedTotals><LifetimeSaved>12.5</LifetimeSaved>"
                                  "<LifetimeConsumed>80.25</LifetimeConsumed></PersistedTotals>");
  std::pair<double, double> totals{12.5, 80.25};
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
    ASSERT_TRUE(AgentProcess::Eventually([&] { return Exchange(agent.port(), RequestXml("GetSystemstatus", "")).has_value(); }))
        << agent.Log();

    // What the restart found and mended.
    EXPECT_EQ(TempFiles(agent.install()), std::vector<std::string>{});
    for (const auto& [list, folder] : {std::pair{"schemes/PowerSchemes.xml", "schemes"},
                                       std::pair{"policies/ASPolicies.xml", "policies"}}) {
      for (const std::string& name : Listed(conf / list))
        EXPECT_TRUE(fs::exists(conf / folder / (name + ".xml"))) << name << " listed in " << list;
    }
    const auto now = Totals(agent.install());
    EXPECT_GE(now.first, totals.first);
    EXPECT_GE(now.second, totals.second);
    totals = now;
    if (round == kRounds) break;

    std::atomic<bool> stop{false};
    std::thread burst(Burst, agent.port(), round, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    agent.Signal(SIGKILL);
    agent.WaitForEnd();
    stop = true;
    burst.join();
    EXPECT_EQ(Unparsed(conf), std::vector<std::string>{});
  }
  // The last round's agent stops in order.
  agent.Signal(SIGTERM);
  EXPECT_NE(agent.WaitForEnd(), -1);
}

}  // namespace
