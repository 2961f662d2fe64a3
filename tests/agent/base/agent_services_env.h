// The fixture of the tests of the agent's small platform services: the agent
// clock on a fake, a temporary machine folder, the agent's log captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/agent_reset.h"
#include "agent/base/agent_events.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace testing_support {

class AgentServices : public ::testing::Test {
 protected:
  void SetUp() override {
    zlv::SetAgentClock(&clock_);
    zlv::ResetAgentState();
  }
  void TearDown() override {
    zlv::ResetAgentState();
    zlv::SetAgentClock(nullptr);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& [kind, text] : log_.Lines()) lines.push_back(text);
    return lines;
  }

  testing_support::TestMachine machine_;
  testing_support::FakeClock clock_{testing_support::MakeTime(2026, 3, 2, 8, 0, 0)};
  testing_support::CapturingLog log_;
};

}  // namespace testing_support
