// The agent killed without warning in the middle of a burst of settings
// changes, twenty times over: whatever moment the kill hits, every settings
// file still parses, and after the restart the lists name only files that
// exist, no temporary file of a save the kill cut short is left, and the
// persisted totals never went down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "agent/settings_files.h"
#include "common/xmlutils.h"
#include "platform/net.h"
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

// What the test and its burst share. The burst makes a connection only
// holding `gate` with `stop` unset, and the test kills the agent holding it
// with `stop` set: no connection is made once the agent's port is free, when
// a program of another test may take it.
struct BurstControl {
  std::mutex gate;
  bool stop = false;  // under gate
  std::atomic<int> answered{0};
  std::atomic<bool> ended{false};
};

// The changes of one round, over and over until the stop. A request the
// agent dropped unanswered is passed over: at this time scale a connection
// whose request a busy host sends late outlasts the agent's wait for it.
void Burst(std::uint16_t port, int round, BurstControl& control) {
  for (int i = 0;; ++i) {
    const std::string scheme = "R" + std::to_string(round) + "S" + std::to_string(i);
    const std::string policy = "R" + std::to_string(round) + "P" + std::to_string(i);
    for (const std::u16string& request :
         {RequestXml("CreateScheme", SchemeDetails(scheme)), RequestXml("CreatePolicy", PolicyDetails(policy, 1)),
          RequestXml("SetPolicySettings", PolicyDetails(policy, 3)),
          RequestXml("ApplyPowerSettings", SchemeDetails("Balanced")),
          RequestXml("DeleteScheme", "<scheme>" + scheme + "</scheme>"),
          RequestXml("DeletePolicy", "<policy>" + policy + "</policy>")}) {
      platform::Socket socket;
      {
        const std::lock_guard lock(control.gate);
        // The agent listens until it is killed: a refusal means it ended.
        if (control.stop ||
            platform::ConnectTcp({platform::kLoopbackAddress, port}, socket) != platform::kErrorSuccess) {
          control.ended = true;
          return;
        }
      }
      if (Exchange(socket, request)) ++control.answered;
    }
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
  // The temporary files of the saves the last kill cut short.
  std::vector<std::string> leftovers;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(agent.Start({"ZELVANEDEBUG"})) << agent.Log();
    ASSERT_TRUE(AgentProcess::Eventually(
        [&] { return Exchange(agent.port(), RequestXml("GetSystemstatus", "")).has_value(); }))
        << agent.Log();

    // What the restart found and mended before it listened. The running
    // agent saves its totals every ten emulated minutes (a real second at
    // this time scale), each save through a temporary file of its own: only
    // the kill's are looked for.
    for (const std::string& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file << " was left by the kill";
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

    BurstControl control;
    std::thread burst(Burst, agent.port(), round, std::ref(control));
    // The kill's moment counts from the burst's first reply, so that it
    // falls inside the burst however slowly a busy host lets it begin.
    EXPECT_TRUE(AgentProcess::Eventually([&] { return control.answered > 0 || control.ended; })) << agent.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    {
      const std::lock_guard lock(control.gate);
      control.stop = true;
      agent.Signal(SIGKILL);
    }
    agent.WaitForEnd();
    burst.join();
    EXPECT_GT(control.answered, 0) << "the burst never reached the agent\n" << agent.Log();
    EXPECT_EQ(Unparsed(conf), std::vector<std::string>{});
    leftovers = TempFiles(agent.install());
  }
  // The last round's agent stops in order.
  agent.Signal(SIGTERM);
  EXPECT_NE(agent.WaitForEnd(), -1);
}

}  // namespace
